// Corrections of a spectrum: a dark spectrum subtracted, the instrument's electric-dark
// pixels as baseline, and the ratio to a reference as transmittance or absorbance.
#pragma once

#include "acquisition/spectrum_record.h"

#include <optional>
#include <string>
#include <vector>

namespace kavri::acquisition {

enum class Output { counts, transmittance, absorbance };
const char* output_name(Output output);
std::optional<Output> output_from_name(const std::string& name);

struct Corrections {
    std::optional<std::vector<double>> dark;       // counts, one per pixel: subtracted
    bool dark_enabled = true;                       // switched off, the dark is kept but not used
    bool electric_dark = false;                     // baseline from the electric-dark pixels
    std::optional<std::vector<double>> reference;   // counts of the light without sample
    Output output = Output::counts;
};

// Throws std::invalid_argument when the corrections do not fit the instrument (a dark or
// reference of another length, electric-dark pixels it does not have, a ratio without a
// reference), naming what does not fit.
void check_corrections(const Corrections& corrections, const InstrumentInfo& instrument);

// Replaces record.values with the corrected quantity and sets record.kind to what they
// are now ("dark-corrected", "transmittance", "absorbance"; unchanged without a
// correction). Transmittance is (S - D) / (R - D) and absorbance -log10 of it, D the dark
// (or the electric-dark baseline, or 0); a pixel where R - D is not above 0 gives NaN.
void apply_corrections(const Corrections& corrections, const InstrumentInfo& instrument, SpectrumRecord& record);

}  // namespace kavri::acquisition
