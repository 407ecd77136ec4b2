#!/usr/bin/env bash
# Takes a screenshot of the welcome screen: the real program on a private Xvfb, captured with
# ImageMagick's import and cut to the main window. Writes shots/welcome.png (or the path given).
. "$(dirname "$0")/lib/preamble.sh"
out=${1:-$root/shots/welcome.png}
mkdir -p "$(dirname "$out")"
[ -x "$build/bin/quillory" ] || bash "$root/scripts/build.sh"

start_private_session

env -u DBUS_SESSION_BUS_ADDRESS HOME="$work" XDG_CONFIG_HOME="$work/.config" DISPLAY="$XVFB_DISPLAY" \
    QT_QPA_PLATFORM=xcb "$build/bin/quillory" >"$work/quillory.log" 2>&1 &
pids+=($!)
# The window appears once the engine has drawn its first frame; give the welcome screen's
# transition time to settle.
for _ in $(seq 100); do
    grep -q "Firestore cache" "$work/quillory.log" 2>/dev/null && break
    sleep 0.1
done
sleep 1.5
DISPLAY="$XVFB_DISPLAY" import -window root -crop 1280x720+10+10 +repage "$out"
echo "wrote $out"
