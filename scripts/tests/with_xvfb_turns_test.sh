#!/usr/bin/env bash
# A private X server is not started while another start holds the machine's
# turn (servers started at once in network namespaces of their own share a
# keyboard-map file, and one of them dies), and it is started once the turn
# is given back: with-xvfb.sh <command> then runs its command.
set -euo pipefail
with_xvfb=$1
turn=/tmp/.with-xvfb.lock
{ exec 8>>"$turn"; } 2>/dev/null || exec 8<"$turn"
flock 8

ran=$(mktemp)
trap 'rm -f "$ran"' EXIT
"$with_xvfb" sh -c 'echo "$DISPLAY" >"$1"' sh "$ran" 8>&- &
start=$!
children() { ps -o comm= --ppid "$start" 2>/dev/null || true; }
ended() { [ "$(ps -o stat= -p "$start" 2>/dev/null | cut -c1)" = Z ]; }
# Waits until the start either waits for its turn or gets past it (a
# deadline only for a hang).
for ((i = 0; i < 6000; ++i)); do
  if children | grep -qx -e flock -e Xvfb || ended; then break; fi
  sleep 0.01
done
if ! children | grep -qx flock; then
  echo "FAIL: the start did not wait for its turn (its children: $(children | tr '\n' ' '))" >&2
  flock -u 8
  wait "$start" || true
  exit 1
fi
if children | grep -qx Xvfb; then
  echo "FAIL: an X server was started while another start held the turn" >&2
  exit 1
fi

flock -u 8
exec 8>&-
status=0
wait "$start" || status=$?
if [ "$status" != 0 ] || ! grep -q '^:[0-9]' "$ran"; then
  echo "FAIL: after the turn was given back the command did not run on a display (status $status, display '$(cat "$ran")')" >&2
  exit 1
fi
echo "the start waited for its turn, then ran on display $(cat "$ran")"
