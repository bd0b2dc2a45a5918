// A minimal instrument for tests that are about the bus and the registry rather than a
// protocol: a vendor and product id, and an optional echo of every frame on 0x81.
#pragma once

#include "instrument.h"

#include <string>

namespace kavri::test {

class PlainInstrument : public sim::Instrument {
public:
    PlainInstrument(std::uint16_t vendor_id, std::uint16_t product_id = 0x0001,
                    std::string name = "PLAIN0001", bool echo = false)
        : Instrument(vendor_id, product_id, std::move(name)), echo_(echo) {}

    // Each frame answers on `endpoint` after `delay` (echo instruments only).
    void set_echo(std::uint8_t endpoint, std::chrono::microseconds delay = {}) {
        std::lock_guard lock(mutex_);
        echo_ = true;
        echo_endpoint_ = endpoint;
        echo_delay_ = delay;
    }

protected:
    void handle_frame(std::span<const std::uint8_t> frame) override {
        if (echo_) queue_reply(echo_endpoint_, sim::Bytes(frame.begin(), frame.end()), echo_delay_);
    }

private:
    bool echo_;
    std::uint8_t echo_endpoint_ = 0x81;
    std::chrono::microseconds echo_delay_{0};
};

inline constexpr std::uint16_t kZeltoVendor = 0x088D;
inline constexpr std::uint16_t kOceanVendor = 0x2F4B;
inline constexpr std::uint16_t kAnyVendor = 0xFFFF;

}  // namespace kavri::test
