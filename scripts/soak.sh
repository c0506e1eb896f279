#!/usr/bin/env bash
# The long fault-injection soak: builds test_soak and runs it with a fault phase of the given
# length (default 300 s), on the release flavour or another one (asan, tsan).
#   scripts/soak.sh [seconds] [release|asan|tsan]
# KP_SOAK_SEED picks the fault sequence (default 6021); KP_SOAK_MAX_CALLS bounds the work calls.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-${KP_SOAK_SECONDS:-300}}
flavour=${2:-release}
"$root/scripts/build.sh" "$flavour" test_soak
export KP_SOAK_SECONDS=$seconds
case "$flavour" in
  asan)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  tsan)
    export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=0 exitcode=66"
    ;;
esac
echo "=== soak: $seconds s of faults ($flavour, seed ${KP_SOAK_SEED:-6021})"
exec "$root/build/$flavour/tests/test_soak" --gtest_filter='Soak.*'
