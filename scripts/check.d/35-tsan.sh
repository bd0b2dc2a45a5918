# ThreadSanitizer: the library, the stand-in libusb and the threaded tests built with
# -fsanitize=thread and run in-process over the stand-in (no umockdev preload): the stress
# test (workers over both families while instruments are closed, reopened and unplugged)
# for KAVRI_STRESS_SECONDS (8), the threads suite, the cancellation suite and the session
# library's suite (many threads on its C interface, its streams). Any report fails the stage.
set -euo pipefail
dir=${KAVRI_BUILD_ROOT:-build}/tsan
flags=-fsanitize=thread
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKAVRI_USB_BACKEND=standin \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags"
cmake --build "$dir" -j "$KAVRI_JOBS" --target stress_tests threads_tests cancel_tests session_tests
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" G_SLICE=always-malloc
KAVRI_STRESS_SECONDS=${KAVRI_STRESS_SECONDS:-8} "$dir/tests/stress/stress_tests"
"$dir/tests/threads/threads_tests"
"$dir/tests/session/session_tests"
# Threads ended by pthread_exit from a signal handler unwind inside the handler, which
# ThreadSanitizer reports as such whatever the library does, and it does not follow a
# fork of a program with threads: only the cancelled cases.
"$dir/tests/registry/cancel_tests" --gtest_filter='-*exited*:Fork.*'

