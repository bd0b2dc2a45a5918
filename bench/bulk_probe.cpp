#include "bulk_probe.h"

#include <dlfcn.h>
#include <libusb.h>

#include <cstdlib>

namespace kavri::bench {

namespace {
Clock::time_point g_last_return;
long g_transfers = 0;
}  // namespace

Clock::time_point last_transfer_return() { return g_last_return; }
long transfer_count() { return g_transfers; }

}  // namespace kavri::bench

extern "C" int libusb_bulk_transfer(libusb_device_handle* handle, unsigned char endpoint,
                                    unsigned char* data, int length, int* transferred,
                                    unsigned int timeout) {
    using Fn = int (*)(libusb_device_handle*, unsigned char, unsigned char*, int, int*, unsigned);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "libusb_bulk_transfer"));
    if (real == nullptr) std::abort();
    const int rc = real(handle, endpoint, data, length, transferred, timeout);
    kavri::bench::g_last_return = kavri::bench::Clock::now();
    ++kavri::bench::g_transfers;
    return rc;
}
