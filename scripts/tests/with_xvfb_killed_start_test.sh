#!/usr/bin/env bash
# A start killed once its X server is on the way, before it has read the
# server's display, leaves the machine's turn free: nothing it leaves behind
# holds it.
set -euo pipefail
with_xvfb=$1
turn=/tmp/.with-xvfb.lock
dir=$(mktemp -d)
# What the start leaves behind is in its own process group (setsid).
cleanup() {
  local group
  if read -r group 2>/dev/null <"$dir/start"; then kill -KILL -- "-$group" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
# The start's one trap is set between the server's start and the reading of
# its display; a function takes the builtin's place (BASH_ENV) and kills the
# start there.
echo 'trap() { echo $$ >"'"$dir"'/start"; kill -KILL $$; }' >"$dir/env"

status=0
TMPDIR=$dir BASH_ENV=$dir/env setsid "$with_xvfb" true || status=$?
if [ "$status" != 137 ] || [ ! -s "$dir/start" ]; then
  echo "FAIL: the start was not killed between its server's start and its reading of the display (status $status)" >&2
  exit 1
fi
{ exec 8>>"$turn"; } 2>/dev/null || exec 8<"$turn"
# Others' starts hold the turn briefly (a deadline only for a hang).
if ! flock -w 60 8; then
  echo "FAIL: the turn was still held 60 s after a start was killed:" >&2
  ps -o pid=,comm= -g "$(cat "$dir/start")" >&2 || true
  exit 1
fi
flock -u 8
echo "the killed start left the turn free"
