#!/bin/bash
# Peak resident memory and speed of submitNewFile for 1, 16 and 100 MiB, each in a fresh process
# under /usr/bin/time -v: first against a local quillory-server (the whole road), then against a
# sink that only reads the body (the client's own rate through loopback). Size 0 is the baseline:
# the same process up to the upload, without it.
#   bench/app/run_bench_submit_file.sh [build dir]
set -euo pipefail
bin="${1:-build}/bin"
work=$(mktemp -d)
# Each helper runs until its input closes; the open descriptors 3 and 4 keep them alive.
mkfifo "$work/serve.in" "$work/sink.in"
QUILLORY_BIN_DIR="$bin" "$bin/bench_submit_file" serve <"$work/serve.in" >"$work/serve.out" &
serve=$!
exec 3>"$work/serve.in"
"$bin/bench_submit_file" sink <"$work/sink.in" >"$work/sink.out" &
sink=$!
exec 4>"$work/sink.in"
trap 'exec 3>&- 4>&-; wait $serve $sink 2>/dev/null || true; rm -rf "$work"' EXIT
while [ ! -s "$work/serve.out" ] || [ ! -s "$work/sink.out" ]; do sleep 0.2; done
read -r origin email password <"$work/serve.out"
read -r sinkBase <"$work/sink.out"

run() {
    local label=$1 mib=$2
    shift 2
    local out peak figures
    out=$( { /usr/bin/time -v "$bin/bench_submit_file" upload "$origin" "$email" "$password" \
        "$mib" "$@" >"$work/figures"; } 2>&1 )
    peak=$(printf '%s\n' "$out" | sed -n 's/.*Maximum resident set size (kbytes): //p')
    figures=$(grep '^size_mib=' "$work/figures" || true)
    echo "$label MiB=$mib max_rss_kib=$peak $figures"
}
for mib in 0 1 16 100; do run server "$mib"; done
for mib in 1 16 100; do run sink "$mib" "$sinkBase/sink"; done
