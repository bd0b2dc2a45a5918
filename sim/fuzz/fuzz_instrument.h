// An instrument whose every reply comes from outside: each OUT frame queues, at once, the
// next reply a source hands out, on both IN endpoints (0x81 and 0x82), so whichever the
// host reads next gets it and no read waits. Used by the fuzz targets, whose source is
// the fuzzer's input; it knows no protocol, so a device of vendor 0xFFFF, which both
// families drive, is served alike.
#pragma once

#include "instrument.h"

#include <cstdint>
#include <functional>
#include <string>

namespace kavri::sim {

class FuzzInstrument : public Instrument {
public:
    using Source = std::function<Bytes()>;

    FuzzInstrument(std::uint16_t vendor_id, Source source, std::string name = "FUZZ0001");

    int frames_seen() const;

protected:
    void handle_frame(std::span<const std::uint8_t> frame) override;

private:
    Source source_;
    int frames_seen_ = 0;
};

}  // namespace kavri::sim
