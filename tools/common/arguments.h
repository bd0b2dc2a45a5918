// What the user typed, read strictly and refused with a message that says what was
// refused and why: numbers in decimal (an exact exponent form such as 1e6 included),
// durations with an optional unit, instrument indices.
#pragma once

#include "common/errors.h"

#include <optional>
#include <string>

namespace kavri::cli {

// A whole number: decimal digits with an optional sign, or a decimal or exponent form
// whose value is a whole number ("1e6", "2.0"). Nothing for anything else ("0x10",
// "1.5", "12abc", "", "nan").
std::optional<long long> parse_whole(const std::string& text);

// A finite decimal number ("-5", "12.5", "1e3"). Nothing for nan, inf, hex and trailing text.
std::optional<double> parse_finite(const std::string& text);

// Each throws Failure (invalid_value or out_of_range) naming `what` and the text when it does not read:
//   whole_argument("GPIO line", "abc") -> "GPIO line 'abc' is not a whole number"
long long whole_argument(const std::string& what, const std::string& text);
double finite_argument(const std::string& what, const std::string& text);

// An instrument index: a whole number from 0.
int index_argument(const std::string& text);

// A time in microseconds: a number with an optional unit us, ms, s or min (no unit:
// microseconds). "100ms" -> 100000. Must come to a whole number of microseconds.
long long microseconds_argument(const std::string& what, const std::string& text);

// A time in seconds: a number with an optional unit ms, s, min or h (no unit: seconds),
// not negative and at most longest_seconds ("too large": a clock's deadline in
// nanoseconds overflows far above it).
constexpr double longest_seconds = 1e9;  // about 31 years
double seconds_argument(const std::string& what, const std::string& text);

// A whole number within [lowest, highest], refused with the range in plain words:
//   "--count 0 is out of range: 1 to 1000000000 spectra"
long long bounded_argument(const std::string& what, const std::string& text, long long lowest, long long highest,
                           const std::string& unit = "");

}  // namespace kavri::cli
