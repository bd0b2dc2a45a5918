// What each instrument setting accepts, per family, from the table the Python package
// reads too (bindings/python/kavri/field_limits.json, compiled in at build time). A value
// outside is refused before anything is sent: the wire field would cut it and the
// instrument would get another value.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace kavri::acquisition {

enum class Family { zelto, ocean };
const char* family_name(Family family);  // "zelto", "ocean"

struct FieldLimit {
    std::string what;  // "integration time"
    std::string unit;  // "us", "C", "" for plain numbers
    double lowest = 0.0;
    double highest = 0.0;
};

// A value the instrument cannot take: the message says which value, which setting and
// what the setting accepts.
class OutOfRange : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// The limits of `field` ("integration_time_us", "gpio_line", ...) for a family; nothing
// when the family has no such setting. Throws std::logic_error for a field the table
// does not have (a typo in the caller).
std::optional<FieldLimit> field_limit(const std::string& field, Family family);

// An option of kavri calibrate (the table's "calibrate" part): its limits, whether it is
// a whole number, and its name on the command line. Throws std::logic_error for a name
// the table does not have.
struct OptionLimit {
    FieldLimit limit;
    bool whole = false;
    std::string cli;  // "--max-shift"
};
OptionLimit calibrate_option_limit(const std::string& name);

// "1 us to 2147483647 us (35.8 minutes)", "0 to 255", "-3276.8 C to 3276.7 C".
std::string limit_text(const FieldLimit& limit);

// Throws OutOfRange unless `value` is finite and within the field's limits for the
// family ("GPIO line 256 is out of range for ocean instruments: 0 to 255"), or when the
// family has no such setting.
void require_within(const std::string& field, Family family, double value);

}  // namespace kavri::acquisition
