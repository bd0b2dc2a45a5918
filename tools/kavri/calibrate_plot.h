// The picture of a calibration: the lamp spectrum on the new wavelength scale with the
// lines used marked by their reference wavelength (the plot of `kavri acquire`), and under
// it a panel of the residuals per line with the RMS threshold, the peaks on no line
// (ghosts), the lines not found and the blended ones marked, and a panel of the new
// table's shift from the old over the whole range, the span of the lines used shaded.
// A refused fit says REFUSED in its title.
#pragma once

#include "calibration/fit.h"

#include <string>
#include <vector>

namespace kavri::cli {

struct CalibrationPlot {
    std::string title;
    std::vector<double> counts;
    std::vector<double> wavelengths_nm;  // the new calibration
    const calibration::Fit* fit = nullptr;
    double max_rms_nm = 0.1;
    std::vector<double> before_nm;       // the old calibration, the same pixels
    std::vector<double> old_shape_nm;    // the old table corrected to the lines (may be empty)
    double max_bend_nm = 0.25;
    int span_first = 0, span_last = 0;   // pixels of the outermost lines used
    std::vector<std::string> failures;
    bool refused = false;
};

std::string render_calibration_svg(const CalibrationPlot& plot);

}  // namespace kavri::cli
