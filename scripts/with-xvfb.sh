#!/usr/bin/env bash
# Runs a command with a private Xvfb display (24-bit, 1920 x 1080), so tests
# that draw real widgets never open windows on a desktop and never share a
# display with another run. The display number is chosen by Xvfb itself.
# With --unless-display a command that is given a display (DISPLAY set) runs
# on that one.
set -euo pipefail
if [ "${1-}" = --unless-display ]; then
  shift
  if [ -n "${DISPLAY-}" ]; then exec "$@"; fi
fi
command -v Xvfb >/dev/null || { echo "with-xvfb: Xvfb is not installed (scripts/setup.sh)" >&2; exit 2; }
# Servers in network namespaces of their own (the tests of the board
# server's port) all take display 0, and each compiles its keyboard map into
# the same file (/var/lib/xkb/server-0.xkm), reads it back and removes it:
# started at once, they do so over one another and one dies ("Failed to
# activate virtual core keyboard"). Start-ups take turns, machine-wide, until
# the server has said its display, which it does once its keyboard is set up.
turn=/tmp/.with-xvfb.lock
if command -v flock >/dev/null && { { exec 9>>"$turn"; } 2>/dev/null || { exec 9<"$turn"; } 2>/dev/null; }; then
  flock 9
fi
fifo=$(mktemp -u)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$fifo" 9>&- >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$fifo"' EXIT
read -r -t 20 display <"$fifo" || { echo "with-xvfb: Xvfb did not start" >&2; exit 2; }
exec 9>&-
export DISPLAY=:$display
unset WAYLAND_DISPLAY
"$@"
