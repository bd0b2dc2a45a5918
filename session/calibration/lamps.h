// Reference lines of calibration lamps: the built-in tables (bindings/python/kavri/lamps,
// compiled in) and the user's own files in the same format.
//
//   # a comment (a whole line, or the rest of a line after '#')
//   253.652  600  Hg I     wavelength in nm (air), then optionally a relative intensity,
//   296.728               then optionally a label; blank lines are skipped
//
// Numbers are read the same in every locale (a point as the decimal separator).
#pragma once

#include <string>
#include <vector>

namespace kavri::calibration {

struct ReferenceLine {
    double nm = 0.0;
    double intensity = 0.0;  // relative; 0 where the file gives none
    std::string label;
};

struct LineTable {
    std::string name;    // "hg-ar", or the file's path
    std::string source;  // the comment lines at the top of the file
    std::vector<ReferenceLine> lines;  // by wavelength
};

// Throws std::invalid_argument naming the line ("line 4: ...") for a malformed table:
// a wavelength that is no finite positive number, a negative intensity, no line at all.
LineTable parse_line_table(const std::string& text, const std::string& name);

// The built-in lamps by name ("hg-ar", "ne", "xe", "kr"; any case, "hgar" too); throws
// std::invalid_argument listing the names for an unknown one.
LineTable builtin_lamp(const std::string& name);
// The built-in lamp's table text and its name as the tables know it ("hgar" is "hg-ar");
// throws as builtin_lamp() does.
const std::string& builtin_lamp_text(const std::string& name, std::string& key);
std::vector<std::string> builtin_lamp_names();

}  // namespace kavri::calibration
