#!/usr/bin/env bash
# The local demo: sets up a fresh Debian 12 machine, builds the example runner and the test
# API server, serves a few items of each method type through the runner in init-process
# mode, runs an auto-annotation task over a short video that it makes with ffmpeg and serves
# over loopback HTTP, shows what came back and the probe answers of both ports (the health port
# that the init process serves, and the worker's), and stops the runner with SIGTERM. The server
# ends an idle long poll after 2 s instead of the API's 40 s, so that the stop, which lets each
# polling thread finish its current call, comes soon.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
echo "== building"
"$root/scripts/build.sh" release echo_runner kestrova-test-api-server
bin="$root/build/release"
work=$(mktemp -d)
server_pid="" runner_pid=""
cleanup() {
  [ -n "$runner_pid" ] && kill -TERM "$runner_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()' 2>/dev/null ||
    echo $((20000 + RANDOM % 20000))
}

frames=75
echo "== making a short video with ffmpeg ($frames frames)"
ffmpeg -loglevel error -f lavfi -i testsrc=size=160x120:rate=25 -frames:v "$frames" -c:v mpeg4 \
  -f matroska "$work/demo-video.mkv"

long_poll=2
echo "== starting the test API server (a local stand-in for the API; it also serves the video; idle long polls end after ${long_poll} s)"
"$bin/tests/kestrova-test-api-server" --mode queue --items "$root/examples/demo/items.txt" \
  --video "$work/demo-video.mkv" --long-poll "$long_poll" > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q "^listening on" "$work/server.out" 2>/dev/null && break; sleep 0.05; done
address=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$address" ] || { echo "the server did not start"; cat "$work/server.err"; exit 1; }
echo "   listening on $address; $(sed -n 's/^video at //p' "$work/server.out")"

health_port=$(free_port)
echo "== starting the example runner (init-process mode: probes on port $health_port, the worker's on $((health_port + 1)))"
KESTROVA_USER_ID=demo-user KESTROVA_PAT=demo-pat LOG_LEVEL=INFO \
  "$bin/examples/echo_runner" --base-url "$address" --threads 2 --health-port "$health_port" \
  > "$work/runner.out" 2> "$work/runner.err" &
runner_pid=$!

expected_outputs=7  # unary: 1, generate: 3 (one per word), stream: 2 (one per item), task started: 1
echo "== waiting for the runner to answer the four calls"
for _ in $(seq 300); do
  [ "$(grep -c '^output ' "$work/server.out" || true)" -ge "$expected_outputs" ] && break
  sleep 0.1
done
if [ "$(grep -c '^output ' "$work/server.out" || true)" -lt "$expected_outputs" ]; then
  echo "the calls were not all answered in time"; tail -20 "$work/runner.err"; exit 1
fi

echo "== what the runner posted (item id: output texts)"
grep '^output ' "$work/server.out" | while read -r _ item rest; do
  texts=$(grep -o 'raw: "[^"]*"' <<<"$rest" | sed 's/raw: //' | paste -sd' ' - || true)
  code=$(grep -o 'status { code: [A-Z_]*' <<<"$rest" | head -1 | sed 's/status { code: //')
  [ -n "$texts" ] || texts=$(grep -o 'description: "[^"]*"' <<<"$rest" | tail -1 | sed 's/description: //')
  echo "   $item [$code] $texts"
done

annotations() { awk '$1 == "annotations" { n += $2 } END { print n + 0 }' "$work/server.out"; }
echo "== waiting for the auto-annotation task's annotations"
for _ in $(seq 300); do
  [ "$(annotations)" -ge "$frames" ] && break
  sleep 0.1
done
uploads=$(grep -c '^annotations ' "$work/server.out" || true)
echo "   $(annotations) annotations (one per frame) arrived at the API in $uploads upload(s)"
grep '^annotations ' "$work/server.out" | head -3 | sed 's/^annotations \([0-9]*\) \(.*\)/   upload: \1 annotations of task \2/'
grep -E 'auto-annotation task|Uploading batch' "$work/runner.err" | sed 's/^.*\] /   runner: /' || true
if [ "$(annotations)" -lt "$frames" ]; then
  echo "not every frame was annotated in time"; tail -20 "$work/runner.err"; exit 1
fi

probe() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1$2" || echo "no answer"; }
echo "== probes: the health port $health_port (the init process; readiness asked of the worker), the worker's port $((health_port + 1))"
for path in /healthz/liveness /healthz/readiness /healthz/startup; do
  echo "   $path -> $health_port: $(probe "$health_port" $path), $((health_port + 1)): $(probe $((health_port + 1)) $path)"
done

echo "== stopping the runner with SIGTERM"
kill -TERM "$runner_pid"
set +e
wait "$runner_pid"
status=$?
set -e
runner_pid=""
echo "   the runner's init process exited with status $status"
kill -TERM "$server_pid"
wait "$server_pid" || true
server_pid=""
echo "== runner log (last lines)"
tail -5 "$work/runner.err" | sed 's/^/   /'
# Idle long polls end as the API ends them: quietly, never by the runner's limit for one read.
if grep -qi "timed out" "$work/runner.err"; then
  echo "the runner's log has a time-out:"; grep -i "timed out" "$work/runner.err" | head -5; exit 1
fi
[ "$status" -eq 0 ]
