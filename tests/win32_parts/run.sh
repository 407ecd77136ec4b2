#!/usr/bin/env bash
# Builds the Windows parts of the plug-ins and of the secret store against Qt for Windows and runs
# their tests under Wine, on a private Xvfb and in a Wine prefix of its own that is thrown away.
#   tests/win32_parts/run.sh [build dir] [ctest arguments...]   (default: build-win32-parts)
# Needs the Windows prefix (scripts/win64/build-deps.sh, or QUILLORY_WIN64_PREFIX). Exits with
# ctest's status; 77 with one line when there is no prefix.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-$root/build-win32-parts}
shift || true

prefix=${QUILLORY_WIN64_PREFIX:-$(bash "$root/scripts/win64/build-deps.sh" --print-prefix)}
if [ ! -f "$prefix/lib/cmake/Qt6/qt.toolchain.cmake" ]; then
    echo "win32-parts: skipped: no Qt for Windows at $prefix (build it: bash scripts/win64/build-deps.sh)"
    exit 77
fi

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    cmake -S "$root/tests/win32_parts" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/Qt6/qt.toolchain.cmake" >/dev/null
fi
cmake --build "$build_dir" -j"${QUILLORY_JOBS:-2}"

. "$root/scripts/lib/wine.sh"
start_wine_session 1920x1080x24

status=0
# QUILLORY_WIN32_PARTS_COMMAND: a command to run in that session instead of the tests.
if [ -n "${QUILLORY_WIN32_PARTS_COMMAND:-}" ]; then
    bash -c "$QUILLORY_WIN32_PARTS_COMMAND" || status=$?
    exit $status
fi
ctest --test-dir "$build_dir" --output-on-failure --timeout 300 "$@" || status=$?
exit $status
