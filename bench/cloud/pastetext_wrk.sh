#!/usr/bin/env bash
# One backend's half of run_side_by_side.sh: pasteText under wrk at 1 and 16 connections against
# the backend whose addresses are in the environment (QUILLORY_* as cloud/firebase/emulators.mjs
# and tests/conformance/run.mjs set them). Prints table rows.
set -euo pipefail
seconds=${1:-10}
label=$QUILLORY_BACKEND
work=$(mktemp -d /tmp/quillory-wrk-XXXXXX)
trap 'rm -rf "$work"' EXIT

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../server/bench_server.sh" # json, wrk_row
auth() {
  curl -sf "$QUILLORY_AUTH_ORIGIN/identitytoolkit.googleapis.com/v1/accounts:$1?key=$QUILLORY_API_KEY" \
    -H 'Content-Type: application/json' -d "$2"
}
email="bench-$RANDOM$RANDOM@example.com"
token=$(auth signUp "{\"email\":\"$email\",\"password\":\"bench-password\",\"returnSecureToken\":true}" | json '["idToken"]')
auth sendOobCode "{\"requestType\":\"VERIFY_EMAIL\",\"idToken\":\"$token\"}" >/dev/null
code=$(curl -sf "$QUILLORY_AUTH_ORIGIN/emulator/v1/projects/$QUILLORY_PROJECT_ID/oobCodes" |
  python3 -c "import json,sys; print([c['oobCode'] for c in json.load(sys.stdin)['oobCodes'] if c['email']=='$email'][-1])")
auth update "{\"oobCode\":\"$code\"}" >/dev/null
login=$(auth signInWithPassword "{\"email\":\"$email\",\"password\":\"bench-password\",\"returnSecureToken\":true}")
token=$(echo "$login" | json '["idToken"]')
uid=$(echo "$login" | json '["localId"]')
curl -sf -X PATCH "$QUILLORY_FIRESTORE_ORIGIN/v1/projects/$QUILLORY_PROJECT_ID/databases/(default)/documents/users/$uid" \
  -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
  -d '{"fields":{"storageUsed":{"integerValue":"0"},"autoPaste":{"booleanValue":false},"autoDeleteWhenFull":{"booleanValue":true}}}' >/dev/null

# The same request as bench/server/run_load_bench.sh: about 100 characters of Base64.
text=$(head -c 75 /dev/urandom | base64 -w0)
wrk_script "$work/pasteText.lua" "{\"textContent\":\"$text\",\"expireDate\":1900000000000.0}"
url="$QUILLORY_FUNCTIONS_BASE/pasteText"
# Fill the account to its paste limit, so that every measured paste also deletes the oldest,
# and warm the functions' workers.
for _ in $(seq 22); do
  curl -sf -X POST "$url" -H "authorization: Bearer $token" -H 'Content-Type: application/json' \
    -d "{\"textContent\":\"$text\",\"expireDate\":1900000000000.0}" >/dev/null
done

for conns in 1 16; do
  threads=2
  [ "$conns" -lt 2 ] && threads=1
  wrk -t"$threads" -c"$conns" -d"${seconds}s" --timeout 30s --latency -s "$work/pasteText.lua" "$url" >"$work/wrk.out"
  wrk_row "$work/wrk.out" "$label pasteText" "$conns"
done
