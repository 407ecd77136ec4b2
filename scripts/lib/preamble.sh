# Sourced first by the scripts that build or run the program and its tests. Sets
#   root   the repository's root
#   build  the build folder: QUILLORY_BUILD_DIR (exported), build/ by default
# and offers start_private_session: a temporary folder in $work and a private Xvfb on
# $XVFB_DISPLAY. Add the PID of anything else the script starts to `pids`; when the script exits,
# each of them is stopped by its PID and $work is removed (kept when keep_work=1, for its logs).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export QUILLORY_BUILD_DIR=${QUILLORY_BUILD_DIR:-$root/build}
build=$QUILLORY_BUILD_DIR
. "$root/scripts/lib/xvfb.sh"

work=""
keep_work=0
pids=()

end_private_session() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    if [ -n "$work" ] && [ "$keep_work" != 1 ]; then rm -rf "$work"; fi
}

start_private_session() {
    work=$(mktemp -d)
    trap end_private_session EXIT
    start_private_xvfb "$@"
    pids+=("$XVFB_PID")
}
