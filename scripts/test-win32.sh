#!/usr/bin/env bash
# Builds the Windows host (Quillory.exe) with mingw-w64 and runs its tests under Wine on a
# private Xvfb, in a Wine prefix of its own that is thrown away afterwards.
#   scripts/test-win32.sh [build dir]     (default: build-win32)
# Needs the packages of scripts/install-deps.sh. Exits with ctest's status.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build-win32}

configure=(cmake -S "$root/host/win32" -B "$build_dir"
           -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake")
if [ ! -f "$build_dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    configure+=(-G Ninja)
fi
"${configure[@]}" >/dev/null
cmake --build "$build_dir" -j2

work=$(mktemp -d)
xvfb_pid=""
wine_started=0
cleanup() {
    if [ "$wine_started" = 1 ]; then
        wineserver -k 2>/dev/null || true
    fi
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null || true
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Wide enough that the largest window of the tests (1920x1080 at 144 DPI) is not clamped.
# -displayfd picks a free display number and tells it once the server listens.
Xvfb -displayfd 3 -screen 0 2560x1440x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
        echo "test-win32: Xvfb did not start:" >&2
        cat "$work/xvfb.log" >&2
        exit 1
    fi
    sleep 0.1
done
if [ ! -s "$work/display" ]; then
    echo "test-win32: Xvfb gave no display number" >&2
    exit 1
fi

export DISPLAY=":$(head -n1 "$work/display")"
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export XDG_DATA_HOME="$work/xdg/data" XDG_CONFIG_HOME="$work/xdg/config" XDG_CACHE_HOME="$work/xdg/cache"

wine_started=1
wineboot -i >"$work/wineboot.log" 2>&1
# Unmanaged windows: placed exactly where the program asks, without a window manager's delay.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1
wineserver -w
# A server that stays up, started with stdio away from CTest's pipes: otherwise each test waits
# for the server to let go of them.
wineserver -p
wine cmd /c exit </dev/null >/dev/null 2>&1

set +e
ctest --test-dir "$build_dir" --output-on-failure -j2 --timeout 300 2>&1 | tee "$work/ctest.log"
status=${PIPESTATUS[0]}
set -e
# The test programs are listed under Wine before they run. Now and then a listing program never
# ends under Wine (its list printed whole), and CTest then runs nothing at all. That is Wine's
# start-up, not a test's outcome: the listing alone is tried once more, on a fresh Wine server.
if [ "$status" != 0 ] && grep -q "Error running test executable" "$work/ctest.log"; then
    echo "test-win32: a test program could not be listed under Wine; listing the tests again" >&2
    wineserver -k 2>/dev/null || true
    wineserver -w
    wineserver -p
    wine cmd /c exit </dev/null >/dev/null 2>&1
    status=0
    ctest --test-dir "$build_dir" --output-on-failure -j2 --timeout 300 || status=$?
fi
exit $status
