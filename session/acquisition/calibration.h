// Whether an instrument's wavelengths can label its spectra. The library computes a table
// from whatever its calibration slots hold (a text that is no number counts as 0, an
// overflow gives infinity) and hands it out as it is; the tools look at the table and at
// the slot texts themselves and, where the calibration is not usable, write pixel numbers
// instead, and say so.
#pragma once

#include "acquisition/field_limits.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kavri::acquisition {

// Reads one EEPROM slot's text (as the library would see it: up to its first NUL);
// nothing when the read failed.
using SlotReader = std::function<std::optional<std::string>(int slot, int max_length)>;

// Why the table is no calibration ("pixel 3 has no finite wavelength", "the wavelengths
// turn back at pixel 12"); empty when every pixel has a finite wavelength, all rising or
// all falling.
std::string table_problem(const std::vector<double>& wavelengths_nm);

// Why the coefficient texts are no calibration ("slot 22 holds 'hello', which is no
// number"); empty when every non-empty coefficient text is a number.
std::string coefficient_problem(Family family, const SlotReader& read_slot);

// What the library makes of a zelto pixel-count text that is no valid count: it falls
// back to 2048 pixels. Empty when the text is a valid count.
std::string pixel_count_fallback(const SlotReader& read_slot);

// Both of the above, as one sentence for the warnings ("calibration unusable: ...;
// pixel numbers are written instead of wavelengths"); empty when the calibration is usable.
std::string calibration_problem(Family family, const std::vector<double>& wavelengths_nm, const SlotReader& read_slot);

}  // namespace kavri::acquisition
