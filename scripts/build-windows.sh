#!/usr/bin/env bash
# Cross-builds the Windows program from this tree and lays it out as a folder that runs in place:
#   scripts/build-windows.sh [BUILD_DIR]        (default: build-windows)
# gives BUILD_DIR/Quillory/ with Quillory.exe, the engine, module and plug-in DLLs, the Qt DLLs,
# plug-ins and QML modules the program loads, data/ and mingw's runtime DLLs (see
# host/win32/README.md), and BUILD_DIR/QuillorySetup-<version>.exe, the setup program that
# installs that folder (packaging/windows/make-setup.sh; QUILLORY_NO_SETUP=1 leaves it out). The Windows libraries come from scripts/lib/win64_prefix.sh's search;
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
if [ "${QUILLORY_NO_SETUP:-0}" != 1 ]; then
    version=$(sed -n 's/^set(QUILLORY_VERSION \([0-9.]*\))$/\1/p' "$root/cmake/Version.cmake")
    setup="$build/QuillorySetup-$version.exe"
    # Packed again only when the folder or the setup's sources changed: packing takes a while.
    sum=$( (cd "$build/Quillory" && find . -type f -print0 | sort -z | xargs -0 sha256sum
            cd "$root" && sha256sum packaging/windows/* cmake/Version.cmake) | sha256sum)
    if [ ! -f "$setup" ] || [ "$(cat "$setup.sum" 2>/dev/null)" != "$sum" ]; then
        rm -f "$build"/QuillorySetup-*.exe "$build"/QuillorySetup-*.exe.sum
        bash "$root/packaging/windows/make-setup.sh" "$build/Quillory" "$setup" >/dev/null
        echo "$sum" >"$setup.sum"
    fi
    echo "build-windows: $setup"
fi
