# libkavri.so for 64-bit (aarch64) and 32-bit hard-float (armhf) ARM Linux, cross-built
# with Debian's cross compilers against the target's libusb, and the test suites built
# for each and run under qemu-user over the stand-in libusb. Per architecture:
#  1. the library as shipped (linked to the target's libusb-1.0.so.0): its ELF header
#     and its dynamic symbols, exactly the generated export names, all functions;
#  2. the family, routing, caller-input, fault, export and threads suites over the
#     stand-in, and the record times of the acquisition core: byte order, alignment,
#     unsigned char, 32-bit long and time_t, the platform's least thread stack, and the
#     portable wavelength loop (the CPU-dispatched copy is x86-64 only) bit for bit.
# The suites that start child programs (kavri-sim, the examples, the CLI and Python
# tests) are left out: qemu-user runs one program, not the programs it starts.
set -euo pipefail
top=$(pwd)
root=${KAVRI_BUILD_ROOT:-build}
[[ "$root" = /* ]] || root=$top/$root
suites=(zelto_tests ocean_test ocean_unit_test api_routing_test api_fixed_results_test
        api_exports_test caller_input_tests fault_matrix_tests libusb_failure_tests threads_tests
        acquisition_record_tests)
# The suites wait out pauses and timeouts far more than they compute, even emulated.
test_jobs=$(( KAVRI_JOBS * 2 < 8 ? KAVRI_JOBS * 2 : 8 ))

# check_library SO FILE_PATTERN HEADER_FLAGS EXPORT_NAMES
check_library() {
  local so=$1 file_pattern=$2 flags=$3 names=$4
  local described
  described=$(file -bL "$so")
  echo "$so: $described"
  if [[ "$described" != "$file_pattern"* ]]; then
    echo "$so: expected '$file_pattern'" >&2
    return 1
  fi
  if [ -n "$flags" ] && ! readelf -h "$so" | grep -q "Flags:.*$flags"; then
    echo "$so: ELF flags lack '$flags': $(readelf -h "$so" | grep Flags:)" >&2
    return 1
  fi
  readelf -d "$so" | grep -q 'NEEDED.*\[libusb-1\.0\.so\.0\]' ||
    { echo "$so does not load the target's libusb-1.0.so.0" >&2; return 1; }

  # Defined global symbols of the dynamic table (Num Value Size Type Bind Vis Ndx Name).
  local symbols
  symbols=$(readelf --dyn-syms -W "$so" |
            awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") { print $4, $8 }')
  local not_functions
  not_functions=$(awk '$1 != "FUNC" { print $2 }' <<<"$symbols")
  if [ -n "$not_functions" ]; then
    echo "$so exports symbols that are no functions:" $not_functions >&2
    return 1
  fi
  if ! diff <(awk '{ print $2 }' <<<"$symbols" | sed 's/@.*//' | sort) <(sort "$names") >&2; then
    echo "$so: exported names differ from $names (< exported, > listed)" >&2
    return 1
  fi
  echo "$so: exports exactly the $(wc -l <"$names") listed names, all functions"
}

for arch in aarch64 armhf; do
  build=$root/arm-$arch
  toolchain=$top/cmake/toolchains/linux-$arch.cmake
  case $arch in
    aarch64) file_pattern="ELF 64-bit LSB shared object, ARM aarch64" flags="" ;;
    armhf)   file_pattern="ELF 32-bit LSB shared object, ARM, EABI5" flags="hard-float ABI" ;;
  esac
  echo "--- $arch"

  # GoogleTest from Debian's source package, built with the same toolchain.
  cmake -S /usr/src/googletest -B "$build/googletest" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF -DCMAKE_INSTALL_PREFIX="$build/googletest-install" >/dev/null
  cmake --build "$build/googletest" -j "$KAVRI_JOBS" >/dev/null
  cmake --install "$build/googletest" >/dev/null

  cmake -S . -B "$build/library" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKAVRI_BUILD_TESTS=OFF -DKAVRI_BUILD_TOOLS=OFF >/dev/null
  cmake --build "$build/library" -j "$KAVRI_JOBS" --target kavri
  check_library "$build/library/libkavri.so" "$file_pattern" "$flags" \
    "$build/library/generated/export-names.txt"

  # Optimised as shipped, without debug information (a third of the build time).
  cmake -S . -B "$build/standin" -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_FLAGS_RELEASE=-O2 -DCMAKE_CXX_FLAGS_RELEASE=-O2 -DKAVRI_USB_BACKEND=standin -DGTest_DIR="$build/googletest-install/lib/cmake/GTest" >/dev/null
  cmake --build "$build/standin" -j "$KAVRI_JOBS" --target "${suites[@]}"
  ctest --test-dir "$build/standin" --output-on-failure -j "$test_jobs" \
    -R "^($(IFS='|'; echo "${suites[*]}"))\$"
done
