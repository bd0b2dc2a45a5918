/*
 * Draws spectra as one SVG text, built in a single string stream. render_plot_svg sorts the series
 * into panels and has a temporary Panel append each one to the stream. Inside a panel the x axis
 * is chosen first, then the series become points, the points give the axis ranges, and axes,
 * curves, line labels and legend follow, later parts painting over earlier ones. to_x() and to_y()
 * read the ranges that scale() leaves, so nothing can be placed before it has run. Line labels
 * also consult a list of occupied boxes to keep clear of each other.
 */
#include "plot.h"

#include "text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <sstream>

namespace kavri::cli {
namespace {

constexpr double width = 1000.0;
constexpr double header_height = 64.0;
constexpr double panel_height = 300.0;
constexpr double area_left = 88.0;
constexpr double area_right = width - 28.0;
constexpr double area_top_gap = 14.0;     // inside a panel, above its plot area
constexpr double area_bottom_gap = 58.0;  // below it: tick labels and the axis title
constexpr int max_ticks = 24;             // on any axis, whatever the data
constexpr int max_legend_entries = 6;  // the legend sits above the data: room for it is kept
constexpr std::size_t max_label_length = 60;
constexpr double coordinate_limit = 1e5;  // pixels; a point beyond is drawn at the limit
constexpr const char* font = "font-family=\"DejaVu Sans, Helvetica, Arial, sans-serif\"";

// Colours that stay apart for most kinds of colour vision.
constexpr std::array<const char*, 8> palette = {
    "#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2", "#17becf"};

// A rectangle in SVG pixels, where y grows downwards. The comparisons are strict, so boxes that
// only share an edge do not overlap; labels() relies on that when it stacks texts.
struct Box {
    double left, top, right, bottom;
    bool overlaps(const Box& other) const {
        return left < other.right && other.left < right && top < other.bottom && other.top < bottom;
    }
};

struct Range {
    double low = 0.0, high = 1.0;
    double span() const { return high - low; }
};

// A range worth an axis: finite ends, a span that is finite and not lost in rounding.
bool usable(const Range& r) {
    // An inverted range such as (inf, -inf), the state before any point was seen, has a negative
    // span and is refused here. The relative limit means that an axis near 1000 needs a span above
    // 1e-6.
    const double span = r.span();
    return std::isfinite(r.low) && std::isfinite(r.high) && std::isfinite(span) && span > 0.0 &&
           span > 1e-9 * std::max(std::abs(r.low), std::abs(r.high));
}

std::string coordinate(double value) {
    return fixed(std::clamp(value, -coordinate_limit, coordinate_limit), 2);
}

// Ticks at 1, 2 or 5 times a power of ten, about `wanted` of them, never more than max_ticks.
std::vector<double> ticks(const Range& r, int wanted, double& step) {
    // step is also a result: 0 tells the caller that there are no ticks, which scale() tests
    // before dividing by it.
    step = 0.0;
    std::vector<double> result;
    if (!usable(r)) return result;
    const double raw = r.span() / wanted;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double normalised = raw / magnitude;
    // For 350 to 1000 with 9 wanted, raw is 72.2, magnitude 10 and normalised 7.22, so factor is
    // 10 and step 100. The first tick is then ceil(3.5) * 100 = 400 and the last 1000.
    const double factor = normalised < 1.5 ? 1.0 : normalised < 3.0 ? 2.0 : normalised < 7.0 ? 5.0 : 10.0;
    step = factor * magnitude;
    if (!std::isfinite(step) || step <= 0.0) return result;
    const double first = std::ceil(r.low / step) * step;
    for (int k = 0; k < max_ticks; ++k) {
        // Computed from the first tick, since adding step repeatedly would pile up rounding
        // errors. The tolerance below keeps a tick that lands a hair above the high end.
        const double value = first + k * step;
        if (!std::isfinite(value) || value - r.high > step * 1e-9) break;
        result.push_back(value);
    }
    return result;
}

std::string tick_text(double value, double step) {
    if (std::abs(value) >= 1e7 || (step > 0.0 && step < 1e-6)) {
        char text[32];
        std::snprintf(text, sizeof text, "%.4g", value);
        return text;
    }
    // As many decimals as the step needs to tell neighbours apart: 0.05 gives ceil(1.30) = 2, and
    // steps from 1 up give none. Rounding residue around zero, or minus zero, is written as plain
    // zero.
    const int decimals = step >= 1.0 ? 0 : static_cast<int>(std::ceil(-std::log10(step)));
    return fixed(std::abs(value) < step * 1e-9 ? 0.0 : value, std::clamp(decimals, 0, 6));
}

std::string shortened(const std::string& label) {
    return label.size() <= max_label_length ? label : label.substr(0, max_label_length - 3) + "...";
}

// The traces of a panel share an x axis, so one unreadable calibration moves them all to pixel
// numbers. The same happens when the wavelengths together span nothing usable, for example when
// they are all equal or there are no traces.
bool on_pixel_axis(const std::vector<const PlotSeries*>& traces) {
    Range x{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (const auto* s : traces) {
        if (!calibration_readable(s->wavelengths_nm)) return true;
        for (double nm : s->wavelengths_nm) x.low = std::min(x.low, nm), x.high = std::max(x.high, nm);
    }
    return !usable(x);
}

// One panel: its traces, with their own axes, inside [top, top + panel_height).
class Panel {
public:
    Panel(std::ostringstream& svg, int number, std::size_t first_colour, double top, const PlotOptions& options)
        : svg_(svg), number_(number), first_colour_(first_colour), top_(top + area_top_gap), bottom_(top + panel_height - area_bottom_gap),
          options_(options) {}

    // The order matters. points_of() and labels() read pixel_axis_, scale() reads points_, and the
    // drawing steps need the ranges from scale(). axes() runs before labels() so that the
    // saturation text has its place in taken_ first.
    void draw(const std::vector<const PlotSeries*>& traces) {
        pixel_axis_ = on_pixel_axis(traces);
        for (const auto* s : traces) points_.push_back(points_of(*s));
        scale(traces.empty() ? 0.0 : legend_height(traces.size()) + 14.0);
        axes();
        for (std::size_t k = 0; k < traces.size(); ++k) polyline(k);
        labels(traces);
        legend(traces);
    }

private:
    struct Trace {
        std::vector<std::pair<double, double>> xy;  // finite points only; NaN pairs break the line
        double divisor = 1.0;                       // the normalising maximum
    };

    Trace points_of(const PlotSeries& s) const {
        Trace trace;
        const std::size_t n = std::min(s.counts.size(), pixel_axis_ ? s.counts.size() : s.wavelengths_nm.size());
        if (options_.normalise) {
            double highest = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                if (std::isfinite(s.counts[i])) highest = std::max(highest, std::abs(s.counts[i]));
            }
            // A trace of zeros keeps the divisor 1, which avoids dividing by zero. The maximum is
            // that of the absolute values, so a strong negative count also sets the scale.
            if (highest > 0.0 && std::isfinite(highest)) trace.divisor = highest;
        }
        trace.xy.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double x = pixel_axis_ ? static_cast<double>(i) : s.wavelengths_nm[i];
            const double y = s.counts[i] / trace.divisor;
            if (std::isfinite(x) && std::isfinite(y)) {
                trace.xy.emplace_back(x, y);
            } else {
                // A bad value leaves a gap marker instead of being dropped; otherwise polyline()
                // would join its neighbours with a line that no data support.
                trace.xy.emplace_back(std::numeric_limits<double>::quiet_NaN(), 0.0);
            }
        }
        return trace;
    }

    static double legend_height(std::size_t traces) {
        return 10.0 + 18.0 * static_cast<double>(std::min<std::size_t>(traces, max_legend_entries));
    }

    // `headroom`: pixels at the top of the plot area the legend takes, which no data reach.
    void scale(double headroom) {
        const double inf = std::numeric_limits<double>::infinity();
        x_ = {inf, -inf};
        // Starting both at 0 keeps zero on the y axis, even when the counts are positive
        // throughout or negative throughout.
        double y_low = 0.0, y_high = 0.0;
        for (const auto& trace : points_) {
            for (const auto& [x, y] : trace.xy) {
                if (std::isnan(x)) continue;
                x_.low = std::min(x_.low, x), x_.high = std::max(x_.high, x);
                y_low = std::min(y_low, y), y_high = std::max(y_high, y);
            }
        }
        // A single x gets half a unit on each side, so a lone pixel 0 gives -0.5 to 0.5. With no
        // points low is infinite, that attempt fails too and the axis becomes 0 to 1. Either way
        // to_x() can divide by the span.
        if (!usable(x_)) x_ = usable({x_.low - 0.5, x_.low + 0.5}) ? Range{x_.low - 0.5, x_.low + 0.5} : Range{0.0, 1.0};

        // Near full scale the axis ends just above it, so that the saturation mark shows.
        saturation_ = !options_.normalise && options_.quantity == "Counts" && y_high >= 0.85 * full_scale_counts() &&
                      y_high < 1.2 * full_scale_counts() && y_low >= 0.0;
        // The fixed axis starts at 0, so the mark requires that no value is negative. Counts of
        // 1.2 times full scale or more get the ordinary axis, and the legend rule below may still
        // raise the 70000.
        if (saturation_) {
            y_ = {0.0, 70000.0};
        } else {
            // The least height of the axis: a trace of zeros still gets 0 to 10 counts rather than
            // an empty range.
            const double floor = options_.normalise ? 1.0 : options_.quantity == "Counts" ? 10.0 : 1e-3;
            y_ = {y_low < 0.0 ? y_low * 1.08 : 0.0, std::max(y_high * 1.08, floor)};
            if (!usable(y_)) y_ = {0.0, floor};
            double step = 0.0;
            ticks(y_, 6, step);
            if (step > 0.0) {
                // Rounding out to whole steps ends the axis on a tick. A maximum of 4000 gives
                // 4320 with the margin, a step of 1000 and an axis up to 5000.
                y_.high = std::ceil(y_.high / step) * step;
                if (y_.low < 0.0) y_.low = std::floor(y_.low / step) * step;
            }
            if (!usable(y_)) y_ = {0.0, floor};
        }
        // The data stay below the legend: the axis reaches as far above the highest value
        // as the legend takes of the plot area.
        const double share = std::clamp(headroom / (bottom_ - top_), 0.0, 0.8);
        // With three legend rows headroom is 78 of 228 pixels, so the data may use 150 / 228 =
        // 0.658 of the axis. A maximum of 4000 on an axis to 5000 is above the limit of 3289, so
        // the end moves to 4000 / 0.658 = 6080 and rounds up to 7000. Six rows give a share of
        // 0.58, so the present sizes stay under the cap of 0.8.
        if (usable(y_) && share > 0.0 && y_high > y_.low + (1.0 - share) * y_.span()) {
            y_.high = y_.low + (y_high - y_.low) / (1.0 - share);
            double step = 0.0;
            ticks(y_, 6, step);
            if (step > 0.0) y_.high = std::ceil(y_.high / step) * step;
            if (!usable(y_)) y_ = {y_.low, y_.low + 1.0};
        }
    }

    // Both divide by the span, so they rely on scale() having left usable ranges. With x from 350
    // to 1000, 675 falls halfway, at 88 + 0.5 * 884 = 530. to_y() subtracts from bottom_ because
    // SVG counts y downwards.
    double to_x(double x) const { return area_left + (x - x_.low) / x_.span() * (area_right - area_left); }
    double to_y(double y) const { return bottom_ - (y - y_.low) / y_.span() * (bottom_ - top_); }

    void axes() {
        svg_ << "<defs><clipPath id=\"area" << number_ << "\"><rect x=\"" << area_left << "\" y=\"" << top_
             << "\" width=\"" << area_right - area_left << "\" height=\"" << bottom_ - top_
             << "\"/></clipPath></defs>\n";
        svg_ << "<g " << font << " font-size=\"12\" fill=\"#444\">\n";
        double step = 0.0;
        for (double x : ticks(x_, 9, step)) {
            const std::string px = coordinate(to_x(x));
            svg_ << "<line x1=\"" << px << "\" y1=\"" << top_ << "\" x2=\"" << px << "\" y2=\"" << bottom_
                 << "\" stroke=\"#ececec\"/><line x1=\"" << px << "\" y1=\"" << bottom_ << "\" x2=\"" << px
                 << "\" y2=\"" << bottom_ + 5 << "\" stroke=\"#444\"/><text x=\"" << px << "\" y=\"" << bottom_ + 20
                 << "\" text-anchor=\"middle\">" << tick_text(x, step) << "</text>\n";
        }
        for (double y : ticks(y_, 6, step)) {
            const std::string py = coordinate(to_y(y));
            svg_ << "<line x1=\"" << area_left << "\" y1=\"" << py << "\" x2=\"" << area_right << "\" y2=\"" << py
                 << "\" stroke=\"#ececec\"/><line x1=\"" << area_left - 5 << "\" y1=\"" << py << "\" x2=\""
                 << area_left << "\" y2=\"" << py << "\" stroke=\"#444\"/><text x=\"" << area_left - 9 << "\" y=\""
                 << coordinate(to_y(y) + 4) << "\" text-anchor=\"end\">" << tick_text(y, step) << "</text>\n";
        }
        svg_ << "</g>\n";
        svg_ << "<rect x=\"" << area_left << "\" y=\"" << top_ << "\" width=\"" << area_right - area_left
             << "\" height=\"" << bottom_ - top_ << "\" fill=\"none\" stroke=\"#444\"/>\n";
        const char* x_title = pixel_axis_ ? "Pixel (calibration unreadable)" : "Wavelength (nm)";
        svg_ << "<text x=\"" << (area_left + area_right) / 2 << "\" y=\"" << bottom_ + 42 << "\" " << font
             << " font-size=\"14\" fill=\"#222\" text-anchor=\"middle\">" << x_title << "</text>\n";
        const std::string y_title = options_.normalise ? "Normalised " + options_.quantity : options_.quantity;
        svg_ << "<text transform=\"translate(24 " << (top_ + bottom_) / 2 << ") rotate(-90)\" " << font
             << " font-size=\"14\" fill=\"#222\" text-anchor=\"middle\">" << xml_escaped(y_title) << "</text>\n";

        if (saturation_) {
            const double py = to_y(full_scale_counts());
            // Reserves the space of the text above the dashed line, so that labels() keeps line
            // labels off it.
            taken_.push_back({area_left, py - 16.0, area_left + 120.0, py});
            svg_ << "<line x1=\"" << area_left << "\" y1=\"" << coordinate(py) << "\" x2=\"" << area_right
                 << "\" y2=\"" << coordinate(py) << "\" stroke=\"#b00020\" stroke-dasharray=\"6 4\"/>";
            svg_ << "<text x=\"" << area_left + 6 << "\" y=\"" << coordinate(py - 5) << "\" " << font
                 << " font-size=\"11\" fill=\"#b00020\">saturation (65535)</text>\n";
        }
    }

    void polyline(std::size_t k) {
        svg_ << "<g clip-path=\"url(#area" << number_ << ")\" fill=\"none\" stroke=\"" << colour(k)
             << "\" stroke-width=\"1.3\" stroke-opacity=\"0.9\" stroke-linejoin=\"round\">";
        // Tells whether a points attribute is still unfinished. Each run of finite points becomes
        // an element of its own: two points, a gap and two more give two polylines, and gaps at
        // the start or end add no empty one.
        bool open = false;
        for (const auto& [x, y] : points_[k].xy) {
            if (std::isnan(x)) {
                if (open) svg_ << "\"/>";
                open = false;
                continue;
            }
            if (!open) svg_ << "<polyline points=\"";
            open = true;
            svg_ << coordinate(to_x(x)) << ',' << coordinate(to_y(y)) << ' ';
        }
        if (open) svg_ << "\"/>";
        svg_ << "</g>\n";
    }

    // Line labels, tallest first, where they cover no other label. A trace's lines are
    // labelled unless the same instrument's taller trace labelled the same line.
    // On a pixel axis the labels give pixel numbers.
    void labels(const std::vector<const PlotSeries*>& traces) {
        struct Wanted {
            std::size_t trace;
            Line line;
            double x;
            double y;
        };
        std::vector<Wanted> wanted;
        for (std::size_t k = 0; k < traces.size(); ++k) {
            for (const auto& line : traces[k]->labelled_lines) {
                const double x = pixel_axis_ ? static_cast<double>(line.pixel) : line.wavelength_nm;
                const double y = line.counts / points_[k].divisor;
                // Besides having no place on the plot, a NaN height would break the ordering that
                // the sort below depends on.
                if (std::isfinite(x) && std::isfinite(y)) wanted.push_back({k, line, x, y});
            }
        }
        std::stable_sort(wanted.begin(), wanted.end(), [](const Wanted& a, const Wanted& b) { return a.y > b.y; });
        std::vector<std::pair<int, double>> labelled;  // instrument, x
        svg_ << "<g " << font << " font-size=\"11\" text-anchor=\"middle\" stroke=\"#ffffff\" "
             << "stroke-width=\"3\" paint-order=\"stroke\">\n";
        for (const auto& w : wanted) {
            const int instrument = traces[w.trace]->instrument;
            // Less than 1 nm apart, or the same pixel on a pixel axis, counts as the same line.
            // Only labels that were placed are recorded, so if the taller trace found no room, a
            // lower one may still carry the label.
            if (std::any_of(labelled.begin(), labelled.end(), [&](const auto& done) {
                    return done.first == instrument && std::abs(done.second - w.x) < 1.0;
                })) {
                continue;
            }
            const std::string text = pixel_axis_ ? std::to_string(w.line.pixel) : fixed(w.x, 1);
            const double px = to_x(w.x);
            const double half_width = 3.3 * static_cast<double>(text.size()) + 2.0;
            double baseline = std::max(to_y(w.y) - 6.0, top_ + 13.0);
            // Tries up to four heights, 13 pixels apart. That is the height of the box, so a text
            // may sit directly on another. Leaving the plot area ends the search, because moving
            // up cannot bring a box back inside.
            for (int attempt = 0; attempt < 4; ++attempt, baseline -= 13.0) {
                const Box box{px - half_width, baseline - 11.0, px + half_width, baseline + 2.0};
                if (box.top < top_ || box.left < area_left || box.right > area_right) break;
                if (std::any_of(taken_.begin(), taken_.end(), [&](const Box& b) { return b.overlaps(box); })) continue;
                taken_.push_back(box);
                labelled.emplace_back(instrument, w.x);
                svg_ << "<text x=\"" << coordinate(px) << "\" y=\"" << coordinate(baseline) << "\" fill=\""
                     << colour(w.trace) << "\">" << text << "</text>\n";
                break;
            }
        }
        svg_ << "</g>\n";
    }

    // Top right inside the plot area.
    void legend(const std::vector<const PlotSeries*>& traces) {
        if (traces.empty()) return;
        const std::size_t shown = std::min<std::size_t>(traces.size(), max_legend_entries);
        std::vector<std::string> entries;
        for (std::size_t k = 0; k < shown; ++k) entries.push_back(shortened(traces[k]->label));
        // The last row gives up its name to the remainder, which therefore counts one more: nine
        // traces show five names and then "... and 4 more", from 9 - 6 + 1.
        if (shown < traces.size()) {
            entries.back() = "... and " + std::to_string(traces.size() - shown + 1) + " more";
        }
        std::size_t longest = 0;
        for (const auto& entry : entries) longest = std::max(longest, entry.size());
        const double legend_width = 44.0 + 6.6 * static_cast<double>(longest);
        const double legend_height = Panel::legend_height(traces.size());
        const double left = area_right - legend_width - 10.0;
        const double top = top_ + 10.0;
        taken_.push_back({left, top, left + legend_width, top + legend_height});
        svg_ << "<g " << font << " font-size=\"12\" fill=\"#222\">\n";
        svg_ << "<rect x=\"" << fixed(left, 1) << "\" y=\"" << top << "\" width=\"" << fixed(legend_width, 1)
             << "\" height=\"" << legend_height << "\" fill=\"#ffffff\" fill-opacity=\"0.9\" stroke=\"#cccccc\"/>\n";
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const double y = top + 17.0 + 18.0 * static_cast<double>(k);
            if (k + 1 < entries.size() || shown == traces.size()) {
                svg_ << "<line x1=\"" << fixed(left + 10, 1) << "\" y1=\"" << y - 4 << "\" x2=\""
                     << fixed(left + 32, 1) << "\" y2=\"" << y - 4 << "\" stroke=\"" << colour(k)
                     << "\" stroke-width=\"2.5\"/>";
            }
            svg_ << "<text x=\"" << fixed(left + 38, 1) << "\" y=\"" << y << "\">" << xml_escaped(entries[k])
                 << "</text>\n";
        }
        svg_ << "</g>\n";
    }

    // Curve, line label and legend row pass the same k, the trace's position in its panel, which
    // ties them together by colour. After eight traces the colours repeat.
    const char* colour(std::size_t k) const { return palette[(first_colour_ + k) % palette.size()]; }

    std::ostringstream& svg_;
    int number_;
    std::size_t first_colour_;  // traces take the palette's colours in turn across panels
    double top_, bottom_;
    const PlotOptions& options_;
    bool pixel_axis_ = false;
    bool saturation_ = false;
    Range x_, y_;
    std::vector<Trace> points_;
    std::vector<Box> taken_;  // label and legend areas already used
};

}  // namespace

// Works byte by byte: multi-byte UTF-8 characters pass through unchanged, and a line break becomes
// a question mark. Escape a text just once, since a second pass would escape the ampersands of the
// first.
std::string xml_escaped(const std::string& text) {
    std::string result;
    for (char c : text) {
        switch (c) {
            case '&': result += "&amp;"; break;
            case '<': result += "&lt;"; break;
            case '>': result += "&gt;"; break;
            case '"': result += "&quot;"; break;
            case '\'': result += "&apos;"; break;
            default:
                // XML 1.0 has no place for control characters.
                result += (static_cast<unsigned char>(c) < 0x20 && c != '\t') ? '?' : c;
        }
    }
    return result;
}

std::string render_plot_svg(const std::vector<PlotSeries>& series, const PlotOptions& options) {
    // The panels, in the order their instruments first appear.
    std::vector<std::vector<const PlotSeries*>> panels;
    std::vector<int> panel_instrument;
    for (const auto& s : series) {
        const auto found = std::find(panel_instrument.begin(), panel_instrument.end(), s.instrument);
        // The first series still opens the panel through the next branch; when normalising, later
        // ones join it whatever their instrument.
        if (options.normalise && !panels.empty()) {
            panels.front().push_back(&s);
        } else if (found == panel_instrument.end()) {
            panel_instrument.push_back(s.instrument);
            panels.push_back({&s});
        } else {
            panels[static_cast<std::size_t>(found - panel_instrument.begin())].push_back(&s);
        }
    }
    // With no series an empty panel is drawn, so the result is still a complete picture with axes.
    if (panels.empty()) panels.emplace_back();

    const double height = header_height + panel_height * static_cast<double>(panels.size());
    std::ostringstream svg;
    svg << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
        << "\" viewBox=\"0 0 " << width << ' ' << height << "\">\n";
    svg << "<rect width=\"100%\" height=\"100%\" fill=\"#ffffff\"/>\n";
    svg << "<text x=\"" << area_left << "\" y=\"30\" " << font
        << " font-size=\"19\" font-weight=\"bold\" fill=\"#222\">" << xml_escaped(options.title) << "</text>\n";
    svg << "<text x=\"" << area_left << "\" y=\"52\" " << font << " font-size=\"13\" fill=\"#666\">"
        << xml_escaped(options.subtitle) << "</text>\n";
    std::size_t colours_used = 0;
    for (std::size_t p = 0; p < panels.size(); ++p) {
        // A fresh Panel each time, because points_ and taken_ belong to one panel. The first two
        // start at 64 and 364 pixels, and with three traces in the first the second begins at
        // palette index 3.
        Panel(svg, static_cast<int>(p), colours_used, header_height + panel_height * static_cast<double>(p), options)
            .draw(panels[p]);
        colours_used += panels[p].size();
    }
    svg << "</svg>\n";
    return svg.str();
}

}  // namespace kavri::cli
