// The text kavri prints about instruments and runs: a line of `kavri list` and the
// summary of an acquisition. Instrument data are not trusted here either: an unreadable
// calibration is said to be one, and lines are then given by pixel.
#pragma once

#include "acquisition/spectrum_record.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kavri::cli {

// "0  zelto  ZT-UVN-2048  ZT24A0117  2048 pixels  199.9-1102.3 nm"
std::string list_line(const acquisition::InstrumentInfo& id);

struct SummaryInput {
    const acquisition::InstrumentInfo* instrument = nullptr;
    std::string quantity;         // "raw", "transmittance", ...
    std::string settings;         // "integration 100 ms"
    std::uint64_t spectra = 0;
    std::vector<double> mean;     // of the spectra taken (empty: none)
    bool counts = true;           // the values are counts: lines and saturation apply
    int saturated = 0;            // most saturated pixels in one spectrum
    std::vector<std::string> errors;
    std::vector<std::string> warnings;  // what the files' metadata warns of (the calibration)
    std::string ended;            // how its part of the run ended ("complete", "failed", ...)
    int lines = 5;                // strongest lines to list
};

// The block `kavri acquire` prints for one instrument, each line ending in "\n".
std::string summary_text(const SummaryInput& input);

}  // namespace kavri::cli
