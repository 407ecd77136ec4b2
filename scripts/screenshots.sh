#!/usr/bin/env bash
# Pictures of the sign-in screen in its three modes and of the home screen, each of the two also
# with a toast drawn over it (a refused confirmation, a copy with nothing stored), and of the home
# screen while a large file is on its way up. A module instance
# from the test tree runs against a quillory-server of its own with one verified account, on a
# private Xvfb (xcb, so the Material look is drawn in full), in a window of the program's size
# (1280x720), and grabs its window at each step.
# Writes sign-in-create-account.png, sign-in-toast.png, sign-in.png, sign-in-reset-password.png,
# home.png, home-toast.png and home-upload.png into shots/ (or the folder given).
. "$(dirname "$0")/lib/preamble.sh"
out=$(mkdir -p "${1:-$root/shots}" && cd "${1:-$root/shots}" && pwd)
# The pictures come from tools of the test tree, which a run-only build leaves out.
cmake -S "$root" -B "$build" -G Ninja -DQUILLORY_WITH_TESTS=ON >/dev/null
cmake --build "$build" -j2 --target quillory_ui_instance quillory-server

start_private_session
# Large enough that the upload is caught part-way.
head -c 12000000 /dev/urandom >"$work/holiday-video.mp4"

email=shots@example.com
password=Secret-pass1
answers=$(cat <<COMMANDS | env -u DBUS_SESSION_BUS_ADDRESS HOME="$work" \
        XDG_CONFIG_HOME="$work/.config" XDG_DATA_HOME="$work/.local/share" \
        DISPLAY="$XVFB_DISPLAY" QT_QPA_PLATFORM=xcb QUILLORY_BIN_DIR="$build/bin" \
        "$build/tests/quillory_ui_instance" --local-server --memory-keystore \
        --verified-user "$email:$password" 2>"$work/instance.log"
wait welcomeScreen
press signUpLoginButton
wait loginScreen
shot $out/sign-in-create-account.png
type emailInput $email
type passwordInput $password
type confirmInput Other-pass2
press actionButton
toast Passwords don't match
shot $out/sign-in-toast.png
quiet
click switchLink
wait resetPasswordLink
shot $out/sign-in.png
click resetPasswordLink
wait resetNote
shot $out/sign-in-reset-password.png
click switchLink
wait resetPasswordLink
press actionButton
wait homeScreen
quiet
shot $out/home.png
press copyButton
toast No Paste Found
shot $out/home-toast.png
quiet
pick $work/holiday-video.mp4
longpress pasteButton
shotmid $out/home-upload.png
toast Pasted
quit
COMMANDS
)
if grep -q '^@error' <<<"$answers"; then
    grep '^@error' <<<"$answers" >&2
    echo "see $work/instance.log" >&2
    keep_work=1
    exit 1
fi
ls -1 "$out"/sign-in*.png "$out"/home*.png
