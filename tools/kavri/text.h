// Numbers and instrument data as people read them. The data come from instruments and
// are not trusted: a calibration may hold NaN, infinities or values in any order.
#pragma once

#include <span>
#include <string>

namespace kavri::cli {

// "%.*f" for finite values of a sensible size; "%.6g" for huge or tiny ones, "nan",
// "inf" and "-inf" as they are. Never longer than 40 characters.
std::string fixed(double value, int decimals);

// Whether the wavelengths can stand for the pixels: every one a finite number, and
// strictly rising or strictly falling from pixel to pixel.
bool calibration_readable(std::span<const double> wavelengths_nm);

// "199.9-1102.3 nm" (first pixel to last), or "calibration unreadable".
std::string range_text(std::span<const double> wavelengths_nm);

}  // namespace kavri::cli
