# kavri-tango against real Tango, over the release build of stage 10: without a database,
# and two servers as two hosts under kavri-sim, registered in a Tango database (MariaDB
# and DataBaseds started by the test on loopback ports of their own).
set -euo pipefail
dir=${KAVRI_BUILD_ROOT:-build}/release
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_TANGO=ON
cmake --build "$dir" -j "$KAVRI_JOBS" --target kavri kavri-sim
ctest --test-dir "$dir" --output-on-failure -j "$KAVRI_JOBS" -L tango
