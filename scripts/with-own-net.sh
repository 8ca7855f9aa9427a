#!/usr/bin/env bash
# Runs a test command in a network namespace of its own (loopback up) with a
# shared folder of its own (QZR_SHARED_DIR, a fresh temporary folder removed
# afterwards). Tests that use the board server's fixed port 4012 and the lock
# files of the shared folder then run side by side. Needs `unshare -n` (root
# or CAP_SYS_ADMIN): the build checks for it once, at configure time.
# Whatever the command runs (a private X server too) belongs inside.
set -uo pipefail
shared=$(mktemp -d "${TMPDIR:-/tmp}/qzr-shared.XXXXXX") || exit 2

# A board server the test started and left running would hold on to the
# namespace for ever: stopped, and told, before its folder goes.
stop_left_server() {
  local pid
  read -r pid 2>/dev/null <"$shared/qzr_hsrv.pid" || return 0
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = qzr_hsrv ] || return 0
  echo "with-own-net: the test left board server $pid running: stopped" >&2
  kill -TERM "$pid" 2>/dev/null || return 0
  timeout 10 tail --pid="$pid" -f /dev/null || kill -KILL "$pid" 2>/dev/null
}
trap 'stop_left_server; rm -rf "$shared"' EXIT

rc=0
QZR_SHARED_DIR=$shared/ unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@" || rc=$?
exit $rc
