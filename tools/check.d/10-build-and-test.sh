# The library and its tests, over the umockdev bus.
set -euo pipefail
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$KAVRI_JOBS"
ctest --test-dir build/release --output-on-failure -j "$KAVRI_JOBS"
