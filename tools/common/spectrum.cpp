#include "common/spectrum.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kavri::cli {
namespace {

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// NaN where the calibration has no value for the pixel.
double wavelength_at(std::span<const double> wavelengths_nm, double pixel) {
    const auto below = static_cast<std::size_t>(std::floor(pixel));
    if (below >= wavelengths_nm.size()) return std::numeric_limits<double>::quiet_NaN();
    if (below + 1 >= wavelengths_nm.size()) return wavelengths_nm[below];
    const double fraction = pixel - static_cast<double>(below);
    const double nm = wavelengths_nm[below] + fraction * (wavelengths_nm[below + 1] - wavelengths_nm[below]);
    // Neighbours far apart (near the largest doubles) have no finite difference.
    return std::isfinite(nm) ? nm : wavelengths_nm[fraction < 0.5 ? below : below + 1];
}

}  // namespace

std::vector<Line> strongest_lines(std::span<const double> wavelengths_nm,
                                  std::span<const double> counts, int max_lines) {
    const std::size_t n = counts.size();
    if (n < 3 || max_lines <= 0) return {};

    // A line must rise clearly above the baseline: by several times the noise and by a
    // share of the tallest peak, so that noise on a dark spectrum lists nothing. Values
    // that are no number (missing pixels, a ratio without light) take no part.
    std::vector<double> values(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(n));
    std::vector<double> finite;
    for (double value : values) {
        if (std::isfinite(value)) finite.push_back(value);
    }
    if (finite.size() < 3) return {};
    const double baseline = median(finite);
    std::vector<double> deviations;
    for (double value : finite) deviations.push_back(std::abs(value - baseline));
    const double noise = 1.4826 * median(deviations);
    const double highest = *std::max_element(finite.begin(), finite.end());
    const double threshold = baseline + std::max({8.0 * noise, 0.03 * (highest - baseline), 1.0});

    const std::size_t half_window = std::max<std::size_t>(3, n / 256);
    std::vector<Line> lines;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(values[i] >= threshold) || !std::isfinite(values[i])) continue;
        const std::size_t from = i >= half_window ? i - half_window : 0;
        const std::size_t to = std::min(n - 1, i + half_window);
        // The first pixel of a flat top is the peak's; later pixels of it are skipped.
        bool is_peak = true;
        for (std::size_t j = from; j <= to && is_peak; ++j) {
            if (j < i) is_peak = values[j] < values[i];
            if (j > i) is_peak = values[j] <= values[i];
        }
        if (!is_peak) continue;

        std::size_t last = i;
        while (last + 1 < n && values[last + 1] == values[i]) ++last;
        double peak_pixel = 0.5 * static_cast<double>(i + last);
        if (last == i && i > 0 && i + 1 < n) {
            // Vertex of the parabola through the peak and its neighbours.
            const double left = values[i - 1], centre = values[i], right = values[i + 1];
            const double curvature = left - 2.0 * centre + right;
            const double shift = 0.5 * (left - right) / curvature;
            // Within half a pixel for a true peak; counts near the largest doubles give none.
            if (curvature < 0.0 && std::abs(shift) <= 0.5) peak_pixel += shift;
        }
        lines.push_back({static_cast<int>(i), wavelength_at(wavelengths_nm, peak_pixel), values[i]});
        i = last;
    }

    std::stable_sort(lines.begin(), lines.end(),
                     [](const Line& a, const Line& b) { return a.counts > b.counts; });
    if (lines.size() > static_cast<std::size_t>(max_lines)) lines.resize(static_cast<std::size_t>(max_lines));
    return lines;
}

int saturated_pixels(std::span<const double> counts) {
    return static_cast<int>(std::count_if(counts.begin(), counts.end(),
                                          [saturation = saturation_counts()](double value) { return value >= saturation; }));
}

}  // namespace kavri::cli
