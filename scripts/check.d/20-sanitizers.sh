# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer, over the
# umockdev bus. Every option the stage depends on is given (see stage 10).
set -euo pipefail
dir=${KAVRI_BUILD_ROOT:-build}/sanitize
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKAVRI_SANITIZE=ON \
  -DKAVRI_USB_BACKEND=system -DKAVRI_SIM_BUS=kavri_umockdev_bus -DKAVRI_FUZZ=OFF \
  -DKAVRI_BUILD_TESTS=ON -DKAVRI_BUILD_TOOLS=ON -DKAVRI_TANGO=OFF
cmake --build "$dir" -j "$KAVRI_JOBS"
ctest --test-dir "$dir" --output-on-failure -j "$KAVRI_JOBS"
