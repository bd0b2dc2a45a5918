// Facts about the instruments and the files that every front end shares, from the table
// the Python package reads too (bindings/python/kavri/facts.json, compiled in at build
// time): the saturation level, the wavelength coefficient slots, the file names each
// writer takes, the widest boxcar, and the library's wait bounds for front ends that size
// their own waits by them.
#pragma once

#include "acquisition/field_limits.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavri::acquisition {

// Counts at or above this are at the top of the 16-bit detector range: saturated.
double saturation_counts();
// The detector's full scale (65535).
double full_scale_counts();
// The largest pixel count of any instrument: the room a spectrum read is given.
int most_pixels();

struct WaitBounds {
    int command_write_ms = 0;
    int reply_read_ms = 0;
    int spectrum_read_margin_ms = 0;             // added to twice the acquisition time
    int spectrum_read_before_any_setting_ms = 0;  // before any integration time was set
};
const WaitBounds& wait_bounds();

struct FamilyFacts {
    std::uint16_t vendor_id = 0;
    std::array<int, 6> coefficient_slots{};  // c0..c5; the last one's text selects the fifth-order form
    int coefficient_text_bytes = 0;          // bytes of each coefficient text the library reads
    int boxcar_below_pixel_count = 1;        // the widest boxcar is the pixel count less this
};
const FamilyFacts& family_facts(Family family);

// The widest boxcar an instrument of `pixel_count` pixels takes.
int widest_boxcar(Family family, int pixel_count);

struct FormatFacts {
    std::string what;                     // "JSON Lines"
    std::vector<std::string> extensions;  // ".jsonl", ".ndjson": the first is the one kavri gives
};
// The writer named `name` ("csv", "csv-wide", "jsonl", "jcamp", "hdf5"). Throws
// std::logic_error for a name the table does not have.
const FormatFacts& format_facts(std::string_view name);

// Reads every table compiled in (reasons, field limits, facts) once and throws
// std::logic_error when one does not match what the code expects: a build mistake, which
// the tools report when they start rather than at the first failure they report.
void check_tables();

}  // namespace kavri::acquisition
