// Numbers in EEPROM texts, read as atoi/atof read them in the "C" locale: the decimal
// point is always '.', as the instruments write it, whatever the process locale.
#pragma once

#include <cstddef>
#include <optional>

namespace kavri {

// Leading white space, optional sign, digits up to the first non-digit; reads at most
// max_length bytes and stops at a NUL. No digits gives 0; a value that does not fit an
// int gives nullopt.
std::optional<int> parse_int(const char* text, std::size_t max_length);

// Leading white space, optional sign, then the longest prefix that forms a decimal or
// hexadecimal floating-point number (or inf/nan); 0.0 when there is none. Reads at most
// max_length bytes and stops at a NUL.
double parse_double(const char* text, std::size_t max_length);

}  // namespace kavri
