// The one routine every Ocean-compatible command goes through: builds the frame from
// the command's table row and the call's arguments, then runs the shared exchange.
#pragma once

#include "ocean/ocean_commands.h"
#include "registry/device_registry.h"
#include "registry/exchange.h"

#include <cstdint>
#include <initializer_list>

namespace kavri::ocean {

struct Call {
    // One value per field of the command, cut to the field's width (two's complement
    // for negative values).
    std::initializer_list<std::int64_t> args = {};
    const void* data = nullptr;  // raw bytes after the fields (EEPROM write)
    int data_length = 0;
    std::uint8_t* reply = nullptr;  // room for the reply; null when the command has none
    int reply_length = -1;          // -1: the command's own reply length
    unsigned reply_timeout_ms = kCommandTimeoutMs;
};

// Answers what kavri::exchange answers: reply bytes received, kBadIndex or kDeviceGone.
int run(const Command& command, DeviceRecord& device, CallStatus& status, const Call& call = {})
    KAVRI_REQUIRES(device.mutex);

// A command without a reply: 1 once sent, 0 when the instrument was closed first.
int send(const Command& command, DeviceRecord& device, int* status,
         std::initializer_list<std::int64_t> args = {}) KAVRI_REQUIRES(device.mutex);

// A command whose reply is decoded by the caller. `reply` must hold the command's reply
// length and is zeroed first, so a missing reply or a device closed during the pause
// decodes as zeros. False when the instrument was closed first (nothing sent).
bool query(const Command& command, DeviceRecord& device, int* status, std::uint8_t* reply,
           std::initializer_list<std::int64_t> args = {}) KAVRI_REQUIRES(device.mutex);

}  // namespace kavri::ocean
