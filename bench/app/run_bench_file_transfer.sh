#!/bin/bash
# Sealed against clear file pastes through a local quillory-server, and the program's download
# against curl: alternating rounds in one process (ratios), then each transfer alone in a fresh
# process for the growth of its peak memory.
#   bench/app/run_bench_file_transfer.sh [build dir] [MiB] [rounds]
set -euo pipefail
bin="${1:-build}/bin"
mib="${2:-100}"
rounds="${3:-5}"
work=$(mktemp -d)
mkfifo "$work/serve.in"
QUILLORY_BIN_DIR="$bin" "$bin/bench_file_transfer" serve <"$work/serve.in" >"$work/serve.out" &
serve=$!
exec 3>"$work/serve.in"
trap 'exec 3>&-; wait $serve 2>/dev/null || true; rm -rf "$work"' EXIT
while [ ! -s "$work/serve.out" ]; do sleep 0.2; done
read -r origin email password <"$work/serve.out"

"$bin/bench_file_transfer" run "$origin" "$email" "$password" "$mib" "$rounds"
for phase in up-clear up-sealed down-clear down-sealed; do
    "$bin/bench_file_transfer" run "$origin" "$email" "$password" "$mib" 1 "$phase"
done
