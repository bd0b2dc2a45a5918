#include "opening.h"

#include <new>

namespace kavri {

UsbDeviceList& zelto_device_list() {
    static UsbDeviceList list;
    return list;
}

UsbDeviceList& ocean_device_list() {
    static UsbDeviceList list;
    return list;
}

int close_all(UsbDeviceList& list) {
    if (!list.present()) return 0;
    int closed = 0;
    registry().for_each([&](DeviceRecord& r) {
        libusb_close(r.usb_handle);
        ++closed;
    });
    registry().empty();
    libusb_free_device_list(list.devices, 1);
    libusb_exit(list.context);
    list = UsbDeviceList{};
    return closed;
}

int close_one(const UsbDeviceList& list, int index) {
    DeviceRegistry& reg = registry();
    if (index >= reg.count()) return 0;
    if (!list.present() || index < 0) return 1;
    libusb_close(reg.at(index).usb_handle);
    reg.remove(index);
    return 1;
}

namespace {

// Opens and claims one listed device; appends its record. Answers false when the
// device is skipped (cannot be opened or claimed, or no memory for its record).
bool open_and_append(const FamilyParams& family, libusb_device* device, std::uint16_t vendor,
                     int open_order) {
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) < 0) return false;

    // Answer not consulted: on Windows it is LIBUSB_ERROR_NOT_SUPPORTED.
    (void)libusb_kernel_driver_active(handle, 0);
    if (libusb_claim_interface(handle, 0) < 0) {
        libusb_close(handle);
        return false;
    }

    try {
        DeviceRecord record;
        record.open_order = open_order;
        record.usb_handle = handle;
        record.usb_device = device;
        record.family = vendor == family.vendor_id ? family.family : kFamilyZelto;
        record.interface_claimed = 1;
        registry().append(record);
    } catch (const std::bad_alloc&) {
        libusb_close(handle);
        return false;
    }

    if (family.pixel_count_after_append) {
        const int index = registry().count() - 1;
        int scratch_status = 0;
        const int pixels = family.pixel_count_after_append(index, &scratch_status);
        registry().at(index).pixel_count = pixels;
    }
    return true;
}

}  // namespace

int open_all(const FamilyParams& family, int index) {
    UsbDeviceList& list = *family.list;
    close_all(list);  // teardown of a list held from before

    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return 0;
    libusb_device** devices = nullptr;
    const ssize_t listed = libusb_get_device_list(context, &devices);
    if (listed < 0 || devices == nullptr) {
        libusb_exit(context);
        return 0;
    }
    list.context = context;
    list.devices = devices;

    int opened = 0;
    int matching = 0;  // devices so far that passed the vendor test
    for (ssize_t i = 0; i < listed; ++i) {
        libusb_device_descriptor descriptor{};
        (void)libusb_get_device_descriptor(devices[i], &descriptor);
        const std::uint16_t vendor = descriptor.idVendor;
        if (vendor != family.vendor_id && vendor != kVendorAny) continue;

        const int position = matching++;
        if (index != -1 && index != position) continue;
        if (open_and_append(family, devices[i], vendor, opened)) ++opened;
        if (index != -1) break;  // the selected device was the only candidate
    }
    return opened;
}

}  // namespace kavri
