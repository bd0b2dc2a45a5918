// Wraps libusb_bulk_transfer for this program (the executable's definition takes
// precedence over libusb's for every caller, the library included) so a benchmark can
// tell when the last transfer of a call returned.
#pragma once

#include <chrono>

namespace kavri::bench {

using Clock = std::chrono::steady_clock;

// When the most recent bulk transfer returned to its caller, and how many have run.
Clock::time_point last_transfer_return();
long transfer_count();

}  // namespace kavri::bench
