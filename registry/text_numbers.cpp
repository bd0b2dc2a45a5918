#include "text_numbers.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace kavri {

namespace {

bool is_c_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

struct Span {
    const char* begin;
    const char* end;
    bool negative;
};

// The text up to its NUL or max_length, without leading white space and sign.
Span unsigned_part(const char* text, std::size_t max_length) {
    const char* end = static_cast<const char*>(std::memchr(text, '\0', max_length));
    if (end == nullptr) end = text + max_length;
    const char* p = text;
    while (p < end && is_c_space(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // from_chars takes a '-' of its own; a second sign ends the number.
    if (p < end && (*p == '+' || *p == '-')) end = p;
    return {p, end, negative};
}

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The end of the longest hexadecimal floating-point number (after its "0x") at the start
// of [p, end): digits, an optional point and digits, at least one digit in all, then an
// exponent only if "p", an optional sign and a decimal digit follow. p when there is none.
const char* hex_number_end(const char* p, const char* end) {
    const char* q = p;
    bool any = false;
    for (; q < end && is_hex_digit(*q); ++q) any = true;
    if (q < end && *q == '.') {
        for (++q; q < end && is_hex_digit(*q); ++q) any = true;
    }
    if (!any) return p;
    if (q < end && (*q == 'p' || *q == 'P')) {
        const char* e = q + 1;
        if (e < end && (*e == '+' || *e == '-')) ++e;
        if (e < end && *e >= '0' && *e <= '9') {
            while (e < end && *e >= '0' && *e <= '9') ++e;
            q = e;
        }
    }
    return q;
}

}  // namespace

std::optional<int> parse_int(const char* text, std::size_t max_length) {
    const Span s = unsigned_part(text, max_length);
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(s.begin, s.end, value);
    if (ec == std::errc::invalid_argument) return 0;
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    (void)ptr;
    if (s.negative) value = -value;
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max())
        return std::nullopt;
    return static_cast<int>(value);
}

double parse_double(const char* text, std::size_t max_length) {
    Span s = unsigned_part(text, max_length);
    auto format = std::chars_format::general;
    if (s.end - s.begin > 2 && s.begin[0] == '0' && (s.begin[1] == 'x' || s.begin[1] == 'X')) {
        // from_chars is handed exactly the hexadecimal number strtod would take: it would
        // also take a sign, "nan" or "inf" behind the "0x", and an exponent without digits.
        const char* digits = s.begin + 2;
        const char* end = hex_number_end(digits, s.end);
        // "0x" followed by no hexadecimal number reads as the 0 in front of the x.
        if (end == digits) return s.negative ? -0.0 : 0.0;
        s.begin = digits;
        s.end = end;
        format = std::chars_format::hex;
    }
    double value = 0.0;
    const auto [ptr, ec] = std::from_chars(s.begin, s.end, value, format);
    if (ec == std::errc::invalid_argument) return 0.0;
    if (ec == std::errc::result_out_of_range) {
        // from_chars leaves the value unset: overflow reads as HUGE_VAL, underflow as 0.
        bool tiny = false;
        for (const char* p = s.begin; p + 1 < ptr; ++p)
            if ((*p == 'e' || *p == 'E' || *p == 'p' || *p == 'P') && p[1] == '-') tiny = true;
        value = tiny ? 0.0 : HUGE_VAL;
    }
    return s.negative ? -value : value;
}

}  // namespace kavri
