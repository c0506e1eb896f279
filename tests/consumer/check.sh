#!/usr/bin/env bash
# Builds tests/consumer, a model author's project, in the two ways the README shows, each in
# the compiler's default language mode and with the author's warnings on (-Wall -Wextra
# -Wpedantic), and runs each build against the test API server:
#   - against the library installed into a scratch prefix (find_package);
#   - with the library's sources in the build (add_subdirectory), where a warning in the
#     library's own sources or headers fails the check.
# It also checks that the README's runner is this project's main.cpp. Its builds take
# CMAKE_BUILD_PARALLEL_LEVEL compiler jobs when that is set (cmake --build reads it), all cores
# otherwise.
#   tests/consumer/check.sh <library build dir (built, with kestrova-test-api-server)>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd -P)
root=$(cd "$here/../.." && pwd -P)
build=$(cd "$1" && pwd)
server_bin="$build/tests/kestrova-test-api-server"
work="$root/build/consumer"
wait_limit=120  # seconds, for each start and each stop

fail() { echo "consumer: $*" >&2; exit 1; }

# The flags of an author who wants to hear of every doubtful construct.
author_flags="-Wall -Wextra -Wpedantic"

# library_warnings <build dir> <build log>: the log's warnings ("file:line:col: warning: ...")
# in files of the library's own tree (its sources and headers, and the code its build
# generates), not of this project and not of other libraries. The compiler names a file as
# the build gave it: absolute, or relative to the build directory.
library_warnings() {
  local dir=$1 line file
  while IFS= read -r line; do
    file=${line%%:*}
    [[ $file == /* ]] || file="$dir/$file"
    file=$(realpath -m "$file")
    if [[ $file == "$root"/* && $file != "$here"/* ]]; then echo "$line"; fi
  done < <(grep -E '^[^:]+:[0-9]+:[0-9]+: warning: ' "$2") | awk '!seen[$0]++'
}

server_pid="" runner_pid=""
cleanup() {
  [ -n "$runner_pid" ] && kill -KILL "$runner_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# wait_for <seconds> <command...>: polls the command every 0.1 s.
wait_for() {
  local limit=$(($1 * 10))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
alive() { kill -0 "$1" 2>/dev/null; }
gone() { ! kill -0 "$1" 2>/dev/null; }

echo "== the README's runner is tests/consumer/main.cpp"
awk '/^## Writing a runner/ { in_section = 1; next }
     in_section && /^## / { exit }
     in_section && /^```cpp$/ { in_code = 1; next }
     in_code && /^```$/ { exit }
     in_code { print }' "$root/README.md" | diff -u - "$here/main.cpp" ||
  fail "the README's code under 'Writing a runner' differs from tests/consumer/main.cpp"

rm -rf "$work"
mkdir -p "$work"

echo "== installing the library into $work/prefix"
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log"

echo "== building against the installed library (find_package)"
cmake -S "$here" -B "$work/package" -G Ninja -DCMAKE_PREFIX_PATH="$work/prefix" -DCMAKE_CXX_FLAGS="$author_flags" \
  >"$work/package.log"
grep -qx "kestrova_protocol_DIR:PATH=$work/prefix/lib/cmake/kestrova_protocol" "$work/package/CMakeCache.txt" ||
  fail "find_package did not take the library from the scratch prefix"
cmake --build "$work/package" >>"$work/package.log" || { tail -30 "$work/package.log"; fail "the build failed"; }

echo "== building with the library's sources (add_subdirectory)"
cmake -S "$here" -B "$work/subdirectory" -G Ninja -DKESTROVA_PROTOCOL_SOURCE_DIR="$root" \
  -DCMAKE_CXX_FLAGS="$author_flags" >"$work/subdirectory.log"
cmake --build "$work/subdirectory" >>"$work/subdirectory.log" || { tail -30 "$work/subdirectory.log"; fail "the build failed"; }
warnings=$(library_warnings "$work/subdirectory" "$work/subdirectory.log")
[ -z "$warnings" ] || { echo "$warnings"; fail "the library's own code gave warnings with $author_flags"; }

# run <name>: runs the named build's runner against the test API server: without a token it
# must stop with the library's own error; with one it must serve an item, and SIGTERM must
# then stop it with status 0.
run() {
  local name=$1 bin="$work/$1/my_runner" out="$work/$1"
  ninja -C "$out" -t commands my_runner | tail -1 | grep -q libavformat ||
    fail "$name: the runner's link does not name libavformat"

  "$server_bin" --mode feed >"$out/server.out" 2>"$out/server.err" &
  server_pid=$!
  wait_for "$wait_limit" grep -q "^listening on" "$out/server.out" || fail "$name: the test API server did not start"
  local address
  address=$(sed -n 's/^listening on //p' "$out/server.out")

  local status=0
  env -u KESTROVA_PAT KESTROVA_USER_ID=consumer KESTROVA_BASE_URL="$address" "$bin" \
    >"$out/no_token.out" 2>"$out/no_token.err" || status=$?
  [ "$status" -eq 1 ] && grep -q "^my_runner: Either pat or token must be provided" "$out/no_token.err" ||
    { cat "$out/no_token.err"; fail "$name: without a token the runner did not stop with the library's error (status $status)"; }

  # The debug lines show the first output posted (the feed server serves items without pause,
  # so the log grows fast: the first match ends each look).
  KESTROVA_USER_ID=consumer KESTROVA_PAT=consumer-pat KESTROVA_BASE_URL="$address" \
    LOG_LEVEL=DEBUG EXTRA_LOGS=true "$bin" >"$out/runner.out" 2>"$out/runner.err" &
  runner_pid=$!
  served() { grep -q -m1 "Posting result for item feed-item-" "$out/runner.err" || gone "$runner_pid"; }
  wait_for "$wait_limit" served && alive "$runner_pid" ||
    { tail -20 "$out/runner.err"; fail "$name: the runner did not serve an item"; }
  kill -TERM "$runner_pid"
  wait_for "$wait_limit" gone "$runner_pid" || { tail -20 "$out/runner.err"; fail "$name: the runner did not stop"; }
  status=0
  wait "$runner_pid" || status=$?
  runner_pid=""
  [ "$status" -eq 0 ] || { tail -20 "$out/runner.err"; fail "$name: the runner stopped with status $status"; }

  kill -TERM "$server_pid"
  wait "$server_pid" || true
  server_pid=""
  grep -Eq "^served [1-9][0-9]* items" "$out/server.out" || fail "$name: the server saw no output"
  echo "   $name: started, $(sed -n 's/^served //p' "$out/server.out"), stopped with status 0"
}

echo "== running each build against the test API server"
run package
run subdirectory
