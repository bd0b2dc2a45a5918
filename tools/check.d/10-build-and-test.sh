# The library and its tests, over the umockdev bus.
set -euo pipefail
dir=${KAVRI_BUILD_ROOT:-build}/release
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_VIEW=ON
cmake --build "$dir" -j "$KAVRI_JOBS"
ctest --test-dir "$dir" --output-on-failure -j "$KAVRI_JOBS"
