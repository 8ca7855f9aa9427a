#!/usr/bin/env bash
# Runs the program Ovidex of a build against the simulated lab board:
#   scripts/run-built.sh <build folder> [program arguments]
# It starts the board server with the project's run settings (QZR_SIM_SETTINGS
# chooses others) in a shared folder of its own, runs the program from the
# build's run-time folder with the USB stand-in in place of libusb, and stops
# the server when the program ends, leaving nothing running. Ctrl-C, SIGTERM
# or SIGHUP close the program as its window's close button does, and a second
# one of the same signal ends it at once; the server is stopped once the
# program has ended. The command says when the program did not close, and
# then ends with a status of its own (below).
#
# With a display (DISPLAY or WAYLAND_DISPLAY) the window opens there. Without
# one the program runs on a private X screen and is taken through detection,
# live start, a snapshot and close (scripts/headless_tour.py); the window's
# picture, the snapshot's point cloud and the log are left in QZR_RUN_OUT
# (default <build>/headless-run), whose path it prints.
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <build folder> [program arguments]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "$1")
shift

dist=$build/dist
server=$build/service/qzr_hsrv
for file in "$dist/Ovidex" "$server"; do
  [ -x "$file" ] || { echo "run: $file is missing: build first (scripts/run.sh builds)" >&2; exit 2; }
done
settings=$(realpath "${QZR_SIM_SETTINGS:-$root/sim/settings/run.json}")
# The USB stand-in sends the frames of the settings' (first) board.
# Debian's own interpreter: the tour's X library is Debian's package for it.
python=/usr/bin/python3
board=$($python -c 'import json, sys; print(int(json.load(open(sys.argv[1]))["boards"][0]["id"]))' "$settings") ||
  { echo "run: $settings gives no board id" >&2; exit 2; }

# The command's own lines. Each starts a line of its own: the program's
# output before one may end in the middle of a line. A line that cannot be
# written (the terminal gone, or the pipe's reader: Ctrl-C ends a `| tee`
# too) is lost, never the clean-up that follows it: a write to a dead pipe
# fails here, where SIGPIPE would end the command (the trap, unlike an
# ignored signal, is not passed on to what it starts).
trap : PIPE
fresh_line=
say() { printf '%srun: %s\n' "$fresh_line" "$*" 2>/dev/null || true; fresh_line=; }
complain() { say "$@" >&2; }

# The board server's port is fixed: a server already there would answer the
# program in place of this one.
if [ -n "$(ss -Hltn 'sport = :4012')" ]; then
  complain "port 4012 is already held, by another board server or another program:"
  ss -Hltnp 'sport = :4012' >&2 || true
  complain "stop it first (nothing was started)."
  exit 1
fi

# The run folder is the board libraries' shared folder (absolute: the program
# runs from its own folder), and the board server's control socket in it must
# fit a socket address (107 bytes): a TMPDIR too long for that gives way to /tmp.
run_dir=$(mktemp -d "${TMPDIR:-/tmp}/ovidex-run.XXXXXX")
run_dir=$(realpath "$run_dir")
control_socket=$run_dir/qzr_hsrv.ctl
if [ ${#control_socket} -gt 107 ]; then
  rmdir "$run_dir"
  run_dir=$(mktemp -d /tmp/ovidex-run.XXXXXX)
  say "TMPDIR is too long for the board server's socket path: its run folder is $run_dir"
fi
server_pid=
stop_server() {
  local pids pid
  # Ours, and one that the comms library may have started in our shared folder.
  pids="$server_pid $(cat "$run_dir/qzr_hsrv.pid" 2>/dev/null || true)"
  for pid in $pids; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in $pids; do
    if ! ended_within 10 "$pid"; then
      complain "the board server $pid did not stop on SIGTERM within 10 s: killed"
      kill -KILL "$pid" 2>/dev/null || true
      ended_within 5 "$pid" || true
    fi
  done
}
# Whether the process ends within that many seconds of the clock: on a loaded
# machine a count of short sleeps would take many times as long.
ended_within() {
  local end=$((SECONDS + $1 + 1))
  while kill -0 "$2" 2>/dev/null; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1 || true
  done
}
# The process group of a process into group, "" once it has ended. No
# subshell: Ctrl-C would end it.
group_of() {
  local stat
  group=
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 0
  set -- ${stat##*) }  # state ppid pgrp ...
  [ "$1" = Z ] || group=$3
}
# Whether the process holds SIGTERM blocked, as the program does from its
# first code on (its main thread; its own thread takes the signals). Every
# return says its status: in a trap a bare one gives that of the command the
# trap interrupted.
holds_signals() {
  local key mask
  [ -r "/proc/$1/status" ] || return 1
  while read -r key mask; do
    [ "$key" = SigBlk: ] || continue
    [ $((16#$mask & 0x4000)) != 0 ] && return 0
    return 1
  done <"/proc/$1/status"
  return 1
}
# Passes a signal on to the child's session. The program holds the
# termination signals from its first code: one that came before (while the
# system loads it) would end it by the signal's default action instead of
# closing it, so it waits for that (bounded), as long as the program runs.
program_child=  # the child is the program itself, not the headless tour
pass_to_child() {
  local end=$((SECONDS + 10)) group
  if [ -n "$program_child" ]; then
    while ! holds_signals "$child" && group_of "$child" && [ -n "$group" ] && [ "$SECONDS" -lt "$end" ]; do
      sleep 0.01 || true
    done
  fi
  kill -"$1" -- "-$child" 2>/dev/null || true
}
# The program (or the headless tour) runs in a session of its own, so that
# stopping it reaches everything it started. It is the child once that
# session exists: before, a signal to it would reach nothing. A signal that
# comes while it is being started is passed on once it has been.
child=
launching=
launch() {
  local pid group
  launching=1
  (cd "$dist" && exec setsid "$@") &
  pid=$!
  while group_of "$pid"; [ -n "$group" ] && [ "$group" != "$pid" ]; do sleep 0.01 || true; done
  child=$pid
  launching=
  [ -z "$signalled" ] || pass_to_child "$passed"
}
# Waits for it to end, with its status. A signal's trap cuts the wait short
# (and is passed on, see pass_on) with the signal's status, not the child's:
# the wait goes on, for the status the shell keeps until it is taken. 127:
# none left, the wait before took it and the trap came after.
interrupted=
wait_child() {
  local status=0 next
  interrupted=1
  while [ -n "$interrupted" ]; do
    interrupted=
    next=0
    wait "$child" || next=$?
    [ "$next" = 127 ] || status=$next
  done
  child=
  return $status
}
stop_child() {
  if [ -n "$child" ]; then
    kill -TERM -- "-$child" 2>/dev/null || true
    wait_child || true
  fi
}
# A signal to this command is passed on to the program, which closes it as
# its window's close button does; the command then ends with the status of
# the first signal (or its own, when the program did not close: see the
# end). SIGINT goes on as SIGTERM: a background command of a script starts
# with SIGINT ignored, and the program leaves a signal it started with
# ignored so. The others go on as they came: the program takes one event
# that reaches it both directly and through this command (a logout's SIGTERM
# and SIGHUP to every process) as one request, but the same signal twice from
# this command (a second Ctrl-C) as a second one, which ends it at once.
signalled=
passed=
hung_up=
cleaning=
pass_on() {
  interrupted=1
  # A closed terminal hangs the command up twice, for one event: the shell
  # there passes its SIGHUP on, and the system sends one once that shell has
  # ended. Only the first goes on.
  if [ "$1" = HUP ]; then
    [ -z "$hung_up" ] || return 0
    hung_up=1
  fi
  signalled=${signalled:-$2}
  passed=${passed:-$1}
  if [ -n "$child" ]; then
    pass_to_child "$1"
  elif [ -z "$cleaning$launching" ]; then
    exit "$signalled"
  fi
}
# The program's status once it has ended (the shell's: 128 + a signal that
# killed it), and the command's from it, into command_status (no subshell:
# Ctrl-C would end it). A program that closed gives 0, or the status of the
# signal that closed it (also one that came during the clean-up); one that
# did not gives its own exit status, or 1 when a signal killed it: never the
# status of a clean close.
program_status=
command_status=
take_program_status() {
  if [ "$program_status" = 0 ]; then
    command_status=${signalled:-0}
  elif [ "$program_status" -gt 128 ]; then
    command_status=1
  else
    command_status=$program_status
  fi
}
# Says how a program that did not close ended.
say_program_end() {
  if [ "$program_status" -gt 128 ]; then
    complain "Ovidex was killed by signal $((program_status - 128)): it did not close"
  elif [ "$program_status" != 0 ]; then
    complain "Ovidex ended with status $program_status"
  fi
}
# It goes on whatever fails: a sleep of its waits that Ctrl-C ends, say.
cleanup() {
  cleaning=1
  trap - EXIT
  set +e
  stop_child
  stop_server
  rm -rf "$run_dir"
  [ -z "$program_status" ] || { take_program_status; exit "$command_status"; }
}
trap cleanup EXIT
trap 'pass_on TERM 130' INT
trap 'pass_on TERM 143' TERM
trap 'pass_on HUP 129' HUP

export QZR_SHARED_DIR=$run_dir/
export QZR_SERVICE_PATH=$build/service
export QZR_SIM_SETTINGS=$settings
# In a session of its own too: the server is stopped after the program. It
# ends with this command even when the command cannot stop it (SIGKILL): this
# shell, its parent, has one thread, whose end is the command's.
setsid setpriv --pdeathsig TERM -- "$server" </dev/null >"$run_dir/qzr_hsrv.log" 2>&1 &
server_pid=$!
# Not a job of this shell: bash would say a server killed by a signal in its
# own words ("line N: ... Killed ...") whenever it noticed; stop_server says it.
disown "$server_pid"
# The server writes its pid file once it listens and holds its mutex.
for _ in $(seq 200); do
  [ -s "$run_dir/qzr_hsrv.pid" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    complain "the board server did not start:"
    cat "$run_dir/qzr_hsrv.log" >&2 || true
    exit 1
  fi
  sleep 0.1
done
[ -s "$run_dir/qzr_hsrv.pid" ] || { complain "the board server did not come up in 20 s"; exit 1; }
say "board server $server_pid on 127.0.0.1:4012, settings $settings"

program=(env "LD_LIBRARY_PATH=$build/simlib/usb${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
         "QZRSIM_USB_BOARD=$board" ./Ovidex "$@")
status=0
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  fresh_line=$'\n'  # the program writes to this command's output from now on
  program_child=1
  launch "${program[@]}"
  wait_child || status=$?
  program_status=$status
  say_program_end
else
  out=$(realpath -m "${QZR_RUN_OUT:-$build/headless-run}")
  rm -rf "$out"
  mkdir -p "$out"
  say "no display: Ovidex runs on a private X screen, through detection, live start, a snapshot and close"
  launch "$root/scripts/with-xvfb.sh" "$python" "$root/scripts/headless_tour.py" --out "$out" -- "${program[@]}"
  wait_child || status=$?
  program_status=$status
  stop_server
  cp "$run_dir/qzr_hsrv.log" "$out/qzr_hsrv.log"
  if [ $status = 0 ]; then
    say "the window's picture, the snapshot's point cloud and the log are in $out"
  else
    complain "the headless run failed; what it left (picture, log) is in $out"
  fi
  say "working in the window needs a display: run this on a desktop (or with DISPLAY set)"
fi
take_program_status
exit "$command_status"
