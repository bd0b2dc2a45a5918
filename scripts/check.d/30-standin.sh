# The simulated-instrument suites over the stand-in libusb, in-process on Linux, built
# with AddressSanitizer and UndefinedBehaviorSanitizer: the same tests as over umockdev
# (the bus contract of tests/bus among them), plus the stand-in's own (libusb_init and
# the device list failing, leaks). Left out: the suites about the umockdev bus (ctest
# label umockdev; not even built here) and the installation test, which checks the
# system-libusb build. Stage 50 runs its leak checks in this same build.
set -euo pipefail
dir=${KAVRI_BUILD_ROOT:-build}/standin
# Stage 50 configures this build with the same line: keep the two alike.
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_SANITIZE=ON \
  -DKAVRI_USB_BACKEND=standin -DKAVRI_SIM_BUS=kavri_standin_bus -DKAVRI_FUZZ=OFF \
  -DKAVRI_BUILD_TESTS=ON -DKAVRI_BUILD_TOOLS=ON -DKAVRI_TANGO=OFF
cmake --build "$dir" -j "$KAVRI_JOBS"
ctest --test-dir "$dir" --output-on-failure -j "$KAVRI_JOBS" -LE umockdev -E '^install\.'
