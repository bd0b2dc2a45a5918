/*
 * Formats numbers in a fixed buffer and judges whether a calibration can be shown as a range.
 * range_text() reads the first and last wavelength, so it needs calibration_readable() to have
 * ruled out an empty one.
 */
#include "text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace kavri::cli {

std::string fixed(double value, int decimals) {
    char text[48];
    // Below 1e15 the longest text is a sign, 15 digits, a point and 12 decimals: 29 characters in
    // a buffer of 48. Far larger values would outgrow it in this form.
    if (std::isfinite(value) && std::abs(value) < 1e15) {
        std::snprintf(text, sizeof text, "%.*f", std::clamp(decimals, 0, 12), value);
    } else {
        std::snprintf(text, sizeof text, "%.6g", value);
    }
    return text;
}

bool calibration_readable(std::span<const double> wavelengths_nm) {
    if (wavelengths_nm.empty()) return false;
    if (!std::all_of(wavelengths_nm.begin(), wavelengths_nm.end(), [](double nm) { return std::isfinite(nm); })) {
        return false;
    }
    // Each pixel its own wavelength, all in one direction (decreasing ones read too).
    const bool rising = wavelengths_nm.size() < 2 || wavelengths_nm[1] > wavelengths_nm[0];
    for (std::size_t i = 1; i < wavelengths_nm.size(); ++i) {
        // The first pair sets the direction. Negating the comparison makes equal neighbours fail
        // as well: 500, 501, 501 is refused, and so is 500, 501, 499.
        if (rising ? !(wavelengths_nm[i] > wavelengths_nm[i - 1]) : !(wavelengths_nm[i] < wavelengths_nm[i - 1])) {
            return false;
        }
    }
    return true;
}

std::string range_text(std::span<const double> wavelengths_nm) {
    if (!calibration_readable(wavelengths_nm)) return "calibration unreadable";
    return fixed(wavelengths_nm.front(), 1) + "-" + fixed(wavelengths_nm.back(), 1) + " nm";
}

}  // namespace kavri::cli
