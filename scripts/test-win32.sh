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

. "$root/scripts/lib/wine.sh"
# Wide enough that the largest window of the tests (1920x1080 at 144 DPI) is not clamped.
start_wine_session 2560x1440x24 unmanaged

set +e
ctest --test-dir "$build_dir" --output-on-failure -j2 --timeout 300 2>&1 | tee "$work/ctest.log"
status=${PIPESTATUS[0]}
set -e
# The test programs are listed under Wine before they run. Now and then a listing program never
# ends under Wine (its list printed whole), and CTest then runs nothing at all. That is Wine's
# start-up, not a test's outcome: the listing alone is tried once more, on a fresh Wine server.
if [ "$status" != 0 ] && grep -q "Error running test executable" "$work/ctest.log"; then
    echo "test-win32: a test program could not be listed under Wine; listing the tests again" >&2
    restart_wine_server
    status=0
    ctest --test-dir "$build_dir" --output-on-failure -j2 --timeout 300 || status=$?
fi
exit $status
