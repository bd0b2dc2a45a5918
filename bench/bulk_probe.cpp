/*
 * Times bulk transfers and sleeps by standing in front of the real functions. Each wrapper finds
 * the real function once, forwards its arguments unchanged and adds the elapsed time to
 * thread-local totals. A benchmark reads the totals before and after a call, on the thread that
 * makes it, and subtracts.
 */
#include "bulk_probe.h"

#include <dlfcn.h>
#include <libusb.h>
#include <time.h>

#include <cstdlib>

namespace kavri::bench {

namespace {
thread_local Clock::time_point g_last_return;
thread_local ProbeTotals g_totals;  // the calling thread's own
}  // namespace

ProbeTotals probe_totals() { return g_totals; }
Clock::time_point last_transfer_return() { return g_last_return; }

}  // namespace kavri::bench

namespace {
template <typename Fn>
Fn next(const char* name) {
    // RTLD_NEXT searches only the objects after this one, so it finds the library's function;
    // finding the wrapper itself would recurse without end.
    Fn fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    if (fn == nullptr) std::abort();
    return fn;
}
}  // namespace

extern "C" int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                    unsigned char* data, int length, int* transferred,
                                    unsigned int timeout) {
    using Fn = int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned);
    static const Fn real = next<Fn>("libusb_bulk_transfer");
    using kavri::bench::Clock;
    const Clock::time_point start = Clock::now();
    const int rc = real(handle, endpoint, data, length, transferred, timeout);
    const Clock::time_point end = Clock::now();
    kavri::bench::g_last_return = end;
    kavri::bench::g_totals.in_transfers += end - start;
    // Failed and timed-out transfers are counted too, since rc is not examined.
    ++kavri::bench::g_totals.transfers;
    return rc;
}

// Counted per thread, like the transfers: only the calling thread's sleeps matter.
extern "C" int nanosleep(const struct timespec* request, struct timespec* remaining) {
    using Fn = int (*)(const struct timespec*, struct timespec*);
    static const Fn real = next<Fn>("nanosleep");
    using kavri::bench::Clock;
    const Clock::time_point start = Clock::now();
    const int rc = real(request, remaining);
    // Adds the time that really passed, not the time requested.
    kavri::bench::g_totals.asleep += Clock::now() - start;
    return rc;
}
