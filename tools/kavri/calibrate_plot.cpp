#include "calibrate_plot.h"

#include "plot.h"
#include "text.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace kavri::cli {

namespace {

constexpr double width = 1000.0;
constexpr double left = 88.0, right = width - 28.0;  // as the spectrum panel above
constexpr double residual_height = 240.0;
constexpr const char* font = "font-family=\"DejaVu Sans, Arial, sans-serif\"";

// The height an SVG of render_plot_svg declares.
double declared_height(const std::string& svg) {
    const auto at = svg.find("height=\"");
    return at == std::string::npos ? 364.0 : std::atof(svg.c_str() + at + 8);
}

}  // namespace

std::string render_calibration_svg(const CalibrationPlot& plot) {
    const calibration::Fit& fit = *plot.fit;
    PlotSeries series;
    series.label = "lamp spectrum";
    series.wavelengths_nm = plot.wavelengths_nm;
    series.counts = plot.counts;
    for (const auto& line : fit.lines) {
        if (line.fate != calibration::LineFate::used) continue;
        const auto pixel = static_cast<std::size_t>(std::clamp(std::lround(line.pixel), 0L,
                                                               static_cast<long>(plot.counts.size()) - 1));
        series.labelled_lines.push_back({static_cast<int>(pixel), line.reference.nm, plot.counts[pixel]});
    }
    PlotOptions options;
    options.title = plot.title;
    options.subtitle = std::to_string(fit.used) + " lines used, order " + std::to_string(fit.order) + ", RMS " +
                       fixed(fit.rms_nm, 4) + " nm, worst " + fixed(fit.worst_nm, 4) + " nm";
    const std::string spectrum = render_plot_svg({series}, options);
    const double top = declared_height(spectrum);
    const double height = top + residual_height;

    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << ' ' << height << "\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n"
        << spectrum;

    // Residuals against wavelength, symmetric about zero, the threshold dashed.
    const double low = std::min(plot.wavelengths_nm.front(), plot.wavelengths_nm.back());
    const double high = std::max(plot.wavelengths_nm.front(), plot.wavelengths_nm.back());
    double reach = std::max(1.3 * plot.max_rms_nm, 1.2 * fit.worst_nm);
    if (!(reach > 0.0) || !std::isfinite(reach)) reach = 0.1;
    const double y0 = top + 30.0, y1 = height - 40.0;
    auto px = [&](double nm) { return left + (right - left) * (nm - low) / std::max(high - low, 1e-9); };
    auto py = [&](double r) { return (y0 + y1) / 2.0 - (y1 - y0) / 2.0 * std::clamp(r / reach, -1.0, 1.0); };
    svg << "<text x=\"" << left << "\" y=\"" << top + 18 << "\" " << font
        << " font-size=\"14\" font-weight=\"bold\" fill=\"#222\">Residuals (fitted - reference), nm</text>\n"
        << "<rect x=\"" << left << "\" y=\"" << y0 << "\" width=\"" << right - left << "\" height=\"" << y1 - y0
        << "\" fill=\"none\" stroke=\"#444\"/>\n"
        << "<line x1=\"" << left << "\" x2=\"" << right << "\" y1=\"" << py(0) << "\" y2=\"" << py(0)
        << "\" stroke=\"#888\"/>\n";
    for (const double r : {plot.max_rms_nm, -plot.max_rms_nm}) {
        svg << "<line x1=\"" << left << "\" x2=\"" << right << "\" y1=\"" << fixed(py(r), 1) << "\" y2=\""
            << fixed(py(r), 1) << "\" stroke=\"#c0392b\" stroke-dasharray=\"5,4\"/>\n";
    }
    for (const double r : {reach, 0.0, -reach}) {
        svg << "<text x=\"" << left - 6 << "\" y=\"" << fixed(py(r) + 4, 1) << "\" " << font
            << " font-size=\"11\" text-anchor=\"end\" fill=\"#444\">" << fixed(r, 3) << "</text>\n";
    }
    for (int k = 0; k <= 5; ++k) {
        const double nm = low + (high - low) * k / 5.0;
        svg << "<text x=\"" << fixed(px(nm), 1) << "\" y=\"" << y1 + 16 << "\" " << font
            << " font-size=\"11\" text-anchor=\"middle\" fill=\"#444\">" << fixed(nm, 0) << "</text>\n";
    }
    svg << "<text x=\"" << (left + right) / 2 << "\" y=\"" << height - 8 << "\" " << font
        << " font-size=\"12\" text-anchor=\"middle\" fill=\"#444\">Wavelength (nm)</text>\n";
    for (const auto& line : fit.lines) {
        if (line.fate != calibration::LineFate::used) continue;
        svg << "<circle cx=\"" << fixed(px(line.reference.nm), 1) << "\" cy=\"" << fixed(py(line.residual_nm), 1)
            << "\" r=\"3.5\" fill=\"#1f77b4\"><title>" << fixed(line.reference.nm, 3) << " nm: "
            << fixed(line.residual_nm, 4) << " nm</title></circle>\n";
    }
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace kavri::cli
