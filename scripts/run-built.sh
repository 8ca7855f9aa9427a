#!/usr/bin/env bash
# Runs the program Ovidex of a build against the simulated lab board:
#   scripts/run-built.sh <build folder> [program arguments]
# It starts the board server with the project's run settings (QZR_SIM_SETTINGS
# chooses others) in a shared folder of its own, runs the program from the
# build's run-time folder with the USB stand-in in place of libusb, and stops
# the server when the program ends, leaving nothing running. Ctrl-C, SIGTERM
# or SIGHUP close the program as its window's close button does, and a second
# Ctrl-C ends it at once; the server is stopped once the program has ended.
# The command says when the program did not close, and then ends with a
# status of its own (scripts/run_program.py).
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

# A line that cannot be written (the terminal gone, or the pipe's reader)
# is lost, never what follows it: a write to a dead pipe fails here, where
# SIGPIPE would end the command.
trap : PIPE
complain() { printf 'run: %s\n' "$*" >&2 2>/dev/null || true; }

# The board server's port is fixed: a server already there would answer the
# program in place of this one.
if [ -n "$(ss -Hltn 'sport = :4012')" ]; then
  complain "port 4012 is already held, by another board server or another program:"
  ss -Hltnp 'sport = :4012' >&2 || true
  complain "stop it first (nothing was started)."
  exit 1
fi

program=(env "LD_LIBRARY_PATH=$build/simlib/usb${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
         "QZRSIM_USB_BOARD=$board" ./Ovidex "$@")
# From here on run_program.py, which passes every signal on in the order it
# came (a shell cannot): blocked until it takes them, so that none is lost
# on the way.
run_program=(env --block-signal=HUP,INT,TERM "$python" "$root/scripts/run_program.py")
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "${run_program[@]}" program "$build" "$settings" -- "${program[@]}"
fi
out=$(realpath -m "${QZR_RUN_OUT:-$build/headless-run}")
rm -rf "$out"
mkdir -p "$out"
exec "${run_program[@]}" tour "$build" "$settings" "$out" -- \
  "$root/scripts/with-xvfb.sh" "$python" "$root/scripts/headless_tour.py" --out "$out" -- "${program[@]}"
