# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
dir=${KAVRI_BUILD_ROOT:-build}/sanitize
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DKAVRI_SANITIZE=ON
cmake --build "$dir" -j "$KAVRI_JOBS"
ctest --test-dir "$dir" --output-on-failure -j "$KAVRI_JOBS"
