# kavri-tango against real Tango: without a database, and two servers as two hosts under
# kavri-sim, registered in a Tango database (MariaDB and DataBaseds started by the test on
# loopback ports they choose; MariaDB on a unix socket); lifecycle loops (DevRestart and SIGTERM while streaming);
# several clients at once (short versions of tests/tango/soak.py, which is run by hand).
# A build directory of its own, with every option it needs, so that stage 10's stays as
# stage 10 configured it.
set -euo pipefail
dir=${KAVRI_BUILD_ROOT:-build}/tango
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_TANGO=ON -DKAVRI_PYTHON_TESTS=ON
cmake --build "$dir" -j "$KAVRI_JOBS" --target kavri kavri_session kavri-sim
ctest --test-dir "$dir" --output-on-failure -j "$KAVRI_JOBS" -L tango
