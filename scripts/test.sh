#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds the project twice (plain, and with
# AddressSanitizer + UndefinedBehaviorSanitizer), and runs the whole test suite on both; then
# builds a model author's project against the library installed and as a subdirectory, and
# runs each against the test API server (tests/consumer/check.sh).
# CMAKE_BUILD_PARALLEL_LEVEL and CTEST_PARALLEL_LEVEL, when set, are the number of compiler jobs
# and of tests run at once (default: all cores for both).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
status=0
for flavour in release asan; do
  echo "=== build: $flavour"
  "$root/scripts/build.sh" "$flavour"
  echo "=== tests: $flavour"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  if ! ctest --test-dir "$root/build/$flavour" --output-on-failure -j "$jobs" --timeout 300; then
    status=1
  fi
done
echo "=== consumer project"
if ! "$root/tests/consumer/check.sh" "$root/build/release"; then
  status=1
fi
exit $status
