#!/usr/bin/env bash
# Prints the folder of a complete Windows prefix (the libraries build-deps.sh builds), or says on
# stderr, in one line, how to get one, and exits with 1. Looked for, in this order:
#   $QUILLORY_WIN64_PREFIX      a prefix folder, or a tarball that `build-deps.sh --pack` made
#   the machine-wide cache      where build-deps.sh builds (its --print-prefix)
#   ../shared/win64/quillory-win64-*.tar.xz beside the clone
# A tarball is unpacked into the cache once; when it was built at another path, the prefix's
# CMake and pkg-config files are rewritten for where it now is.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
cached=$(bash "$here/build-deps.sh" --print-prefix)

unpack() {
    local tarball=$1 dest=$cached old
    if [ ! -f "$dest/.complete" ]; then
        mkdir -p "$(dirname "$dest")"
        rm -rf "$dest.unpack"; mkdir -p "$dest.unpack"
        tar -xJf "$tarball" -C "$dest.unpack"
        [ -f "$dest.unpack/prefix/.complete" ] || { echo "win64 prefix: $tarball holds no complete prefix" >&2; exit 1; }
        old=$(cat "$dest.unpack/prefix/.built-at")
        if [ "$old" != "$dest" ]; then
            grep -rlF "$old" "$dest.unpack/prefix/lib/cmake" "$dest.unpack/prefix/lib/pkgconfig" \
                "$dest.unpack/prefix/share/cmake" "$dest.unpack/prefix/mkspecs" 2>/dev/null |
                xargs -r sed -i "s|$old|$dest|g"
            echo "$dest" > "$dest.unpack/prefix/.built-at"
        fi
        rm -rf "$dest"; mv "$dest.unpack/prefix" "$dest"; rm -rf "$dest.unpack"
    fi
    echo "$dest"
}

if [ -n "${QUILLORY_WIN64_PREFIX:-}" ]; then
    if [ -d "$QUILLORY_WIN64_PREFIX" ]; then
        [ -f "$QUILLORY_WIN64_PREFIX/lib/cmake/Qt6/qt.toolchain.cmake" ] ||
            { echo "win64 prefix: $QUILLORY_WIN64_PREFIX has no Qt for Windows" >&2; exit 1; }
        (cd "$QUILLORY_WIN64_PREFIX" && pwd); exit 0
    fi
    [ -f "$QUILLORY_WIN64_PREFIX" ] || { echo "win64 prefix: $QUILLORY_WIN64_PREFIX does not exist" >&2; exit 1; }
    unpack "$QUILLORY_WIN64_PREFIX"; exit 0
fi
[ -f "$cached/.complete" ] && { echo "$cached"; exit 0; }
for tarball in "$root"/../shared/win64/quillory-win64-*.tar.xz; do
    [ -f "$tarball" ] && { unpack "$tarball"; exit 0; }
done
echo "no Windows libraries: build them with 'bash scripts/win64/build-deps.sh' (about 10 minutes on 15 cores, 1 to 2 hours on 2), or set QUILLORY_WIN64_PREFIX to a prefix or its tarball" >&2
exit 1
