// An SVG line plot of spectra: wavelength in nm against counts, with axes, ticks, a
// legend and the strongest lines labelled.
#pragma once

#include "spectrum.h"

#include <string>
#include <vector>

namespace kavri::cli {

struct PlotSeries {
    std::string label;                 // the legend entry
    std::vector<double> wavelengths_nm;
    std::vector<double> counts;
    std::vector<Line> labelled_lines;  // peaks to mark with their wavelength
};

std::string render_plot_svg(const std::vector<PlotSeries>& series, const std::string& title,
                            const std::string& subtitle);

// Escapes the five XML special characters.
std::string xml_escaped(const std::string& text);

}  // namespace kavri::cli
