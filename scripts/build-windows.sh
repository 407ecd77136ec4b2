#!/usr/bin/env bash
# Cross-builds the Windows program from this tree and lays it out as a folder that runs in place:
#   scripts/build-windows.sh [BUILD_DIR]        (default: build-windows)
# gives BUILD_DIR/Quillory/ with Quillory.exe, the engine, module and plug-in DLLs, the Qt DLLs,
# plug-ins and QML modules the program loads, data/ and mingw's runtime DLLs (see
# host/win32/README.md). The Windows libraries come from scripts/lib/win64_prefix.sh's search;
# extra arguments go to CMake's configure step. QUILLORY_JOBS sets the compile jobs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/lib/win64_prefix.sh"

build=${1:-$root/build-windows}
[ $# -gt 0 ] && shift
case "$build" in /*) ;; *) build=$PWD/$build ;; esac
jobs=${QUILLORY_JOBS:-$(nproc)}

if ! prefix=$(find_win64_prefix "$root"); then
    echo "build-windows: $prefix" >&2
    exit 1
fi

configure=(cmake -S "$root" -B "$build"
    -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/Qt6/qt.toolchain.cmake"
    -DQT_CHAINLOAD_TOOLCHAIN_FILE="$prefix/share/cmake/mingw-w64-x86_64-posix.cmake"
    -DQT_HOST_PATH=/usr
    -DQUILLORY_WIN64_PREFIX="$prefix"
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
    -DQUILLORY_WITH_SERVER=OFF -DQUILLORY_WITH_TESTS=OFF)
if [ ! -f "$build/CMakeCache.txt" ]; then
    configure+=(-G Ninja)
fi
"${configure[@]}" "$@" >/dev/null
cmake --build "$build" -j"$jobs"
# The program folder: exactly what the program loads, nothing else.
rm -rf "$build/Quillory"
cmake --install "$build" --prefix "$build/Quillory" --component program --strip >/dev/null
echo "build-windows: $build/Quillory/Quillory.exe"
