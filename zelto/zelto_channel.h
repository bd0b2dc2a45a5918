// The one routine every zelto operation goes through.
#pragma once

#include "zelto_commands.h"

#include <cstdint>
#include <initializer_list>
#include <span>

namespace kavri::zelto {

// Builds the frame of `command` (opcode, then `args` in its fields, then `data`), writes
// it, pauses, tests that the instrument is still open and reads the reply: into a
// scratch buffer when the reply is discarded, otherwise into `reply` (the command's reply
// length, or all of `reply` when the command leaves the length to the operation).
// Spectrum reads wait as long as the device's last acquisition settings need.
// Answers what kavri::exchange answers: the number of reply bytes received, kBadIndex
// (nothing sent, status untouched) or kDeviceGone (sent, closed during the pause).
int transact(DeviceRecord& device, CallStatus& status, const Command& command,
             std::initializer_list<std::int64_t> args = {}, std::span<std::uint8_t> reply = {},
             std::span<const std::uint8_t> data = {}) KAVRI_REQUIRES(device.mutex);

}  // namespace kavri::zelto
