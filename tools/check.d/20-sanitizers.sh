# The same tests built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Debug -DKAVRI_SANITIZE=ON
cmake --build build/sanitize -j "$KAVRI_JOBS"
ctest --test-dir build/sanitize --output-on-failure -j "$KAVRI_JOBS"
