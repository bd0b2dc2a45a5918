/*
 * Runs the source once per handled frame, under the lock that receive() already holds, so a source
 * must not call this instrument's locking methods; an unset source gives empty replies.
 */
#include "fuzz_instrument.h"

namespace kavri::sim {

FuzzInstrument::FuzzInstrument(std::uint16_t vendor_id, Source source, std::string name)
    : Instrument(vendor_id, 0x0F00, std::move(name)), source_(std::move(source)) {}

int FuzzInstrument::frames_seen() const {
    std::lock_guard lock(mutex_);
    return frames_seen_;
}

void FuzzInstrument::handle_frame(std::span<const std::uint8_t>) {
    ++frames_seen_;
    Bytes reply = source_ ? source_() : Bytes{};
    queue_reply(0x81, reply);
    queue_reply(0x82, std::move(reply));
}

}  // namespace kavri::sim
