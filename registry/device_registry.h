// The process-wide registry of open instruments. A device index is a position in it.
//
// Threads. Every entry point may run on any thread. The registry holds each instrument
// by shared_ptr on the heap, at an address that never changes. A call resolves its index
// without any lock: it reads the published list of record pointers (an immutable
// snapshot), pins its instrument by copying the pointer, and then holds only the
// instrument's own lock, a fair one, for the whole call: its exchanges never interleave
// with another call's, calls on one instrument take their turns in the order they asked,
// and calls on different instruments run side by side.
//
// Why a published snapshot and not a shared_mutex: a shared lock still writes one
// counter that every call in the process shares, so calls on different instruments from
// different threads fight over its cache line, as they did over the one registry mutex
// this replaces (a cheap call from 8 threads cost some 30 times what it cost from one). Here a lookup writes only a reader counter of its own thread's
// slot (ReadSections) and the pinned instrument's reference count; a bad index writes
// nothing shared at all. Changes (open, close, close-all) are rare: they build the next
// list in a spare buffer, publish it, and wait for the lookups that may still read the
// old one (a few instructions each, none of which waits for anything) before reusing
// that buffer.
//
// A close takes the instrument out of the registry and marks it closed, waits for the
// call in flight (by taking its lock: calls that queued before it answer as for a bad
// index without a transfer, later ones cannot find it), then closes its handle; the
// memory goes with the last pin.
//
// Lock order: the opening lock (opening.cpp), then the registry's writer lock, then an
// instrument's; never the other way round, and never two instruments' at once. Lookups
// take no lock.
#pragma once

#include "mutex.h"
#include "thread_guards.h"

#include <libusb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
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
// the registry and only read afterwards. Everything else is touched only with `mutex`
// held (the clang annotations say so), the opening included: it learns the pixel count,
// where the family does, before the record becomes reachable.
struct DeviceRecord {
    std::int32_t open_order = 0;
    std::int32_t pixel_count KAVRI_GUARDED_BY(mutex) = 0;  // 0: not yet known
    std::uint8_t unnamed_area[768] KAVRI_GUARDED_BY(mutex) = {};
    std::int32_t interface_claimed = 0;
    libusb_device_handle* usb_handle KAVRI_GUARDED_BY(mutex) = nullptr;  // owned
    libusb_device* usb_device = nullptr;  // owned by the family's device list
    // Empty while element 0 is 0.0.
    double wavelength_cache[kWavelengthCacheSize] KAVRI_GUARDED_BY(mutex) = {};
    std::int32_t unnamed_values[3] KAVRI_GUARDED_BY(mutex) = {1, 0, 1000};
    FamilyCode family = kFamilyZelto;

    // Kept only to bound how long a spectrum read may wait: the acquisition time last
    // set through the library (-1: never set) and the last averaging count.
    std::int64_t last_integration_us KAVRI_GUARDED_BY(mutex) = -1;
    std::int32_t last_average KAVRI_GUARDED_BY(mutex) = 1;

    // A reply the instrument may still send on a reply endpoint (0x81, 0x82) for an
    // exchange that failed or was left half-way, and until when it is waited for: the
    // next call on the instrument takes it off and drops it first (exchange.cpp).
    struct OwedReply {
        bool owed = false;
        std::chrono::steady_clock::time_point until{};
    };
    OwedReply owed_replies[2] KAVRI_GUARDED_BY(mutex) = {};

    // Held by a call from before its first transfer to after its last; calls get it in
    // the order they asked. Last in the lock order: whoever holds it takes no other lock
    // of the library.
    mutable FairMutex mutex;
    // Set when the instrument leaves the registry, before its close waits for `mutex`: a
    // call that finds it set makes no further transfer.
    std::atomic<bool> closed{false};
    // Where this instrument's spectrum reads land.
    std::uint8_t spectrum_reply[kSpectrumReplyCapacity] KAVRI_GUARDED_BY(mutex) = {};
};

// Storage that owns whole cache lines: the published list is read by every lookup, so no
// other allocation (an instrument's reference count, say) may share a line with it and
// make every reader's copy of that line stale on each write.
template <typename T>
struct CacheLineAllocator {
    using value_type = T;
    // Two 64-byte lines: processors fetch neighbouring lines in pairs.
    static constexpr std::size_t kLine = 128;
    CacheLineAllocator() = default;
    template <typename U>
    CacheLineAllocator(const CacheLineAllocator<U>&) {}
    static std::size_t bytes(std::size_t n) { return (n * sizeof(T) + kLine - 1) / kLine * kLine; }
    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(bytes(n), std::align_val_t{kLine}));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{kLine}); }
    template <typename U>
    bool operator==(const CacheLineAllocator<U>&) const { return true; }
};

// Announcements of lookups in progress, so that a change of the registry knows when no
// lookup reads the list it replaced any more (the idea of sleepable read-copy-update).
// A lookup counts itself in a counter of its thread's slot (a line pair of its own,
// slots handed out to threads in turn), so lookups on different threads write no common
// memory. A writer, after publishing the new list, waits for each counter of the epoch
// it leaves to drain, twice, flipping the epoch in between: lookups that begin after a
// flip count themselves under the other epoch, so every wait ends after the lookups
// already under way, however many keep coming.
class ReadSections {
public:
    // Answers the token to hand back to leave().
    int enter() const;
    void leave(int token) const;
    // Returns once every lookup that entered before this call has left.
    void wait_for_readers();
    // In the child of a fork: the lookups other threads were making at the fork will
    // never leave (those threads are not in the child), so none is counted any more.
    void forget_readers();

private:
    static constexpr int kSlots = 64;
    struct alignas(CacheLineAllocator<char>::kLine) Slot {
        mutable std::atomic<std::uint32_t> active[2] = {};
    };
    Slot slots_[kSlots];
    alignas(CacheLineAllocator<char>::kLine) std::atomic<unsigned> epoch_{0};
};

class DeviceRegistry {
public:
    DeviceRegistry();
    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    int count() const;
    // The instrument at index, pinned: it stays in memory while the pointer lives, also
    // after a close took it out. Null when index names no instrument. Takes no lock.
    std::shared_ptr<DeviceRecord> pin(int index) const;
    // The family of the instrument at index, without pinning it (no write to anything
    // another thread's call on it touches). False when index names no instrument.
    bool family_at(int index, FamilyCode* family) const;

    // May throw std::bad_alloc; the registry is then unchanged.
    void append(std::shared_ptr<DeviceRecord> record) KAVRI_EXCLUDES(writer_);
    // Takes the instrument at index out (later ones move down one place) and marks it
    // closed. Null when index names none. Allocates nothing.
    std::shared_ptr<DeviceRecord> take(int index) KAVRI_EXCLUDES(writer_);
    using List =
        std::vector<std::shared_ptr<DeviceRecord>, CacheLineAllocator<std::shared_ptr<DeviceRecord>>>;
    // Takes every instrument out, in index order, each marked closed. Allocates nothing.
    List take_all() KAVRI_EXCLUDES(writer_);

    // The record at a valid index, unlocked and unpinned: for tests and benchmarks that
    // look at records while no other thread calls into the library.
    DeviceRecord& at(int index) KAVRI_NO_THREAD_SAFETY_ANALYSIS {
        return *(*published_.load())[static_cast<std::size_t>(index)];
    }

private:
    // Makes `next` (the spare) the list lookups see, waits until no lookup reads the one
    // it replaces, and answers that one, now the spare and free to change.
    List& publish(List& next) KAVRI_REQUIRES(writer_);
    List& spare() KAVRI_REQUIRES(writer_);

    // After the opening lock, before any instrument's; held by changes only.
    Mutex writer_;
    // Two lists: the published one, read by lookups and never changed while published,
    // and a spare the next change is built in. The spare always has room for one list
    // shorter than the published one, so a close never allocates.
    List lists_[2] KAVRI_GUARDED_BY(writer_);
    std::atomic<List*> published_;  // one of lists_
    ReadSections readers_;
};

// The one registry shared by every family and entry-point set.
DeviceRegistry& registry();

// Runs one call on an instrument the caller pinned: takes its lock (waiting for the calls
// that asked before, each bounded by its own wait bound), then runs
// operation(device, args...) with it held. Answers `gone` without running it when the
// instrument was closed before the call got its turn. `Operation` is a function (or a
// function pointer) that requires the instrument's lock.
// With the calling thread's cancellation disabled throughout (thread_guards.h).
template <typename R, typename Operation, typename... Args>
R with_pinned(DeviceRecord& device, R gone, Operation operation, Args... args) {
    const CancellationOff no_cancel;
    FairLock lock(device.mutex);
    if (device.closed.load()) return gone;
    return operation(device, args...);
}

// An entry point by index for an operation on one instrument: by_index<op>(index, args...)
// resolves and pins the instrument, then runs op(record, args...) as with_pinned does.
// Answers 0 (0.0) when the index names no instrument, or named one that was closed before
// the call got its turn: what a call after that close would answer.
template <auto Operation, typename... Args>
auto by_index(int index, Args... args) {
    using Result = decltype(Operation(std::declval<DeviceRecord&>(), args...));
    const std::shared_ptr<DeviceRecord> device = registry().pin(index);
    if (!device) return Result{};
    return with_pinned(*device, Result{}, Operation, args...);
}

}  // namespace kavri
