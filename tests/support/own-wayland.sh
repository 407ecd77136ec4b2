#!/usr/bin/env bash
# Usage: own-wayland.sh sway|weston PROGRAM [ARGS...]
# Runs PROGRAM as a client of a headless Wayland compositor of its own, with no X server:
#   sway    wlroots-based; offers the data-control protocol.
#   weston  offers no data-control protocol (as GNOME's compositor does not).
# The compositor gets a runtime directory of its own and is stopped by its PID. When it cannot
# start, the reason is printed and the script exits with 77, which CTest counts as skipped.
set -u
compositor=$1
shift

skip() {
    echo "own-wayland: SKIPPED: $*" >&2
    exit 77
}

command -v "$compositor" >/dev/null 2>&1 ||
    skip "$compositor is not installed (scripts/install-deps.sh installs it)"

work=$(mktemp -d "${TMPDIR:-/tmp}/quillory-wayland.XXXXXX")
mkdir -m 700 "$work/compositor" "$work/client"
log="$work/compositor.log"
pid=""
cleanup() {
    if [ -n "$pid" ]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

case "$compositor" in
sway)
    printf 'xwayland disable\n' >"$work/sway.config"
    # sway refuses to start as root (it could not give the rights up for good): as root it runs as
    # nobody, in a runtime directory that nobody owns.
    as=()
    if [ "$(id -u)" -eq 0 ]; then
        chmod 711 "$work"
        chown nobody: "$work/compositor" "$work/sway.config"
        as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
    fi
    env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/compositor" WLR_BACKENDS=headless \
        WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman "${as[@]}" sway -c "$work/sway.config" \
        >"$log" 2>&1 &
    pid=$!
    ;;
weston)
    env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$work/compositor" \
        weston --backend=headless-backend.so --socket=wayland-0 --idle-time=0 >"$log" 2>&1 &
    pid=$!
    ;;
*)
    echo "own-wayland: unknown compositor $compositor" >&2
    exit 2
    ;;
esac

# Until the compositor listens, or has ended.
socket=""
while [ -z "$socket" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
        wait "$pid" 2>/dev/null
        pid=""
        skip "$compositor could not start: $(tail -n 5 "$log" | tr '\n' ' ')"
    fi
    for s in "$work/compositor"/wayland-*; do
        [ -S "$s" ] && socket=$s && break
    done
    [ -n "$socket" ] || sleep 0.1
done

# The socket by its full path: the client keeps a runtime directory of its own.
status=0
env -u DISPLAY XDG_RUNTIME_DIR="$work/client" WAYLAND_DISPLAY="$socket" QT_QPA_PLATFORM=wayland \
    "$@" || status=$?
exit $status
