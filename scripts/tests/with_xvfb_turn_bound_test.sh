#!/usr/bin/env bash
# A start that cannot have the machine's turn gives up once its wait
# (QZR_XVFB_TURN_WAIT) is over, says why and who holds the turn, and starts no
# X server. The turn is held here only for that short wait.
set -euo pipefail
with_xvfb=$1
turn=/tmp/.with-xvfb.lock
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# An X server that only leaves a mark.
printf '#!/bin/sh\ntouch "%s/started"\n' "$dir" >"$dir/Xvfb"
chmod +x "$dir/Xvfb"

{ exec 8>>"$turn"; } 2>/dev/null || exec 8<"$turn"
# Others' starts hold the turn briefly (a deadline only for a hang).
flock -w 60 8 || { echo "FAIL: the turn was not had here within 60 s" >&2; exit 1; }
status=0
PATH=$dir:$PATH QZR_XVFB_TURN_WAIT=1 timeout 30 "$with_xvfb" true 8>&- 2>"$dir/err" || status=$?
flock -u 8
exec 8>&-

said=$(cat "$dir/err")
if [ "$status" = 124 ]; then
  echo "FAIL: the start still waited for its turn 30 s on, with a wait of 1 s" >&2
  exit 1
fi
if [ "$status" != 2 ] || ! grep -q "within 1 s" <<<"$said" || ! grep -qF "$turn" <<<"$said" ||
   ! grep -qE "held by $$ \([^,]*\)\$" <<<"$said"; then
  echo "FAIL: status $status and '$said', not 2 and a message with the wait, the lock file and its one holder $$" >&2
  exit 1
fi
if [ -e "$dir/started" ]; then
  echo "FAIL: an X server was started without the turn" >&2
  exit 1
fi
echo "the start gave up waiting for its turn: $said"
