// Record times as the writers print them: UTC, to the microsecond, on every target.
#include "acquisition/spectrum_record.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using kavri::acquisition::iso8601_utc;
using kavri::acquisition::WallClock;

struct TimeCase {
    WallClock::time_point t;
    const char* text;
};

TEST(RecordTime, Iso8601Utc) {
    const TimeCase cases[] = {
        {WallClock::time_point{}, "1970-01-01T00:00:00.000000Z"},
        // Earlier than the epoch: the microseconds count up from the second before.
        {WallClock::time_point{} - microseconds(1), "1969-12-31T23:59:59.999999Z"},
        {WallClock::time_point{} - nanoseconds(1), "1969-12-31T23:59:59.999999Z"},
        {sys_days{2026y / 12 / 24} + 11h + 1min + 15s + 123456us, "2026-12-24T11:01:15.123456Z"},
        {sys_days{2026y / 12 / 24} + 999999999ns, "2026-12-24T00:00:00.999999Z"},
        // The first second a 32-bit time_t cannot hold, and later.
        {sys_seconds{seconds(2147483648LL)}, "2038-01-19T03:14:08.000000Z"},
        {sys_days{2040y / 2 / 29} + 23h + 59min + 59s + 500000us, "2040-02-29T23:59:59.500000Z"},
        {sys_days{2100y / 3 / 1}, "2100-03-01T00:00:00.000000Z"},
    };
    for (const TimeCase& c : cases) EXPECT_EQ(iso8601_utc(c.t), c.text);
}

}  // namespace
