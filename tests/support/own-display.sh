#!/usr/bin/env bash
# Usage: own-display.sh PROGRAM [ARGS...]
# Runs PROGRAM on an X server of its own. Tests that press keys and move the pointer through the
# X server need one: on a shared display another test's window can take the keyboard focus (with
# no window manager, every window Qt shows asks for it) and the keys land there.
. "$(dirname "$0")/../../scripts/lib/xvfb.sh"
start_private_xvfb 1920x1200x24 || exit 1
trap 'kill "$XVFB_PID" 2>/dev/null; wait "$XVFB_PID" 2>/dev/null' EXIT
status=0
DISPLAY="$XVFB_DISPLAY" "$@" || status=$?
exit $status
