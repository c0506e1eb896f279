#!/usr/bin/env bash
# Builds the release flavour of the work-loop benchmark and runs it. Without arguments it makes
# the work loop's measurement: 1, 8 and 32 polling threads, 5 interleaved rounds of 4 s each
# (about three minutes), ending with the goals and whether each is met. Arguments go to the
# benchmark, e.g. scripts/bench.sh --threads 1 --rounds 3 --duration 2
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" release bench_work_loop
exec "$root/build/release/bench/bench_work_loop" "$@"
