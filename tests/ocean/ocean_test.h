// Shared helpers of the Ocean-compatible suite: instruments opened through either set,
// their transfer logs, and a status value that no call writes by itself.
#pragma once

#include "kavri.h"
#include "registry/exchange.h"  // the wait bounds
#include "sim/ocean/ocean_instrument.h"
#include "sim_test.h"

#include <libusb.h>

#include <memory>
#include <string>
#include <vector>

namespace kavri::test {

// What a status integer holds when a call must leave it untouched.
inline constexpr int kStatusUntouched = 0x5A5A;

sim::Bytes bytes(std::initializer_list<int> values);
sim::Bytes text_bytes(const std::string& text);  // without a NUL

// The IN transfers of an instrument's log, in order.
std::vector<sim::Transfer> in_transfers(const sim::Instrument& instrument);

class OceanTest : public SimTest {
protected:
    using Ocean = sim::OceanInstrument;

    // Plugs one instrument, opens every instrument through the libbrevon_ (or the
    // liboceanoptics_) set, expects exactly one, and clears its log.
    std::shared_ptr<Ocean> open_brevon(const std::string& identity = Ocean::kDefaultIdentity);
    std::shared_ptr<Ocean> open_oceanoptics(const std::string& identity = Ocean::kDefaultIdentity);

    // Records in the registry, counted with a command every record answers (no reply).
    static int registry_count();
};

}  // namespace kavri::test
