/*
 * Checks dark and reference spectra against an instrument and a record's settings, and applies
 * them to the record in place. check_corrections is the strict side and throws; apply_corrections
 * leaves out what does not hold and returns the reason. Both rest on correction_mismatch, which
 * compares two TakenWith values and returns an empty string when they agree. apply_corrections
 * indexes the dark and reference by the record's pixels without testing their length, so
 * check_corrections has to have passed for the same corrections and instrument first.
 */
#include "acquisition/corrections.h"

#include <cmath>
#include <charconv>
#include <limits>
#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <stdexcept>

namespace kavri::acquisition {
namespace {

// The mean of the spectrum over the electric-dark pixels: light never reaches them.
double electric_dark_level(const std::vector<double>& values, const std::vector<int>& pixels) {
    double sum = 0.0;
    // at() throws std::out_of_range for a pixel outside the spectrum; a negative one becomes a
    // huge index and throws too.
    for (int pixel : pixels) sum += values.at(static_cast<std::size_t>(pixel));
    // An empty pixel list would give 0/0, a NaN; apply_corrections calls this only when the list
    // has entries.
    return sum / static_cast<double>(pixels.size());
}

// "instrument 1 (QS2018, S10432)"
std::string instrument_text(const InstrumentInfo& instrument) {
    return "instrument " + std::to_string(instrument.index) + " (" + instrument.model + ", " +
           instrument.serial_number + ")";
}

void check_length(const std::shared_ptr<const CorrectionSpectrum>& spectrum, const char* what,
                  const InstrumentInfo& instrument) {
    // A null spectrum passes: a correction that is not set has no length to get wrong.
    if (!spectrum || spectrum->values.size() == static_cast<std::size_t>(instrument.pixel_count)) return;
    throw std::invalid_argument("the " + std::string(what) + " spectrum has " + std::to_string(spectrum->values.size()) +
                                " values; " + instrument_text(instrument) + " has " +
                                std::to_string(instrument.pixel_count) + " pixels");
}

// A wavelength as the files write it: the shortest text that reads back as the same double.
std::string nm_text(double nm) {
    // The longest such text of a double has 24 characters, so the buffer suffices. to_chars writes
    // no terminating NUL, hence the string is built from both ends.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, nm).ptr;
    return std::string(text, end);
}

// Wavelength tables written and read back agree to the last digit; a relative 1e-9
// leaves room for a table that went through another program's formatting.
bool same_wavelength(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(std::fabs(a), std::fabs(b)); }

}  // namespace

TakenWith taken_with(const InstrumentInfo& instrument, const SpectrumRecord& record, const std::string& kind) {
    TakenWith t;
    t.serial_number = instrument.serial_number;
    t.pixel_count = instrument.pixel_count;
    t.integration_time_us = record.integration_time_us;
    t.averages = record.averages;
    t.boxcar = record.boxcar;
    t.kind = kind;
    // Without a calibration the table stays empty, and correction_mismatch then skips the
    // wavelength comparison rather than comparing pixel numbers.
    if (instrument.calibrated()) t.wavelengths_nm = instrument.wavelengths_nm;
    return t;
}

std::string correction_mismatch(const char* what, const CorrectionSpectrum& correction, const TakenWith& spectra) {
    const TakenWith& taken = correction.taken;
    const std::string name = "the " + std::string(what) + " spectrum" +
                             (correction.file.empty() ? "" : " (" + correction.file + ")");
    const std::string advice = "; take it again with the spectra's settings";

    std::vector<std::string> differences;
    // Compares the texts, so a difference is listed exactly as the message shows it.
    auto differ = [&](const std::string& label, const std::string& theirs, const std::string& ours) {
        if (theirs != ours) differences.push_back(label + " " + theirs + ", here " + ours);
    };
    differ("serial number", taken.serial_number, spectra.serial_number);
    differ("pixel count", std::to_string(taken.pixel_count), std::to_string(spectra.pixel_count));

    std::vector<std::string> unknown;
    // Three cases: a setting the correction lacks goes to unknown, one only the spectra lack is
    // passed over, and one both have is compared. A dark of 100000 us against spectra of 20000 us
    // gives "integration time 100000 us, here 20000 us".
    auto setting = [&](const std::string& label, const auto& theirs, const auto& ours, auto text) {
        if (!theirs) unknown.push_back(label);
        else if (ours) differ(label, text(*theirs), text(*ours));
    };
    auto us = [](int value) { return std::to_string(value) + " us"; };
    auto whole = [](int value) { return std::to_string(value); };
    auto same = [](const std::string& value) { return value; };
    setting("integration time", taken.integration_time_us, spectra.integration_time_us, us);
    setting("averages", taken.averages, spectra.averages, whole);
    setting("boxcar", taken.boxcar, spectra.boxcar, whole);
    setting("kind", taken.kind, spectra.kind, same);

    // The ratio to a reference is taken pixel by pixel: it must have seen the same
    // wavelength at every pixel (a table written since would misplace every value).
    if (std::string(what) == "reference" && !taken.wavelengths_nm.empty() && !spectra.wavelengths_nm.empty() &&
        taken.wavelengths_nm.size() == spectra.wavelengths_nm.size()) {
        for (std::size_t i = 0; i < taken.wavelengths_nm.size(); ++i) {
            // At 500 nm the tolerance is 5e-7 nm, so a table shifted by 0.001 nm is refused.
            if (!same_wavelength(taken.wavelengths_nm[i], spectra.wavelengths_nm[i])) {
                differences.push_back("wavelength at pixel " + std::to_string(i) + " " + nm_text(taken.wavelengths_nm[i]) +
                                      " nm, here " + nm_text(spectra.wavelengths_nm[i]) + " nm");
                // The first pixel is enough: a rewritten table tends to differ at nearly every
                // one, which would flood the message.
                break;
            }
        }
    }

    auto joined = [](const std::vector<std::string>& parts, const char* between) {
        std::string text;
        for (const auto& part : parts) text += (text.empty() ? "" : between) + part;
        return text;
    };
    // Known differences win: when there are any, the settings the file does not say are not
    // mentioned.
    if (!differences.empty()) return name + " was taken with other settings: " + joined(differences, "; ") + advice;
    if (!unknown.empty()) {
        return name + " does not say its " + joined(unknown, ", ") +
               " (a file written by an older kavri)" + advice;
    }
    return "";
}

const char* output_name(Output output) {
    switch (output) {
        case Output::counts: return "counts";
        case Output::transmittance: return "transmittance";
        case Output::absorbance: return "absorbance";
    }
    return "counts";
}

std::optional<Output> output_from_name(const std::string& name) {
    // Matching through output_name keeps both directions in step, but a new Output has to be added
    // to this list as well as to the switch.
    for (auto output : {Output::counts, Output::transmittance, Output::absorbance}) {
        if (name == output_name(output)) return output;
    }
    return std::nullopt;
}

void check_corrections(const Corrections& corrections, const InstrumentInfo& instrument,
                       const std::optional<TakenWith>& spectra) {
    check_length(corrections.dark, "dark", instrument);
    check_length(corrections.reference, "reference", instrument);
    if (corrections.electric_dark && instrument.electric_dark_pixels.empty()) {
        throw std::invalid_argument(instrument_text(instrument) + " reports no electric-dark pixels");
    }
    // Checked even when electric_dark is off, so a bad pixel list is refused before it can index a
    // spectrum.
    for (int pixel : instrument.electric_dark_pixels) {
        if (pixel < 0 || pixel >= instrument.pixel_count) {
            throw std::invalid_argument("electric-dark pixel " + std::to_string(pixel) + " is not a pixel of instrument " +
                                        std::to_string(instrument.index));
        }
    }
    if (corrections.output != Output::counts && !corrections.reference) {
        throw std::invalid_argument(std::string(output_name(corrections.output)) + " needs a reference spectrum");
    }
    if (!spectra) return;
    // Pointers to the shared pointers, hence the double dereference below. The dark comes first,
    // so its mismatch is the one thrown when both differ. A dark that is switched off is compared
    // too.
    for (const auto& [what, correction] : {std::pair{"dark", &corrections.dark}, std::pair{"reference", &corrections.reference}}) {
        if (!*correction) continue;
        if (auto mismatch = correction_mismatch(what, **correction, *spectra); !mismatch.empty()) {
            // Derives from std::invalid_argument, so a caller that tells the two apart has to
            // catch this one first.
            throw CorrectionMismatch(mismatch);
        }
    }
}

Applied apply_corrections(const Corrections& corrections, const InstrumentInfo& instrument, SpectrumRecord& record) {
    Applied applied;
    const bool use_electric = corrections.electric_dark && !instrument.electric_dark_pixels.empty();
    // Nothing to apply (the common case of a stream): no settings to compare either.
    if (!(corrections.dark && corrections.dark_enabled) && !use_electric &&
        !(corrections.output != Output::counts && corrections.reference)) {
        return applied;
    }
    // Read before record.kind is changed below, because the comparison needs the kind as acquired.
    const auto spectra = taken_with(instrument, record, record.kind);
    bool use_dark = corrections.dark && corrections.dark_enabled;
    if (use_dark) {
        applied.dark_left_out = correction_mismatch("dark", *corrections.dark, spectra);
        use_dark = applied.dark_left_out.empty();
    }
    bool use_reference = corrections.output != Output::counts && corrections.reference;
    if (use_reference) {
        applied.reference_left_out = correction_mismatch("reference", *corrections.reference, spectra);
        use_reference = applied.reference_left_out.empty();
    }
    // If the dark was taken at 100000 us and the record at 20000 us, a matching reference is
    // dropped with the dark and the values stay counts. A reference already left out for its own
    // mismatch keeps its own reason.
    if (use_reference && corrections.dark && corrections.dark_enabled && !use_dark) {
        // A ratio against the reference needs the dark it was meant to be taken with.
        applied.reference_left_out = "no " + std::string(output_name(corrections.output)) + " without its dark: " +
                                     applied.dark_left_out;
        use_reference = false;
    }
    // Nothing is left to apply: the record keeps its values and kind, and no raw copy is made.
    if (!use_dark && !use_electric && !use_reference) return applied;

    auto& values = record.values;
    // Has to be copied before the loop below overwrites the values in place.
    if (corrections.keep_raw) record.raw = values;
    if (use_dark) record.dark = corrections.dark;
    // Taken once from the untouched values; inside the loop the electric-dark pixels would already
    // be changing.
    const double sample_baseline = use_electric ? electric_dark_level(values, instrument.electric_dark_pixels) : 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] -= (use_dark ? corrections.dark->values[i] : 0.0) + sample_baseline;
    }
    // With only a reference in use this is provisional and replaced at the end; the return below
    // is reached only after a dark or a baseline was subtracted.
    record.kind = "dark-corrected";
    if (!use_reference) return applied;

    record.reference = corrections.reference;
    const auto& reference = corrections.reference->values;
    // The reference gets the baseline of its own electric-dark pixels, not the sample's.
    const double reference_baseline = use_electric ? electric_dark_level(reference, instrument.electric_dark_pixels) : 0.0;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double light = reference[i] - (use_dark ? corrections.dark->values[i] : 0.0) - reference_baseline;
        // With sample 600, dark 100 and reference 1100, values[i] is already 500 and light is
        // 1000, so the ratio is 0.5 and the absorbance about 0.301.
        double ratio = light > 0.0 ? values[i] / light : std::numeric_limits<double>::quiet_NaN();
        if (corrections.output == Output::absorbance) {
            // A ratio of 0 would give infinity and a negative one has no logarithm; a NaN ratio
            // fails the test and stays NaN.
            ratio = ratio > 0.0 ? -std::log10(ratio) : std::numeric_limits<double>::quiet_NaN();
        }
        values[i] = ratio;
    }
    record.kind = output_name(corrections.output);
    return applied;
}

}  // namespace kavri::acquisition
