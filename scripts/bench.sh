#!/usr/bin/env bash
# Installs what the benchmarks need (as the README's commands do), builds them in Release
# (build/bench) and runs every part; a table of every part's figures with their targets
# ends the run. Every figure is a ratio, or a median over repetitions, measured within one run.
#   scripts/bench.sh                 every part, 6 repetitions each
#   KAVRI_BENCH_REPS=20 scripts/bench.sh --benchmark_filter=Spectrum
# The parts, in order (bench/README.md):
#   library   the two Google Benchmark programs (extra arguments go to both; results also
#             land in build/bench/*.json)
#   view      kavri view with the page open in chromium (bench/view/)
#   tango     Tango change events against the library's loop (bench/tango_events.py)
#   formats   kavri acquire per format against a C loop (bench/acquire_formats.py)
#   python    the Python package's figures (bench/python_stream.py)
#   scale     the scale benchmark, where this tree has one (program kavri_bench_scale, or
#             an executable bench/scale_*)
# A part whose requirements are missing says in one line what to install and is left
# out; a part that fails does not stop the others. Each part's output is kept in
# build/bench/logs/PART.log, and every line it prints as
#   figure: NAME = VALUE (target ...)
# goes into the final table. Exit status: 0, or the sum of the failed parts' numbers:
# library 1, view 2, tango 4, formats 8, python 16, scale 32; 64 when the build itself failed.
#   KAVRI_SKIP_INSTALL=1   skip installing (scripts/install-deps.sh bench view tango formats)
#   KAVRI_BENCH_PARTS="formats python"   run only these parts
#   KAVRI_BENCH_PYTHON=0   leave out the formats and Python parts
#   KAVRI_BENCH_BUILD=DIR  another build directory; KAVRI_JOBS=N build jobs (default 4)
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top" || exit 64
build=${KAVRI_BENCH_BUILD:-build/bench}
reps=${KAVRI_BENCH_REPS:-6}
jobs=${KAVRI_JOBS:-4}
logs=$build/logs
parts=(library view tango formats python scale)
declare -A number=([library]=1 [view]=2 [tango]=4 [formats]=8 [python]=16 [scale]=32)
declare -A outcome=()

if [ "${KAVRI_SKIP_INSTALL:-0}" != 1 ]; then
  scripts/install-deps.sh bench view tango formats || { echo "bench: installing failed" >&2; exit 64; }
fi
if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKAVRI_BUILD_TESTS=OFF >/dev/null; then
  echo "bench: configuring the build failed" >&2
  exit 64
fi
mkdir -p "$logs"
rm -f "$logs"/*.log
defined=$(cmake --build "$build" --target help 2>/dev/null | sed -n 's/^\.\.\. \([^ ]*\).*/\1/p')
has_target() { grep -qx "$1" <<<"$defined"; }
# What the parts run, built once before the first of them (a target this build leaves
# out, such as the Google Benchmark programs without libbenchmark, is skipped below).
targets=(kavri kavri-sim kavri-cli kavri_bench_spectrum_loop)
for t in kavri_bench_cpu kavri_bench_bus kavri_bench_scale kavri_bench_wide_csv; do has_target "$t" && targets+=("$t"); done
if ! cmake --build "$build" -j "$jobs" --target "${targets[@]}"; then
  echo "bench: the build failed" >&2
  exit 64
fi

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

sim=$build/tools/kavri-sim/kavri-sim
cli=$build/tools/kavri/kavri
python=/usr/bin/python3

# Why a part cannot run here (the first requirement it lacks, and what installs it);
# nothing when it has them all.
lacks() {
  case $1 in
    library)
      has_target kavri_bench_cpu || { echo "needs Google Benchmark (scripts/install-deps.sh bench)"; return; }
      has_target kavri_bench_bus || echo "needs umockdev (scripts/install-deps.sh main)" ;;
    view)
      [ -f "$build/tools/view/assets.cpp" ] || { echo "needs libmicrohttpd for kavri view (scripts/install-deps.sh view)"; return; }
      command -v node >/dev/null || { echo "needs node (scripts/install-deps.sh view)"; return; }
      command -v chromium >/dev/null || command -v chromium-browser >/dev/null ||
        { echo "needs chromium (scripts/install-deps.sh view)"; return; }
      [ -d tools/view/web/node_modules/puppeteer-core ] || echo "needs puppeteer-core (scripts/install-deps.sh view)" ;;
    tango)
      "$python" -c "import tango" 2>/dev/null || echo "needs python3-tango (scripts/install-deps.sh tango)" ;;
    formats|python)
      [ "${KAVRI_BENCH_PYTHON:-1}" != 0 ] || { echo "left out by KAVRI_BENCH_PYTHON=0"; return; }
      "$python" -c "import numpy" 2>/dev/null || echo "needs python3 with numpy (scripts/install-deps.sh bench)" ;;
    scale)
      [ -n "$(scale_command)" ] || echo "this tree has no scale benchmark (program kavri_bench_scale, bench/scale_*)" ;;
  esac
}

scale_command() {
  if has_target kavri_bench_scale; then
    echo "$build/bench/kavri_bench_scale"
  else
    for script in bench/scale_*; do [ -x "$script" ] && { echo "$script"; return; }; done
  fi
}

run_library() {
  local program status=0
  for program in kavri_bench_cpu kavri_bench_bus; do
    echo "--- $program"
    G_SLICE=always-malloc "$build/bench/$program" \
      --benchmark_repetitions="$reps" \
      --benchmark_enable_random_interleaving=true \
      --benchmark_display_aggregates_only=true \
      --benchmark_out="$build/$program.json" --benchmark_out_format=json \
      "$@" || status=$?
  done
  return "$status"
}

run_view() {
  KAVRI_SIM="$sim" KAVRI_CLI="$cli" node bench/view/view_bench.mjs
}

run_tango() {
  "$python" bench/tango_events.py "$build"
}

run_formats() {
  # The bytes a wide CSV writes over a 60 s run at 5 ms against its final size.
  if has_target kavri_bench_wide_csv; then
    echo "--- wide CSV (bench/wide_csv_bench.cpp)"
    "$build/bench/kavri_bench_wide_csv" || return
  fi
  KAVRI_LIBRARY="$build/libkavri.so" PYTHONPATH=bindings/python PYTHONDONTWRITEBYTECODE=1 \
    "$sim" --zelto 1 --ocean 0 -- \
    "$python" bench/acquire_formats.py "$cli" "$build/bench/libkavri_bench_spectrum_loop.so" "$reps"
}

run_python() {
  KAVRI_LIBRARY="$build/libkavri.so" PYTHONPATH=bindings/python PYTHONDONTWRITEBYTECODE=1 \
    "$sim" --zelto 2 --ocean 1 -- \
    "$python" bench/python_stream.py "$build/bench/libkavri_bench_spectrum_loop.so" "$reps"
}

run_scale() {
  if has_target kavri_bench_scale; then
    # N instruments in parallel against raw libusb on the same simulated bus, and where
    # the time goes (bench/scale_bench.cpp).
    G_SLICE=always-malloc "$build/bench/kavri_bench_scale" --kavri "$cli" --kavri-sim "$sim" 1 16 48
  else
    KAVRI_BENCH_BUILD="$build" KAVRI_BENCH_REPS="$reps" "$(scale_command)" "$build"
  fi
}

chosen=" ${KAVRI_BENCH_PARTS:-${parts[*]}} "
failed=0
for part in "${parts[@]}"; do
  [[ $chosen == *" $part "* ]] || continue
  echo "=== $part"
  missing=$(lacks "$part")
  if [ -n "$missing" ]; then
    echo "$part: not measured: $missing"
    outcome[$part]="not measured: $missing"
    continue
  fi
  start=$(date +%s)
  "run_$part" "$@" 2>&1 | tee "$logs/$part.log"
  status=${PIPESTATUS[0]}
  if [ "$status" = 0 ]; then
    outcome[$part]="measured in $(( $(date +%s) - start )) s"
  else
    outcome[$part]="FAILED (exit $status after $(( $(date +%s) - start )) s; build/bench/logs/$part.log)"
    failed=$(( failed + number[$part] ))
  fi
done

# The table: every part's figure lines, with the target's verdict where the target is a
# plain comparison with a number and the value starts with one.
echo
echo "=== Figures (scripts/bench.sh, $(date -u '+%Y-%m-%d %H:%M UTC'), $reps repetitions)"
printf '  %-18s %-16s %-6s  %s\n' value target "" figure
for part in "${parts[@]}"; do
  [[ $chosen == *" $part "* ]] || continue
  echo "$part: ${outcome[$part]}"
  [ -f "$logs/$part.log" ] || continue
  sed -n 's/^ *figure: //p' "$logs/$part.log" | awk '
    {
      # NAME may hold " = " itself: the value follows the last one.
      n = split($0, piece, / = /); name = piece[1]
      for (i = 2; i < n; i++) name = name " = " piece[i]
      rest = piece[n]
      value = rest; target = ""
      if (match(rest, / \(target [^()]*\)$/)) {
        value = substr(rest, 1, RSTART - 1); target = substr(rest, RSTART + 9, RLENGTH - 10)
      }
      verdict = ""
      # A target "OP LIMIT [UNIT]" against a value that starts with a number (in that unit).
      if (split(target, t, / +/) <= 3 && t[1] ~ /^(<=|>=|<|>)$/ && t[2] ~ /^-?[0-9.]+$/ &&
          match(value, /^-?[0-9.]+([eE][-+]?[0-9]+)?/)) {
        v = substr(value, RSTART, RLENGTH) + 0; limit = t[2] + 0; op = t[1]
        met = (op == "<=" && v <= limit) || (op == ">=" && v >= limit) || (op == "<" && v < limit) || (op == ">" && v > limit)
        verdict = met ? "met" : "MISSED"
      }
      printf "  %-18s %-16s %-6s  %s\n", value, target, verdict, name
    }'
done
if [ "$failed" != 0 ]; then
  echo "failed parts:$(for p in "${parts[@]}"; do [[ ${outcome[$p]:-} == FAILED* ]] && printf ' %s' "$p"; done) (exit $failed)"
fi
exit "$failed"
