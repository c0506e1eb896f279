#!/usr/bin/env bash
# Builds the release flavour of the work-loop benchmark and runs it. Arguments go to the
# benchmark, e.g. scripts/bench.sh --threads 1,8 --rounds 5 --duration 3
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" release bench_work_loop
exec "$root/build/release/bench/bench_work_loop" "$@"
