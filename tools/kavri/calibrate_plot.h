// The picture of a calibration: the lamp spectrum on the new wavelength scale with the
// lines used marked by their reference wavelength (the plot of `kavri acquire`), and under
// it a panel of the residuals per line with the RMS threshold.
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
};

std::string render_calibration_svg(const CalibrationPlot& plot);

}  // namespace kavri::cli
