// Fixture for the zelto suites: one simulated zelto instrument, opened as device 0.
#pragma once

#include "kavri.h"
#include "sim/zelto/zelto_instrument.h"
#include "sim_test.h"

#include <libusb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

namespace kavri::test {

using sim::Bytes;
using sim::ZeltoInstrument;

inline constexpr int kUntouched = 7777;  // what status holds before a call

class ZeltoTest : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        zelto = plug<ZeltoInstrument>();
        ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
        zelto->clear_log();
    }

    // The OUT frames the instrument received since the log was last cleared.
    std::vector<Bytes> frames() const { return zelto->frames(); }
    // The IN transfers the host made since the log was last cleared.
    std::vector<sim::Transfer> reads() const {
        std::vector<sim::Transfer> in;
        for (const sim::Transfer& t : zelto->transfers())
            if (t.endpoint != 0x01) in.push_back(t);
        return in;
    }

    std::shared_ptr<ZeltoInstrument> zelto;
    int status = kUntouched;
};

inline double ms_between(sim::Clock::time_point from, sim::Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace kavri::test
