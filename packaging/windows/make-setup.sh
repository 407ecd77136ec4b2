#!/usr/bin/env bash
# Builds the setup program from a program folder that runs in place:
#   packaging/windows/make-setup.sh PROGRAM_DIR OUTPUT.exe
# The version comes from cmake/Version.cmake. Needs Debian's nsis (makensis).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
program=$(cd "${1:?usage: make-setup.sh PROGRAM_DIR OUTPUT.exe}" && pwd)
out=${2:?usage: make-setup.sh PROGRAM_DIR OUTPUT.exe}
[ -f "$program/Quillory.exe" ] || { echo "make-setup: $program has no Quillory.exe" >&2; exit 1; }
version=$(sed -n 's/^set(QUILLORY_VERSION \([0-9.]*\))$/\1/p' "$root/cmake/Version.cmake")
build=$(sed -n 's/^set(QUILLORY_BUILD_NUMBER \([0-9]*\))$/\1/p' "$root/cmake/Version.cmake")

lists=$(mktemp -d)
trap 'rm -rf "$lists"' EXIT
# nsis paths: backslashes; a file name with a double quote cannot be installed.
win() { printf '%s' "${1//\//\\}"; }
(
    cd "$program"
    find . -mindepth 1 -type f -name '*"*' | grep -q . && { echo "make-setup: a file name holds a double quote" >&2; exit 1; }
    # What goes where: a SetOutPath per folder, then its files.
    find . -type d | sort | while read -r dir; do
        rel=${dir#./}; rel=${rel#.}
        files=$(find "$dir" -maxdepth 1 -type f | sort)
        [ -n "$files" ] || continue
        echo "SetOutPath \"\$INSTDIR$( [ -n "$rel" ] && printf '\\%s' "$(win "$rel")")\""
        while read -r f; do echo "File \"$(win "$program/${f#./}")\""; done <<<"$files"
    done > "$lists/install_files.nsh"
    echo 'SetOutPath "$INSTDIR"' >> "$lists/install_files.nsh"
    # The same files removed one by one, then the folders, deepest first, each only when empty.
    find . -type f | sort | while read -r f; do echo "Delete \"\$INSTDIR\\$(win "${f#./}")\""; done \
        > "$lists/uninstall_files.nsh"
    find . -mindepth 1 -type d | sort -r | while read -r d; do echo "RMDir \"\$INSTDIR\\$(win "${d#./}")\""; done \
        >> "$lists/uninstall_files.nsh"
)
cp "$root/packaging/windows/purge.nsh" "$root/packaging/windows/credentials.nsh" "$lists/"

makensis -V2 -NOCD -DVERSION="$version" -DBUILD_NUMBER="$build" \
    -DICON="$root/host/win32/resources/app_icon.ico" -DLISTS="$lists" -DOUTFILE="$(realpath -m "$out")" \
    "$root/packaging/windows/quillory.nsi"
echo "make-setup: $(realpath -m "$out") ($(stat -c %s "$out") bytes)"
