# Sourced by the scripts that build or test the Windows program. find_win64_prefix prints the
# folder of the Windows libraries and returns 0, or prints why there is none and returns 1. In turn:
#   QUILLORY_WIN64_PREFIX   a ready prefix (a folder) or a tarball made by build-deps.sh --pack
#   the machine-wide cache  the prefix scripts/win64/build-deps.sh builds, once it is complete
#   ../shared/win64/win64-prefix*.tar.xz   a tarball left beside the clone
# A tarball is unpacked once into ${QUILLORY_WIN64_CACHE:-/var/cache/quillory/win64}/unpacked/.

win64_unpack() {
    local tarball=$1 cache=${QUILLORY_WIN64_CACHE:-/var/cache/quillory/win64} key dir
    key=$(sha256sum "$tarball" | cut -c1-16)
    dir=$cache/unpacked/$key
    if [ ! -d "$dir/prefix/lib/cmake/Qt6" ]; then
        mkdir -p "$dir.tmp" && tar -xJf "$tarball" -C "$dir.tmp" && rm -rf "$dir" &&
            mv "$dir.tmp" "$dir" || { rm -rf "$dir.tmp"; echo "cannot unpack $tarball"; return 1; }
    fi
    echo "$dir/prefix"
}

find_win64_prefix() {
    local root=${1:?root} given=${QUILLORY_WIN64_PREFIX:-} cached tarball
    if [ -n "$given" ]; then
        if [ -d "$given/lib/cmake/Qt6" ]; then echo "$given"; return 0; fi
        if [ -f "$given" ]; then win64_unpack "$given"; return; fi
        echo "QUILLORY_WIN64_PREFIX=$given is neither a prefix nor a tarball"
        return 1
    fi
    cached=$(bash "$root/scripts/win64/build-deps.sh" --print-prefix)
    if [ -f "$cached/.complete" ]; then echo "$cached"; return 0; fi
    for tarball in "$root"/../shared/win64/win64-prefix*.tar.xz; do
        [ -f "$tarball" ] && { win64_unpack "$tarball"; return; }
    done
    echo "no Windows libraries (build them with: sudo bash scripts/win64/build-deps.sh, or set" \
         "QUILLORY_WIN64_PREFIX to a prefix or its tarball)"
    return 1
}
