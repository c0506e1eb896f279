#!/usr/bin/env bash
# The ThreadSanitizer flavour: builds the concurrency suites and the soak with -fsanitize=thread
# and runs them with the project's suppressions (tests/tsan.supp). A report fails the run.
#   scripts/tsan.sh [ninja targets...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
suites=(test_concurrency test_work_calls test_work_loop test_soak test_buffered_stream test_grpc_server test_auto_annotation)
targets=("${suites[@]}" kp_work_loop_probe "$@")
start=$(date +%s)
"$root/scripts/build.sh" tsan "${targets[@]}"
echo "=== tsan build: $(( $(date +%s) - start )) s"

export TSAN_OPTIONS="suppressions=$root/tests/tsan.supp halt_on_error=0 exitcode=66 second_deadlock_stack=1"
status=0
for suite in "${suites[@]}"; do
  start=$(date +%s)
  echo "=== tsan: $suite"
  if ! KP_TEST_HELPER_DIR="$root/build/tsan/tests" "$root/build/tsan/tests/$suite"; then
    status=1
  fi
  echo "=== tsan: $suite took $(( $(date +%s) - start )) s"
done
exit $status
