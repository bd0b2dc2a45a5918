#include "opening.h"

#include "exchange.h"
#include "thread_guards.h"

#include <new>
#include <utility>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace kavri {

namespace {

// Open-all, close and close-all run one at a time: they change the family device lists
// and which instruments the registry holds. This lock comes first in the lock order.
struct Opening {
    Mutex mutex;
    UsbDeviceList zelto KAVRI_GUARDED_BY(mutex);
    UsbDeviceList ocean KAVRI_GUARDED_BY(mutex);
};

// A libusb call with the thread's signals held back (thread_guards.h).
template <typename Call>
auto usb(Call call) {
    const SignalsHeld held;
    return call();
}

#ifndef _WIN32
// fork(): the child has only the thread that forked. An open or close running on another
// thread at that moment would leave the opening lock taken in the child for good, so the
// fork waits for it (prepare), and both sides let the lock go again.
void before_fork();
void after_fork() KAVRI_NO_THREAD_SAFETY_ANALYSIS;
#endif

Opening& opening() {
    static Opening& instance = [] () -> Opening& {
        static Opening made;
#ifndef _WIN32
        pthread_atfork(before_fork, after_fork, after_fork);
#endif
        return made;
    }();
    return instance;
}

#ifndef _WIN32
void before_fork() KAVRI_NO_THREAD_SAFETY_ANALYSIS { opening().mutex.lock(); }
void after_fork() { opening().mutex.unlock(); }
#endif

void release(UsbDeviceList& list) {
    if (!list.present()) return;
    usb([&] {
        libusb_free_device_list(list.devices, 1);
        libusb_exit(list.context);
        return 0;
    });
    list = UsbDeviceList{};
}

// Waits for the call in flight on a closed instrument, then closes its handle. Calls that
// queued before this close find the instrument closed when their turn comes and leave
// at once; calls that come later cannot find it any more.
void close_handle(DeviceRecord& device) {
    FairLock lock(device.mutex);
    libusb_device_handle* const handle = device.usb_handle;
    usb([&] {
        libusb_close(handle);
        return 0;
    });
    device.usb_handle = nullptr;
}

// Closes every instrument of every family, in index order. Answers how many.
int close_every_instrument() KAVRI_REQUIRES(opening().mutex) {
    const DeviceRegistry::List closed = registry().take_all();
    for (const auto& device : closed) close_handle(*device);
    return static_cast<int>(closed.size());
}

// Opens and claims one listed device; appends its record. Answers false when the
// device is skipped (cannot be opened or claimed, or no memory for its record).
bool open_and_append(const FamilyParams& family, libusb_device* device, std::uint16_t vendor,
                     int open_order) {
    libusb_device_handle* handle = nullptr;
    if (usb([&] { return libusb_open(device, &handle); }) < 0) return false;

    // Answer not consulted: on Windows it is LIBUSB_ERROR_NOT_SUPPORTED.
    (void)usb([&] { return libusb_kernel_driver_active(handle, 0); });
    if (usb([&] { return libusb_claim_interface(handle, 0); }) < 0) {
        usb([&] {
            libusb_close(handle);
            return 0;
        });
        return false;
    }

    std::shared_ptr<DeviceRecord> record;
    try {
        record = std::make_shared<DeviceRecord>();  // on the heap: some 74 KB
    } catch (const std::bad_alloc&) {
        usb([&] {
            libusb_close(handle);
            return 0;
        });
        return false;
    }
    record->open_order = open_order;
    record->usb_device = device;
    record->family = vendor == family.vendor_id ? family.family : kFamilyZelto;
    record->interface_claimed = 1;
    {
        // No other thread can reach the record yet; the lock is what its fields ask for.
        FairLock instrument_lock(record->mutex);
        record->usb_handle = handle;
        // Replies and spectra left on the instrument (an earlier program's) answer no
        // call of this one.
        drain_at_opening(*record);
        // Everything the opening learns is in place before the record is published: a
        // call on another thread sees the instrument whole or not at all, and never
        // waits behind the opening (nor the opening behind it).
        if (family.learn_pixel_count) {
            int scratch_status = 0;
            record->pixel_count = family.learn_pixel_count(*record, &scratch_status);
        }
    }
    try {
        registry().append(record);
    } catch (const std::bad_alloc&) {
        close_handle(*record);
        return false;
    }
    return true;
}

}  // namespace

UsbDeviceList& zelto_device_list() KAVRI_NO_THREAD_SAFETY_ANALYSIS { return opening().zelto; }
UsbDeviceList& ocean_device_list() KAVRI_NO_THREAD_SAFETY_ANALYSIS { return opening().ocean; }

int close_all(UsbDeviceList& list) {
    const CancellationOff no_cancel;
    MutexLock lock(opening().mutex);
    if (!list.present()) return 0;  // no open-all of this family since the last close-all
    const int closed = close_every_instrument();
    // Every family's list, not only this one: a list left held would make the next
    // open-all of its family tear down the instruments opened after this close-all.
    release(opening().zelto);
    release(opening().ocean);
    return closed;
}

int close_one(const UsbDeviceList& list, int index) {
    const CancellationOff no_cancel;
    MutexLock lock(opening().mutex);
    if (index >= registry().count()) return 0;
    if (!list.present() || index < 0) return 1;
    close_handle(*registry().take(index));
    return 1;
}

int open_all(const FamilyParams& family, int index) {
    const CancellationOff no_cancel;
    MutexLock lock(opening().mutex);
    UsbDeviceList& list = *family.list;
    if (list.present()) {  // teardown of the family's list held from before
        close_every_instrument();
        release(list);
    }

    libusb_context* context = nullptr;
    if (usb([&] { return libusb_init(&context); }) != 0) return 0;
    libusb_device** devices = nullptr;
    const ssize_t listed = usb([&] { return libusb_get_device_list(context, &devices); });
    if (listed < 0 || devices == nullptr) {
        usb([&] {
            libusb_exit(context);
            return 0;
        });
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
