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
# A turn never given back (a stuck or stopped holder) fails the start after
# QZR_XVFB_TURN_WAIT seconds rather than hanging every later one.
turn=/tmp/.with-xvfb.lock
wait_s=${QZR_XVFB_TURN_WAIT:-90}
[[ $wait_s =~ ^[0-9]+$ ]] || { echo "with-xvfb: QZR_XVFB_TURN_WAIT is not a number of seconds: $wait_s" >&2; exit 2; }
# The processes whose open lock file holds the lock (its fdinfo lists it); the
# lock's own pid is that of the flock that took it, long gone.
turn_holders() {
  local fd pid
  find /proc/[0-9]*/fd -maxdepth 1 -lname "$turn" 2>/dev/null | while read -r fd; do
    pid=${fd#/proc/}; pid=${pid%%/*}
    if grep -qs '^lock:' "/proc/$pid/fdinfo/${fd##*/}"; then
      echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null))"
    fi
  done | sort -nu | paste -sd, | sed 's/,/, /g'
}
if command -v flock >/dev/null && { { exec 9>>"$turn"; } 2>/dev/null || { exec 9<"$turn"; } 2>/dev/null; }; then
  if ! flock -w "$wait_s" 9; then
    holders=$(turn_holders || true)
    echo "with-xvfb: no turn to start an X server within $wait_s s: $turn is held by ${holders:-a process not found}" >&2
    exit 2
  fi
fi
fifo=$(mktemp -u)
mkfifo "$fifo"
# The FIFO is opened last, once the turn and the output are closed: its open
# waits for our reading end, for ever if this start is killed before that.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 9>&- >/dev/null 2>&1 3>"$fifo" &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -f "$fifo"' EXIT
read -r -t 20 display <"$fifo" || { echo "with-xvfb: Xvfb did not start" >&2; exit 2; }
exec 9>&-
export DISPLAY=:$display
unset WAYLAND_DISPLAY
"$@"
