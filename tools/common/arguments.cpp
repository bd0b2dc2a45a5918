#include "common/arguments.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

namespace kavri::cli {
namespace {

constexpr double whole_limit = 9.0e15;  // below 2^53: every whole number is exact in a double

// A decimal number filling the whole text; from_chars reads neither hex nor a leading '+'.
std::optional<double> parse_decimal(const std::string& text) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    if (begin != end && *begin == '+') ++begin;
    if (begin == end || (*begin == '-' && text.front() == '+')) return std::nullopt;
    double value = 0.0;
    const auto [stop, error] = std::from_chars(begin, end, value, std::chars_format::general);
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

// Splits "100ms" into 100 and "ms".
std::pair<std::string, std::string> number_and_unit(const std::string& text) {
    std::size_t split = text.size();
    while (split > 0 && std::isalpha(static_cast<unsigned char>(text[split - 1]))) --split;
    return {text.substr(0, split), text.substr(split)};
}

}  // namespace

std::string file_error(const std::string& doing, const std::string& path, int error_number) {
    return doing + " " + path + ": " + std::strerror(error_number);
}

std::optional<double> parse_finite(const std::string& text) {
    const auto value = parse_decimal(text);
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return value;
}

std::optional<long long> parse_whole(const std::string& text) {
    const auto value = parse_finite(text);
    if (!value || std::abs(*value) > whole_limit || std::trunc(*value) != *value) return std::nullopt;
    return static_cast<long long>(*value);
}

long long whole_argument(const std::string& what, const std::string& text) {
    if (text.empty()) throw Failure(Reason::invalid_value, what + " is empty: give a whole number");
    const auto value = parse_whole(text);
    if (!value) {
        // A whole number too large to hold is said to be that, not "no whole number".
        const auto number = parse_finite(text);
        if (number && std::trunc(*number) == *number) {
            throw Failure(Reason::out_of_range, what + " " + text + " is too large" + (*number < 0 ? " below zero" : ""));
        }
        throw Failure(Reason::invalid_value, what + " '" + text + "' is not a whole number (decimal digits, or a form like 1e6)");
    }
    return *value;
}

double finite_argument(const std::string& what, const std::string& text) {
    if (text.empty()) throw Failure(Reason::invalid_value, what + " is empty: give a number");
    const auto value = parse_finite(text);
    if (!value) throw Failure(Reason::invalid_value, what + " '" + text + "' is not a finite decimal number");
    return *value;
}

int index_argument(const std::string& text) {
    if (text.empty()) throw Failure(Reason::invalid_value, "instrument index is empty: give a number ('kavri list' shows the indices)");
    const auto value = parse_whole(text);
    if (!value) {
        throw Failure(Reason::invalid_value, "instrument index '" + text + "' is not a whole number ('kavri list' shows the indices)");
    }
    if (*value < 0) throw Failure(Reason::invalid_value, "instrument index " + text + " is negative: indices count from 0");
    if (*value > 1'000'000) throw Failure(Reason::no_such_instrument, "instrument index " + text + " is beyond any instrument");
    return static_cast<int>(*value);
}

long long microseconds_argument(const std::string& what, const std::string& text) {
    if (text.empty()) throw Failure(Reason::invalid_value, what + " is empty: give a time (100ms, 1.5s, or microseconds)");
    const auto [number, unit] = number_and_unit(text);
    double scale = 0.0;
    if (unit.empty() || unit == "us") scale = 1.0;
    else if (unit == "ms") scale = 1e3;
    else if (unit == "s") scale = 1e6;
    else if (unit == "min") scale = 60e6;
    else throw Failure(Reason::invalid_value, what + " '" + text + "': the unit must be us, ms, s or min (no unit: microseconds)");
    const auto value = parse_finite(number);
    if (!value) throw Failure(Reason::invalid_value, what + " '" + text + "' is not a number of microseconds (or ms, s, min)");
    const double micro = *value * scale;
    // Far beyond any limit: the caller's range check says so.
    if (std::abs(micro) > whole_limit) return micro > 0 ? static_cast<long long>(whole_limit) : -static_cast<long long>(whole_limit);
    // Below a nanosecond off: what a decimal fraction of ms or s leaves after scaling.
    const double rounded = std::round(micro);
    if (std::abs(micro - rounded) > 1e-3) {
        throw Failure(Reason::invalid_value, what + " '" + text + "' is not a whole number of microseconds");
    }
    return static_cast<long long>(rounded);
}

double seconds_argument(const std::string& what, const std::string& text) {
    if (text.empty()) throw Failure(Reason::invalid_value, what + " is empty: give a time (seconds, or 500ms, 2min, 1h)");
    const auto [number, unit] = number_and_unit(text);
    double scale = 0.0;
    if (unit == "ms") scale = 1e-3;
    else if (unit.empty() || unit == "s") scale = 1.0;
    else if (unit == "min") scale = 60.0;
    else if (unit == "h") scale = 3600.0;
    else throw Failure(Reason::invalid_value, what + " '" + text + "': the unit must be ms, s, min or h (no unit: seconds)");
    const auto value = parse_finite(number);
    if (!value) throw Failure(Reason::invalid_value, what + " '" + text + "' is not a number of seconds (or ms, min, h)");
    if (*value < 0.0) throw Failure(Reason::out_of_range, what + " " + text + " is negative");
    if (!(*value * scale <= longest_seconds)) {
        throw Failure(Reason::out_of_range, what + " " + text + " is too large: at most 1e9 s (about 31 years)");
    }
    return *value * scale;
}

long long bounded_argument(const std::string& what, const std::string& text, long long lowest, long long highest,
                           const std::string& unit) {
    const auto whole = parse_whole(text);
    const auto number = parse_finite(text);
    if (!whole && number && std::trunc(*number) == *number) {
        // Beyond what a whole number holds: too large (or too small) for the range too.
        throw Failure(Reason::out_of_range, what + " " + text + " is too " + (*number > 0 ? "large" : "small") + ": " + std::to_string(lowest) +
                          " to " + std::to_string(highest) + (unit.empty() ? "" : " " + unit));
    }
    const long long value = whole_argument(what, text);
    if (value > highest) {
        throw Failure(Reason::out_of_range, what + " " + text + " is too large: " + std::to_string(lowest) + " to " + std::to_string(highest) +
                          (unit.empty() ? "" : " " + unit));
    }
    if (value < lowest || value > highest) {
        const std::string suffix = unit.empty() ? "" : " " + unit;
        throw Failure(Reason::out_of_range, what + " " + text + " is out of range: " + std::to_string(lowest) + " to " +
                          std::to_string(highest) + suffix);
    }
    return value;
}

}  // namespace kavri::cli
