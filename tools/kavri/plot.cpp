#include "plot.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace kavri::cli {
namespace {

constexpr double width = 1000.0;
constexpr double height = 560.0;
constexpr double area_left = 88.0;
constexpr double area_right = width - 28.0;
constexpr double area_top = 70.0;
constexpr double area_bottom = height - 62.0;
constexpr const char* font = "font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\"";

// Colours that stay apart for most kinds of colour vision.
constexpr std::array<const char*, 8> palette = {
    "#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"};

std::string number(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// A step of 1, 2 or 5 times a power of ten giving about `wanted` intervals.
double tick_step(double range, int wanted) {
    const double raw = range / wanted;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double normalised = raw / magnitude;
    const double factor = normalised < 1.5 ? 1.0 : normalised < 3.0 ? 2.0 : normalised < 7.0 ? 5.0 : 10.0;
    return factor * magnitude;
}

int decimals_for(double step) {
    return step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
}

struct Box {
    double left, top, right, bottom;
    bool overlaps(const Box& other) const {
        return left < other.right && other.left < right && top < other.bottom && other.top < bottom;
    }
};

}  // namespace

std::string xml_escaped(const std::string& text) {
    std::string result;
    for (char c : text) {
        switch (c) {
            case '&': result += "&amp;"; break;
            case '<': result += "&lt;"; break;
            case '>': result += "&gt;"; break;
            case '"': result += "&quot;"; break;
            case '\'': result += "&apos;"; break;
            default: result += c;
        }
    }
    return result;
}

std::string render_plot_svg(const std::vector<PlotSeries>& series, const std::string& title,
                            const std::string& subtitle) {
    double x_min = std::numeric_limits<double>::infinity();
    double x_max = -x_min;
    double y_max = 0.0;
    for (const auto& s : series) {
        for (double x : s.wavelengths_nm) x_min = std::min(x_min, x), x_max = std::max(x_max, x);
        for (double y : s.counts) y_max = std::max(y_max, y);
    }
    if (!(x_min < x_max)) x_min = 0.0, x_max = 1.0;

    // Near full scale the axis ends just above it, so that the saturation mark shows.
    const bool near_full_scale = y_max >= 0.85 * full_scale_counts;
    const double y_step = near_full_scale ? 10000.0 : tick_step(std::max(y_max * 1.08, 10.0), 6);
    const double y_top = near_full_scale ? 70000.0 : std::ceil(std::max(y_max * 1.08, 10.0) / y_step) * y_step;
    const double x_step = tick_step(x_max - x_min, 9);

    auto to_x = [&](double x) { return area_left + (x - x_min) / (x_max - x_min) * (area_right - area_left); };
    auto to_y = [&](double y) { return area_bottom - y / y_top * (area_bottom - area_top); };

    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << ' ' << height << "\">\n";
    svg << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg << "<defs><clipPath id=\"area\"><rect x=\"" << area_left << "\" y=\"" << area_top
        << "\" width=\"" << area_right - area_left << "\" height=\"" << area_bottom - area_top
        << "\"/></clipPath></defs>\n";

    svg << "<text x=\"" << area_left << "\" y=\"32\" " << font
        << " font-size=\"19\" font-weight=\"bold\" fill=\"#222\">" << xml_escaped(title) << "</text>\n";
    svg << "<text x=\"" << area_left << "\" y=\"54\" " << font << " font-size=\"13\" fill=\"#666\">"
        << xml_escaped(subtitle) << "</text>\n";

    // Grid and ticks.
    svg << "<g " << font << " font-size=\"12\" fill=\"#444\">\n";
    const int x_decimals = decimals_for(x_step);
    for (double x = std::ceil(x_min / x_step) * x_step; x <= x_max + x_step * 1e-9; x += x_step) {
        const double px = to_x(x);
        svg << "<line x1=\"" << number(px, 1) << "\" y1=\"" << area_top << "\" x2=\"" << number(px, 1)
            << "\" y2=\"" << area_bottom << "\" stroke=\"#ececec\"/>";
        svg << "<line x1=\"" << number(px, 1) << "\" y1=\"" << area_bottom << "\" x2=\"" << number(px, 1)
            << "\" y2=\"" << area_bottom + 5 << "\" stroke=\"#444\"/>";
        svg << "<text x=\"" << number(px, 1) << "\" y=\"" << area_bottom + 20
            << "\" text-anchor=\"middle\">" << number(x, x_decimals) << "</text>\n";
    }
    for (double y = 0.0; y <= y_top + y_step * 1e-9; y += y_step) {
        const double py = to_y(y);
        svg << "<line x1=\"" << area_left << "\" y1=\"" << number(py, 1) << "\" x2=\"" << area_right
            << "\" y2=\"" << number(py, 1) << "\" stroke=\"#ececec\"/>";
        svg << "<line x1=\"" << area_left - 5 << "\" y1=\"" << number(py, 1) << "\" x2=\"" << area_left
            << "\" y2=\"" << number(py, 1) << "\" stroke=\"#444\"/>";
        svg << "<text x=\"" << area_left - 9 << "\" y=\"" << number(py + 4, 1)
            << "\" text-anchor=\"end\">" << number(y, decimals_for(y_step)) << "</text>\n";
    }
    svg << "</g>\n";
    svg << "<rect x=\"" << area_left << "\" y=\"" << area_top << "\" width=\"" << area_right - area_left
        << "\" height=\"" << area_bottom - area_top << "\" fill=\"none\" stroke=\"#444\"/>\n";
    svg << "<text x=\"" << (area_left + area_right) / 2 << "\" y=\"" << height - 18 << "\" " << font
        << " font-size=\"14\" fill=\"#222\" text-anchor=\"middle\">Wavelength (nm)</text>\n";
    svg << "<text transform=\"translate(24 " << (area_top + area_bottom) / 2 << ") rotate(-90)\" " << font
        << " font-size=\"14\" fill=\"#222\" text-anchor=\"middle\">Counts</text>\n";

    std::vector<Box> taken;  // label areas already used
    if (near_full_scale) {
        const double py = to_y(full_scale_counts);
        taken.push_back({area_left, py - 16.0, area_left + 120.0, py});
        svg << "<line x1=\"" << area_left << "\" y1=\"" << number(py, 1) << "\" x2=\"" << area_right
            << "\" y2=\"" << number(py, 1) << "\" stroke=\"#b00020\" stroke-dasharray=\"6 4\"/>";
        svg << "<text x=\"" << area_left + 6 << "\" y=\"" << number(py - 5, 1) << "\" " << font
            << " font-size=\"11\" fill=\"#b00020\">saturation (65535)</text>\n";
    }

    // The spectra.
    svg << "<g clip-path=\"url(#area)\" fill=\"none\" stroke-width=\"1.3\" stroke-opacity=\"0.9\" stroke-linejoin=\"round\">\n";
    for (std::size_t k = 0; k < series.size(); ++k) {
        const auto& s = series[k];
        svg << "<polyline stroke=\"" << palette[k % palette.size()] << "\" points=\"";
        const std::size_t n = std::min(s.wavelengths_nm.size(), s.counts.size());
        for (std::size_t i = 0; i < n; ++i) {
            svg << number(to_x(s.wavelengths_nm[i]), 2) << ',' << number(to_y(s.counts[i]), 2) << ' ';
        }
        svg << "\"/>\n";
    }
    svg << "</g>\n";

    // Line labels, tallest first, placed where they do not cover another label; a line
    // that a taller spectrum already labelled is not labelled again.
    std::vector<std::pair<std::size_t, Line>> wanted;
    for (std::size_t k = 0; k < series.size(); ++k) {
        for (const auto& line : series[k].labelled_lines) wanted.emplace_back(k, line);
    }
    std::stable_sort(wanted.begin(), wanted.end(),
                     [](const auto& a, const auto& b) { return a.second.counts > b.second.counts; });
    std::vector<double> labelled_nm;
    svg << "<g " << font << " font-size=\"11\" text-anchor=\"middle\" stroke=\"#ffffff\" "
        << "stroke-width=\"3\" paint-order=\"stroke\">\n";
    for (const auto& [k, line] : wanted) {
        if (std::any_of(labelled_nm.begin(), labelled_nm.end(),
                        [&](double nm) { return std::abs(nm - line.wavelength_nm) < 1.0; })) {
            continue;
        }
        const std::string text = number(line.wavelength_nm, 1);
        const double px = to_x(line.wavelength_nm);
        const double half_width = 3.3 * static_cast<double>(text.size()) + 2.0;
        double baseline = std::max(to_y(line.counts) - 6.0, area_top + 13.0);
        bool placed = false;
        for (int attempt = 0; attempt < 4 && !placed; ++attempt, baseline -= 13.0) {
            const Box box{px - half_width, baseline - 11.0, px + half_width, baseline + 2.0};
            if (box.top < area_top || box.left < area_left || box.right > area_right) break;
            placed = std::none_of(taken.begin(), taken.end(), [&](const Box& b) { return b.overlaps(box); });
            if (placed) {
                taken.push_back(box);
                labelled_nm.push_back(line.wavelength_nm);
                svg << "<text x=\"" << number(px, 1) << "\" y=\"" << number(baseline, 1) << "\" fill=\""
                    << palette[k % palette.size()] << "\">" << text << "</text>\n";
            }
        }
    }
    svg << "</g>\n";

    // Legend, top right inside the plot area.
    if (!series.empty()) {
        std::size_t longest = 0;
        for (const auto& s : series) longest = std::max(longest, s.label.size());
        const double legend_width = 44.0 + 6.6 * static_cast<double>(longest);
        const double legend_height = 10.0 + 18.0 * static_cast<double>(series.size());
        const double left = area_right - legend_width - 10.0;
        const double top = area_top + 10.0;
        svg << "<g " << font << " font-size=\"12\" fill=\"#222\">\n";
        svg << "<rect x=\"" << number(left, 1) << "\" y=\"" << top << "\" width=\"" << number(legend_width, 1)
            << "\" height=\"" << legend_height << "\" fill=\"#ffffff\" fill-opacity=\"0.9\" stroke=\"#cccccc\"/>\n";
        for (std::size_t k = 0; k < series.size(); ++k) {
            const double y = top + 17.0 + 18.0 * static_cast<double>(k);
            svg << "<line x1=\"" << number(left + 10, 1) << "\" y1=\"" << y - 4 << "\" x2=\"" << number(left + 32, 1)
                << "\" y2=\"" << y - 4 << "\" stroke=\"" << palette[k % palette.size()] << "\" stroke-width=\"2.5\"/>";
            svg << "<text x=\"" << number(left + 38, 1) << "\" y=\"" << y << "\">" << xml_escaped(series[k].label)
                << "</text>\n";
        }
        svg << "</g>\n";
    }
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace kavri::cli
