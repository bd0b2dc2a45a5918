// An SVG plot of spectra: one panel per instrument, each with its own counts axis, or
// every trace normalised to its own maximum in one panel. Axes, ticks, a legend per
// panel and the strongest lines of every trace labelled with their wavelength.
//
// The data are the instruments': every loop over ticks, labels and points is bounded
// whatever they hold (NaN, infinities, zero or sub-ulp ranges, decreasing wavelengths).
// A calibration that is not a finite number everywhere is drawn against pixel numbers.
#pragma once

#include "common/spectrum.h"

#include <string>
#include <vector>

namespace kavri::cli {

struct PlotSeries {
    int instrument = 0;                // one panel per instrument
    std::string label;                 // the legend entry
    std::vector<double> wavelengths_nm;
    std::vector<double> counts;
    std::vector<Line> labelled_lines;  // peaks to mark with their wavelength
};

struct PlotOptions {
    std::string title = "Spectra";
    std::string subtitle;
    std::string quantity = "Counts";  // the y axis
    bool normalise = false;           // one panel, each trace divided by its maximum
};

std::string render_plot_svg(const std::vector<PlotSeries>& series, const PlotOptions& options);

// Escapes the five XML special characters.
std::string xml_escaped(const std::string& text);

}  // namespace kavri::cli
