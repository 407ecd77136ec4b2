#!/usr/bin/env bash
# Pictures of the recent pastes and settings screens: a tool from the test tree shows each screen
# against a local quillory-server with a user who has text and file pastes, on a private Xvfb
# (xcb, so that the Material backgrounds and shadows are drawn), and grabs the window.
# Writes shots/history.png, shots/history-swipe.png, shots/settings.png,
# shots/settings-shortcut-taken.png and shots/settings-nearly-full.png (or into the folder given).
. "$(dirname "$0")/lib/preamble.sh"
out=${1:-$root/shots}
mkdir -p "$out"
# The pictures come from tools of the test tree, which a run-only build leaves out.
cmake -S "$root" -B "$build" -G Ninja -DQUILLORY_WITH_TESTS=ON >/dev/null
cmake --build "$build" -j2 --target shoot_pages quillory-server

start_private_session

env -u DBUS_SESSION_BUS_ADDRESS HOME="$work" XDG_CONFIG_HOME="$work/.config" TZ=UTC \
    DISPLAY="$XVFB_DISPLAY" QT_QPA_PLATFORM=xcb QUILLORY_BIN_DIR="$build/bin" \
    "$build/tests/shoot_pages" "$out"
