#!/usr/bin/env bash
# The example's --help: its usage and options on standard output, nothing on standard error,
# status 0.
#   echo_runner_help.sh <echo_runner>
set -euo pipefail
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
"$1" --help > "$work/out" 2> "$work/err" || status=$?
[ "$status" -eq 0 ] || { echo "--help exited with status $status"; cat "$work/err"; exit 1; }
[ ! -s "$work/err" ] || { echo "--help wrote to standard error:"; cat "$work/err"; exit 1; }
head -1 "$work/out" | grep -q '^usage: echo_runner ' || { echo "no usage line:"; cat "$work/out"; exit 1; }
for option in --base-url --threads --no-init-process --health-port --runner-id --nodepool-id --compute-cluster-id; do
  grep -q -- "$option" "$work/out" || { echo "--help does not name $option"; exit 1; }
done
