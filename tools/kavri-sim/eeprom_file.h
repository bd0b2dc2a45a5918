// EEPROM image files for kavri-sim: one slot per line.
//
//   # a comment (a whole line; a "#" inside a text is part of the text)
//   slot 0: ZT24A0999           the text, stored with a terminating NUL
//   slot 4: hex 00 08           raw bytes, two hex digits each, as they are
//
// A text runs from after "slot N: " to the end of the line. Blank lines and lines
// starting with '#' are skipped. Slots not named keep what the instrument has.
#pragma once

#include "instrument.h"

#include <istream>
#include <map>
#include <string>

namespace kavri::sim {

struct EepromImage {
    std::map<int, Bytes> slots;
};

// Reads an image; on a malformed line answers false with `error` naming the line.
bool parse_eeprom_image(std::istream& in, EepromImage& image, std::string& error);

// Writes the image's slots into the instrument.
void apply_eeprom_image(const EepromImage& image, Instrument& instrument);

}  // namespace kavri::sim
