# The library and its tests, over the umockdev bus.
set -euo pipefail
dir=${KAVRI_BUILD_ROOT:-build}/release
# KAVRI_HDF5, KAVRI_FORMAT_READERS, KAVRI_PNG, KAVRI_PYTHON_TESTS: the HDF5 writer, every
# format reader, PNG plots and the pytest suites (CLI, Python, view, formats) are required here.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_VIEW=ON -DKAVRI_HDF5=ON -DKAVRI_FORMAT_READERS=ON \
  -DKAVRI_PNG=ON -DKAVRI_PYTHON_TESTS=ON
cmake --build "$dir" -j "$KAVRI_JOBS"
ctest --test-dir "$dir" --output-on-failure -j "$KAVRI_JOBS"
