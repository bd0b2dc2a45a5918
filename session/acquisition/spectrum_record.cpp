#include "acquisition/spectrum_record.h"

#include <cstdio>

namespace kavri::acquisition {

std::string iso8601_utc(WallClock::time_point t) {
    // The civil date from the clock's own count, not through time_t: that is 32 bits wide
    // on some targets (32-bit ARM Linux) and would wrap after January 2038.
    using namespace std::chrono;
    const auto micros = floor<microseconds>(t);
    const auto day = floor<days>(micros);
    const year_month_day date{day};
    const hh_mm_ss time{micros - day};
    char text[64];  // room for any year the clock could give
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()),
                  static_cast<long long>(time.subseconds().count()));
    return text;
}

}  // namespace kavri::acquisition
