// The session library's C interface (kavri_session.h) over the C++ inside: every entry
// point catches what the C++ throws and answers its reason, keeping the sentence as the
// calling thread's last failure.
#include <kavri_session.h>

#include "acquisition/reasons.h"
#include "acquisition/usb_bus.h"

#include <libusb.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace {

using kavri::acquisition::Reason;
using kavri::acquisition::reason_row;

struct LastError {
    int reason = 0;
    int libusb_status = 0;
    std::string message;
};
thread_local LastError last_error;

// The rows of the table, numbered from 1 (0 is success).
int reason_number(Reason reason) { return static_cast<int>(reason) + 1; }
bool names_row(int reason) { return reason >= 1 && reason <= static_cast<int>(Reason::unavailable) + 1; }
Reason row_of(int reason) { return static_cast<Reason>(reason - 1); }

int fail(Reason reason, std::string message, int libusb_status = 0) {
    last_error = {reason_number(reason), libusb_status, std::move(message)};
    return reason_number(reason);
}

int family_of(int vendor_id) {
    return vendor_id == kavri::acquisition::ocean_vendor_id ? KAVRI_SESSION_OCEAN : KAVRI_SESSION_ZELTO;
}

struct ContextDeleter {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};

}  // namespace

extern "C" {

const char* kavri_session_version(void) { return KAVRI_VERSION_STRING; }

int kavri_session_reason_count(void) { return static_cast<int>(Reason::unavailable) + 1; }

const char* kavri_session_reason_word(int reason) {
    return names_row(reason) ? reason_row(row_of(reason)).word.c_str() : nullptr;
}

int kavri_session_reason_exit_code(int reason) {
    return names_row(reason) ? reason_row(row_of(reason)).exit_code : 0;
}

int kavri_session_reason_http_status(int reason) {
    return names_row(reason) ? reason_row(row_of(reason)).http_status : 0;
}

const char* kavri_session_reason_means(int reason) {
    return names_row(reason) ? reason_row(row_of(reason)).means.c_str() : nullptr;
}

int kavri_session_reason_for_libusb_status(int status) {
    return status == 0 ? 0 : reason_number(kavri::acquisition::reason_for_libusb_status(status));
}

int kavri_session_last_error(char* message, size_t size, int* libusb_status) {
    if (message != nullptr && size > 0) {
        std::size_t n = std::min(size - 1, last_error.message.size());
        std::memcpy(message, last_error.message.data(), n);
        message[n] = '\0';
    }
    if (libusb_status != nullptr) *libusb_status = last_error.libusb_status;
    return last_error.reason;
}

int kavri_session_bus_devices(kavri_session_bus_device* devices, int capacity, int* count) {
    using namespace kavri::acquisition;
    if (count == nullptr || capacity < 0 || (devices == nullptr && capacity > 0)) {
        return fail(Reason::invalid_value, "listing the USB bus: no room given for the answer");
    }
    libusb_context* raw = nullptr;
    const int started = libusb_init(&raw);
    if (started != 0) {
        return fail(Reason::unavailable, "libusb could not start: " + libusb_status_name(started), started);
    }
    const std::unique_ptr<libusb_context, ContextDeleter> context(raw);
    libusb_device** list = nullptr;
    const ssize_t listed = libusb_get_device_list(raw, &list);
    if (listed < 0) {
        const int status = static_cast<int>(listed);
        return fail(Reason::unavailable, "libusb could not list the USB devices: " + libusb_status_name(status),
                    status);
    }
    int found = 0;
    for (ssize_t i = 0; i < listed; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
        const auto vendor = descriptor.idVendor;
        if (vendor != zelto_vendor_id && vendor != ocean_vendor_id && vendor != any_family_vendor_id) continue;
        if (found < capacity) {
            kavri_session_bus_device& device = devices[found];
            device = {};
            device.family = family_of(vendor);
            device.vendor_id = vendor;
            device.product_id = descriptor.idProduct;
            device.bus_number = libusb_get_bus_number(list[i]);
            device.address = libusb_get_device_address(list[i]);
            device.port_count = std::max(0, libusb_get_port_numbers(list[i], device.port_numbers,
                                                                    static_cast<int>(sizeof device.port_numbers)));
        }
        ++found;
    }
    libusb_free_device_list(list, 1);
    *count = found;
    return 0;
}

int kavri_session_refused_opens(kavri_session_refusal* refusals, int capacity, int* count) {
    if (count == nullptr || capacity < 0 || (refusals == nullptr && capacity > 0)) {
        return fail(Reason::invalid_value, "trying the instruments on the USB bus: no room given for the answer");
    }
    const auto refused = kavri::acquisition::refused_opens();
    const int n = static_cast<int>(refused.size());
    for (int i = 0; i < std::min(n, capacity); ++i) {
        const auto& refusal = refused[static_cast<std::size_t>(i)];
        refusals[i] = {family_of(refusal.device.vendor_id), refusal.device.vendor_id, refusal.device.product_id,
                       refusal.error, kavri_session_reason_for_libusb_status(refusal.error)};
    }
    *count = n;
    return 0;
}

}  // extern "C"
