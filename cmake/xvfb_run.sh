#!/usr/bin/env bash
# Runs a command on a virtual X screen of its own (1920x1080, 24-bit, Mesa for
# OpenGL): the server picks a free display number itself (-displayfd), so any
# number of these can start at once, and it goes when the command ends.
#   xvfb_run.sh <command> [args...]
set -u
dir=$(mktemp -d "${TMPDIR:-/tmp}/qzr-xvfb.XXXXXX")
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null
    wait "$xvfb" 2>/dev/null
  fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset +extension GLX \
  3>"$dir/display" 2>"$dir/log" &
xvfb=$!
if ! read -r display <"$dir/display"; then
  echo "xvfb_run.sh: the X server did not start:" >&2
  cat "$dir/log" >&2
  exit 1
fi
mkdir -m 700 "$dir/runtime"
DISPLAY=:$display XDG_RUNTIME_DIR=$dir/runtime LIBGL_ALWAYS_SOFTWARE=1 "$@"
