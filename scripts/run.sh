#!/usr/bin/env bash
# Builds Quillory and quillory-server, starts the server on 127.0.0.1:8484 with its data in the
# user's data folder (unless one already answers there), then starts Quillory. The server stops
# when Quillory exits.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QUILLORY_BUILD_DIR=${QUILLORY_BUILD_DIR:-$root/build}
QUILLORY_NO_WINE=1 bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DQUILLORY_WITH_TESTS=OFF

data=${QUILLORY_SERVER_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/quillory-server}
log="$data/server.log"
mkdir -p "$data"
server_pid=""
if ! (exec 3<>/dev/tcp/127.0.0.1/8484) 2>/dev/null; then
    "$QUILLORY_BUILD_DIR/bin/quillory-server" --data "$data" --listen 127.0.0.1:8484 >>"$log" 2>&1 &
    server_pid=$!
    trap '[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true' EXIT
    for _ in $(seq 50); do
        (exec 3<>/dev/tcp/127.0.0.1/8484) 2>/dev/null && break
        sleep 0.1
    done
fi
echo "quillory-server: http://127.0.0.1:8484, data in $data"
echo "Verification and password-reset links are written to $log"
"$QUILLORY_BUILD_DIR/bin/quillory" "$@"
