# Sourced by the scripts that need an X server of their own.
#
# start_private_xvfb [SCREEN]: starts Xvfb on a display number it picks itself (-displayfd, so two
# scripts never race for one), waits until it listens, and sets XVFB_DISPLAY (":N") and XVFB_PID.
# The caller stops it by that PID.
start_private_xvfb() {
    local screen=${1:-1920x1200x24}
    local fifo
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
    XVFB_PID=$!
    local number=""
    read -r -t 20 number <"$fifo" || true
    rm -f "$fifo"
    if [ -z "$number" ]; then
        echo "Xvfb did not start" >&2
        kill "$XVFB_PID" 2>/dev/null || true
        return 1
    fi
    XVFB_DISPLAY=":$number"
}
