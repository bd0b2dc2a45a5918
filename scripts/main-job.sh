#!/usr/bin/env bash
# The main job: installs what is missing, builds, and acquires from simulated
# instruments of both families (kavri-sim): prints the acquisition, saves it to
# main-job.txt and writes the spectra to spectra.csv and a plot to spectra.svg.
#   KAVRI_SKIP_INSTALL=1   skip installing Debian packages
#   KAVRI_BUILD_DIR=DIR    build directory (default build/main-job)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${KAVRI_BUILD_DIR:-build/main-job}

# The job: what runs under kavri-sim, and the targets it needs.
job=("$build/tools/kavri/kavri" acquire --all --csv spectra.csv --plot spectra.svg)
targets=(kavri-sim kavri-cli)

[ "${KAVRI_SKIP_INSTALL:-0}" = 1 ] || scripts/install-deps.sh main
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null

"$build/tools/kavri-sim/kavri-sim" --zelto 1 --ocean 1 -- "${job[@]}" | tee main-job.txt
echo "(saved to main-job.txt; spectra in spectra.csv, plot in spectra.svg)"
