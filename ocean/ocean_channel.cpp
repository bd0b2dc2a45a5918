/*
 * Lays out a frame as head bytes, argument fields, then raw data, and passes it to the exchange;
 * send and query wrap run and reduce its result to whether the instrument was still open.
 */
#include "ocean/ocean_channel.h"

#include "registry/frame.h"

#include <cstring>

namespace kavri::ocean {

int run(const Command& command, DeviceRecord& device, CallStatus& status, const Call& call) {
    Frame frame;
    frame.bytes(command.head.data(), command.head_length);
    const std::int64_t* arg = call.args.begin();
    // The row sets the field count: missing arguments go out as 0 and surplus ones are ignored.
    for (int i = 0; i < command.field_count; ++i)
        frame.field(command.fields[i], static_cast<std::uint32_t>(arg != call.args.end() ? *arg++ : 0));
    frame.bytes(call.data, call.data_length);

    Exchange x{frame.data(), frame.size(), command.pause_ms};
    x.reply_endpoint = command.reply_endpoint;
    x.reply = call.reply;
    // An explicit 0 also overrides the row. The spectrum row itself holds -1, so its caller must
    // pass a length.
    x.reply_length = call.reply_length >= 0 ? call.reply_length : command.reply_length;
    x.reply_timeout_ms = call.reply_timeout_ms;
    return exchange(device, status, x);
}

int send(const Command& command, DeviceRecord& device, int* status,
         std::initializer_list<std::int64_t> args) {
    CallStatus call_status(status);
    // Only kBadIndex gives 0; kDeviceGone still counts as sent.
    return run(command, device, call_status, {.args = args}) == kBadIndex ? 0 : 1;
}

bool query(const Command& command, DeviceRecord& device, int* status, std::uint8_t* reply,
           std::initializer_list<std::int64_t> args) {
    std::memset(reply, 0, static_cast<std::size_t>(command.reply_length));
    CallStatus call_status(status);
    return run(command, device, call_status, {.args = args, .reply = reply}) != kBadIndex;
}

}  // namespace kavri::ocean
