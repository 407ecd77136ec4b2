#!/usr/bin/env bash
# Load benchmark of quillory-server with wrk: pasteText and pasteLimit requests per second and
# latency percentiles at 1, 16 and 128 connections, then memory with 1,000 idle keep-alive
# connections open and whether they slow the active ones down. Run on demand:
#
#   bench/server/run_load_bench.sh [BIN_DIR] [SECONDS]
#
# BIN_DIR defaults to build-server/bin, SECONDS (per run) to 10. Needs wrk, curl and python3.
# Prints a Markdown table. The server runs with its default settings (paste limit 20) except fast
# password hashing and the development switch (to verify the benchmark's account). The account has
# "Delete Old Paste When Full" on, so once it holds 20 pastes every pasteText also deletes the
# oldest: the steady state of a full account, the heaviest write path. The request log goes to a
# file, as a deployment's would.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build-server/bin}
seconds=${2:-10}
. "$here/bench_server.sh"
bench_setup bench wrk curl python3
start_bench_server
create_verified_bench_user
curl -sf -X PATCH "$origin/v1/projects/demo-quillory/databases/(default)/documents/users/$uid" \
  -H "Authorization: Bearer $token" \
  -d '{"fields":{"storageUsed":{"doubleValue":0.0},"autoPaste":{"booleanValue":false},"autoDeleteWhenFull":{"booleanValue":true}}}' >/dev/null

# A text paste as the program sends it: about 100 characters of Base64 cipher text.
text=$(head -c 75 /dev/urandom | base64 -w0)
wrk_script "$work/pasteText.lua" "{\"textContent\":\"$text\",\"expireDate\":1900000000000.0}"
wrk_script "$work/pasteLimit.lua" '{}'

rss() { awk '/VmRSS/ {print $2}' "/proc/$server_pid/status"; }

# One wrk run; prints "| name | conns | req/s | p50 | p90 | p99 | errors |".
run() {
  local name=$1 conns=$2 label=${3:-$1}
  local threads=2
  [ "$conns" -lt 2 ] && threads=1
  wrk -t"$threads" -c"$conns" -d"${seconds}s" --latency -s "$work/$name.lua" \
    "$origin/demo-quillory/us-central1/$name" >"$work/wrk.out"
  wrk_row "$work/wrk.out" "$label" "$conns"
}

echo "quillory-server load benchmark: $(nproc) cores, ${seconds}s per run, wrk on the same machine"
echo
echo "| call | connections | requests/s | p50 | p90 | p99 | non-2xx |"
echo "|---|---|---|---|---|---|---|"
for conns in 1 16 128; do
  run pasteText "$conns"
  run pasteLimit "$conns"
done

echo
rss_before=$(rss)
python3 - "$port" 1000 >"$work/idle.out" <<'EOF' &
# Opens N keep-alive connections, sends one request on each, then holds them idle.
import socket, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n")
    held.append(s)
for s in held:
    data = b""
    while b"\r\n\r\n" not in data:
        data += s.recv(4096)
print("ready", flush=True)
time.sleep(3600)
EOF
idle_pid=$!
bench_pids+=("$idle_pid")
for _ in $(seq 300); do
  grep -q ready "$work/idle.out" 2>/dev/null && break
  sleep 0.1
done
sleep 1
rss_idle=$(rss)
echo "Memory (VmRSS): $rss_before kB before, $rss_idle kB with 1,000 idle keep-alive connections" \
  "($(( (rss_idle - rss_before) * 1024 / 1000 )) bytes per connection)"
echo
echo "With the 1,000 idle connections still open:"
echo
echo "| call | connections | requests/s | p50 | p90 | p99 | non-2xx |"
echo "|---|---|---|---|---|---|---|"
run pasteText 16 "pasteText, 1,000 idle open"
run pasteLimit 16 "pasteLimit, 1,000 idle open"
kill "$idle_pid"
bench_pids=()
echo
echo "Server threads: $(ls /proc/$server_pid/task | wc -l); requests logged: $(wc -l <"$work/server.log")"
