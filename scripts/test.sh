#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine with no display: installs what the build
# needs, builds, and runs every test under a private Xvfb and D-Bus session with an unlocked
# keyring, then the Windows host's tests under Wine (when that part is present).
. "$(dirname "$0")/lib/preamble.sh"

bash "$root/scripts/install-deps.sh"
bash "$root/scripts/build.sh" -DQUILLORY_WITH_TESTS=ON
# firebase-tools and the functions for the emulator tests (npm ci from the lock files; npm's
# cache stays inside the clone). Those tests must then run, not skip.
bash "$root/cloud/firebase/setup.sh"
export QUILLORY_REQUIRE_EMULATORS=1

start_private_session

status=0
env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" DISPLAY="$XVFB_DISPLAY" \
    XDG_RUNTIME_DIR="$work/run" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_DATA_HOME="$work/home/.local/share" \
    bash -c 'mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR" &&
             dbus-run-session -- sh -c "echo -n quillory-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1;
             ctest --test-dir \"$QUILLORY_BUILD_DIR\" --output-on-failure -j2 --timeout 600"' || status=$?

if [ -f "$root/scripts/test-win32.sh" ] && [ "${QUILLORY_SKIP_WIN32:-0}" != 1 ]; then
    bash "$root/scripts/test-win32.sh" "$root/build-win32" || status=$?
fi
# The Windows parts of the plug-ins and of the secret store against Qt for Windows, when its
# prefix is there (77: it is not, and run.sh said so in one line).
if [ "${QUILLORY_SKIP_WIN32:-0}" != 1 ]; then
    win32_parts=0
    bash "$root/tests/win32_parts/run.sh" "$root/build-win32-parts" || win32_parts=$?
    if [ "$win32_parts" != 0 ] && [ "$win32_parts" != 77 ]; then status=$win32_parts; fi
fi
exit $status
