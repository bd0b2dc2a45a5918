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
constexpr double shift_height = 220.0;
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
    options.title = (plot.refused ? "REFUSED: " : "") + plot.title;
    options.subtitle = std::to_string(fit.used) + " lines used, order " + std::to_string(fit.order) + ", RMS " +
                       fixed(fit.rms_nm, 4) + " nm, worst " + fixed(fit.worst_nm, 4) + " nm";
    if (!plot.failures.empty()) options.subtitle += "; " + plot.failures.front();
    const std::string spectrum = render_plot_svg({series}, options);
    const double top = declared_height(spectrum);
    const bool with_shift = plot.before_nm.size() == plot.wavelengths_nm.size() && plot.before_nm.size() > 1;
    const double height = top + residual_height + (with_shift ? shift_height : 0.0);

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
    const double y0 = top + 30.0, y1 = top + residual_height - 40.0;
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
    svg << "<text x=\"" << (left + right) / 2 << "\" y=\"" << y1 + 32 << "\" " << font
        << " font-size=\"12\" text-anchor=\"middle\" fill=\"#444\">Wavelength (nm)</text>\n";
    for (const auto& line : fit.lines) {
        if (line.fate != calibration::LineFate::used) continue;
        svg << "<circle cx=\"" << fixed(px(line.reference.nm), 1) << "\" cy=\"" << fixed(py(line.residual_nm), 1)
            << "\" r=\"3.5\" fill=\"#1f77b4\"><title>" << fixed(line.reference.nm, 3) << " nm: "
            << fixed(line.residual_nm, 4) << " nm</title></circle>\n";
    }
    // The lines and peaks the fit did not use, along the panel's top edge.
    auto mark = [&](double nm, const char* shape, const char* colour, const std::string& what) {
        const double x = px(nm), y = y0 + 9.0;
        svg << "<g><title>" << xml_escaped(what) << "</title>";
        if (std::string(shape) == "triangle") {
            svg << "<path d=\"M" << fixed(x, 1) << ' ' << fixed(y - 5, 1) << " l5 9 h-10 z\" fill=\"" << colour << "\"/>";
        } else if (std::string(shape) == "cross") {
            svg << "<path d=\"M" << fixed(x - 4, 1) << ' ' << fixed(y - 4, 1) << " l8 8 m0 -8 l-8 8\" stroke=\"" << colour
                << "\" stroke-width=\"2\"/>";
        } else {
            svg << "<path d=\"M" << fixed(x, 1) << ' ' << fixed(y - 5, 1) << " l5 5 l-5 5 l-5 -5 z\" fill=\"" << colour << "\"/>";
        }
        svg << "</g>\n";
    };
    for (const auto& peak : fit.unmatched) {
        const double nm = calibration::library_wavelength(fit.coefficients, fit.fifth_order_form, peak.pixel);
        if (nm >= low && nm <= high) mark(nm, "triangle", "#e67e22", "peak on no line (ghost?) at " + fixed(nm, 3) + " nm");
    }
    for (const auto& line : fit.lines) {
        if (line.reference.nm < low || line.reference.nm > high) continue;
        if (line.fate == calibration::LineFate::not_found) {
            mark(line.reference.nm, "cross", "#7f8c8d", fixed(line.reference.nm, 3) + " nm: not found");
        } else if (line.fate == calibration::LineFate::blended) {
            mark(line.reference.nm, "diamond", "#8e44ad", fixed(line.reference.nm, 3) + " nm: blended, not used");
        } else if (line.fate == calibration::LineFate::saturated) {
            mark(line.reference.nm, "diamond", "#c0392b", fixed(line.reference.nm, 3) + " nm: saturated, not used");
        }
    }
    svg << "<text x=\"" << right << "\" y=\"" << top + 18 << "\" " << font
        << " font-size=\"11\" text-anchor=\"end\" fill=\"#444\">"
        << "<tspan fill=\"#1f77b4\">\u25CF</tspan> used  <tspan fill=\"#e67e22\">\u25B2</tspan> peak on no line (ghost?)  "
        << "<tspan fill=\"#7f8c8d\">\u2715</tspan> not found  <tspan fill=\"#8e44ad\">\u25C6</tspan> blended  "
        << "<tspan fill=\"#c0392b\">\u25C6</tspan> saturated</text>\n";

    if (with_shift) {
        // New - old over every pixel; the old table's shape beside it; the lines' span shaded.
        const double s0 = top + residual_height + 30.0, s1 = height - 40.0;
        const std::size_t n = plot.before_nm.size();
        std::vector<double> shift(n), shape;
        for (std::size_t i = 0; i < n; ++i) shift[i] = plot.wavelengths_nm[i] - plot.before_nm[i];
        if (plot.old_shape_nm.size() == n) {
            for (std::size_t i = 0; i < n; ++i) shape.push_back(plot.old_shape_nm[i] - plot.before_nm[i]);
        }
        double lo = 0.0, hi = 0.0;
        for (const auto* v : {&shift, &shape}) {
            for (double d : *v) {
                if (std::isfinite(d)) lo = std::min(lo, d), hi = std::max(hi, d);
            }
        }
        if (hi - lo < 0.2) lo -= 0.1, hi += 0.1;
        const double last = static_cast<double>(n - 1);
        auto sx = [&](double pixel) { return left + (right - left) * pixel / last; };
        auto sy = [&](double d) { return s1 - (s1 - s0) * (std::clamp(d, lo, hi) - lo) / (hi - lo); };
        svg << "<text x=\"" << left << "\" y=\"" << s0 - 12 << "\" " << font
            << " font-size=\"14\" font-weight=\"bold\" fill=\"#222\">New - old wavelength over every pixel, nm</text>\n"
            << "<rect x=\"" << fixed(sx(plot.span_first), 1) << "\" y=\"" << s0 << "\" width=\""
            << fixed(std::max(0.0, sx(plot.span_last) - sx(plot.span_first)), 1) << "\" height=\"" << s1 - s0
            << "\" fill=\"#eaf2fb\"><title>the span of the lines used</title></rect>\n"
            << "<rect x=\"" << left << "\" y=\"" << s0 << "\" width=\"" << right - left << "\" height=\"" << s1 - s0
            << "\" fill=\"none\" stroke=\"#444\"/>\n";
        auto polyline = [&](const std::vector<double>& v, const char* colour, const char* dash, const char* what) {
            svg << "<polyline fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"1.5\"" << dash << " points=\"";
            const std::size_t step = std::max<std::size_t>(1, n / 500);
            for (std::size_t i = 0; i < n; i += step) svg << fixed(sx(static_cast<double>(i)), 1) << ',' << fixed(sy(v[i]), 1) << ' ';
            svg << fixed(sx(last), 1) << ',' << fixed(sy(v[n - 1]), 1) << "\"><title>" << what << "</title></polyline>\n";
        };
        if (!shape.empty()) polyline(shape, "#7f8c8d", " stroke-dasharray=\"5,4\"", "the old table's shape, corrected to the lines");
        polyline(shift, plot.refused ? "#c0392b" : "#1f77b4", "", "the new table");
        for (const double d : {hi, 0.0, lo}) {
            svg << "<text x=\"" << left - 6 << "\" y=\"" << fixed(sy(d) + 4, 1) << "\" " << font
                << " font-size=\"11\" text-anchor=\"end\" fill=\"#444\">" << fixed(d, 2) << "</text>\n";
        }
        for (int k = 0; k <= 4; ++k) {
            const double pixel = last * k / 4.0;
            svg << "<text x=\"" << fixed(sx(pixel), 1) << "\" y=\"" << s1 + 16 << "\" " << font
                << " font-size=\"11\" text-anchor=\"middle\" fill=\"#444\">" << fixed(pixel, 0) << "</text>\n";
        }
        svg << "<text x=\"" << right << "\" y=\"" << s0 - 12 << "\" " << font
            << " font-size=\"11\" text-anchor=\"end\" fill=\"#444\">solid: new - old; dashed: the old table's shape "
               "fitted to the lines; shaded: the lines' span</text>\n"
            << "<text x=\"" << (left + right) / 2 << "\" y=\"" << height - 8 << "\" " << font
            << " font-size=\"12\" text-anchor=\"middle\" fill=\"#444\">Pixel</text>\n";
    }
    if (plot.refused) {
        svg << "<text x=\"" << (left + right) / 2 << "\" y=\"" << top / 2 << "\" " << font
            << " font-size=\"48\" font-weight=\"bold\" text-anchor=\"middle\" fill=\"#c0392b\" fill-opacity=\"0.35\">"
               "REFUSED</text>\n";
    }
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace kavri::cli
