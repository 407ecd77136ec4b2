#!/usr/bin/env bash
# Memory of quillory-server under many large uploads at once: N concurrent pasteFile calls with
# bodies near the 48 MiB limit, first from an account that never verified its address (refused),
# then from a verified one (stored). Run on demand:
#
#   bench/server/run_concurrent_upload_bench.sh [BIN_DIR] [CONNECTIONS]
#
# BIN_DIR defaults to build/bin, CONNECTIONS to 32. Needs curl and python3. Prints a Markdown
# table: the answers and the growth of the server's peak resident memory (VmHWM) over its
# resident memory before the burst. Target: under 256 MiB growth in both cases.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build/bin}
connections=${2:-32}
. "$here/bench_server.sh"
bench_setup concurrent-bench curl python3
start_bench_server "[plan]
paste_limit = 100000
storage_bytes = 100000000000"

# A body of 46.7 MiB: the Base64 of 35 MiB of random bytes.
python3 - "$work/body.json" <<'PY'
import base64, os, sys
with open(sys.argv[1], "wb") as f:
    f.write(b'{"fileName":"big.bin","contentType":"application/octet-stream","fileBase64":"')
    f.write(base64.b64encode(os.urandom(35 << 20)))
    f.write(b'","expireDate":1900000000000.0}')
PY
body_mib=$(python3 -c "import os,sys; print(round(os.path.getsize(sys.argv[1]) / 1048576, 1))" "$work/body.json")

auth signUp '{"email":"unverified@example.com","password":"bench-password","returnSecureToken":true}' >"$work/unverified.json"
unverified=$(json '["idToken"]' <"$work/unverified.json")
create_verified_bench_user

burst() { # burst TOKEN: the answers' status codes, counted
  for _ in $(seq "$connections"); do
    curl -sS -o /dev/null -w '%{http_code}\n' -X POST "$origin/demo-quillory/us-central1/pasteFile" \
      -H "authorization: Bearer $1" -H 'Content-Type: application/json; charset=utf-8' \
      --data-binary "@$work/body.json" &
  done | sort | uniq -c | awk '{printf "%s%s x %s", (NR > 1 ? ", " : ""), $1, $2}'
  wait
}
rss() { awk "/$1/ {print \$2}" "/proc/$server_pid/status"; }

echo "quillory-server under $connections concurrent pasteFile calls of $body_mib MiB: $(nproc) cores, curl on the same machine"
echo
echo "| account | answers | resident before MiB | peak MiB | growth MiB |"
echo "|---|---|---|---|---|"
for who in unverified verified; do
  [ "$who" = unverified ] && use=$unverified || use=$token
  before=$(rss VmRSS)
  echo 5 >"/proc/$server_pid/clear_refs" # the peak starts again from here
  answers=$(burst "$use")
  peak=$(rss VmHWM)
  python3 -c "import sys; b, p = int(sys.argv[2]), int(sys.argv[3]); print(f'| {sys.argv[1]} | {sys.argv[4]} | {b/1024:.0f} | {p/1024:.0f} | {(p-b)/1024:.0f} |')" \
    "$who" "$before" "$peak" "$answers"
done
