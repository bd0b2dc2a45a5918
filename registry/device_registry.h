// The process-wide registry of open instruments. A device index is a position in it.
//
// Threads. Every entry point may run on any thread. The registry holds each instrument
// by shared_ptr on the heap, at an address that never changes; a call resolves its index
// under the registry's lock (held only for that), pins the instrument by copying the
// pointer, and then holds only the instrument's own lock for the whole call: its
// exchanges with that instrument never interleave with another call's, and calls on
// different instruments run side by side. A close takes the instrument out of the
// registry and marks it closed, waits for the call in flight (by taking its lock), then
// closes its handle; the memory goes with the last pin.
//
// Lock order: the opening lock (opening.cpp), then the registry's, then an
// instrument's; never the other way round, and never two instruments' at once.
#pragma once

#include "mutex.h"

#include <libusb.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace kavri {

// Protocol family stored in a record; the generic set routes on it.
using FamilyCode = std::int32_t;
inline constexpr FamilyCode kFamilyZelto = 0;
inline constexpr FamilyCode kFamilyOceanOptics = 1;
inline constexpr FamilyCode kFamilyBrevon = 2;

inline constexpr int kWavelengthCacheSize = 8192;  // twice the largest pixel count
inline constexpr int kSpectrumReplyCapacity = 2 * 4096 + 1;  // the largest spectrum reply

// One open instrument, made on the heap at open and never moved or copied.
//
// open_order, interface_claimed, usb_device and family are set before the record enters
// the registry and only read afterwards. Everything else is touched only by the call
// that holds `mutex` (and by the close, which takes it too).
struct DeviceRecord {
    std::int32_t open_order = 0;
    std::int32_t pixel_count = 0;  // 0: not yet known
    std::uint8_t unnamed_area[768] = {};
    std::int32_t interface_claimed = 0;
    libusb_device_handle* usb_handle = nullptr;  // owned
    libusb_device* usb_device = nullptr;         // owned by the family's device list
    double wavelength_cache[kWavelengthCacheSize] = {};  // empty while element 0 is 0.0
    std::int32_t unnamed_values[3] = {1, 0, 1000};
    FamilyCode family = kFamilyZelto;

    // Kept only to bound how long a spectrum read may wait: the acquisition time last
    // set through the library (-1: never set) and the last averaging count.
    std::int64_t last_integration_us = -1;
    std::int32_t last_average = 1;

    // Held by a call from before its first transfer to after its last. Last in the lock
    // order: whoever holds it takes no other lock of the library.
    Mutex mutex;
    // Set when the instrument leaves the registry, before its close waits for `mutex`: a
    // call that finds it set makes no further transfer.
    std::atomic<bool> closed{false};
    // Where this instrument's spectrum reads land.
    std::uint8_t spectrum_reply[kSpectrumReplyCapacity] = {};
};

class DeviceRegistry {
public:
    int count() const KAVRI_EXCLUDES(mutex_);
    // The instrument at index, pinned: it stays in memory while the pointer lives, also
    // after a close took it out. Null when index names no instrument.
    std::shared_ptr<DeviceRecord> pin(int index) const KAVRI_EXCLUDES(mutex_);

    // May throw std::bad_alloc; the registry is then unchanged.
    void append(std::shared_ptr<DeviceRecord> record) KAVRI_EXCLUDES(mutex_);
    // Takes the instrument at index out (later ones move down one place) and marks it
    // closed. Null when index names none.
    std::shared_ptr<DeviceRecord> take(int index) KAVRI_EXCLUDES(mutex_);
    // Takes every instrument out, in index order, each marked closed.
    std::vector<std::shared_ptr<DeviceRecord>> take_all() KAVRI_EXCLUDES(mutex_);

    // The record at a valid index, unlocked and unpinned: for tests and benchmarks that
    // look at records while no other thread calls into the library.
    DeviceRecord& at(int index) KAVRI_NO_THREAD_SAFETY_ANALYSIS {
        return *records_[static_cast<std::size_t>(index)];
    }

private:
    // After the opening lock, before any instrument's; held only to read or change records_.
    mutable Mutex mutex_;
    std::vector<std::shared_ptr<DeviceRecord>> records_ KAVRI_GUARDED_BY(mutex_);
};

// The one registry shared by every family and entry-point set.
DeviceRegistry& registry();

// Runs one call on an instrument the caller pinned: takes its lock (waiting for the call
// in flight), then runs operation(record) with it held. Answers `gone` without running it
// when the instrument was closed before the call got its turn.
template <typename R, typename Operation>
R with_pinned(DeviceRecord& device, R gone, Operation&& operation) {
    MutexLock lock(device.mutex);
    if (device.closed.load()) return gone;
    return operation(device);
}

// Runs one call on the instrument at `index`: resolves and pins it, then as with_pinned.
// Answers `bad_index` when the index names no instrument, or named one that was closed
// before the call got its turn: what a call after that close would answer.
template <typename R, typename Operation>
R with_instrument(int index, R bad_index, Operation&& operation) {
    const std::shared_ptr<DeviceRecord> device = registry().pin(index);
    if (!device) return bad_index;
    return with_pinned(*device, bad_index, operation);
}

// An entry point by index for an operation on one instrument: by_index<op>(index, args...)
// runs op(record, args...) as with_instrument does, answering 0 (0.0) for a bad index.
template <auto Operation, typename... Args>
auto by_index(int index, Args... args) {
    using Result = decltype(Operation(std::declval<DeviceRecord&>(), args...));
    return with_instrument(index, Result{},
                           [&](DeviceRecord& device) { return Operation(device, args...); });
}

}  // namespace kavri
