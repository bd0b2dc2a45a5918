// Wraps libusb_bulk_transfer and nanosleep for this program (the executable's
// definitions take precedence over the shared libraries' for every caller, the library
// included), so a benchmark can split a call's wall time into time spent in transfers,
// time asleep, and the rest: the library's own.
#pragma once

#include <chrono>

namespace kavri::bench {

using Clock = std::chrono::steady_clock;

struct ProbeTotals {
    long transfers = 0;
    Clock::duration in_transfers{};  // inside libusb_bulk_transfer
    Clock::duration asleep{};        // inside nanosleep
};

ProbeTotals probe_totals();
// When the most recent bulk transfer returned to its caller.
Clock::time_point last_transfer_return();

}  // namespace kavri::bench
