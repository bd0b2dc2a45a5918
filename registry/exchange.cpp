#include "exchange.h"

#include "thread_guards.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

namespace kavri {

namespace {

// Fuzzing builds (KAVRI_FUZZING) talk to in-process models that answer at once: no pauses,
// and a model that stays silent costs a millisecond instead of the whole wait bound.
#ifdef KAVRI_FUZZING
constexpr bool kFuzzing = true;
#else
constexpr bool kFuzzing = false;
#endif

using Clock = std::chrono::steady_clock;

struct Bulk {
    int transferred;
    int result;  // libusb's
};

// `signals_held`: the caller holds the thread's signals back already.
Bulk bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, std::uint8_t* data,
                   int length, unsigned timeout_ms, bool signals_held = false) {
    int transferred = 0;
    const auto transfer = [&] {
        return libusb_bulk_transfer(handle, endpoint, data, length, &transferred,
                                    kFuzzing ? 1u : std::max(timeout_ms, 1u));
    };
    int rc = 0;
    if (signals_held) {
        rc = transfer();
    } else {
        const SignalsHeld held;  // libusb's event handling must not be left half-way
        rc = transfer();
    }
    return {std::max(transferred, 0), rc};
}

int bulk(libusb_device_handle* handle, unsigned char endpoint, std::uint8_t* data, int length,
         unsigned timeout_ms, CallStatus& status, int* result = nullptr,
         bool signals_held = false) {
    status.before_transfer();
    const Bulk b = bulk_transfer(handle, endpoint, data, length, timeout_ms, signals_held);
    status.after_transfer(b.result);
    if (result) *result = b.result;
    return b.transferred;
}

DeviceRecord::OwedReply& owed_reply(DeviceRecord& device, unsigned char endpoint)
    KAVRI_REQUIRES(device.mutex) {
    return device.owed_replies[endpoint == kEndpointSpectrum ? 1 : 0];
}

// A reply is owed until `until` (kept if it was owed until later).
void owe(DeviceRecord& device, unsigned char endpoint, Clock::time_point until)
    KAVRI_REQUIRES(device.mutex) {
    DeviceRecord::OwedReply& r = owed_reply(device, endpoint);
    if (!r.owed || r.until < until) r.until = until;
    r.owed = true;
}

// Failures after which the reply may still come: the wait ran out, or was cut.
bool reply_may_still_come(int libusb_result) {
    return libusb_result == LIBUSB_ERROR_TIMEOUT || libusb_result == LIBUSB_ERROR_INTERRUPTED ||
           libusb_result == LIBUSB_ERROR_IO || libusb_result == LIBUSB_ERROR_OTHER;
}

// What a reply read leaves owed on its endpoint. `owed_before`: the endpoint already owed
// a reply when this exchange began and the call's earlier failure kept it from draining,
// so what arrived may be that one and this exchange's own reply may still come.
void settle(DeviceRecord& device, unsigned char endpoint, int libusb_result, bool owed_before,
            unsigned timeout_ms) KAVRI_REQUIRES(device.mutex) {
    DeviceRecord::OwedReply& r = owed_reply(device, endpoint);
    if (reply_may_still_come(libusb_result) || (libusb_result == 0 && owed_before)) {
        r = {};
        owe(device, endpoint, Clock::now() + std::chrono::milliseconds(timeout_ms));
    } else {
        r = {};
    }
}

std::atomic<std::uint64_t> g_paused_ms{0};

}  // namespace

void pause_ms(int milliseconds) {
    if (milliseconds <= 0) return;
    // Counted before the sleep and in fuzzing builds too, where no sleep follows.
    g_paused_ms.fetch_add(static_cast<std::uint64_t>(milliseconds), std::memory_order_relaxed);
    if (!kFuzzing) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::uint64_t paused_ms_so_far() { return g_paused_ms.load(std::memory_order_relaxed); }

// Takes off and drops the replies owed on each endpoint (exchange.h: late replies).
static void drain_late_replies(DeviceRecord& device) KAVRI_REQUIRES(device.mutex) {
    for (const unsigned char endpoint : {kEndpointReply, kEndpointSpectrum}) {
        DeviceRecord::OwedReply& r = owed_reply(device, endpoint);
        if (!r.owed) continue;
        for (int taken = 0; taken < kMostLateRepliesDrained; ++taken) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(r.until - Clock::now());
            const unsigned timeout_ms =
                static_cast<unsigned>(std::clamp<std::int64_t>(left.count(), 1, kLongestDrainMs));
            const Bulk b = bulk_transfer(device.usb_handle, endpoint, device.spectrum_reply,
                                         kSpectrumReplyCapacity, timeout_ms);
            // Something arrived (an oversized reply too): dropped. Then only what is
            // already there is taken.
            if (b.result != 0 && b.result != LIBUSB_ERROR_OVERFLOW) break;
            r.until = Clock::now();
        }
        r = {};
    }
}

// The reply read, with the thread's signals held back, and what it leaves owed.
static int read_and_settle(DeviceRecord& device, CallStatus& status, const Exchange& x,
                           bool owed_before) KAVRI_REQUIRES(device.mutex) {
    int result = 0;
    const int received = bulk(device.usb_handle, x.reply_endpoint, x.reply, x.reply_length,
                              x.reply_timeout_ms, status, &result, /*signals_held=*/true);
    settle(device, x.reply_endpoint, result, owed_before, x.reply_timeout_ms);
    return received;
}

// Write, pause, read, and what the read leaves owed. `signals_held`: the caller holds the
// thread's signals back for all of it (an exchange without a pause); otherwise each
// transfer holds them itself, and the read until its reply is accounted for (a thread
// ended just after the read would leave a reply owed that has come).
static int write_pause_read(DeviceRecord& device, CallStatus& status, const Exchange& x,
                            bool owed_before, bool signals_held) KAVRI_REQUIRES(device.mutex) {
    // libusb takes a non-const buffer even for OUT transfers.
    std::uint8_t frame[64] = {};
    const int frame_length = std::clamp(x.frame_length, 0, static_cast<int>(sizeof frame));
    std::copy_n(x.frame, frame_length, frame);
    bulk(device.usb_handle, kEndpointCommand, frame, frame_length, kCommandTimeoutMs, status,
         nullptr, signals_held);

    pause_ms(x.pause_ms);
    if (x.reply == nullptr || x.reply_length <= 0) return 0;
    int result = 0;
    if (device.closed.load()) {
        int drain_result = 0;
        CallStatus drain(&drain_result);
        bulk(device.usb_handle, x.reply_endpoint, device.spectrum_reply,
             std::min(x.reply_length, kSpectrumReplyCapacity), x.reply_timeout_ms, drain, &result,
             signals_held);
        settle(device, x.reply_endpoint, result, owed_before, x.reply_timeout_ms);
        status.cut_short();
        return kDeviceGone;
    }
    if (signals_held) return read_and_settle(device, status, x, owed_before);
    const SignalsHeld held;
    return read_and_settle(device, status, x, owed_before);
}

int exchange(DeviceRecord& device, CallStatus& status, const Exchange& x) {
    if (device.closed.load()) {
        status.cut_short();
        return kBadIndex;
    }
    // Late replies of an exchange that failed or was left before this call (a later
    // exchange of a call that has already failed reports that failure whatever it reads).
    // Not in fuzzing builds: there every transfer waits 1 ms, so a model's spectrum comes
    // "late" as a matter of course and is the answer the next read is meant to get.
    if (!kFuzzing && !status.failed()) drain_late_replies(device);

    const bool wants_reply = x.reply != nullptr && x.reply_length > 0;
    const bool owed_before = wants_reply && owed_reply(device, x.reply_endpoint).owed;
    // Owed from here until the reply is read: a thread unwound in the pause leaves it
    // for the next exchange to drain.
    if (wants_reply)
        owe(device, x.reply_endpoint,
            Clock::now() + std::chrono::milliseconds(kCommandTimeoutMs + std::max(x.pause_ms, 0) +
                                                     x.reply_timeout_ms));
    // Without a pause (spectra) one hold of the signals covers the whole exchange.
    if (x.pause_ms > 0) return write_pause_read(device, status, x, owed_before, false);
    const SignalsHeld held;
    return write_pause_read(device, status, x, owed_before, true);
}

void drain_at_opening(DeviceRecord& device) {
    if (kFuzzing) return;  // as in exchange(): 1 ms transfers make every reply late
    const auto now = Clock::now();
    for (DeviceRecord::OwedReply& r : device.owed_replies) r = {true, now};
    drain_late_replies(device);
}

void remember_integration_time(DeviceRecord& device, std::int64_t microsec, bool applied) {
    const std::int64_t before = device.last_integration_us;
    device.last_integration_us = microsec;
    if (!applied && spectrum_timeout_ms(device) < spectrum_timeout_ms_for(before, device.last_average))
        device.last_integration_us = before;
}

void remember_average(DeviceRecord& device, std::int32_t average, bool applied) {
    const std::int32_t before = device.last_average;
    device.last_average = average;
    if (!applied && spectrum_timeout_ms(device) < spectrum_timeout_ms_for(device.last_integration_us, before))
        device.last_average = before;
}

unsigned spectrum_timeout_ms(const DeviceRecord& record) {
    return spectrum_timeout_ms_for(record.last_integration_us, record.last_average);
}

unsigned spectrum_timeout_ms_for(std::int64_t integration_us, std::int32_t last_average) {
    if (integration_us < 0) return kSpectrumUnknownTimeoutMs;
    const std::int64_t average = std::max<std::int64_t>(last_average, 1);
    const std::int64_t acquisition_ms = integration_us * average / 1000;
    const std::int64_t bound = 2 * acquisition_ms + kSpectrumMarginMs;
    return static_cast<unsigned>(std::min<std::int64_t>(bound, UINT_MAX));
}

}  // namespace kavri
