// The EEPROM number texts (pixel count, wavelength coefficients), read by the library's
// own parser, against the C library's strtol and strtod in the "C" locale on the same
// text: the same value for every text the instruments could send.
#include "registry/text_numbers.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The library reads at most the slot bytes it took (32 or 64), NUL or not.
    char text[65] = {};
    const std::size_t n = size < 64 ? size : 64;
    std::memcpy(text, data, n);

    const double ours = kavri::parse_double(text, n);
    const double theirs = std::strtod(text, nullptr);
    // The sign of a zero is not compared: no use of a coefficient can tell it.
    if (!(ours == theirs || (std::isnan(ours) && std::isnan(theirs)))) {
        std::fprintf(stderr, "parse_double(\"%s\") = %a, strtod gives %a\n", text, ours, theirs);
        std::abort();
    }

    errno = 0;
    const long wide = std::strtol(text, nullptr, 10);
    const bool fits = errno != ERANGE && wide >= INT_MIN && wide <= INT_MAX;
    const std::optional<int> parsed = kavri::parse_int(text, n);
    if (fits != parsed.has_value() || (fits && *parsed != wide)) {
        std::fprintf(stderr, "parse_int(\"%s\") = %d (%s), strtol gives %ld\n", text,
                     parsed.value_or(0), parsed ? "a value" : "none", wide);
        std::abort();
    }
    return 0;
}
