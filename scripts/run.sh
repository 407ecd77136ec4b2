#!/usr/bin/env bash
# Builds Quillory and quillory-server, starts the server on 127.0.0.1:8484 with its data in the
# user's data folder (unless one already answers there), then starts Quillory. The verification
# and password-reset links the server writes to its log are shown here as plain lines.
#
# Several runs may share one server: the last of them to end stops the server, if a run started
# it (a server started some other way is left alone).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QUILLORY_BUILD_DIR=${QUILLORY_BUILD_DIR:-$root/build}
QUILLORY_NO_WINE=1 bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DQUILLORY_WITH_TESTS=OFF

port=8484
data=${QUILLORY_SERVER_DATA:-${XDG_DATA_HOME:-$HOME/.local/share}/quillory-server}
# Who uses the server started by a run; private to this user.
state=${XDG_RUNTIME_DIR:-${TMPDIR:-/tmp}}/quillory-run-$(id -u)
mkdir -p "$state/users"
chmod 700 "$state"

answers() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }

# The process listening on the port, when this user may see it.
listener_pid() {
    local hex inode fd
    hex=$(printf '%04X' "$port")
    inode=$(awk -v p=":$hex" '$2 ~ p"$" && $4 == "0A" { print $10; exit }' /proc/net/tcp)
    [ -n "$inode" ] || return 1
    for fd in /proc/[0-9]*/fd/*; do
        if [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$inode]" ]; then
            fd=${fd#/proc/}
            echo "${fd%%/*}"
            return 0
        fi
    done
    return 1
}

# Prints each verification or password-reset link written to the log, one plain line each,
# until this script ends.
show_links() {
    tail -n0 -F --pid=$$ "$1" 2>/dev/null | while IFS= read -r line; do
        link=$(grep -o 'https\?://[^" \\]*/__/auth/action?[^" \\]*' <<<"$line" | head -n1) || true
        [ -n "$link" ] || continue
        to=$(sed -n 's/.*mail to \([^:]*\):.*/\1/p' <<<"$line")
        case $link in
            *mode=verifyEmail*) what="Verify $to" ;;
            *mode=resetPassword*) what="Reset the password of $to" ;;
            *) what="Link for $to" ;;
        esac
        printf '%s: %s\n' "$what" "$link"
    done
}

leave() {
    exec 9>"$state/lock"
    flock 9
    rm -f "$state/users/$$"
    for user in "$state"/users/*; do
        [ -e "$user" ] && ! kill -0 "${user##*/}" 2>/dev/null && rm -f "$user"
    done
    if [ -z "$(ls -A "$state/users")" ] && [ -f "$state/server.pid" ]; then
        started=$(cat "$state/server.pid")
        if [ "$(listener_pid || true)" = "$started" ]; then
            kill "$started" 2>/dev/null || true
        fi
        rm -f "$state/server.pid"
    fi
}

exec 9>"$state/lock"
flock 9
touch "$state/users/$$"
trap leave EXIT
if answers; then
    pid=$(listener_pid || true)
    log=""
    [ -n "$pid" ] && log=$(readlink "/proc/$pid/fd/1" 2>/dev/null || true)
    if [ -n "$log" ] && [ -f "$log" ]; then
        echo "quillory-server is already running on http://127.0.0.1:$port (process $pid);" \
            "it writes its log to $log"
    else
        echo "Something already answers on http://127.0.0.1:$port; this script cannot tell" \
            "where it writes its log."
        log=""
    fi
else
    # The data folder and the log hold accounts and mail links: this user's alone.
    mkdir -p "$data"
    chmod 700 "$data"
    log="$data/server.log"
    (umask 077 && touch "$log")
    chmod 600 "$log"
    # A session of its own: the server outlives this terminal while another run still uses it.
    setsid "$QUILLORY_BUILD_DIR/bin/quillory-server" --data "$data" --listen "127.0.0.1:$port" \
        >>"$log" 2>&1 </dev/null &
    echo $! >"$state/server.pid"
    for _ in $(seq 100); do
        answers && break
        sleep 0.1
    done
    echo "quillory-server: http://127.0.0.1:$port, data in $data, log in $log"
fi
flock -u 9
exec 9>&-

if [ -n "$log" ]; then
    echo "Verification and password-reset links appear below as the server sends them."
    show_links "$log" &
fi
"$QUILLORY_BUILD_DIR/bin/quillory" "$@"
