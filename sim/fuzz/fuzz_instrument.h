// An instrument whose every reply comes from outside: each OUT frame queues, at once, the
// next reply a source hands out, on 0x82 for the spectrum opcodes and 0x81 otherwise.
// Used by the fuzz targets, whose source is the fuzzer's input; it knows no protocol
// beyond which opcodes ask for a spectrum.
#pragma once

#include "instrument.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kavri::sim {

class FuzzInstrument : public Instrument {
public:
    using Source = std::function<Bytes()>;

    // `spectrum_opcodes`: frames starting with one of these are answered on 0x82.
    FuzzInstrument(std::uint16_t vendor_id, std::vector<std::uint8_t> spectrum_opcodes,
                   Source source, std::string name = "FUZZ0001");

    int frames_seen() const;

protected:
    void handle_frame(std::span<const std::uint8_t> frame) override;

private:
    std::vector<std::uint8_t> spectrum_opcodes_;
    Source source_;
    int frames_seen_ = 0;
};

}  // namespace kavri::sim
