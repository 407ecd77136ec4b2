#!/bin/bash
# Exec to the window mapped, the program against a bare Qt Quick window in the same run:
#   bench/app/run_bench_start.sh [build dir] [rounds] [--shots DIR]
# Builds with -DQUILLORY_WITH_TESTS=ON -DQUILLORY_WITH_BENCH=ON (targets bench_start, quillory,
# quillory-server). Runs in a network namespace of its own (the program's built-in server
# address is 127.0.0.1:8484), on an Xvfb of its own, in a D-Bus session of its own with an
# unlocked keyring and a fresh HOME; everything it starts is stopped by its PID.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
rounds="${2:-8}"
shift $(( $# < 2 ? $# : 2 ))
if [ -z "${QUILLORY_BENCH_IN_OWN_NETWORK:-}" ]; then
    export QUILLORY_BENCH_IN_OWN_NETWORK=1 QUILLORY_IN_OWN_NETWORK=1
    mode=-n
    unshare -n true >/dev/null 2>&1 || mode=-rn
    exec unshare "$mode" sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$build" "$rounds" "$@"
fi
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/xvfb.sh"
work=$(mktemp -d)
start_private_xvfb 1920x1200x24
trap 'kill "$XVFB_PID" 2>/dev/null || true; rm -rf "$work"' EXIT
export DISPLAY=$XVFB_DISPLAY HOME=$work/home XDG_RUNTIME_DIR=$work/run
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share QT_QPA_PLATFORM=xcb
export QUILLORY_BIN_DIR=$build/bin QUILLORY_BENCH_LOGS=${QUILLORY_BENCH_LOGS:-$work}
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
dbus-run-session -- sh -c 'echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    exec "$0" "$@"' "$build/bin/bench_start" --rounds "$rounds" "$@"
