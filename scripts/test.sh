#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine with no display: installs what the build
# needs, builds, and runs every test under a private Xvfb and D-Bus session with an unlocked
# keyring, then the Windows host's tests under Wine (when that part is present).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
export QUILLORY_BUILD_DIR=${QUILLORY_BUILD_DIR:-$root/build}

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh"

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# A display of our own, on the first free number from 90.
display=90
while [ -e "/tmp/.X11-unix/X$display" ] || [ -e "/tmp/.X$display-lock" ]; do
    display=$((display + 1))
done
Xvfb ":$display" -screen 0 1920x1200x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$display" ] && break
    sleep 0.1
done

status=0
env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" DISPLAY=":$display" \
    XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_DATA_HOME="$work/home/.local/share" \
    bash -c 'mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR" &&
             dbus-run-session -- sh -c "echo -n quillory-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1;
             ctest --test-dir \"$QUILLORY_BUILD_DIR\" --output-on-failure -j2 --timeout 600"' || status=$?

if [ -f "$root/scripts/test-win32.sh" ] && [ "${QUILLORY_SKIP_WIN32:-0}" != 1 ]; then
    bash "$root/scripts/test-win32.sh" "$root/build-win32" || status=$?
fi
exit $status
