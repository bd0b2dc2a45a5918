/*
 * Turns a lamp spectrum and a table of reference lines into polynomial coefficients from pixel to
 * wavelength, then measures how far the result can be relied on. The fit takes peaks from the
 * counts, places them in nm through the current calibration, searches for a shift and stretch that
 * puts them on lines, and alternates least squares with matching until the pairs settle. The
 * finished fit goes to the threshold checks and to the range judgement, whose result feeds the
 * range checks. Polynomials are evaluated through one shared function, so residuals and tables
 * follow the same arithmetic. Nothing is kept between calls.
 */
#include "calibration/fit.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <numeric>

namespace kavri::calibration {

// Adds the terms from the constant upwards, multiplying from the left within each term. Regrouping
// it, for instance into Horner form, can change the last bits of the result. c[5] has no effect
// unless fifth_order is set.
double library_wavelength(const Coefficients& c, bool fifth_order, double x) {
    double s = (x * c[1]) + c[0];
    s = ((x * c[2]) * x) + s;
    s = s + (((x * c[3]) * x) * x);
    s = s + ((((x * c[4]) * x) * x) * x);
    if (fifth_order) s = s + (((((x * c[5]) * x) * x) * x) * x);
    return s;
}

// Entry i is the wavelength at pixel i, counted from 0; a count of zero or less gives an empty
// table.
std::vector<double> library_table(const Coefficients& c, bool fifth_order, int pixel_count) {
    std::vector<double> table;
    for (int i = 0; i < pixel_count; ++i) table.push_back(library_wavelength(c, fifth_order, static_cast<double>(i)));
    return table;
}

std::string coefficient_text(double value) {
    char text[40];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// The field may fill its whole length without a terminator, so it is cut at the first NUL or at
// the length before atof sees it. Text that is no number gives 0 and trailing text is ignored:
// "12.5abc" reads as 12.5. strict_coefficient is the variant that refuses such input.
double parse_coefficient(const char* text, std::size_t length) {
    const std::string bounded(text, std::find(text, text + length, '\0'));
    return std::atof(bounded.c_str());
}

const char* fate_name(LineFate fate) {
    switch (fate) {
        case LineFate::used: return "used";
        case LineFate::not_found: return "not found";
        case LineFate::outside: return "outside the range";
        case LineFate::blended: return "blended";
        case LineFate::saturated: return "saturated";
    }
    // Reached only by a value that none of the cases names.
    return "?";
}

namespace {

// Takes its own copy because nth_element reorders the values. An even count gives the upper of the
// two middle values, not their mean: 1, 2, 3, 4 gives 3. An empty list gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// The current calibration between pixels (linear between the table's entries).
double wavelength_at(std::span<const double> nm, double pixel) {
    // The table needs at least two entries: with fewer, the unsigned size() - 2 below wraps round.
    const double last = static_cast<double>(nm.size() - 1);
    const double p = std::clamp(pixel, 0.0, last);
    // Stopping at the last but one entry keeps below + 1 inside the table when the pixel is the
    // last one; the fraction is then 1.
    const auto below = std::min(static_cast<std::size_t>(p), nm.size() - 2);
    const double fraction = p - static_cast<double>(below);
    // The last term is zero inside the table and continues the end segment's slope outside it.
    // With 400, 401, 403 and pixel 3, p is 2 and below is 1, so the result is 401 + 1 * 2 + 1 * 2
    // = 405.
    return nm[below] + fraction * (nm[below + 1] - nm[below]) + (pixel - p) * (nm[below + 1] - nm[below]);
}

// nm per pixel of the current calibration near a pixel.
double dispersion_at(std::span<const double> nm, double pixel) {
    // The clamp lets a peak centre at or past the end use the last segment.
    const auto i = std::min(static_cast<std::size_t>(std::clamp(pixel, 0.0, static_cast<double>(nm.size() - 2))),
                            nm.size() - 2);
    // The absolute value keeps widths in nm positive for a table that falls with the pixel.
    return std::abs(nm[i + 1] - nm[i]);
}

// Least squares for y = sum d_k u^k, u = x / scale, by Householder QR; answers c_k = d_k / scale^k.
Coefficients least_squares(const std::vector<double>& x, const std::vector<double>& y, int degree, double scale) {
    // There must be at least as many points as coefficients, because the back substitution reads
    // row k of b and of the columns for every k below m.
    const std::size_t n = x.size();
    const std::size_t m = static_cast<std::size_t>(degree) + 1;
    std::vector<std::vector<double>> a(m, std::vector<double>(n));  // columns
    std::vector<double> b = y;
    for (std::size_t i = 0; i < n; ++i) {
        double power = 1.0;
        // Powers of x / scale stay between 0 and 1 for pixels up to scale. Raw fifth powers of a
        // pixel near 2000 would reach about 3e16 beside a column of ones and cost the solution its
        // precision.
        for (std::size_t k = 0; k < m; ++k, power *= x[i] / scale) a[k][i] = power;
    }
    for (std::size_t k = 0; k < m; ++k) {
        double norm = 0.0;
        for (std::size_t i = k; i < n; ++i) norm += a[k][i] * a[k][i];
        norm = std::sqrt(norm);
        // A column with nothing left from row k down has no direction to reflect; its diagonal
        // stays 0 and the back substitution gives it the coefficient 0.
        if (norm == 0.0) continue;
        // alpha takes the sign opposite to the diagonal, so the subtraction from v[k] adds
        // magnitudes and cannot cancel.
        const double alpha = a[k][k] > 0 ? -norm : norm;
        std::vector<double> v(n, 0.0);
        for (std::size_t i = k; i < n; ++i) v[i] = a[k][i];
        v[k] -= alpha;
        double vv = 0.0;
        for (std::size_t i = k; i < n; ++i) vv += v[i] * v[i];
        if (vv == 0.0) continue;
        auto reflect = [&](std::vector<double>& column) {
            double dot = 0.0;
            for (std::size_t i = k; i < n; ++i) dot += v[i] * column[i];
            const double f = 2.0 * dot / vv;
            for (std::size_t i = k; i < n; ++i) column[i] -= f * v[i];
        };
        // Earlier columns already have zeros from row k down, so they are left out. v is a
        // separate copy, so reflecting column k itself does not disturb the columns after it. b
        // has to go through the same reflections to stay consistent with them.
        for (std::size_t j = k; j < m; ++j) reflect(a[j]);
        reflect(b);
    }
    std::vector<double> d(m, 0.0);
    // Solves the upper triangle from the highest power down, since each d[k] needs the ones above
    // it.
    for (std::size_t k = m; k-- > 0;) {
        double s = b[k];
        for (std::size_t j = k + 1; j < m; ++j) s -= a[j][k] * d[j];
        d[k] = a[k][k] != 0.0 ? s / a[k][k] : 0.0;
    }
    Coefficients c{};
    double factor = 1.0;
    // Undoes the scaling: with scale 1000, a d[1] of 200 becomes a c[1] of 0.2 nm per pixel.
    // Coefficients above the degree stay 0, so library_wavelength can evaluate a fit of a lower
    // degree unchanged.
    for (std::size_t k = 0; k < m; ++k, factor *= scale) c[k] = d[k] / factor;
    return c;
}

// The indices point into the two vectors given to match_lines, not into Fit. fit_calibration
// translates them through usable and candidate_lines.
struct Match {
    std::size_t peak;
    std::size_t line;
};

// Each line to the nearest peak, each peak to one line, within `tolerance` of where
// `predict` puts the peak: the closest pairs first.
std::vector<Match> match_lines(const std::vector<double>& predicted_nm, const std::vector<double>& lines_nm,
                               double tolerance) {
    struct Candidate {
        double distance;
        std::size_t peak, line;
    };
    std::vector<Candidate> candidates;
    for (std::size_t p = 0; p < predicted_nm.size(); ++p) {
        // lines_nm has to be in ascending order, both for this search and for the loop that stops
        // at the first line past the tolerance.
        const auto from = std::lower_bound(lines_nm.begin(), lines_nm.end(), predicted_nm[p] - tolerance);
        for (auto it = from; it != lines_nm.end() && *it <= predicted_nm[p] + tolerance; ++it) {
            candidates.push_back({std::abs(*it - predicted_nm[p]), p, static_cast<std::size_t>(it - lines_nm.begin())});
        }
    }
    // With the closest pairs first, a contested line goes to the nearer peak. For a line at 500.1
    // and peaks predicted at 500.0 and 500.3, the distances are 0.1 and 0.2, so the first peak
    // takes it and the second must find another line or stay unmatched.
    std::sort(candidates.begin(), candidates.end(),
              [](const Candidate& a, const Candidate& b) { return a.distance < b.distance; });
    std::vector<bool> peak_taken(predicted_nm.size()), line_taken(lines_nm.size());
    std::vector<Match> matches;
    for (const auto& c : candidates) {
        if (peak_taken[c.peak] || line_taken[c.line]) continue;
        peak_taken[c.peak] = line_taken[c.line] = true;
        matches.push_back({c.peak, c.line});
    }
    // Back to peak order, so that two rounds of matching can be compared element by element.
    std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) { return a.peak < b.peak; });
    return matches;
}

}  // namespace

// Looks for local maxima above a noise threshold, measures each on its own local baseline and
// refines its centre below one pixel. Non-finite counts are left out of the statistics and read as
// baseline afterwards. Fewer than five pixels, or five finite ones, give no peaks.
std::vector<Peak> find_peaks(std::span<const double> counts, PeakMethod method, double saturation_counts) {
    const std::size_t n = counts.size();
    std::vector<double> finite;
    for (double v : counts) {
        if (std::isfinite(v)) finite.push_back(v);
    }
    if (n < 5 || finite.size() < 5) return {};
    const double baseline = median(finite);
    std::vector<double> deviations;
    for (double v : finite) deviations.push_back(std::abs(v - baseline));
    // 1.4826 times the median deviation estimates the standard deviation of normal noise without
    // being pulled up by the peaks. The floor of one count keeps a perfectly flat background from
    // giving a zero threshold margin.
    const double noise = std::max(1.4826 * median(deviations), 1.0);
    const double highest = *std::max_element(finite.begin(), finite.end());
    // The larger margin wins. With baseline 100, noise 3 and highest 10100, the margins are 24 and
    // 50, so a peak must reach 150.
    const double threshold = baseline + std::max(8.0 * noise, 0.005 * (highest - baseline));
    // Answers the baseline beyond both ends, so the walks and windows below need no bounds checks
    // of their own.
    auto value = [&](std::ptrdiff_t i) {
        if (i < 0 || i >= static_cast<std::ptrdiff_t>(n) || !std::isfinite(counts[static_cast<std::size_t>(i)]))
            return baseline;
        return counts[static_cast<std::size_t>(i)];
    };

    std::vector<Peak> peaks;
    for (std::ptrdiff_t i = 1; i + 1 < static_cast<std::ptrdiff_t>(n); ++i) {
        const double top = value(i);
        // Strict on the left and not on the right, so a flat top counts once, at its first pixel:
        // in 5, 9, 9, 5 only the first 9 passes. The negated comparisons also reject NaN.
        if (!(top >= threshold) || !(top > value(i - 1)) || !(top >= value(i + 1))) continue;
        bool highest_near = true;
        for (std::ptrdiff_t j = i - 2; j <= i + 2 && highest_near; ++j) highest_near = j == i || value(j) <= top;
        if (!highest_near) continue;

        // The half widths on the global baseline give the window for a local one.
        auto half_width = [&](double base, int direction) {
            const double half = base + 0.5 * (top - base);
            std::ptrdiff_t j = i;
            while (std::abs(j - i) < 200 && value(j + direction) > half) j += direction;
            // Interpolates the crossing between the last pixel above half and the next one. At
            // distance 3 with inner 60, outer 20 and half 50, the fraction is 10 / 40 and the half
            // width 3.25. If the walk stopped at its 200 pixel limit on level or rising counts,
            // the fraction falls back to 0.5.
            const double outer = value(j + direction), inner = value(j);
            const double fraction = inner > outer ? (inner - half) / (inner - outer) : 0.5;
            return static_cast<double>(std::abs(j - i)) + fraction;
        };
        double width = half_width(baseline, -1) + half_width(baseline, 1);
        // Far enough out to be clear of the flanks: a width of 4.0 pixels puts the window centres
        // 11 pixels from the top.
        const auto reach = static_cast<std::ptrdiff_t>(std::ceil(2.0 * width)) + 3;
        auto edge = [&](std::ptrdiff_t at) {
            // The median of five pixels keeps one or two odd values from setting the local
            // baseline.
            std::vector<double> around;
            for (std::ptrdiff_t j = at - 2; j <= at + 2; ++j) around.push_back(value(j));
            return median(around);
        };
        // The lower side is used so that a neighbouring peak under one window does not raise the
        // baseline and shrink this one.
        const double local = std::min(edge(i - reach), edge(i + reach));
        const double height = top - local;
        // With a positive height, every pixel kept for the centre lies above the local baseline.
        // The centroid's divisor and the logarithm's argument below depend on that.
        if (height <= 0.0) continue;
        width = half_width(local, -1) + half_width(local, 1);

        // The pixels above a quarter of the height, around the top.
        std::ptrdiff_t from = i, to = i;
        while (i - from < 200 && value(from - 1) - local > 0.25 * height && value(from - 1) <= value(from)) --from;
        while (to - i < 200 && value(to + 1) - local > 0.25 * height && value(to + 1) <= value(to)) ++to;
        if (from <= 0 || to >= static_cast<std::ptrdiff_t>(n) - 1) continue;  // cut by the detector's edge
        Peak peak;
        peak.height = height;
        peak.fwhm_pixels = width;
        // One pixel at the limit is enough to mark the peak, because its shape can then no longer
        // be relied on for a centre.
        for (std::ptrdiff_t j = from; j <= to; ++j) peak.saturated = peak.saturated || value(j) >= saturation_counts;

        double centre = static_cast<double>(i);
        double sw = 0, swt = 0;
        for (std::ptrdiff_t j = from; j <= to; ++j) {
            sw += value(j) - local;
            swt += (value(j) - local) * static_cast<double>(j);
        }
        // The centroid is the answer unless the Gaussian succeeds. Heights 40, 100 and 60 at
        // pixels 10, 11 and 12 give 2220 / 200 = 11.1.
        const double centroid = swt / sw;
        centre = centroid;
        // A parabola has three unknowns, so it needs at least three pixels.
        if (method == PeakMethod::gaussian && to - from >= 2) {
            // ln(y) = a + b t + c t^2 by weighted least squares, weights y^2, t = j - i.
            double s[5] = {0, 0, 0, 0, 0}, r[3] = {0, 0, 0};
            for (std::ptrdiff_t j = from; j <= to; ++j) {
                const double y = value(j) - local;
                const double t = static_cast<double>(j - i);
                // Taking the logarithm magnifies noise as 1 / y, and the weight y squared offsets
                // that, so the low flanks do not dominate.
                const double w = y * y, ly = std::log(y);
                double tp = 1.0;
                for (int k = 0; k < 5; ++k, tp *= t) {
                    s[k] += w * tp;
                    if (k < 3) r[k] += w * tp * ly;
                }
            }
            // Cramer's rule on the 3x3 normal equations.
            const double m[3][3] = {{s[0], s[1], s[2]}, {s[1], s[2], s[3]}, {s[2], s[3], s[4]}};
            auto det3 = [](const double q[3][3]) {
                return q[0][0] * (q[1][1] * q[2][2] - q[1][2] * q[2][1]) -
                       q[0][1] * (q[1][0] * q[2][2] - q[1][2] * q[2][0]) +
                       q[0][2] * (q[1][0] * q[2][1] - q[1][1] * q[2][0]);
            };
            const double det = det3(m);
            if (det != 0.0) {
                double mb[3][3], mc[3][3];
                for (int a = 0; a < 3; ++a) {
                    for (int b = 0; b < 3; ++b) mb[a][b] = mc[a][b] = m[a][b];
                    mb[a][1] = r[a];
                    mc[a][2] = r[a];
                }
                const double b = det3(mb) / det, c = det3(mc) / det;
                // The top of the parabola, relative to pixel i: b = 0.4 and c = -0.5 give a shift
                // of 0.4.
                const double shift = -b / (2.0 * c);
                // Only a parabola that opens downwards has a maximum, and a top further away than
                // the peak's width is an extrapolation. In either case the centroid stays.
                if (c < 0.0 && std::isfinite(shift) && std::abs(shift) <= std::max(1.0, width)) {
                    centre = static_cast<double>(i) + shift;
                }
            }
        }
        peak.pixel = centre;
        if (!peaks.empty() && std::abs(peaks.back().pixel - centre) < 1.0) continue;  // the same peak twice
        peaks.push_back(peak);
        // The loop goes on after this peak's falling flank, so its pixels are not examined again.
        i = to;
    }
    return peaks;
}

// Throws FitFailed when the input or the matches cannot support the order asked for. Whether a fit
// that succeeds is good enough is left to threshold_failures and judge_range.
Fit fit_calibration(std::span<const double> counts, std::span<const double> current_nm, const LineTable& table,
                    const FitOptions& options) {
    const std::size_t pixels = std::min(counts.size(), current_nm.size());
    if (options.order < 1 || options.order > 5) throw FitFailed("the order of the polynomial is 1 to 5");
    if (pixels < 16) throw FitFailed("the spectrum has too few pixels");
    for (std::size_t i = 0; i < pixels; ++i) {
        if (!std::isfinite(current_nm[i])) throw FitFailed("the current calibration is not a number at every pixel");
    }
    // Both spans are cut to the shared length, so a peak's pixel has an entry in the current
    // table.
    counts = counts.first(pixels);
    current_nm = current_nm.first(pixels);
    // The current table may rise or fall, so its ends are ordered here.
    const double low_nm = std::min(current_nm.front(), current_nm.back());
    const double high_nm = std::max(current_nm.front(), current_nm.back());

    Fit fit;
    fit.order = options.order;
    fit.fifth_order_form = options.order == 5;
    fit.peaks = find_peaks(counts, options.method, options.saturation_counts);

    std::vector<double> widths_nm;
    for (const auto& p : fit.peaks) {
        // A saturated peak is clipped at the top and looks wider than it is, so it would distort
        // the typical width.
        if (!p.saturated) widths_nm.push_back(p.fwhm_pixels * dispersion_at(current_nm, p.pixel));
    }
    fit.median_fwhm_nm = median(widths_nm);

    // Every reference line, with the ones that can be matched picked out.
    for (const auto& reference : table.lines) {
        LineResult line;
        line.reference = reference;
        // How far the search may move a line: a shift of 5 nm and a stretch of 0.01 allow 10 nm at
        // 500 nm. Lines beyond the range by more than that could not be reached by any correction
        // tried.
        const double reach = options.max_shift_nm + options.max_stretch * reference.nm;
        if (reference.nm < low_nm - reach || reference.nm > high_nm + reach) line.fate = LineFate::outside;
        fit.lines.push_back(line);
    }
    for (auto& line : fit.lines) {
        if (line.fate == LineFate::outside) continue;
        for (const auto& other : table.lines) {
            // A line is recognised by wavelength and label together, so a repeated row does not
            // count as its own neighbour.
            if (other.nm == line.reference.nm && other.label == line.reference.label) continue;
            const bool close = std::abs(other.nm - line.reference.nm) < 1.5 * fit.median_fwhm_nm;
            // A neighbour under a tenth of the line's intensity barely moves its peak and is
            // ignored. The rule is one-sided: of close lines with 100 and 5, only the weak one is
            // blended. A line without a positive intensity is blended by any close neighbour.
            const bool strong = line.reference.intensity <= 0.0 || other.intensity >= 0.1 * line.reference.intensity;
            if (close && strong) line.fate = LineFate::blended;
        }
    }
    std::vector<std::size_t> candidate_lines;  // indices into fit.lines
    std::vector<double> lines_nm;
    for (std::size_t k = 0; k < fit.lines.size(); ++k) {
        if (fit.lines[k].fate == LineFate::not_found) {
            candidate_lines.push_back(k);
            lines_nm.push_back(fit.lines[k].reference.nm);
        }
    }
    std::vector<std::size_t> usable;  // peaks that can be matched
    std::vector<double> before_nm;
    for (std::size_t p = 0; p < fit.peaks.size(); ++p) {
        if (!fit.peaks[p].saturated) {
            usable.push_back(p);
            before_nm.push_back(wavelength_at(current_nm, fit.peaks[p].pixel));
        }
    }
    // One more than the number of coefficients, so the fit cannot simply pass through every point:
    // order 3 has 4 coefficients and needs 5 lines.
    const int needed = options.order + 2;
    if (static_cast<int>(usable.size()) < needed || static_cast<int>(lines_nm.size()) < needed) {
        throw FitFailed(std::to_string(usable.size()) + " usable peaks and " + std::to_string(lines_nm.size()) +
                        " usable " + table.name + " lines in the range: an order-" + std::to_string(options.order) +
                        " fit needs " + std::to_string(needed) + " of each");
    }

    // RANSAC over pairs of (peak, line) pairs for a linear correction of the current calibration.
    const double dispersion = std::abs(current_nm.back() - current_nm.front()) / static_cast<double>(pixels - 1);
    // One and a half pixels, but at least 0.3 nm: 0.5 nm per pixel gives 0.75, and 0.1 gives 0.3.
    const double tolerance = std::max(0.3, 1.5 * dispersion);
    struct Pair {
        std::size_t peak;  // into usable
        double line_nm;
    };
    std::vector<Pair> pairs;
    for (std::size_t u = 0; u < usable.size(); ++u) {
        for (double nm : lines_nm) {
            if (std::abs(nm - before_nm[u]) <= options.max_shift_nm + options.max_stretch * nm) pairs.push_back({u, nm});
        }
    }
    double best_a = 0.0, best_b = 1.0;
    std::size_t best_count = 0;
    double best_spread = std::numeric_limits<double>::infinity();
    std::vector<double> predicted(usable.size());
    // A correction's score: the peaks with a line within the tolerance, then the smaller
    // sum of their squared distances.
    auto score = [&](double a, double b) {
        std::size_t count = 0;
        double spread = 0.0;
        for (std::size_t u = 0; u < usable.size(); ++u) {
            const double at = a + b * before_nm[u];
            const auto above = std::lower_bound(lines_nm.begin(), lines_nm.end(), at);
            double nearest = std::numeric_limits<double>::infinity();
            if (above != lines_nm.end()) nearest = *above - at;
            if (above != lines_nm.begin()) nearest = std::min(nearest, at - *(above - 1));
            if (nearest <= tolerance) {
                ++count;
                spread += nearest * nearest;
            }
        }
        if (count > best_count || (count == best_count && spread < best_spread)) {
            best_count = count;
            best_spread = spread;
            best_a = a;
            best_b = b;
        }
    };
    // The current calibration is scored first as it stands, so a correction must do strictly
    // better to replace it.
    score(0.0, 1.0);
    // Two peaks close together would turn a small error in position into a large error in slope. A
    // range of 200 to 1000 nm asks for 160 nm between them.
    const double min_separation = 0.2 * (high_nm - low_nm);
    // Tries every combination rather than a random sample, so the result is repeatable; the work
    // grows with the square of the number of pairs.
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        for (std::size_t j = i + 1; j < pairs.size(); ++j) {
            const double x1 = before_nm[pairs[i].peak], x2 = before_nm[pairs[j].peak];
            if (pairs[i].peak == pairs[j].peak || std::abs(x2 - x1) < min_separation) continue;
            // The line through both pairs: peaks at 400 and 600 nm on lines at 402 and 603 give b
            // = 201 / 200 = 1.005 and a = 402 - 1.005 * 400 = 0.
            const double b = (pairs[j].line_nm - pairs[i].line_nm) / (x2 - x1);
            if (!(std::abs(b - 1.0) <= options.max_stretch)) continue;
            score(pairs[i].line_nm - b * x1, b);
        }
    }
    if (static_cast<int>(best_count) < needed) {
        throw FitFailed("only " + std::to_string(best_count) + " of " + std::to_string(usable.size()) +
                        " peaks fall on " + table.name + " lines under any shift up to " +
                        coefficient_text(options.max_shift_nm) + " nm: is it that lamp? (--max-shift widens the search)");
    }

    // Fit, match again under the fit, until the matches stay.
    for (std::size_t u = 0; u < usable.size(); ++u) predicted[u] = best_a + best_b * before_nm[u];
    // The score lets several peaks count the same line, while this matching gives each line to one
    // peak, so there may be fewer matches than best_count.
    std::vector<Match> matches = match_lines(predicted, lines_nm, tolerance);
    const double scale = static_cast<double>(pixels - 1);
    Coefficients c{};
    // The cap ends the case where matches keep alternating between rounds.
    for (int round = 0; round < 30; ++round) {
        std::vector<double> x, y;
        for (const auto& m : matches) {
            x.push_back(fit.peaks[usable[m.peak]].pixel);
            y.push_back(lines_nm[m.line]);
        }
        // Few matches lower the degree for this round, keeping at least one point to spare where
        // possible: four matches at order 3 fit a parabola.
        const int degree = std::min(options.order, std::max(1, static_cast<int>(x.size()) - 2));
        c = least_squares(x, y, degree, scale);
        std::vector<double> residuals;
        for (std::size_t k = 0; k < x.size(); ++k) {
            residuals.push_back(std::abs(library_wavelength(c, fit.fifth_order_form, x[k]) - y[k]));
        }
        const double spread = 1.4826 * median(residuals);
        // Tightens the tolerance to the scatter of the fit. A spread of 0.02 nm at 0.5 nm per
        // pixel gives 0.1 nm. The floor of a tenth of a pixel keeps a nearly exact fit from
        // rejecting its own lines, and the first tolerance is never exceeded.
        const double within = std::min(tolerance, std::max(5.0 * spread, 0.1 * dispersion));
        for (std::size_t u = 0; u < usable.size(); ++u) {
            predicted[u] = library_wavelength(c, fit.fifth_order_form, fit.peaks[usable[u]].pixel);
        }
        auto next = match_lines(predicted, lines_nm, within);
        const bool same = next.size() == matches.size() &&
                          std::equal(next.begin(), next.end(), matches.begin(), [](const Match& a, const Match& b) {
                              return a.peak == b.peak && a.line == b.line;
                          });
        if (static_cast<int>(next.size()) < needed) break;  // keep the last fit that had enough lines
        matches = std::move(next);
        // Unchanged matches end the loop only at the full order; a round at a lower degree has not
        // yet tested them under the final polynomial.
        if (same && degree == options.order) break;
    }
    if (static_cast<int>(matches.size()) < needed) {
        throw FitFailed("only " + std::to_string(matches.size()) + " lines matched: an order-" +
                        std::to_string(options.order) + " fit needs " + std::to_string(needed));
    }
    {
        std::vector<double> x, y;
        for (const auto& m : matches) {
            x.push_back(fit.peaks[usable[m.peak]].pixel);
            y.push_back(lines_nm[m.line]);
        }
        // The loop may end with c from earlier matches or a lower degree, so the matches finally
        // kept are fitted once more at the order asked for.
        c = least_squares(x, y, options.order, scale);
    }
    fit.coefficients = c;

    // The report: every line's fate, the residuals of those used.
    std::vector<bool> peak_used(fit.peaks.size());
    double sum_squares = 0.0;
    for (const auto& m : matches) {
        LineResult& line = fit.lines[candidate_lines[m.line]];
        const Peak& peak = fit.peaks[usable[m.peak]];
        peak_used[usable[m.peak]] = true;
        line.fate = LineFate::used;
        line.pixel = peak.pixel;
        line.fitted_nm = library_wavelength(c, fit.fifth_order_form, peak.pixel);
        // Positive when the fit puts the line too high: 500.02 for a 500.00 line is +0.02.
        line.residual_nm = line.fitted_nm - line.reference.nm;
        line.before_nm = before_nm[m.peak];
        sum_squares += line.residual_nm * line.residual_nm;
        if (std::abs(line.residual_nm) >= fit.worst_nm) {
            fit.worst_nm = std::abs(line.residual_nm);
            fit.worst_line_nm = line.reference.nm;
        }
        ++fit.used;
    }
    fit.rms_nm = std::sqrt(sum_squares / static_cast<double>(fit.used));
    // The new range can differ from the old one, so unused lines are tested again against the
    // wavelengths of the first and last pixel.
    const double first_nm = library_wavelength(c, fit.fifth_order_form, 0.0);
    const double last_nm = library_wavelength(c, fit.fifth_order_form, scale);
    for (auto& line : fit.lines) {
        if (line.fate == LineFate::used) continue;
        if (line.reference.nm < std::min(first_nm, last_nm) || line.reference.nm > std::max(first_nm, last_nm)) {
            line.fate = LineFate::outside;
        }
    }
    // A saturated peak is reported with the line it would have matched.
    for (std::size_t p = 0; p < fit.peaks.size(); ++p) {
        const Peak& peak = fit.peaks[p];
        if (peak_used[p]) continue;
        const double at = library_wavelength(c, fit.fifth_order_form, peak.pixel);
        LineResult* nearest = nullptr;
        for (auto& line : fit.lines) {
            // Blended lines stay in this search, so a peak beside one is explained by it and does
            // not land in unmatched.
            if (line.fate == LineFate::used || line.fate == LineFate::outside) continue;
            if (std::abs(line.reference.nm - at) <= tolerance &&
                (!nearest || std::abs(line.reference.nm - at) < std::abs(nearest->reference.nm - at))) {
                nearest = &line;
            }
        }
        // Only the first saturated peak claims a line; a later one near it finds the fate already
        // changed and leaves the record alone. Such a line gets its positions but does not count
        // in used or in the RMS.
        if (peak.saturated && nearest && nearest->fate == LineFate::not_found) {
            nearest->fate = LineFate::saturated;
            nearest->pixel = peak.pixel;
            nearest->before_nm = wavelength_at(current_nm, peak.pixel);
            nearest->fitted_nm = at;
        } else if (!nearest) {
            fit.unmatched.push_back(peak);
        }
    }
    return fit;
}

// Lists every limit the fit misses, so an empty list means it passed all of them.
std::vector<std::string> threshold_failures(const Fit& fit, const Thresholds& thresholds, int pixel_count) {
    std::vector<std::string> failures;
    // Without a positive minimum, one line more than the fit itself needs: order 3 asks for 6.
    const int min_lines = thresholds.min_lines > 0 ? thresholds.min_lines : fit.order + 3;
    if (fit.used < min_lines) {
        failures.push_back(std::to_string(fit.used) + " lines used, fewer than " + std::to_string(min_lines) +
                           " (--min-lines)");
    }
    // Written as a negated comparison so that a NaN fails the check; the worst residual below is
    // tested the same way.
    if (!(fit.rms_nm <= thresholds.max_rms_nm)) {
        failures.push_back("RMS " + coefficient_text(std::round(fit.rms_nm * 1e4) / 1e4) + " nm above " +
                           coefficient_text(thresholds.max_rms_nm) + " nm (--max-rms)");
    }
    if (!(fit.worst_nm <= thresholds.max_worst_nm)) {
        failures.push_back("worst residual " + coefficient_text(std::round(fit.worst_nm * 1e4) / 1e4) + " nm above " +
                           coefficient_text(thresholds.max_worst_nm) + " nm (--max-residual)");
    }
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (const auto& line : fit.lines) {
        if (line.fate != LineFate::used) continue;
        lowest = std::min(lowest, line.pixel);
        highest = std::max(highest, line.pixel);
    }
    // With fewer than two lines, the lowest and highest may still be infinite, so the spread is
    // taken as 0. Lines from pixel 100 to 1900 of 2001 give 1800 / 2000 = 0.9.
    const double spread = fit.used > 1 && pixel_count > 1 ? (highest - lowest) / (pixel_count - 1) : 0.0;
    if (spread < thresholds.min_spread) {
        failures.push_back("the lines used span " + std::to_string(static_cast<int>(std::lround(spread * 100))) +
                           "% of the pixels, less than " +
                           std::to_string(static_cast<int>(std::lround(thresholds.min_spread * 100))) + "% (--min-spread)");
    }
    return failures;
}

std::optional<double> strict_coefficient(const char* text, std::size_t length) {
    const std::string bounded(text, std::find(text, text + length, '\0'));
    // strtod skips leading white space by itself, so it has to be refused before the call.
    if (bounded.empty() || std::isspace(static_cast<unsigned char>(bounded.front()))) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(bounded.c_str(), &end);
    // The number must fill the whole field, so "1.5 " is refused. "nan", "inf" and an overflow
    // such as "1e999" fail the finite test.
    if (end != bounded.c_str() + bounded.size() || !std::isfinite(value)) return std::nullopt;
    if (bounded.find_first_of("xX") != std::string::npos) return std::nullopt;  // decimal only, as coefficient_text writes
    return value;
}

namespace {

std::string nm_text(double value, int decimals) {
    char text[48];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Zero gets a plus too; negative values bring their own sign.
std::string signed_nm_text(double value, int decimals) { return (value >= 0 ? "+" : "") + nm_text(value, decimals); }

}  // namespace

// Answers nothing for a usable table, otherwise a phrase without a subject: range_failures puts
// "the new table " in front of it.
std::optional<std::string> table_unusable(std::span<const double> nm) {
    if (nm.empty()) return "has no pixels";
    for (std::size_t i = 0; i < nm.size(); ++i) {
        if (!std::isfinite(nm[i])) return "is no number at pixel " + std::to_string(i);
    }
    for (std::size_t i = 1; i < nm.size(); ++i) {
        // Two equal neighbours fail as well, since the wavelength must strictly rise.
        if (!(nm[i] > nm[i - 1])) {
            return "does not rise at pixel " + std::to_string(i) + " (" + nm_text(nm[i - 1], 3) + " nm, then " +
                   nm_text(nm[i], 3) + " nm)";
        }
    }
    // The table is known to rise by now, so its two ends are its extremes.
    if (nm.front() < plausible_low_nm || nm.back() > plausible_high_nm) {
        return "spans " + nm_text(nm.front(), 1) + "-" + nm_text(nm.back(), 1) + " nm, beyond the plausible " +
               nm_text(plausible_low_nm, 0) + "-" + nm_text(plausible_high_nm, 0) + " nm";
    }
    return std::nullopt;
}

// Compares the new table with the old one at every pixel, and its bend with two simpler curves
// beyond the outermost lines used, where no line holds the polynomial. It only measures;
// range_failures applies the limits.
RangeJudgement judge_range(const Fit& fit, std::span<const double> before_nm) {
    RangeJudgement judged;
    const int pixels = static_cast<int>(before_nm.size());
    const std::vector<double> after = library_table(fit.coefficients, fit.fifth_order_form, pixels);
    judged.unusable = table_unusable(after);
    for (int i = 0; i < pixels; ++i) {
        const double shift = after[static_cast<std::size_t>(i)] - before_nm[static_cast<std::size_t>(i)];
        // Kept with its sign, so the message can tell which way the table moved.
        judged.shift_nm.push_back(shift);
        if (!(std::abs(shift) <= std::abs(judged.largest_shift_nm))) {
            judged.largest_shift_nm = shift;
            judged.largest_shift_pixel = i;
        }
    }
    std::vector<double> x, y, old_at_lines;
    // The old table between its pixels needs two of them at least.
    if (pixels < 2) return judged;
    for (const auto& line : fit.lines) {
        if (line.fate != LineFate::used) continue;
        x.push_back(line.pixel);
        y.push_back(line.reference.nm);
        old_at_lines.push_back(wavelength_at(before_nm, line.pixel));
    }
    if (x.size() < 2) return judged;
    const double first = *std::min_element(x.begin(), x.end());
    const double last = *std::max_element(x.begin(), x.end());
    // Rounded outwards for the message only; the loop below compares with the exact positions.
    judged.span_first = static_cast<int>(std::floor(first));
    judged.span_last = static_cast<int>(std::ceil(last));

    // The old table's shape: the old wavelengths, shifted and stretched onto the lines.
    const Coefficients linear = least_squares(old_at_lines, y, 1, 1000.0);
    std::vector<double> lower;
    // An order 1 fit has no useful lower order to compare with.
    judged.has_lower_order = fit.order >= 2;
    Coefficients lower_c{};
    if (judged.has_lower_order) lower_c = least_squares(x, y, fit.order - 1, static_cast<double>(pixels - 1));
    for (int i = 0; i < pixels; ++i) {
        const double old_shape = linear[0] + linear[1] * before_nm[static_cast<std::size_t>(i)];
        // Stored before the pixels between the lines are skipped, so the vector holds an entry for
        // each pixel while the bends cover only those outside.
        judged.old_shape_nm.push_back(old_shape);
        if (i >= first && i <= last) continue;
        const double after_nm = after[static_cast<std::size_t>(i)];
        if (!(std::abs(after_nm - old_shape) <= judged.bend_from_old_shape_nm)) {
            judged.bend_from_old_shape_nm = std::abs(after_nm - old_shape);
            judged.bend_from_old_shape_pixel = i;
        }
        if (judged.has_lower_order) {
            // The lower order is at most 4 for fits up to order 5, so the fifth term is not
            // needed.
            const double d = std::abs(after_nm - library_wavelength(lower_c, false, static_cast<double>(i)));
            if (!(d <= judged.bend_from_lower_order_nm)) {
                judged.bend_from_lower_order_nm = d;
                judged.bend_from_lower_order_pixel = i;
            }
        }
    }
    return judged;
}

// The checks are independent and may all report at once. An empty list means the new table passed
// them.
std::vector<std::string> range_failures(const RangeJudgement& judged, double max_bend_nm, double max_shift_nm) {
    std::vector<std::string> failures;
    if (judged.unusable) failures.push_back("the new table " + *judged.unusable);
    if (!(std::abs(judged.largest_shift_nm) <= max_shift_nm)) {
        failures.push_back("the new table is " + signed_nm_text(judged.largest_shift_nm, 3) + " nm from the old at pixel " +
                           std::to_string(judged.largest_shift_pixel) + ", beyond " + nm_text(max_shift_nm, 3) +
                           " nm (--max-shift)");
    }
    // The old table's shape rules: a lower order agreeing with the new fit beyond the lines
    // may bend the same way (both unsupported there), so it is said, not relied on.
    if (!(judged.bend_from_old_shape_nm <= max_bend_nm)) {
        std::string text = "beyond the lines used (pixels " + std::to_string(judged.span_first) + "-" +
                           std::to_string(judged.span_last) + ") the new table bends " +
                           nm_text(judged.bend_from_old_shape_nm, 3) + " nm away from the old table's shape (at pixel " +
                           std::to_string(judged.bend_from_old_shape_pixel) + ")";
        // The lower order's bend is only added to a failure already found; it neither causes nor
        // prevents one.
        if (judged.has_lower_order) {
            text += " and " + nm_text(judged.bend_from_lower_order_nm, 3) + " nm from the lower order's fit (at pixel " +
                    std::to_string(judged.bend_from_lower_order_pixel) + ")";
        }
        failures.push_back(text + ", more than " + nm_text(max_bend_nm, 3) + " nm (--max-residual)");
    }
    return failures;
}

}  // namespace kavri::calibration
