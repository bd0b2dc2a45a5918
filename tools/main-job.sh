#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the job program against
# simulated instruments (kavri-sim). Prints its output and saves it to main-job.txt.
#   KAVRI_SKIP_INSTALL=1   skip installing Debian packages
#   KAVRI_BUILD_DIR=DIR    build directory (default build/main-job)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${KAVRI_BUILD_DIR:-build/main-job}

# The job: what runs under kavri-sim, and the targets it needs.
job=("$build/examples/list_instruments")
targets=(kavri-sim example_list_instruments)

[ "${KAVRI_SKIP_INSTALL:-0}" = 1 ] || tools/install-deps.sh
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null

"$build/tools/kavri-sim/kavri-sim" -- "${job[@]}" | tee main-job.txt
echo "(saved to main-job.txt)"
