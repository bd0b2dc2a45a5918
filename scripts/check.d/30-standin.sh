# The simulated-instrument suites over the stand-in libusb, in-process on Linux: the same
# tests as over umockdev, plus the stand-in's own (libusb_init and the device list
# failing, leaks). Left out: the suites about the umockdev bus (ctest label umockdev; not
# even built here) and the installation test, which checks the system-libusb build.
set -euo pipefail
cmake -S . -B build/standin -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_USB_BACKEND=standin
cmake --build build/standin -j "$KAVRI_JOBS"
ctest --test-dir build/standin --output-on-failure -j "$KAVRI_JOBS" -LE umockdev -E '^install\.'
