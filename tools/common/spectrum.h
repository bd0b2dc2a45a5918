// What a spectrum says at a glance: its strongest emission lines and whether the
// detector saturated.
#pragma once

#include "acquisition/facts.h"

#include <span>
#include <vector>

namespace kavri::cli {

// Counts at or above this are at the top of the 16-bit detector range (facts.json).
using acquisition::full_scale_counts;
using acquisition::saturation_counts;

struct Line {
    int pixel = 0;
    double wavelength_nm = 0.0;  // refined between pixels where the peak is not flat; NaN
                                 // where the calibration gives none
    double counts = 0.0;
};

// The strongest lines, strongest first: local maxima that stand well above the baseline.
std::vector<Line> strongest_lines(std::span<const double> wavelengths_nm,
                                  std::span<const double> counts, int max_lines);

// How many pixels are at or above saturation_counts.
int saturated_pixels(std::span<const double> counts);

}  // namespace kavri::cli
