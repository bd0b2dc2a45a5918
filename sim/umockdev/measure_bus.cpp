// Prints what the emulation costs: an OUT+IN round trip, an 8193-byte read, and how long
// a transfer with a 200 ms timeout takes to give up. Run it by hand; nothing checks it.
#include "umockdev_bus.h"

#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Answers every frame on 0x81 with the frame, and with `spectrum_bytes` on 0x82.
class Echo : public kavri::sim::Instrument {
public:
    Echo() : Instrument(0x088D, 0x0001, "MEASURE1") {}

protected:
    void handle_frame(std::span<const std::uint8_t> frame) override {
        // The empty check must come first, since `frame[0]` of an empty span is undefined. 8193 is
        // 16 * 512 + 1, so the reply ends in a one-byte packet.
        if (!frame.empty() && frame[0] == 0x15) queue_reply(0x82, kavri::sim::Bytes(8193, 0x5A));
        else queue_reply(0x81, kavri::sim::Bytes(frame.begin(), frame.end()));
    }
};

// Sorts its own copy, so the caller's samples keep their order. `v` must not be empty; with an
// even count the upper middle is taken, e.g. index 100 of 200.
double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    kavri::sim::UmockdevBus bus;
    auto echo = std::make_shared<Echo>();
    // Attached before libusb_init(), so the new context finds the device in its first enumeration
    // instead of waiting for a hotplug event.
    bus.attach(echo);

    libusb_context* context = nullptr;
    libusb_init(&context);
    libusb_device_handle* handle = libusb_open_device_with_vid_pid(context, 0x088D, 0x0001);
    if (!handle || libusb_claim_interface(handle, 0) != 0) {
        std::fprintf(stderr, "cannot open the emulated device\n");
        return 1;
    }
    constexpr int kRounds = 200;
    std::vector<double> round_trip, big_read;
    // Any first byte other than 0x15 makes Echo return the frame on 0x81.
    unsigned char frame[3] = {0x21, 1, 0};
    std::vector<unsigned char> reply(8193);
    int n = 0;
    for (int i = 0; i < kRounds; ++i) {
        const auto start = Clock::now();
        libusb_bulk_transfer(handle, 0x01, frame, 3, &n, 1000);
        libusb_bulk_transfer(handle, 0x81, reply.data(), 64, &n, 1000);
        round_trip.push_back(ms_since(start));
    }
    unsigned char spectrum = 0x15;
    for (int i = 0; i < kRounds; ++i) {
        // Sent before the clock starts, so only the IN transfer is timed.
        libusb_bulk_transfer(handle, 0x01, &spectrum, 1, &n, 1000);
        const auto start = Clock::now();
        libusb_bulk_transfer(handle, 0x82, reply.data(), 8193, &n, 1000);
        big_read.push_back(ms_since(start));
        if (n != 8193) std::fprintf(stderr, "short read: %d\n", n);
    }
    // The first loop read back each echo and 0x15 answers go to 0x82, so 0x81 has nothing queued
    // and this read waits until libusb discards it.
    auto start = Clock::now();
    const int rc = libusb_bulk_transfer(handle, 0x81, reply.data(), 64, &n, 200);
    const double timeout_ms = ms_since(start);

    std::printf("OUT+IN round trip: median %.3f ms (%d rounds)\n", median_ms(round_trip), kRounds);
    std::printf("8193-byte read:    median %.3f ms (%d reads)\n", median_ms(big_read), kRounds);
    std::printf("200 ms timeout:    returned %s after %.1f ms\n", libusb_error_name(rc), timeout_ms);
    // The handle goes before its context, and `bus`, a local, outlives both.
    libusb_close(handle);
    libusb_exit(context);
    return 0;
}
