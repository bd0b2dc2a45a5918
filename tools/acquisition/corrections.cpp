#include "acquisition/corrections.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace kavri::acquisition {
namespace {

// The mean of the spectrum over the electric-dark pixels: light never reaches them.
double electric_dark_level(const std::vector<double>& values, const std::vector<int>& pixels) {
    double sum = 0.0;
    for (int pixel : pixels) sum += values.at(static_cast<std::size_t>(pixel));
    return sum / static_cast<double>(pixels.size());
}

// "instrument 1 (QS2018, S10432)"
std::string instrument_text(const InstrumentInfo& instrument) {
    return "instrument " + std::to_string(instrument.index) + " (" + instrument.model + ", " +
           instrument.serial_number + ")";
}

void check_length(const std::optional<std::vector<double>>& spectrum, const char* what,
                  const InstrumentInfo& instrument) {
    if (!spectrum || spectrum->size() == static_cast<std::size_t>(instrument.pixel_count)) return;
    throw std::invalid_argument("the " + std::string(what) + " spectrum has " + std::to_string(spectrum->size()) +
                                " values; " + instrument_text(instrument) + " has " +
                                std::to_string(instrument.pixel_count) + " pixels");
}

}  // namespace

const char* output_name(Output output) {
    switch (output) {
        case Output::counts: return "counts";
        case Output::transmittance: return "transmittance";
        case Output::absorbance: return "absorbance";
    }
    return "counts";
}

std::optional<Output> output_from_name(const std::string& name) {
    for (auto output : {Output::counts, Output::transmittance, Output::absorbance}) {
        if (name == output_name(output)) return output;
    }
    return std::nullopt;
}

void check_corrections(const Corrections& corrections, const InstrumentInfo& instrument) {
    check_length(corrections.dark, "dark", instrument);
    check_length(corrections.reference, "reference", instrument);
    if (corrections.electric_dark && instrument.electric_dark_pixels.empty()) {
        throw std::invalid_argument(instrument_text(instrument) + " reports no electric-dark pixels");
    }
    for (int pixel : instrument.electric_dark_pixels) {
        if (pixel < 0 || pixel >= instrument.pixel_count) {
            throw std::invalid_argument("electric-dark pixel " + std::to_string(pixel) + " is not a pixel of instrument " +
                                        std::to_string(instrument.index));
        }
    }
    if (corrections.output != Output::counts && !corrections.reference) {
        throw std::invalid_argument(std::string(output_name(corrections.output)) + " needs a reference spectrum");
    }
}

void apply_corrections(const Corrections& corrections, const InstrumentInfo& instrument, SpectrumRecord& record) {
    const bool use_dark = corrections.dark && corrections.dark_enabled;
    const bool use_electric = corrections.electric_dark && !instrument.electric_dark_pixels.empty();
    if (!use_dark && !use_electric && corrections.output == Output::counts) return;

    auto& values = record.values;
    const double sample_baseline = use_electric ? electric_dark_level(values, instrument.electric_dark_pixels) : 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] -= (use_dark ? (*corrections.dark)[i] : 0.0) + sample_baseline;
    }
    record.kind = "dark-corrected";
    if (corrections.output == Output::counts) return;

    const auto& reference = *corrections.reference;
    const double reference_baseline = use_electric ? electric_dark_level(reference, instrument.electric_dark_pixels) : 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double light = reference[i] - (use_dark ? (*corrections.dark)[i] : 0.0) - reference_baseline;
        double ratio = light > 0.0 ? values[i] / light : std::numeric_limits<double>::quiet_NaN();
        if (corrections.output == Output::absorbance) {
            ratio = ratio > 0.0 ? -std::log10(ratio) : std::numeric_limits<double>::quiet_NaN();
        }
        values[i] = ratio;
    }
    record.kind = output_name(corrections.output);
}

}  // namespace kavri::acquisition
