# Reliability: the short leak check and the fuzz targets. (The caller-input table and
# the fault matrix are ordinary suites and run in the stages before.)
#  1. The soak and the libusb failures over the stand-in libusb, built with
#     AddressSanitizer (only these two and what they link): every handle, device list
#     and context given back, no byte leaked.
#  2. The libFuzzer targets (the library's, the number texts', the kavri tool's plot and
#     text outputs, kavri view's request handling), each run for KAVRI_FUZZ_SECONDS (60;
#     the text parser, a thousand times faster, and the view, whose every input is a
#     loopback connection, a third of it) from its seed corpus in
#     tests/fuzz/corpus/<target>/; a crash, a sanitizer report, a leak or a broken check
#     fails the stage and leaves the input in the build directory.
set -euo pipefail
root=${KAVRI_BUILD_ROOT:-build}
seconds=${KAVRI_FUZZ_SECONDS:-60}

dir=$root/reliability-leaks
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_SANITIZE=ON \
  -DKAVRI_USB_BACKEND=standin -DKAVRI_SIM_BUS=kavri_standin_bus -DKAVRI_FUZZ=OFF \
  -DKAVRI_BUILD_TESTS=ON -DKAVRI_BUILD_TOOLS=ON -DKAVRI_TANGO=OFF
cmake --build "$dir" -j "$KAVRI_JOBS" --target kavri_soak libusb_failure_tests
ASAN_OPTIONS=detect_leaks=1 G_SLICE=always-malloc "$dir/tests/soak/kavri_soak" 200 2000
ASAN_OPTIONS=detect_leaks=1 "$dir/tests/faults/libusb_failure_tests"

# Instrumentation on every target; the sanitizer runtime shared, as the library and the
# stand-in libusb are shared objects.
flags="-fsanitize=address,undefined,fuzzer-no-link -shared-libasan -fno-omit-frame-pointer -fno-sanitize-recover=all"
dir=$root/fuzz
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-shared-libasan -DCMAKE_SHARED_LINKER_FLAGS=-shared-libasan \
  -DKAVRI_USB_BACKEND=standin -DKAVRI_SIM_BUS=kavri_standin_bus -DKAVRI_SANITIZE=OFF -DKAVRI_FUZZ=ON \
  -DKAVRI_BUILD_TESTS=ON -DKAVRI_BUILD_TOOLS=ON -DKAVRI_TANGO=OFF
cmake --build "$dir" -j "$KAVRI_JOBS" --target fuzz_targets
for seeds in tests/fuzz/corpus/*/; do
  target=$(basename "$seeds")
  work=$dir/corpus/$target
  rm -rf "$dir/artifacts/$target"
  mkdir -p "$work" "$dir/artifacts/$target"
  log=$dir/artifacts/$target.log
  run=$seconds
  [ "$target" != text ] && [ "$target" != view ] || run=$(( (seconds + 2) / 3 ))
  echo "--- ${target}_fuzz for $run s"
  # New inputs go to the work corpus; the seeds in the repository are only read.
  rc=0
  # Each input within 30 s and 2 GB: a loop that does not end or memory that grows
  # without bound fails the stage (libFuzzer's defaults would wait 20 minutes).
  "$dir/tests/fuzz/${target}_fuzz" -max_total_time="$run" -print_final_stats=1 -timeout=30 -rss_limit_mb=2048 \
    -artifact_prefix="$dir/artifacts/$target/" "$work" "$seeds" > "$log" 2>&1 || rc=$?
  grep -E '^(stat::number_of_executed_units|stat::average_exec_per_sec|Done)' "$log" || true
  # libFuzzer exits non-zero and writes an artifact for every crash, leak or timeout.
  if [ "$rc" != 0 ] || compgen -G "$dir/artifacts/$target/*" > /dev/null; then
    tail -n 60 "$log"
    echo "${target}_fuzz failed (exit $rc); inputs:" "$dir/artifacts/$target/"*
    exit 1
  fi
done
