#!/usr/bin/env bash
# Upload benchmark of quillory-server: pasteFile throughput through loopback for large files, and
# the server's peak memory. Run on demand:
#
#   bench/server/run_upload_bench.sh [BIN_DIR] [RUNS] [SIZES_MIB...]
#
# BIN_DIR defaults to build-server/bin, RUNS (per size) to 3, sizes to 16 and 100 MiB. Needs curl
# and python3. Each request is the JSON body the program sends ({"fileName","contentType",
# "fileBase64","expireDate"}), prepared on disk beforehand so that only the upload is timed;
# curl's total time covers sending the body and waiting for the answer (the object is fsynced
# before the answer). The first upload of each size is downloaded again and compared with the
# file. Prints a Markdown table: file MiB/s (best and median), body MiB/s (median) and the
# server's peak resident memory (VmHWM) after the runs of each size.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../build-server/bin}
runs=${2:-3}
shift $(($# > 2 ? 2 : $#))
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(16 100)
. "$here/bench_server.sh"
bench_setup upload-bench curl python3
start_bench_server "[plan]
storage_bytes = 100000000000
[http]
body_limit_bytes = 268435456"
create_verified_bench_user

call() {
  curl -sS -o "$work/answer" -w '%{http_code} %{time_total}\n' -X POST \
    "$origin/demo-quillory/us-central1/$1" -H "authorization: Bearer $token" \
    -H 'Content-Type: application/json; charset=utf-8' --data-binary "@$2"
}

echo '{}' >"$work/empty.json"
echo "quillory-server upload benchmark: $(nproc) cores, $runs runs per size, curl on the same machine"
echo
echo "| file MiB | body MiB | file MiB/s best | file MiB/s median | body MiB/s median | server peak RSS MiB |"
echo "|---|---|---|---|---|---|"
for mib in "${sizes[@]}"; do
  python3 - "$mib" "$work/body.json" <<'EOF'
import base64, os, sys
mib, path = int(sys.argv[1]), sys.argv[2]
data = os.urandom(mib << 20)
with open(path + ".bin", "wb") as f:
    f.write(data)
with open(path, "wb") as f:
    f.write(b'{"fileName":"bench.bin","contentType":"application/octet-stream","fileBase64":"')
    f.write(base64.b64encode(data))
    f.write(b'","expireDate":1900000000000.0}')
EOF
  body_mib=$(python3 -c "import os,sys; print(os.path.getsize(sys.argv[1]) / 1048576)" "$work/body.json")
  times=()
  for _ in $(seq "$runs"); do
    read -r status seconds < <(call pasteFile "$work/body.json")
    if [ "$status" != 200 ]; then
      echo "pasteFile answered $status: $(cat "$work/answer")" >&2
      exit 1
    fi
    times+=("$seconds")
    if [ ${#times[@]} = 1 ]; then # the stored file must be the uploaded one, byte for byte
      id=$(json '["pasteId"]' <"$work/answer")
      curl -sf -o "$work/download.bin" -H "Authorization: Bearer $token" \
        "$origin/v0/b/demo-quillory.appspot.com/o/users%2F$uid%2Fpastes%2F$id%2Fbench.bin?alt=media"
      cmp -s "$work/download.bin" "$work/body.json.bin" ||
        { echo "the stored file differs from the uploaded one" >&2; exit 1; }
      rm -f "$work/download.bin"
    fi
    call deleteAllPastes "$work/empty.json" >/dev/null
  done
  hwm=$(awk '/VmHWM/ {print $2}' "/proc/$server_pid/status")
  python3 - "$mib" "$body_mib" "$hwm" "${times[@]}" <<'EOF'
import statistics, sys
mib, body, hwm = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
times = sorted(float(t) for t in sys.argv[4:])
med = statistics.median(times)
print(f"| {mib:.0f} | {body:.1f} | {mib / times[0]:.0f} | {mib / med:.0f} | {body / med:.0f} | {hwm / 1024:.0f} |")
EOF
done
rm -f "$work/body.json" "$work/body.json.bin"
