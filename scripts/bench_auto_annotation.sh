#!/usr/bin/env bash
# Builds the release flavour of the auto-annotation benchmark and runs it: an auto-annotation
# task with a trivial model beside ffmpeg alone (frames per second of both, and their ratio).
# Arguments go to the benchmark, e.g. scripts/bench_auto_annotation.sh --frames 1200 --rounds 7
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/build.sh" release bench_auto_annotation
exec "$root/build/release/bench/bench_auto_annotation" "$@"
