#!/usr/bin/env bash
# The memory budget for request bodies under bodies of every shape, and under bodies that are
# announced but trickled. Run on demand:
#
#   bench/server/run_body_budget_bench.sh [BIN_DIR] [CONNECTIONS...]
#
# BIN_DIR defaults to build/bin, CONNECTIONS to "16 32". For each pasteFile body shape (plain;
# its content starting with a JSON escape; a 45 MiB member of another name before a small
# content) CONNECTIONS calls of about 45 MiB from a verified account run at once; the table gives
# the answers and the growth of the server's peak resident memory (VmHWM) over its resident
# memory before them, against the budget (256 MiB). Then 300 connections from one address each
# announce a 1 MiB sign-up body and send one byte; the last table gives the answers that a
# sign-in and a pasteLimit call from another address get meanwhile. BENCH_SHAPES="escape" (say)
# runs only those shapes; "none" none. Needs curl and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build/bin}
shift || true
counts=(16 32)
[ $# -gt 0 ] && counts=("$@")
. "$here/bench_server.sh"
bench_setup body-budget-bench curl python3
start_bench_server "[plan]
paste_limit = 100000
storage_bytes = 100000000000"
create_verified_bench_user

python3 - "$work" <<'PY'
import base64, os, sys
work = sys.argv[1]
letters = base64.b64encode(os.urandom(34 << 20))
tail = b'"fileName":"big.bin","contentType":"application/octet-stream","expireDate":1900000000000.0}'
with open(f"{work}/plain.json", "wb") as f:
    f.write(b'{"fileBase64":"' + letters + b'",' + tail)
with open(f"{work}/escape.json", "wb") as f:
    f.write(b'{"fileBase64":"\\u%04x' % letters[0] + letters[1:] + b'",' + tail)
with open(f"{work}/member.json", "wb") as f:
    f.write(b'{"note":"' + letters + b'","fileBase64":"QUFB",' + tail)
PY

burst() { # burst FILE N: the answers' status codes, counted
  for _ in $(seq "$2"); do
    curl -sS -o /dev/null -w '%{http_code}\n' -X POST "$origin/demo-quillory/us-central1/pasteFile" \
      -H "authorization: Bearer $token" -H 'Content-Type: application/json; charset=utf-8' \
      --data-binary "@$1" &
  done | sort | uniq -c | awk '{printf "%s%s x %s", (NR > 1 ? ", " : ""), $1, $2}'
  wait
}
rss() { awk "/$1/ {print \$2}" "/proc/$server_pid/status"; }

echo "quillory-server ($bin) under concurrent pasteFile bodies of about 45 MiB: $(nproc) cores"
echo
echo "| shape | calls | answers | resident before MiB | peak growth MiB |"
echo "|---|---|---|---|---|"
for shape in ${BENCH_SHAPES:-plain escape member}; do
  [ "$shape" = none ] && continue
  for n in "${counts[@]}"; do
    before=$(rss VmRSS)
    echo 5 >"/proc/$server_pid/clear_refs"
    answers=$(burst "$work/$shape.json" "$n")
    peak=$(rss VmHWM)
    python3 -c "import sys; b, p = int(sys.argv[3]), int(sys.argv[4]); print(f'| {sys.argv[1]} | {sys.argv[2]} | {sys.argv[5]} | {b/1024:.0f} | {(p-b)/1024:.0f} |')" \
      "$shape" "$n" "$before" "$peak" "$answers"
  done
done

echo
echo "| 300 announced 1 MiB sign-up bodies, one byte each | sign-in | pasteLimit | peak growth MiB |"
echo "|---|---|---|---|"
before=$(rss VmRSS)
echo 5 >"/proc/$server_pid/clear_refs"
python3 - "$port" "$key" "$origin" "$token" <<'PY' &
import socket, sys, time
port, key = int(sys.argv[1]), sys.argv[2]
socks = []
for i in range(300):
    s = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.2", 0))
    s.sendall((f"POST /identitytoolkit.googleapis.com/v1/accounts:signUp?key={key} HTTP/1.1\r\n"
               "Host: x\r\nContent-Type: application/json\r\nContent-Length: 1048576\r\n\r\n{").encode())
    socks.append(s)
time.sleep(8)
PY
crowd=$!
sleep 3
signin=$(curl -sS -o /dev/null -w '%{http_code}' -X POST "$origin/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=$key" \
  -H 'Content-Type: application/json' --data '{"email":"bench@example.com","password":"bench-password","returnSecureToken":true}')
limit=$(curl -sS -o /dev/null -w '%{http_code}' -X POST "$origin/demo-quillory/us-central1/pasteLimit" \
  -H "authorization: Bearer $token" -H 'Content-Type: application/json' --data '{}')
wait "$crowd"
peak=$(rss VmHWM)
python3 -c "import sys; b, p = int(sys.argv[1]), int(sys.argv[2]); print(f'| | {sys.argv[3]} | {sys.argv[4]} | {(p-b)/1024:.0f} |')" \
  "$before" "$peak" "$signin" "$limit"
