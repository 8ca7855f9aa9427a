#!/usr/bin/env bash
# Sets up, builds and runs the suite against the simulated lab board.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"

dist=build/dist
if [ -x "$dist/Ovidex" ]; then
  export QZR_SERVICE_PATH=$PWD/build/service
  export QZR_SHARED_DIR=${QZR_SHARED_DIR:-$PWD/build/run-shared/}
  cd "$dist" && exec ./Ovidex "$@"
fi
echo "Built the run-time folder $dist; the program Ovidex is not part of this build yet."
