// Enumeration, opening and closing: one algorithm, parameterised per family.
#pragma once

#include "device_registry.h"

namespace kavri {

// The libusb device list of a family's last enumeration and the context it ran in.
// Absent (both null) until a successful open-all, and again after any close-all.
// Changed only under the opening lock (opening.cpp); the accessors below are for
// tests that look at it while no other thread calls into the library.
struct UsbDeviceList {
    libusb_context* context = nullptr;
    libusb_device** devices = nullptr;
    bool present() const { return context != nullptr; }
};

UsbDeviceList& zelto_device_list();
UsbDeviceList& ocean_device_list();

inline constexpr std::uint16_t kVendorAny = 0xFFFF;  // accepted by every family

struct FamilyParams {
    UsbDeviceList* list;
    std::uint16_t vendor_id;
    FamilyCode family;  // stored for devices with vendor_id; 0xFFFF devices get 0
    // Run on each new record before it enters the registry, with the record's lock held;
    // answers its pixel count. Null: pixel_count stays 0.
    int (*learn_pixel_count)(DeviceRecord& device, int* status);
};

// Each of these waits for an open or close running on another thread, and for the calls
// in flight (or queued before it) on the instruments it closes, each bounded by its wait
// bound; never for calls that arrive later, which find those instruments gone.

// index -1: open every instrument of the family. index k >= 0: open only the k-th
// device (0-based, enumeration order) whose vendor id matches. index < -1: open none.
// First, when the family's list is present, closes every record of every family and
// releases that list. Answers the number of instruments opened and appended by this call.
int open_all(const FamilyParams& family, int index);

// Closes the record at index (later records move down). 0 when index >= count; 1 when
// the list is absent or index is negative (nothing closed); 1 after closing.
int close_one(const UsbDeviceList& list, int index);

// When `list` is present: closes every record of every family, empties the registry and
// releases the device lists of every family (not only `list`), so that no later open-all
// finds a list to tear down; answers the number of records closed. When `list` is absent
// (no open-all of its family since the last close-all): answers 0, touches nothing.
int close_all(UsbDeviceList& list);

}  // namespace kavri
