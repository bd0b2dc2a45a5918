// What every fuzz target shares: the fuzzer's input as the source of every reply the
// instruments give, faults switched per call, caller buffers of exactly the stated size
// (so AddressSanitizer sees any write past them), and the checks that turn a broken
// promise into a crash the fuzzer reports.
#pragma once

#include "kavri.h"
#include "sim/fuzz/fuzz_instrument.h"
#include "standin.h"

#include <fuzzer/FuzzedDataProvider.h>
#include <libusb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace kavri::fuzz {

using sim::Bytes;

inline constexpr int kUntouched = 0x5eed;

[[noreturn]] inline void fail(const char* what, long long value) {
    std::fprintf(stderr, "fuzz check failed: %s (%lld)\n", what, value);
    std::abort();
}
inline void check(bool ok, const char* what, long long value = 0) {
    if (!ok) fail(what, value);
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : in_(data, size) {}

    FuzzedDataProvider& raw() { return in_; }
    bool done() { return in_.remaining_bytes() == 0; }
    int pick(int lo, int hi) { return in_.ConsumeIntegralInRange<int>(lo, hi); }
    bool flag() { return in_.ConsumeBool(); }
    int any_int() { return in_.ConsumeIntegral<int>(); }

    // A length or count: mostly small, sometimes around the sizes the library uses,
    // sometimes negative or large.
    int length() {
        switch (pick(0, 7)) {
            case 0: return pick(-3, 3);
            case 1: return pick(14, 18);
            case 2: return pick(60, 66);
            case 3: return pick(250, 260);
            case 4: return pick(2040, 2056);
            case 5: return pick(4090, 4100);
            case 6: return pick(8186, 8200);
            default: return pick(-100, 600);
        }
    }

    // One reply, as the instrument sends it. Once the input is used up, replies are empty.
    Bytes reply() {
        if (done()) return {};
        switch (pick(0, 7)) {
            case 0: {  // raw bytes of any content
                const int n = pick(0, 300);
                return in_.ConsumeBytes<std::uint8_t>(static_cast<std::size_t>(n));
            }
            case 1: {  // a text, with or without the 2-byte header of an Ocean slot reply
                Bytes b;
                if (flag()) b = {0x05, 0x00};
                const std::string text = in_.ConsumeRandomLengthString(300);
                b.insert(b.end(), text.begin(), text.end());
                if (flag()) b.push_back(0);
                return b;
            }
            case 2:  // an erased slot
                return Bytes(static_cast<std::size_t>(pick(0, 300)), 0xFF);
            default: {  // a long reply, spectrum-sized or around it, from a repeated pattern
                static const int kSizes[] = {0,    1,    2,    3,    257,  513,  1025, 2049,
                                             4096, 4097, 4098, 8191, 8192, 8193, 8194, 9000};
                const int size = flag() ? kSizes[pick(0, 15)] : pick(0, 9000);
                Bytes pattern = in_.ConsumeBytes<std::uint8_t>(static_cast<std::size_t>(pick(1, 16)));
                if (pattern.empty()) pattern.push_back(0);
                Bytes b(static_cast<std::size_t>(size));
                for (std::size_t i = 0; i < b.size(); ++i) b[i] = pattern[i % pattern.size()];
                return b;
            }
        }
    }

    // The faults that act during one call: mostly none. Silence is rare: each reply it
    // withholds costs a real (if shortened) wait.
    sim::Faults faults() {
        sim::Faults f;
        const int k = pick(0, 319);
        if (k < 16) f.stall = true;
        else if (k < 32) f.unplug_after_transfers = 1;  // gone between command and reply
        else if (k < 48) f.unplugged = true;
        else if (k < 64) f.short_reply = pick(0, 8);
        else if (k < 80) f.oversized_reply = pick(1, 600);
        else if (k == 80) f.silent = true;
        return f;
    }

private:
    FuzzedDataProvider in_;
};

// A caller buffer of exactly `size` elements (at least 1 allocated, none usable for 0).
template <typename T>
struct Buffer {
    explicit Buffer(int size)
        : size(std::max(size, 0)), data(std::make_unique<T[]>(static_cast<std::size_t>(this->size))) {}
    int size;
    std::unique_ptr<T[]> data;
    T* get() { return data.get(); }
};

// A status left as the caller set it (bad index) or set to 0 and then at most a libusb
// error code.
inline void check_status(int status, bool valid_index) {
    if (!valid_index) {
        check(status == kUntouched, "status written for a bad index", status);
        return;
    }
    check(status == kUntouched || (status <= 0 && status >= LIBUSB_ERROR_OTHER),
          "status is neither untouched, 0 nor a libusb error", status);
}

inline bool accepted_pixel_count(int n) {
    return n == 256 || n == 512 || n == 1024 || n == 2048 || n == 4096;
}

// Every handle and context the library took is given back once all is closed.
inline void check_nothing_held(const sim::StandinCounters& before) {
    const sim::StandinCounters now = sim::standin_counters();
    check(now.handles_opened - before.handles_opened == now.handles_closed - before.handles_closed,
          "a device handle was not closed", now.handles_opened - now.handles_closed);
    check(now.contexts_created - before.contexts_created ==
              now.contexts_exited - before.contexts_exited,
          "a libusb context was not exited", now.contexts_created - now.contexts_exited);
    check(now.device_lists_got - before.device_lists_got ==
              now.device_lists_freed - before.device_lists_freed,
          "a device list was not freed", now.device_lists_got - now.device_lists_freed);
    check(now.invalid_handle_uses == before.invalid_handle_uses,
          "a closed or unknown handle was used", now.invalid_handle_uses - before.invalid_handle_uses);
}

// What one fuzz run knows while it calls into the library.
struct Session {
    Input& in;
    int count;  // instruments open, as the results so far say
    int index = 0;
    int status = kUntouched;
    bool valid() const { return index >= 0 && index < count; }
};

using FuzzInstruments = std::vector<std::shared_ptr<sim::FuzzInstrument>>;

// Plugs one or two instruments that answer from the input, with the family's vendor id
// or now and then 0xFFFF (which every family opens).
inline FuzzInstruments plug_fuzz_instruments(Input& in, std::uint16_t family_vendor) {
    const int instruments = in.pick(1, 2);
    FuzzInstruments models;
    for (int k = 0; k < instruments; ++k) {
        const std::uint16_t vendor = in.pick(0, 7) == 0 ? 0xFFFF : family_vendor;
        models.push_back(std::make_shared<sim::FuzzInstrument>(vendor, [&in] { return in.reply(); }));
        sim::standin_attach(models.back());
    }
    return models;
}

// Up to 64 calls, on valid indices and on -1 and the count, each under faults the input
// chooses.
template <typename CallOnce>
void run_calls(Session& s, const FuzzInstruments& models, CallOnce call_once) {
    for (int calls = 0; calls < 64 && !s.in.done(); ++calls) {
        const int pick = s.in.pick(0, 9);
        s.index = pick < 8 ? pick % std::max(s.count, 1) : (pick == 8 ? -1 : s.count);
        s.status = kUntouched;
        const sim::Faults faults = s.in.faults();
        for (auto& m : models) m->set_faults(faults);
        call_once(s);
        for (auto& m : models) m->set_faults({});
    }
}

}  // namespace kavri::fuzz
