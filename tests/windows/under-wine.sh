#!/usr/bin/env bash
# Usage: under-wine.sh TEST_PROGRAM [ARGS...]
# Runs a test of the Windows program: builds the program folder (scripts/build-windows.sh into
# $QUILLORY_WINDOWS_BUILD_DIR), makes a Wine prefix of its own on an X server of its own, and runs
# TEST_PROGRAM there with QUILLORY_WINDOWS_PROGRAM set to the folder's Quillory.exe and
# QUILLORY_WINDOWS_SETUP to the setup program beside it. Without the Windows libraries it prints
# one line saying so and exits 77, which CTest counts as skipped.
# QUILLORY_WINE_OWN_NETWORK=1: the whole session (X server, Wine's server, the test) runs in a
# network namespace of its own with its loopback up, so that a test's quillory-server can take
# the program's built-in address (127.0.0.1:8484) without meeting any other. Wine's sockets are
# made by its server process, which must therefore be inside too.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
. "$root/scripts/lib/win64_prefix.sh"
. "$root/scripts/lib/wine.sh"

if ! reason=$(find_win64_prefix "$root"); then
    echo "SKIPPED: the Windows program's tests under Wine: $reason"
    exit 77
fi
if [ "${QUILLORY_WINE_OWN_NETWORK:-0}" = 1 ] && [ -z "${QUILLORY_WINE_IN_OWN_NETWORK:-}" ]; then
    export QUILLORY_WINE_IN_OWN_NETWORK=1 QUILLORY_IN_OWN_NETWORK=1
    # Without the rights for a bare namespace, one inside a user namespace of its own.
    mode=-n
    unshare -n true >/dev/null 2>&1 || mode=-rn
    exec unshare "$mode" sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
build=${QUILLORY_WINDOWS_BUILD_DIR:?QUILLORY_WINDOWS_BUILD_DIR names the Windows build folder}
# QUILLORY_WINDOWS_BUILT=1: scripts/test.sh built it just before; checking again takes a while.
if [ "${QUILLORY_WINDOWS_BUILT:-0}" != 1 ] || [ ! -f "$build/Quillory/Quillory.exe" ]; then
    QUILLORY_JOBS=${QUILLORY_JOBS:-2} bash "$root/scripts/build-windows.sh" "$build" >"$build.log" 2>&1 ||
        { cat "$build.log" >&2; echo "under-wine: the Windows program did not build" >&2; exit 1; }
fi

start_wine_session 1920x1200x24 unmanaged software-quick

status=0
setup=$(ls "$build"/QuillorySetup-*.exe 2>/dev/null | head -n1)
QUILLORY_WINDOWS_PROGRAM="$build/Quillory/Quillory.exe" QUILLORY_WINDOWS_SETUP="$setup" "$@" || status=$?
exit $status
