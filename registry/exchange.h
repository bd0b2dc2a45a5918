// The command exchange every family operation goes through: frame out on 0x01, pause,
// a test that the instrument is still open, reply in on 0x81 (0x82 for spectra). The
// only code that moves data over the bus. It runs inside a call that holds the
// instrument's lock (with_pinned).
#pragma once

#include "device_registry.h"

#include <cstdint>

namespace kavri {

inline constexpr unsigned char kEndpointCommand = 0x01;
inline constexpr unsigned char kEndpointReply = 0x81;
inline constexpr unsigned char kEndpointSpectrum = 0x82;

// Wait bounds. No transfer ever passes 0, which libusb takes as "wait for ever".
inline constexpr unsigned kCommandTimeoutMs = 1000;          // command write, control/EEPROM reply
inline constexpr unsigned kSpectrumMarginMs = 1000;          // added to twice the acquisition time
inline constexpr unsigned kSpectrumUnknownTimeoutMs = 10000; // before any integration time was set

// Late replies. After an exchange whose reply did not come in time (or whose thread was
// ended before it read it), the next call on the instrument first reads that endpoint and
// drops what arrives, waiting until as long again as the missed reply's own wait bound
// has passed since it was missed (at most kLongestDrainMs in one read), then takes what
// else is already there (a read of 1 ms each, at most kMostLateRepliesDrained replies).
// An opening takes what is already there on both endpoints. The normal path, after an
// exchange that ended well, makes no such read.
inline constexpr std::int64_t kLongestDrainMs = 10000 + 2 * kSpectrumMarginMs;
inline constexpr int kMostLateRepliesDrained = 16;

// Pauses between a command and its reply read.
inline constexpr int kControlPauseMs = 30;
inline constexpr int kEepromPauseMs = 10;
inline constexpr int kGpioReadPauseMs = 50;

// What the caller's status pointer reports for one call: 0 from the call's first
// transfer on, then the libusb error code of the first transfer that failed. A later
// successful transfer of the same call does not clear it. Untouched when no transfer
// is made.
class CallStatus {
public:
    explicit CallStatus(int* status) : status_(status) {}
    void before_transfer() {
        if (!started_) {
            *status_ = 0;
            started_ = true;
        }
    }
    void after_transfer(int libusb_result) {
        if (libusb_result < 0 && !failed_) {
            *status_ = libusb_result;
            failed_ = true;
        }
    }
    bool failed() const { return failed_; }
    // The instrument was closed by another thread while this call ran: the rest of the
    // call is not made, and (after the call's first transfer) that counts as a failed
    // transfer.
    void cut_short() {
        cut_ = true;
        if (started_) after_transfer(LIBUSB_ERROR_NO_DEVICE);
    }
    bool was_cut_short() const { return cut_; }

private:
    int* status_;
    bool started_ = false;
    bool failed_ = false;
    bool cut_ = false;
};

// One command and its optional reply.
struct Exchange {
    const std::uint8_t* frame;
    int frame_length;
    int pause_ms;                        // 0: read at once
    unsigned char reply_endpoint = kEndpointReply;
    std::uint8_t* reply = nullptr;       // null or reply_length 0: no reply is read
    int reply_length = 0;
    unsigned reply_timeout_ms = kCommandTimeoutMs;
};

inline constexpr int kBadIndex = -2;   // nothing sent
inline constexpr int kDeviceGone = -1; // frame sent, the instrument was closed during the pause

// Open test, frame write, pause, open test again, reply read. Answers the number of reply
// bytes received (0 when no reply is asked for), or:
//  - kBadIndex when the instrument was closed (by another thread) before the exchange
//    began: nothing is sent; status is untouched if this is the call's first exchange,
//    otherwise it reports LIBUSB_ERROR_NO_DEVICE for the part of the call not made;
//  - kDeviceGone when it was closed during the pause. The reply is still read, into the
//    instrument's own buffer, and dropped: left unread it would be taken for the reply
//    to the next command whoever opens the instrument next. status reports
//    LIBUSB_ERROR_NO_DEVICE.
// The test asks the instrument itself, not its index: an instrument that only moved to
// another index (a close of another one) is still open and gets its reply read.
int exchange(DeviceRecord& device, CallStatus& status, const Exchange& x)
    KAVRI_REQUIRES(device.mutex);

// What an opening does before its instrument's first exchange: takes off and drops
// whatever replies and spectra it already holds (an earlier program's).
void drain_at_opening(DeviceRecord& device) KAVRI_REQUIRES(device.mutex);

// Keep the acquisition settings a setting sent, for the wait bound of later spectrum
// reads. A setting that failed (`applied` false: the instrument may or may not have taken
// it) keeps whichever of the old and new value makes that bound longer, until a setting
// succeeds.
void remember_integration_time(DeviceRecord& device, std::int64_t microsec, bool applied)
    KAVRI_REQUIRES(device.mutex);
void remember_average(DeviceRecord& device, std::int32_t average, bool applied)
    KAVRI_REQUIRES(device.mutex);

// Pause the calling thread.
void pause_ms(int milliseconds);

// The pauses asked for so far in this process, in milliseconds: what the command tables
// made the library wait, countable without a clock.
std::uint64_t paused_ms_so_far();

// How long a spectrum read of this device may wait: twice the acquisition time last
// set through the library (integration time x averages) plus a margin.
unsigned spectrum_timeout_ms(const DeviceRecord& record) KAVRI_REQUIRES(record.mutex);
unsigned spectrum_timeout_ms_for(std::int64_t integration_us, std::int32_t average);

}  // namespace kavri
