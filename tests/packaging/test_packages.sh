#!/usr/bin/env bash
# Builds the quillory and quillory-server Debian packages from the build tree (nothing is compiled
# again), checks them with Debian's own tools, unpacks them into a throw-away root and runs what
# they installed there:
#   - the program, on the X server in $DISPLAY, must draw its welcome screen with its own icon,
#     loading its libraries and module from the root;
#   - the server, started with its unit's ExecStart line and the installed configuration file,
#     must answer a sign-up.
# Writes the packages' listings, lintian's report and the unit's exposure score to
# BUILD_DIR/packaging/report/.
#
# Usage: test_packages.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
report=$build/packaging/report
work=$(mktemp -d)
root=$work/root
pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }
rm -rf "$report"
mkdir -p "$report" "$root"

step "packages"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/debs" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack"; }
program_deb=$(echo "$work"/debs/quillory_*.deb)
server_deb=$(echo "$work"/debs/quillory-server_*.deb)
[ -f "$program_deb" ] && [ -f "$server_deb" ] || fail "cpack made $(ls "$work/debs")"
for deb in "$program_deb" "$server_deb"; do
    name=$(basename "$deb" .deb)
    dpkg-deb -c "$deb" >"$report/$name.contents"
    dpkg-deb -I "$deb" >"$report/$name.info"
    cat "$report/$name.info" "$report/$name.contents"
done

step "dependencies"
# dpkg-shlibdeps ran (the libraries the binaries link are named), and every dependency, computed or
# written by hand, is a Debian package that this Debian system has at a fitting version.
dpkg-deb -f "$program_deb" Depends | grep -q 'libqt6gui6' || fail "quillory does not depend on Qt"
dpkg-deb -f "$server_deb" Depends | grep -q 'libsqlite3-0' || fail "quillory-server does not depend on SQLite"
for deb in "$program_deb" "$server_deb"; do
    IFS=',' read -ra groups <<<"$(dpkg-deb -f "$deb" Depends)"
    for group in "${groups[@]}"; do
        met=no
        IFS='|' read -ra alternatives <<<"$group"
        for alternative in "${alternatives[@]}"; do
            read -r package op version <<<"$(echo "$alternative" | tr -d '()')"
            installed=$(dpkg-query -W -f '${Status} ${Version}' "$package" 2>/dev/null |
                sed -n 's/^install ok installed //p')
            [ -n "$installed" ] || continue
            case ${op:-} in
                "") met=yes ;;
                ">=") dpkg --compare-versions "$installed" ge "$version" && met=yes ;;
                ">>") dpkg --compare-versions "$installed" gt "$version" && met=yes ;;
                "=") dpkg --compare-versions "$installed" eq "$version" && met=yes ;;
                *) fail "unexpected dependency $alternative" ;;
            esac
        done
        [ $met = yes ] || fail "$(basename "$deb"): dependency '$group' is not met here"
    done
done

step "lintian"
# Warnings that remain are explained in the packages' lintian overrides; the report lists them
# with the informational tags.
lintian --fail-on error,warning "$program_deb" "$server_deb" || fail "lintian"
lintian --display-info --show-overrides "$program_deb" "$server_deb" >"$report/lintian.txt" 2>&1 || true
cat "$report/lintian.txt"

step "install under another prefix"
# Everything lands under the prefix, and the unit names the paths it was installed with.
DESTDIR=$work/destdir cmake --install "$build" --prefix /opt/quillory >"$work/install.log" ||
    { cat "$work/install.log"; fail "cmake --install"; }
outside=$(cd "$work/destdir" && find . -type f -o -type l | grep -v '^\./opt/quillory/' || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"
grep -qx 'ExecStart=/opt/quillory/bin/quillory-server .* --config /opt/quillory/etc/quillory/server.ini' \
    "$work/destdir/opt/quillory/lib/systemd/system/quillory-server.service" || fail "the unit's paths"
[ "$(readlink "$work/destdir/opt/quillory/bin/quillory")" = ../lib/quillory/quillory ] ||
    fail "bin/quillory does not link to the program"

dpkg -x "$program_deb" "$root"
dpkg -x "$server_deb" "$root"
desktop_file=$root/usr/share/applications/app.quillory.Quillory.desktop
unit=$root/usr/lib/systemd/system/quillory-server.service
config=$root/etc/quillory/server.ini

step "desktop entry and AppStream"
out=$(desktop-file-validate "$desktop_file" 2>&1) || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/app.quillory.Quillory.metainfo.xml" ||
    fail "appstreamcli validate"
# The component with the desktop entry it launches, as a software centre finds them.
appstreamcli validate-tree --no-net --explain "$root" || fail "appstreamcli validate-tree"

# The icon the entry names, at every size the theme lists and as SVG.
icon=$(sed -n 's/^Icon=//p' "$desktop_file")
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256; do
    [ "$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/$size/apps/$icon.png")" = "$size" ] ||
        fail "no $size icon"
done
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon"

step "systemd unit"
# The root gets systemd's own units, which the unit's dependencies name, as on a system with
# systemd; MANPATH: the unit's Documentation= must name an installed man page.
cp -an /lib/systemd/system/. "$root/usr/lib/systemd/system/"
MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" quillory-server.service \
    >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log"; fail "systemd-analyze verify"; }
[ ! -s "$work/verify.log" ] || { cat "$work/verify.log"; fail "systemd-analyze verify printed warnings"; }
systemd-analyze security --offline=true --root="$root" --threshold=20 quillory-server.service \
    >"$report/security.txt" 2>&1 ||
    { cat "$report/security.txt"; fail "the unit's exposure is above 2.0"; }
grep "Overall exposure level" "$report/security.txt"

step "installed program"
export -n LD_LIBRARY_PATH
env HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
    XDG_CACHE_HOME="$work/home/.cache" QT_QPA_PLATFORM=xcb \
    "$root/usr/bin/quillory" >"$work/program.log" 2>&1 &
program_pid=$!
pids+=("$program_pid")
program_alive() { kill -0 "$program_pid" 2>/dev/null || { cat "$work/program.log"; fail "the program exited"; }; }
window=""
until [ -n "$window" ]; do
    program_alive
    sleep 0.2
    window=$(xdotool search --onlyvisible --pid "$program_pid" 2>/dev/null | head -n1 || true)
done
# It runs from the root: the module and the engine loaded are the installed ones.
for lib in lib/quillory/data/app.so lib/quillory/libquillory_engine.so; do
    grep -q " $root/usr/$lib\$" "/proc/$program_pid/maps" || fail "$lib was not loaded from the root"
done
# The window's class is the one the desktop entry names, so docks match the window to the entry.
wm_class=$(xprop -id "$window" WM_CLASS | sed 's/.*= //')
startup_class=$(sed -n 's/^StartupWMClass=//p' "$desktop_file")
[ "$wm_class" = "\"quillory\", \"$startup_class\"" ] || fail "WM_CLASS is $wm_class"

# The welcome screen, read back from the window: its title, its line and its button (the button's
# white label reads from the red channel).
geometry=$(xwininfo -id "$window" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4}
    /Width/{w=$2} /Height/{h=$2} END{print w "x" h "+" x "+" y}')
seen=""
until grep -q "Welcome to Quillory" <<<"$seen" && grep -q "Easily sync your pasteboard" <<<"$seen" &&
    grep -q "Sign Up/Login" <<<"$seen"; do
    program_alive
    sleep 0.5
    import -window root -crop "$geometry" +repage "$work/welcome.png"
    convert "$work/welcome.png" -channel R -separate -resize 200% "$work/welcome-red.png"
    seen="$(tesseract "$work/welcome.png" - 2>/dev/null) $(tesseract "$work/welcome-red.png" - 2>/dev/null)"
done
cp "$work/welcome.png" "$report/welcome.png"

# The window's own icon is the installed one: its 32-pixel picture equals the icon theme's PNG.
xprop -len 1000000 -id "$window" -notype -f _NET_WM_ICON 32c '=$0+\n' _NET_WM_ICON | sed 's/^[^=]*=//' | tr -d ' ' |
    tr ',' '\n' | grep . >"$work/wm_icon.txt" || fail "the window has no icon"
convert "$root/usr/share/icons/hicolor/32x32/apps/app.quillory.Quillory.png" -depth 8 rgba:"$work/icon32.rgba"
python3 - "$work/wm_icon.txt" "$work/icon32.rgba" <<'EOF' || fail "the window's icon is not the installed icon"
import sys
values = [int(v) for v in open(sys.argv[1]).read().split()]
theme = open(sys.argv[2], "rb").read()
i = 0
while i < len(values):
    w, h = values[i], values[i + 1]
    if (w, h) == (32, 32):
        pixels = values[i + 2:i + 2 + w * h]
        for n, argb in enumerate(pixels):
            r, g, b, a = theme[4 * n:4 * n + 4]
            got = ((argb >> 16) & 255, (argb >> 8) & 255, argb & 255, argb >> 24)
            if a and max(abs(x - y) for x, y in zip(got, (r, g, b, a))) > 2:
                sys.exit("pixel %d is %s, the theme's is %s" % (n, got, (r, g, b, a)))
        sys.exit(0)
    i += 2 + w * h
sys.exit("no 32x32 picture among the window's icons")
EOF
kill "$program_pid"
wait "$program_pid" 2>/dev/null || true

step "installed server"
# The unit's command line with its paths moved into the root and %S (the state folder, which
# systemd makes with StateDirectoryMode) into the work folder. The server gets a port of its own
# instead of the unit's 8484, which a developer's server may hold (the last --listen wins), and
# stops when this script's end of its standard input closes.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
read -ra words <<<"$exec_start"
command=()
for word in "${words[@]}"; do
    case $word in
        /usr/* | /etc/*) command+=("$root$word") ;;
        %S/*) command+=("$work/state${word#%S}") ;;
        *) command+=("$word") ;;
    esac
done
grep -q -- "--config $root/etc/quillory/server.ini" <<<"${command[*]}" || fail "ExecStart: $exec_start"
mkdir -p -m 0700 "$work/state/quillory-server"
mkfifo "$work/server.stdin"
"${command[@]}" --listen 127.0.0.1:0 --listen-stream 127.0.0.1:0 --stop-on-stdin-eof <"$work/server.stdin" \
    >"$work/server.out" 2>"$work/server.log" &
server_pid=$!
pids+=("$server_pid")
exec 3>"$work/server.stdin"
port=""
until [ -n "$port" ]; do
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.log"; fail "the server exited"; }
    sleep 0.1
    port=$(sed -n 's/^quillory-server listening on 127.0.0.1:\([0-9]*\)$/\1/p' "$work/server.out")
done
api_key=$(sed -n 's/^#api_key = //p' "$config")
answer=$(curl -sS -H 'Content-Type: application/json' \
    -d '{"email":"packaged@example.org","password":"packaged-password","returnSecureToken":true}' \
    "http://127.0.0.1:$port/identitytoolkit.googleapis.com/v1/accounts:signUp?key=$api_key")
python3 -c 'import json, sys
answer = json.loads(sys.argv[1])
assert answer["email"] == "packaged@example.org" and answer["idToken"] and answer["localId"], answer' \
    "$answer" || fail "sign-up answered $answer"
[ -f "$work/state/quillory-server/quillory.sqlite3" ] || fail "no database in the state folder"
exec 3>&-
wait "$server_pid" || fail "the server did not stop cleanly"

# Every key of the installed configuration file, uncommented, is one the server reads at a value
# it accepts.
sed 's/^#\([a-z0-9_]* =\)/\1/' "$config" >"$work/all-keys.ini"
"$root/usr/bin/quillory-server" --data "$work/all-keys-data" --listen 127.0.0.1:0 --listen-stream 127.0.0.1:0 \
    --config "$work/all-keys.ini" --stop-on-stdin-eof </dev/null >"$work/all-keys.out" 2>&1 ||
    { cat "$work/all-keys.out"; fail "the server refused the configuration file with every key set"; }
echo "packages installed and checked"
