/*
 * Carries one command frame out and its optional reply back over libusb, and bounds how long a
 * spectrum read may wait. exchange() makes its transfers through bulk(), which records each result
 * in the call's CallStatus, and sleeps between them in pause_ms(). A close sets the closed flag
 * without the instrument's lock, so exchange() tests it before the write and again after the
 * pause.
 */
#include "exchange.h"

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

int bulk(libusb_device_handle* handle, unsigned char endpoint, std::uint8_t* data, int length,
         unsigned timeout_ms, CallStatus& status) {
    int transferred = 0;
    status.before_transfer();
    const int rc = libusb_bulk_transfer(handle, endpoint, data, length, &transferred,
                                        kFuzzing ? 1u : std::max(timeout_ms, 1u));
    status.after_transfer(rc);
    // The count stands even when the transfer failed, since a timeout can follow partial data; the
    // error itself shows only in status.
    return std::max(transferred, 0);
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

int exchange(DeviceRecord& device, CallStatus& status, const Exchange& x) {
    if (device.closed.load()) {
        status.cut_short();
        return kBadIndex;
    }

    // libusb takes a non-const buffer even for OUT transfers.
    std::uint8_t frame[64] = {};
    const int frame_length = std::clamp(x.frame_length, 0, static_cast<int>(sizeof frame));
    std::copy_n(x.frame, frame_length, frame);
    bulk(device.usb_handle, kEndpointCommand, frame, frame_length, kCommandTimeoutMs, status);

    pause_ms(x.pause_ms);
    if (x.reply == nullptr || x.reply_length <= 0) return 0;
    if (device.closed.load()) {
        // The drain gets its own status, so its outcome never reaches the caller's.
        int drain_result = 0;
        CallStatus drain(&drain_result);
        bulk(device.usb_handle, x.reply_endpoint, device.spectrum_reply,
             std::min(x.reply_length, kSpectrumReplyCapacity), x.reply_timeout_ms, drain);
        status.cut_short();
        return kDeviceGone;
    }
    return bulk(device.usb_handle, x.reply_endpoint, x.reply, x.reply_length, x.reply_timeout_ms,
                status);
}

unsigned spectrum_timeout_ms(const DeviceRecord& record) {
    if (record.last_integration_us < 0) return kSpectrumUnknownTimeoutMs;
    const std::int64_t average = std::max<std::int64_t>(record.last_average, 1);
    // 100000 us with 5 averages gives 500 ms, hence a bound of 2 * 500 + 1000 = 2000 ms.
    const std::int64_t acquisition_ms = record.last_integration_us * average / 1000;
    const std::int64_t bound = 2 * acquisition_ms + kSpectrumMarginMs;
    // Capped because a plain cast would wrap a huge bound to a short one.
    return static_cast<unsigned>(std::min<std::int64_t>(bound, UINT_MAX));
}

}  // namespace kavri
