# The simulated-instrument suites over the stand-in libusb, in-process on Linux: the same
# tests as over umockdev (the bus contract of tests/bus among them), plus the stand-in's
# own (libusb_init and the device list failing, leaks). Left out: the suites about the
# umockdev bus (ctest label umockdev; not even built here) and the installation test,
# which checks the system-libusb build. Every option the stage depends on is given (see
# stage 10). A release build: one sanitized build serving this stage and stage 50's leak
# checks took 336 s here against 178 s + 40 s for the two builds (-j4, same machine).
set -euo pipefail
dir=${KAVRI_BUILD_ROOT:-build}/standin
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_SANITIZE=OFF \
  -DKAVRI_USB_BACKEND=standin -DKAVRI_SIM_BUS=kavri_standin_bus -DKAVRI_FUZZ=OFF \
  -DKAVRI_BUILD_TESTS=ON -DKAVRI_BUILD_TOOLS=ON -DKAVRI_TANGO=OFF
cmake --build "$dir" -j "$KAVRI_JOBS"
ctest --test-dir "$dir" --output-on-failure -j "$KAVRI_JOBS" -LE umockdev -E '^install\.'
