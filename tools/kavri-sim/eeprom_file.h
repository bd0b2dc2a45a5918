// EEPROM image files for kavri-sim: one slot per line. `kavri eeprom dump` writes them.
//
//   # a comment (a whole line; a "#" inside a text is part of the text)
//   unlisted: erased            slots the file does not name are erased (0xFF), not kept
//   slot 0: ZT24A0999           the text, stored with a terminating NUL
//   slot 4: hex 00 08           raw bytes, two hex digits each, as they are
//
// A text runs from after "slot N: " to the end of the line. Blank lines and lines
// starting with '#' are skipped. Without "unlisted: erased", slots not named keep what
// the instrument has.
//
// The listing older versions of `kavri eeprom dump` printed reads too: a title line
// "EEPROM of instrument ...", then per slot its number, two spaces and the text in double
// quotes or the bytes in hex ("    0  \"ZT24A0117\"", "   30  00 08 ff").
#pragma once

#include "instrument.h"

#include <istream>
#include <map>
#include <string>

namespace kavri::sim {

struct EepromImage {
    std::map<int, Bytes> slots;
    bool erase_unlisted = false;
};

// Reads an image; on a malformed line answers false with `error` naming the line.
bool parse_eeprom_image(std::istream& in, EepromImage& image, std::string& error);

// Checks that every slot of the image fits the instrument's slots (zelto: 64 bytes,
// Ocean-compatible: 254; a text's terminating NUL may be the one byte left out, as the
// instruments keep texts that fill a slot); on the first that does not, answers false
// with `error` naming the slot, its length and the room.
bool check_eeprom_image(const EepromImage& image, const Instrument& instrument, std::string& error);

// Writes the image's slots into the instrument (after erasing the others, if asked).
void apply_eeprom_image(const EepromImage& image, Instrument& instrument);

}  // namespace kavri::sim
