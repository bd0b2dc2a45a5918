/*
 * Lists the spectrometers on the USB bus, tries which of them can be used, and turns libusb's
 * error codes into sentences. Each listing or trial starts a libusb context of its own, walks the
 * device list through for_each_spectrometer and lets go of both before it returns, so the calls
 * share no state. refused_opens collects the failures as plain values; describe_refusals turns
 * those into text later without touching the bus again.
 */
#include "acquisition/usb_bus.h"
#include "acquisition/platform.h"
#include "acquisition/facts.h"

#include <libusb.h>

#include <cstdio>
#include <memory>

namespace kavri::acquisition {
namespace {

bool is_spectrometer(std::uint16_t vendor_id) {
    return family_of_vendor(vendor_id) || vendor_id == any_family_vendor_id;
}

struct ContextDeleter {
    // std::unique_ptr skips its deleter for a null pointer, which matters here:
    // libusb_exit(nullptr) would act on libusb's default context.
    void operator()(libusb_context* context) const { libusb_exit(context); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;

Context make_context() {
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return nullptr;
    return Context(context);
}

// Calls visit(device, descriptor as BusDevice) for every spectrometer on the bus.
template <class Visit>
void for_each_spectrometer(libusb_context* context, Visit&& visit) {
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
        if (!is_spectrometer(descriptor.idVendor)) continue;
        visit(list[i], BusDevice{descriptor.idVendor, descriptor.idProduct});
    }
    // A negative count is an error code and leaves no list to free. The 1 also drops the list's
    // reference on each device, so a visitor must not keep the device pointer after it returns.
    if (count >= 0) libusb_free_device_list(list, 1);
}

std::string cause_of(int error) {
    switch (error) {
        case LIBUSB_ERROR_ACCESS:
            // WinUSB lets one program at a time open a device, and Windows does not tell
            // which one holds it.
            return platform::windows ? "access denied: another program has it open (close that program)"
                                     : "permission denied";
        case LIBUSB_ERROR_BUSY: return "busy: another program (or a kernel driver) is using it";
        case LIBUSB_ERROR_NO_DEVICE: return "it was unplugged";
        case LIBUSB_ERROR_NOT_SUPPORTED:
            // What libusb answers on Windows for a device without the WinUSB driver.
            return platform::windows ? "no WinUSB driver is bound to it" : "not supported by this system's USB stack";
        default: return libusb_strerror(static_cast<libusb_error>(error));
    }
}

}  // namespace

std::string BusDevice::label() const {
    const auto family = family_of_vendor(vendor_id);
    char text[64];
    // The temporary string behind c_str() lives until the end of the snprintf statement, so the
    // pointer still holds while the text is formatted. Without a family the text starts at
    // "spectrometer".
    std::snprintf(text, sizeof text, "%sspectrometer %04x:%04x",
                  family ? (family_facts(*family).label + " ").c_str() : "", vendor_id, product_id);
    return text;
}

std::vector<BusDevice> spectrometers_on_bus() {
    std::vector<BusDevice> found;
    const Context context = make_context();
    if (!context) return found;
    for_each_spectrometer(context.get(), [&](libusb_device*, const BusDevice& device) { found.push_back(device); });
    return found;
}

int count_on_bus(std::uint16_t vendor_id) {
    int count = 0;
    // The ids are compared exactly: a device carrying any_family_vendor_id is not counted under a
    // family's own id.
    for (const auto& device : spectrometers_on_bus()) count += device.vendor_id == vendor_id ? 1 : 0;
    return count;
}

std::vector<OpenRefusal> refused_opens() {
    std::vector<OpenRefusal> refusals;
    const Context context = make_context();
    if (!context) return refusals;
    for_each_spectrometer(context.get(), [&](libusb_device* usb_device, const BusDevice& device) {
        libusb_device_handle* handle = nullptr;
        int error = libusb_open(usb_device, &handle);
        if (error == 0) {
            // A kernel driver that holds the interface is detached by the library's own
            // open only where it can be; claiming tells whether someone else has it.
            // Closing the handle gives a claimed interface back.
            error = libusb_claim_interface(handle, 0);
            // Closed whether or not the claim worked. After a failed open there is no handle, so
            // the close belongs inside this branch.
            libusb_close(handle);
        }
        if (error != 0) refusals.push_back({device, error, cause_of(error)});
    });
    return refusals;
}

std::string describe_refusals(const std::vector<OpenRefusal>& refusals) {
    std::string text;
    bool permission = false;
    bool no_driver = false;
    for (const auto& refusal : refusals) {
        if (!text.empty()) text += "\n";
        text += "cannot open the " + refusal.device.label() + ": " + refusal.cause + " (" +
                libusb_error_name(refusal.error) + ")";
        // The flags gather over the whole list, so three permission refusals outside Windows give
        // three lines and a single hint after them.
        permission = permission || refusal.error == LIBUSB_ERROR_ACCESS;
        no_driver = no_driver || refusal.error == LIBUSB_ERROR_NOT_SUPPORTED;
    }
    if constexpr (platform::windows) {
        if (no_driver) {
            text += "\nbind WinUSB (see README-windows.txt); kavri driver-inf writes the driver file for the "
                    "instruments plugged in";
        }
    } else if (permission) {
        text += "\nto give your user access, install the udev rules (60-kavri.rules, see docs/install.md), then "
                "run: sudo udevadm control --reload-rules && sudo udevadm trigger (or check the permissions of "
                "/dev/bus/usb)";
    }
    return text;
}

}  // namespace kavri::acquisition
