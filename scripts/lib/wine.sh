# Sourced by the scripts that run Windows programs under Wine.
#
# start_wine_session SCREEN [OPTION...]: makes a folder of its own ($work), starts a private Xvfb
# of that screen size (scripts/lib/xvfb.sh) and a Wine prefix in $work/prefix, and exports what
# Wine and the programs under it need (DISPLAY, WINEPREFIX, the XDG folders inside $work). When the
# script exits, Wine's server and the X server are stopped by their PIDs and $work is removed.
# Options:
#   unmanaged          windows are placed exactly where the program asks, without a window
#                      manager's delay
#   software-quick     Qt Quick draws through its software renderer (Wine's Direct3D 11 draws
#                      nothing on Xvfb)
# Wine's server is left running for the session, with its stdio away from the caller's pipes:
# otherwise each program of a CTest run waits for the server to let go of them.
. "$(dirname "${BASH_SOURCE[0]}")/xvfb.sh"

wine_session_started=0

end_wine_session() {
    if [ "$wine_session_started" = 1 ]; then wineserver -k 2>/dev/null || true; fi
    if [ -n "${XVFB_PID:-}" ]; then
        kill "$XVFB_PID" 2>/dev/null || true
        wait "$XVFB_PID" 2>/dev/null || true
    fi
    if [ -n "${work:-}" ]; then rm -rf "$work"; fi
}

start_wine_session() {
    local screen=$1
    shift
    work=$(mktemp -d)
    trap end_wine_session EXIT
    trap 'exit 130' INT TERM
    start_private_xvfb "$screen"
    export DISPLAY=$XVFB_DISPLAY WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml="
    export XDG_DATA_HOME="$work/xdg/data" XDG_CONFIG_HOME="$work/xdg/config"
    export XDG_CACHE_HOME="$work/xdg/cache"
    wine_session_started=1
    wineboot -i >"$work/wineboot.log" 2>&1
    local option
    for option in "$@"; do
        case $option in
        unmanaged)
            wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f \
                >/dev/null 2>&1 ;;
        software-quick)
            # Wine hands no QT_* variable of the Unix environment to Windows programs, so it
            # goes in the user's environment.
            wine reg add 'HKCU\Environment' /v QT_QUICK_BACKEND /t REG_SZ /d software /f \
                >/dev/null 2>&1 ;;
        *)
            echo "start_wine_session: unknown option $option" >&2
            return 1 ;;
        esac
    done
    wineserver -w
    start_wine_server
}

# A fresh Wine server for the session, after the last one was ended.
restart_wine_server() {
    wineserver -k 2>/dev/null || true
    wineserver -w
    start_wine_server
}

start_wine_server() {
    wineserver -p
    wine cmd /c exit </dev/null >/dev/null 2>&1
}
