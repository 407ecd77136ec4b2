# Sourced by the scripts that need an X server of their own.
#
# start_private_xvfb [SCREEN]: starts Xvfb on a display number it picks itself (-displayfd, so two
# scripts never race for one), waits until it listens, and sets XVFB_DISPLAY (":N") and XVFB_PID.
# The caller stops it by that PID.
#
# Inside a network namespace of its own (whoever enters one sets QUILLORY_IN_OWN_NETWORK=1 for
# what runs there), the X server listens on the namespace's abstract socket
# alone: there it cannot see the abstract sockets of the machine's other X servers, would pick a
# display number already in use, and remove that server's socket file in /tmp/.X11-unix when it
# ends (the other server's clients in other namespaces then lose it). Only clients in the same
# namespace can reach such a server, which is what a test in a namespace of its own wants.
in_own_network_namespace() {
    [ "${QUILLORY_IN_OWN_NETWORK:-0}" = 1 ]
}

start_private_xvfb() {
    local screen=${1:-1920x1200x24}
    local fifo
    local listen=(-nolisten tcp)
    if in_own_network_namespace; then listen+=(-nolisten unix); fi
    fifo=$(mktemp -u)
    mkfifo "$fifo"
    Xvfb -displayfd 3 -screen 0 "$screen" "${listen[@]}" 3>"$fifo" >/dev/null 2>&1 &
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
