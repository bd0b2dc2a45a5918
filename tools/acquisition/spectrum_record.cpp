#include "acquisition/spectrum_record.h"

#include <cstdio>
#include <ctime>

namespace kavri::acquisition {

std::string iso8601_utc(WallClock::time_point t) {
    using namespace std::chrono;
    const auto since_epoch = duration_cast<microseconds>(t.time_since_epoch());
    auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
    auto micros = since_epoch - seconds;
    if (micros.count() < 0) {  // before 1970: borrow a second
        seconds -= std::chrono::seconds(1);
        micros += std::chrono::seconds(1);
    }
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm utc{};
    gmtime_r(&whole, &utc);
    char text[64];  // room for any year the clock could give
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<long long>(micros.count()));
    return text;
}

}  // namespace kavri::acquisition
