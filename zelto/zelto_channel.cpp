/*
 * Turns one entry of the command table into one exchange: opcode, arguments and data become the
 * frame, and the reply kind picks the buffer, the length and, for spectra, the endpoint and
 * timeout.
 */
#include "zelto_channel.h"

#include "registry/frame.h"

#include <algorithm>

namespace kavri::zelto {

int transact(DeviceRecord& device, CallStatus& status, const Command& command,
             std::initializer_list<std::int64_t> args, std::span<std::uint8_t> reply,
             std::span<const std::uint8_t> data) {
    Frame frame;
    frame.u8(command.opcode);
    const std::int64_t* arg = args.begin();
    for (Field field : command.fields) {
        // Fields fill from the left, so the first `none` ends the list; kSaveReference sends its
        // opcode alone.
        if (field == Field::none) break;
        // Two's complement, then cut to the field.
        frame.field(field, static_cast<std::uint32_t>(arg != args.end() ? *arg++ : 0));
    }
    frame.bytes(data.data(), static_cast<int>(data.size()));

    std::uint8_t scratch[kAckLength];
    Exchange x{frame.data(), frame.size(), command.pause_ms};
    if (command.reply == Reply::discarded) {
        x.reply = scratch;
        x.reply_length = std::min(command.reply_length, kAckLength);
    } else {
        x.reply = reply.data();
        // The smaller size wins, so a read never asks for more than `reply` holds; a command
        // length of 0 asks for the whole span.
        x.reply_length = command.reply_length > 0
                             ? std::min(command.reply_length, static_cast<int>(reply.size()))
                             : static_cast<int>(reply.size());
    }
    if (command.reply == Reply::raw_spectrum || command.reply == Reply::pixel_spectrum) {
        x.reply_endpoint = kEndpointSpectrum;
        x.reply_timeout_ms = spectrum_timeout_ms(device);
    }
    return exchange(device, status, x);
}

}  // namespace kavri::zelto
