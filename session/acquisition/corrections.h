// Corrections of a spectrum: a dark spectrum subtracted, the instrument's electric-dark
// pixels as baseline, and the ratio to a reference as transmittance or absorbance. A dark
// or reference holds only for spectra taken with the settings it was taken with: the one
// rule every front end applies (the Python package follows it in the same words).
#pragma once

#include "acquisition/spectrum_record.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kavri::acquisition {

enum class Output { counts, transmittance, absorbance };
const char* output_name(Output output);
std::optional<Output> output_from_name(const std::string& name);

// The settings a spectrum was taken with, as far as they are known (a file written by an
// older kavri does not say them all).
struct TakenWith {
    std::string serial_number;
    int pixel_count = 0;
    std::optional<int> integration_time_us;
    std::optional<int> averages;
    std::optional<int> boxcar;
    std::optional<std::string> kind;      // as acquired: "raw", "reduced", "processed"
    std::vector<double> wavelengths_nm;   // empty: not known
};

// The settings of a record as it was acquired (its kind before any correction).
TakenWith taken_with(const InstrumentInfo& instrument, const SpectrumRecord& record, const std::string& kind);

// A dark or reference spectrum and where it came from, for applying it and for naming it
// in the files it helped make.
struct CorrectionSpectrum {
    std::vector<double> values;            // counts, one per pixel (the mean of `spectra`)
    TakenWith taken;
    std::uint64_t spectra = 1;             // how many were averaged
    std::string started;                   // the first one's start (ISO 8601, UTC)
    std::string ended;                     // the last one's end
    std::string file;                      // the file it was read from; empty: taken in the run
    std::string sha256;                    // of that file, in hex; empty when not computed
};

struct Corrections {
    std::shared_ptr<const CorrectionSpectrum> dark;       // subtracted
    bool dark_enabled = true;                             // switched off, the dark is kept but not used
    bool electric_dark = false;                           // baseline from the electric-dark pixels
    std::shared_ptr<const CorrectionSpectrum> reference;  // the light without sample
    Output output = Output::counts;
    bool keep_raw = false;                                // a corrected record keeps its counts (raw)
};

// Why a dark or reference does not hold for spectra taken with `spectra`: every setting
// that differs ("integration time 100000 us, here 20000 us; ..."), or the settings its
// file does not say; empty when it holds. `what` is "dark" or "reference"; the wavelength
// table counts for a reference only.
std::string correction_mismatch(const char* what, const CorrectionSpectrum& correction, const TakenWith& spectra);

// A correction refused because it was taken with other settings (the reason
// settings_mismatch): the message names the correction, its file and what differs.
class CorrectionMismatch : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Throws std::invalid_argument when the corrections do not fit the instrument (a dark or
// reference of another length, electric-dark pixels it does not have, a ratio without a
// reference), naming what does not fit; and CorrectionMismatch when a dark or reference
// was taken with other settings than `spectra` (none given: not checked).
void check_corrections(const Corrections& corrections, const InstrumentInfo& instrument,
                       const std::optional<TakenWith>& spectra = std::nullopt);

// What apply_corrections did with the dark and the reference: a correction that does not
// hold for the record's settings is left out, and says why.
struct Applied {
    std::string dark_left_out;       // why the dark was not subtracted; empty: it was, or none is on
    std::string reference_left_out;  // why no ratio was computed; empty: it was, or none was asked for
};

// Replaces record.values with the corrected quantity and sets record.kind to what they
// are now ("dark-corrected", "transmittance", "absorbance"; unchanged without a
// correction). Transmittance is (S - D) / (R - D) and absorbance -log10 of it, D the dark
// (or the electric-dark baseline, or 0); a pixel where R - D is not above 0 gives NaN.
// A dark or reference taken with other settings than the record is not applied: the
// record then stays the counts (or dark-corrected counts) its kind says. record.dark and
// record.reference name those applied; with keep_raw a corrected record keeps its counts.
Applied apply_corrections(const Corrections& corrections, const InstrumentInfo& instrument, SpectrumRecord& record);

}  // namespace kavri::acquisition
