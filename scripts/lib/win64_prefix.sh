# Sourced by the scripts that build or test the Windows program. find_win64_prefix ROOT prints the
# folder of the Windows libraries and returns 0, or prints why there is none and returns 1; the
# search (a setting, the machine-wide cache, a tarball beside the clone) is scripts/win64/prefix.sh's.
find_win64_prefix() {
    local root=${1:?root} out
    if out=$(bash "$root/scripts/win64/prefix.sh" 2>&1); then echo "$out"; return 0; fi
    echo "${out##*$'\n'}"
    return 1
}
