#!/usr/bin/env bash
# Builds the benchmark suite in Release (build/bench) and runs it. Every figure is a
# ratio, or a median over repetitions, measured within one run.
#   scripts/bench.sh                 all benchmarks, 6 repetitions each
#   KAVRI_BENCH_REPS=20 scripts/bench.sh --benchmark_filter=Spectrum
# Extra arguments go to both benchmark programs; results also land in build/bench/*.json.
# Then the Tango events benchmark (bench/tango_events.py), when python3-tango is there,
# kavri acquire per format against a C loop (bench/acquire_formats.py) and the Python
# package's figures (bench/python_stream.py), both under kavri-sim; KAVRI_BENCH_PYTHON=0
# leaves these two out.
# KAVRI_BENCH_BUILD names another build directory.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${KAVRI_BENCH_BUILD:-build/bench}
reps=${KAVRI_BENCH_REPS:-6}
jobs=${KAVRI_JOBS:-4}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVRI_BUILD_TESTS=OFF >/dev/null
# Everything the benchmarks below run, built once before the first of them.
cmake --build "$build" -j "$jobs" --target kavri_bench_cpu kavri_bench_bus kavri kavri-sim kavri-cli \
  kavri_bench_spectrum_loop kavri_bench_wide_csv

# Every CPU stays out of its idle halt while the benchmarks run: a simulated transfer wakes
# a sleeping thread several times, and waking a halted virtual CPU takes a time that drifts
# with the host's load (+-10 % from one second to the next; the C loop against itself in
# blocks taken in turns scattered three times as much). The request holds while fd 3 is
# open, that is until this script ends; it needs root. KAVRI_BENCH_AWAKE=0 leaves it out.
if [ "${KAVRI_BENCH_AWAKE:-1}" != 0 ] && [ -c /dev/cpu_dma_latency ] &&
  { exec 3>/dev/cpu_dma_latency; } 2>/dev/null; then
  printf 0 >&3
  echo "CPU latency held at 0 us (/dev/cpu_dma_latency) while the benchmarks run"
else
  echo "CPU latency not held (KAVRI_BENCH_AWAKE=0, or /dev/cpu_dma_latency is not writable):" \
    "figures under kavri-sim scatter more"
fi

for program in kavri_bench_cpu kavri_bench_bus; do
  echo "=== $program"
  G_SLICE=always-malloc "$build/bench/$program" \
    --benchmark_repetitions="$reps" \
    --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only=true \
    --benchmark_out="$build/$program.json" --benchmark_out_format=json \
    "$@"
done

# The bytes a wide CSV writes over a 60 s run at 5 ms against its final size.
echo "=== wide CSV (bench/wide_csv_bench.cpp)"
"$build/bench/kavri_bench_wide_csv"

# The live view, when this build has it (libmicrohttpd, the npm modules, chromium): spectra
# per second through the page with 4 instruments of 4096 pixels (bench/view/).
if [ -f "$build/tools/view/assets.cpp" ]; then
  echo "=== kavri view"
  KAVRI_SIM="$build/tools/kavri-sim/kavri-sim" KAVRI_CLI="$build/tools/kavri/kavri" node bench/view/view_bench.mjs
fi

echo "=== tango_events"
if /usr/bin/python3 -c "import tango" 2>/dev/null; then
  bench/tango_events.py "$build"
else
  echo "skipped: python3-tango is not installed (scripts/install-deps.sh tango)"
fi

if [ "${KAVRI_BENCH_PYTHON:-1}" != 0 ]; then
  echo "=== kavri acquire per format (bench/acquire_formats.py)"
  KAVRI_LIBRARY="$build/libkavri.so" PYTHONPATH=bindings/python PYTHONDONTWRITEBYTECODE=1 \
    "$build/tools/kavri-sim/kavri-sim" --zelto 1 --ocean 0 -- \
    /usr/bin/python3 bench/acquire_formats.py "$build/tools/kavri/kavri" \
    "$build/bench/libkavri_bench_spectrum_loop.so" "$reps"

  echo "=== Python package (bench/python_stream.py)"
  KAVRI_LIBRARY="$build/libkavri.so" PYTHONPATH=bindings/python PYTHONDONTWRITEBYTECODE=1 \
    "$build/tools/kavri-sim/kavri-sim" --zelto 2 --ocean 1 -- \
    /usr/bin/python3 bench/python_stream.py "$build/bench/libkavri_bench_spectrum_loop.so" "$reps"
fi

# --- Scale: N instruments in parallel against raw libusb on the same simulated
# bus, and where the time goes; prints `figure:` lines (bench/scale_bench.cpp).
echo "=== kavri_bench_scale"
cmake --build "$build" -j "$jobs" --target kavri_bench_scale >/dev/null
G_SLICE=always-malloc "$build/bench/kavri_bench_scale" --kavri "$build/tools/kavri/kavri" \
  --kavri-sim "$build/tools/kavri-sim/kavri-sim" 1 16 48
