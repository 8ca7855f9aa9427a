#!/usr/bin/env bash
# Sets up, builds and runs the suite against the simulated lab board.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

dist=build/dist
if [ -x "$dist/Ovidex" ]; then
  # The simulated lab board: the board server the comms library starts, with
  # the sensor of these settings (QZR_SIM_SETTINGS chooses others), and the
  # USB stand-in in place of libusb, sending board 1's frames.
  export QZR_SERVICE_PATH=$PWD/build/service
  export QZR_SHARED_DIR=${QZR_SHARED_DIR:-$PWD/build/run-shared/}
  export QZR_SIM_SETTINGS=${QZR_SIM_SETTINGS:-$PWD/sim/settings/run.json}
  export LD_LIBRARY_PATH=$PWD/build/simlib/usb${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}
  export QZRSIM_USB_BOARD=1
  cd "$dist" && exec ./Ovidex "$@"
fi
echo "Built the run-time folder $dist; the program Ovidex is not part of this build yet."
