// Operations the Ocean-compatible entry points share among themselves. Each takes the
// call's CallStatus, so one call that makes several exchanges reports its first failure.
#pragma once

#include "registry/device_registry.h"
#include "registry/exchange.h"

namespace kavri::ocean {

// Identity and coefficient texts are read into zeroed buffers of this size.
inline constexpr int kIdentityTextSize = 64;
inline constexpr int kCoefficientTextSize = 32;
// liboceanoptics_get_formatted_spectrum_length looks at the raw identity in this much room.
inline constexpr int kRawIdentityProbeSize = 32;

// Reads one slot: reply bytes 2 .. min(received, length) - 1 go to buffer[0 ..]; nothing
// else of the buffer is written. 0 when the instrument was closed first, otherwise 1
// (also when it was closed during the pause, with nothing copied).
int read_slot(DeviceRecord& device, CallStatus& status, int slot, char* buffer, int length)
    KAVRI_REQUIRES(device.mutex);

// The identity text of slot 0, raw, as the liboceanoptics_ set reads it.
int read_identity_raw(DeviceRecord& device, CallStatus& status, char* buffer, int length)
    KAVRI_REQUIRES(device.mutex);

}  // namespace kavri::ocean
