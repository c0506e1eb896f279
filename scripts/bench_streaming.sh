#!/usr/bin/env bash
# Builds the release flavour of the streaming benchmark and runs it. Without arguments it makes
# the whole measurement: outputs of 1 MiB and 4 MiB leaving while the model works on (runner
# and minimal client, 3 interleaved rounds of 12 outputs each), and reads of arrived responses
# at 8 and 32 polling threads (3 rounds of 6 s); about two and a half minutes, ending with the
# goals and whether each is met. Arguments go to the benchmark, e.g.
#   scripts/bench_streaming.sh --rounds 5 --outputs 20
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" release bench_streaming
exec "$root/build/release/bench/bench_streaming" "$@"
