#!/usr/bin/env bash
# Sets up, builds and runs the program Ovidex against the simulated lab board
# (scripts/run-built.sh: on the desktop when there is one, else a tour on a
# private X screen). Arguments go to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"${QZR_JOBS:-$(nproc)}"
exec scripts/run-built.sh build "$@"
