# The library and its tests, over the umockdev bus.
set -euo pipefail
dir=${KAVRI_BUILD_ROOT:-build}/release

# First Clang's thread-safety analysis of the library's own code: the core built with clang,
# where registry/CMakeLists.txt makes every -Wthread-safety finding an error (a guarded
# record field touched, or an operation called, without the instrument's lock).
# Unoptimised, no tests or tools: about 5 s with 4 jobs.
tsa=${KAVRI_BUILD_ROOT:-build}/thread-safety
CC=clang-14 CXX=clang++-14 cmake -S . -B "$tsa" -DKAVRI_BUILD_TESTS=OFF -DKAVRI_BUILD_TOOLS=OFF >/dev/null
cmake --build "$tsa" -j "$KAVRI_JOBS" --target kavri_core

# Every option this stage depends on is given, so that nothing another stage (or an
# earlier run) left in the build's cache changes what runs here: KAVRI_HDF5,
# KAVRI_FORMAT_READERS, KAVRI_PNG, KAVRI_PYTHON_TESTS: the HDF5 writer, every format
# reader, PNG plots and the pytest suites (CLI, Python, view, formats) are required;
# KAVRI_TANGO=OFF: the Tango suites are stage 60's (which turns it on in this build).
# KAVRI_WERROR=ON: a fresh build prints no warning, and a new one fails the stage.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_WERROR=ON \
  -DKAVRI_USB_BACKEND=system -DKAVRI_SIM_BUS=kavri_umockdev_bus -DKAVRI_SANITIZE=OFF -DKAVRI_FUZZ=OFF \
  -DKAVRI_BUILD_TESTS=ON -DKAVRI_BUILD_TOOLS=ON -DKAVRI_VIEW=ON -DKAVRI_HDF5=ON -DKAVRI_FORMAT_READERS=ON \
  -DKAVRI_PNG=ON -DKAVRI_PYTHON_TESTS=ON -DKAVRI_TANGO=OFF
cmake --build "$dir" -j "$KAVRI_JOBS"
ctest --test-dir "$dir" --output-on-failure -j "$KAVRI_JOBS"
