#include "fuzz_instrument.h"

#include <algorithm>

namespace kavri::sim {

FuzzInstrument::FuzzInstrument(std::uint16_t vendor_id,
                               std::vector<std::uint8_t> spectrum_opcodes, Source source,
                               std::string name)
    : Instrument(vendor_id, 0x0F00, std::move(name)),
      spectrum_opcodes_(std::move(spectrum_opcodes)),
      source_(std::move(source)) {}

int FuzzInstrument::frames_seen() const {
    std::lock_guard lock(mutex_);
    return frames_seen_;
}

void FuzzInstrument::handle_frame(std::span<const std::uint8_t> frame) {
    ++frames_seen_;
    const bool spectrum = !frame.empty() && std::find(spectrum_opcodes_.begin(), spectrum_opcodes_.end(),
                                                      frame[0]) != spectrum_opcodes_.end();
    queue_reply(spectrum ? 0x82 : 0x81, source_ ? source_() : Bytes{});
}

}  // namespace kavri::sim
