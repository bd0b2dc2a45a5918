#include "summary.h"

#include "common/spectrum.h"
#include "text.h"

#include <cmath>

namespace kavri::cli {

std::string list_line(const acquisition::InstrumentInfo& id) {
    return std::to_string(id.index) + "  " + id.family + "  " + id.model + "  " +
           (id.serial_number.empty() ? "-" : id.serial_number) + "  " + std::to_string(id.pixel_count) +
           " pixels  " + (id.calibrated() ? range_text(id.wavelengths_nm) : std::string("calibration unreadable"));
}

std::string summary_text(const SummaryInput& in) {
    const auto& id = *in.instrument;
    std::string text = "instrument " + std::to_string(id.index) + "  " + id.family + "  " + id.model;
    if (!id.serial_number.empty()) text += " (" + id.serial_number + ")";
    text += "\n  " + in.quantity + ", " + std::to_string(in.spectra) + (in.spectra == 1 ? " spectrum" : " spectra") +
            " of " + std::to_string(id.pixel_count) + " pixels, " +
            (id.calibrated() ? range_text(id.wavelengths_nm) : std::string("calibration unusable"));
    if (!in.settings.empty()) text += "; " + in.settings;
    text += "\n";
    for (const auto& error : in.errors) text += "  FAILED: " + error + "\n";
    for (const auto& warning : in.warnings) text += "  warning: " + warning + "\n";
    if (!in.ended.empty()) text += "  ended: " + in.ended + "\n";
    if (in.spectra == 0 || !in.counts || in.mean.empty()) return text;

    const bool by_wavelength = id.calibrated() && calibration_readable(id.wavelengths_nm);
    const auto lines = strongest_lines(id.wavelengths_nm, in.mean, in.lines);
    if (lines.empty()) {
        text += "  no emission lines above the baseline\n";
    } else {
        text += std::string("  strongest lines") + (in.spectra > 1 ? " (mean spectrum)" : "") + ":\n";
        for (const auto& line : lines) {
            const bool has_wavelength = by_wavelength && std::isfinite(line.wavelength_nm);
            text += "    " + (has_wavelength ? fixed(line.wavelength_nm, 2) + " nm" : "pixel " + std::to_string(line.pixel)) +
                    "  " + fixed(line.counts, 0) + " counts\n";
        }
    }
    if (in.saturated > 0) {
        text += "  SATURATED: " + std::to_string(in.saturated) + " pixels at or above " +
                fixed(saturation_counts(), 0) + " counts\n";
    }
    return text;
}

}  // namespace kavri::cli
