#!/usr/bin/env bash
# The example runner as a new user runs it, in init-process mode: the health port P, which the
# orchestrator probes, answers liveness, startup and readiness with 200, readiness being the
# answer of the worker on P + 1 (a stopped worker makes it 500 while liveness stays 200); the
# worker, whose model is loaded, answers startup and readiness on P + 1 with 200; SIGTERM ends
# the runner with 0.
#   echo_runner_probes.sh <echo_runner> <kestrova-test-api-server>
set -euo pipefail
runner_bin=$1
server_bin=$2
work=$(mktemp -d)
server_pid="" runner_pid=""
cleanup() {
  [ -n "$runner_pid" ] && kill -KILL "$runner_pid" 2>/dev/null || true
  [ -n "$server_pid" ] && kill -KILL "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
wait_limit=60  # seconds, for each start and each stop

# wait_for <seconds> <command...>: polls the command every 0.1 s.
wait_for() {
  local limit=$(($1 * 10))
  shift
  for ((i = 0; i < limit; i++)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A port P such that P and P + 1 (the worker's) are free, below the range from which the system
# picks the ports of connections, so that none of those takes either meanwhile.
free_port_pair() {
  python3 -c '
import random, socket
def free(port):
    s = socket.socket()
    try:
        s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        s.close()
for _ in range(1000):
    p = random.randint(20000, 32000)
    if free(p) and free(p + 1):
        print(p)
        break
' 2>/dev/null | grep . || echo $((20000 + RANDOM % 12000))
}

# The status code of a GET of $2 on 127.0.0.1:$1, or "none".
probe() {
  local line=""
  if exec 3<>"/dev/tcp/127.0.0.1/$1" 2>/dev/null; then
    printf 'GET %s HTTP/1.0\r\n\r\n' "$2" >&3
    read -r -t "$wait_limit" line <&3 || true
    exec 3<&- 3>&-
  fi
  set -- $line
  echo "${2:-none}"
}

"$server_bin" --mode feed > "$work/server.out" 2> "$work/server.err" &
server_pid=$!
wait_for "$wait_limit" grep -q "^listening on" "$work/server.out" || true
address=$(sed -n 's/^listening on //p' "$work/server.out")
[ -n "$address" ] || { echo "the test API server did not start"; cat "$work/server.err"; exit 1; }

health_port=$(free_port_pair)
KESTROVA_USER_ID=example-user KESTROVA_PAT=example-pat KESTROVA_DAEMONIZE=true LOG_LEVEL=WARNING \
  "$runner_bin" --base-url "$address" --threads 1 --health-port "$health_port" \
  > "$work/runner.out" 2> "$work/runner.err" &
runner_pid=$!

worker_port=$((health_port + 1))
startup=none
worker_started() { startup=$(probe "$worker_port" /healthz/startup 2>/dev/null); [ "$startup" = 200 ]; }
wait_for "$wait_limit" worker_started || echo "the worker's startup probe did not answer 200 within $wait_limit s"
worker="startup $startup, readiness $(probe "$worker_port" /healthz/readiness)"
host="liveness $(probe "$health_port" /healthz/liveness), startup $(probe "$health_port" /healthz/startup)"
host="$host, readiness $(probe "$health_port" /healthz/readiness)"
echo "worker on P + 1: $worker; init process on P: $host"
# The init process asks the worker: a worker that cannot answer is not ready.
worker_pid=$(pgrep -P "$runner_pid" | head -1)
[ -n "$worker_pid" ] || { echo "no worker process"; exit 1; }
kill -STOP "$worker_pid"
# The stop reaches the worker's threads one by one: until every one is stopped, one of them may
# still answer.
all_stopped() {
  local stat
  for stat in /proc/"$worker_pid"/task/*/stat; do
    [[ $(sed 's/.*) //' "$stat" | cut -d' ' -f1) == [Tt] ]] || return 1
  done
}
wait_for "$wait_limit" all_stopped || { echo "the worker's threads did not all stop within $wait_limit s"; exit 1; }
stopped="liveness $(probe "$health_port" /healthz/liveness), readiness $(probe "$health_port" /healthz/readiness)"
kill -CONT "$worker_pid"
echo "with the worker stopped, on P: $stopped"

kill -TERM "$runner_pid"
gone() { [[ $(ps -o stat= -p "$runner_pid") == Z* ]] || ! kill -0 "$runner_pid" 2>/dev/null; }  # exited, unreaped
wait_for "$wait_limit" gone || { echo "the runner did not end within $wait_limit s of SIGTERM"; tail -20 "$work/runner.err"; exit 1; }
set +e
wait "$runner_pid"
status=$?
set -e
runner_pid=""
echo "the runner exited with status $status"
[ "$worker" = "startup 200, readiness 200" ] &&
  [ "$host" = "liveness 200, startup 200, readiness 200" ] &&
  [ "$stopped" = "liveness 200, readiness 500" ] && [ "$status" -eq 0 ] || { tail -20 "$work/runner.err"; exit 1; }
