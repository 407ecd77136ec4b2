#!/usr/bin/env bash
# pasteText under wrk at 1 and 16 connections on quillory-server and on the Firebase emulators
# running cloud/firebase/, on the same machine with the same wrk script (pastetext_wrk.sh). Run
# on demand, after cloud/firebase/setup.sh:
#
#   bench/cloud/run_side_by_side.sh [BIN_DIR] [SECONDS]
#
# BIN_DIR (default build/bin) holds quillory-server; SECONDS per run default to 10. Needs wrk,
# curl, python3 and node. Both backends run with their default plan (20 pastes); the account has
# "Delete Old Paste When Full" on and is full, so every paste also deletes the oldest.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
bin=${1:-$root/build/bin}
seconds=${2:-10}
. "$root/bench/server/bench_server.sh"
bench_setup bench wrk curl python3 node

echo "pasteText side by side: $(nproc) cores, ${seconds}s per run, wrk on the same machine"
echo
echo "| call | connections | requests/s | p50 | p90 | p99 | non-2xx |"
echo "|---|---|---|---|---|---|---|"

start_bench_server
QUILLORY_BACKEND=quillory-server QUILLORY_PROJECT_ID=demo-quillory QUILLORY_API_KEY=$key \
  QUILLORY_AUTH_ORIGIN=$origin QUILLORY_FIRESTORE_ORIGIN=$origin \
  QUILLORY_FUNCTIONS_BASE=$origin/demo-quillory/us-central1 \
  bash "$here/pastetext_wrk.sh" "$seconds"
kill -TERM "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=

node "$root/cloud/firebase/emulators.mjs" --project demo-quillory -- \
  bash "$here/pastetext_wrk.sh" "$seconds"
