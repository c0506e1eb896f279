#!/usr/bin/env bash
# Configures and builds one flavour of the project: release (default), asan or tsan.
#   scripts/build.sh [release|asan|tsan] [ninja targets...]
# CMAKE_BUILD_PARALLEL_LEVEL, when set, is the number of compiler jobs (default: ninja's, all
# cores); a -j among the arguments wins over it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-release}
shift || true
case "$flavour" in
  release) flags=() ;;
  asan) flags=(-DKP_SANITIZE=ON) ;;
  tsan) flags=(-DKP_TSAN=ON) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
build="$root/build/$flavour"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKP_WERROR=ON "${flags[@]}" >/dev/null
jobs=()
[ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] && jobs=(-j "$CMAKE_BUILD_PARALLEL_LEVEL")
ninja -C "$build" "${jobs[@]}" "$@"
