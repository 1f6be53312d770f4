#!/usr/bin/env bash
# Throughput and latency of the local service under load from a second
# process (wrk) on loopback, and the idle memory of headless KELO.
#   bench/service.sh            (runs itself inside a private network namespace)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -z "${KELO_BENCH_NETNS:-}" ]; then
  exec env KELO_BENCH_NETNS=1 "$root/scripts/netns" "$0" "$@"
fi
bin=${KELO_BIN:-$root/build/release/KELO}
data=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null; rm -rf "$data"' EXIT
KELO_HEADLESS=1 KELO_DATA_DIR="$data" "$bin" 2>/dev/null &
pid=$!
for _ in $(seq 100); do curl -sf http://127.0.0.1:48791/api/status >/dev/null && break; sleep 0.05; done
sleep 1
echo "idle resident memory: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
token=$(curl -s http://127.0.0.1:48791/ | grep -o '[0-9a-f]\{64\}')
duration=${BENCH_SECONDS:-10}

echo "== GET /api/status"
wrk -t2 -c16 -d"${duration}s" --latency http://127.0.0.1:48791/api/status | grep -E 'Requests/sec|^ +(50|99)%'

lua=$(mktemp)
cat >"$lua" <<LUA
wrk.method = "PUT"
wrk.body = '{"model":"gpt-5","instructions":"Keep answers short.","language":"en-US"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-KELO-SESSION"] = "$token"
LUA
echo "== PUT /api/preferences"
wrk -t2 -c16 -d"${duration}s" --latency -s "$lua" http://127.0.0.1:48791/api/preferences | grep -E 'Requests/sec|^ +(50|99)%'
rm -f "$lua"
echo "resident memory after load: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"
