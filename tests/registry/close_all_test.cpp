// A close-all releases what every family holds, so that an open-all after it never tears
// down instruments opened since: open-all of one family, open-all of the other, the
// generic close-all, three times over, in both orders of the families. Every index an
// open reports names the instrument expected, and no file descriptor or thread is left.
#include "kavri.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"
#include "sim_test.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kavri::test {
namespace {

using sim::OceanInstrument;
using sim::ZeltoInstrument;

// Entries of a /proc/self directory (descriptors, threads) on Linux; 0 elsewhere (under
// wine that directory is wine's own, busy with what wine does).
int entries([[maybe_unused]] const char* directory) {
    int n = 0;
#ifdef __linux__
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++n;
#endif
    return n;
}

struct Held {
    int descriptors = entries("/proc/self/fd");
    int threads = entries("/proc/self/task");
    bool operator==(const Held&) const = default;
};

// What is held once the bus emulation has caught up (it closes its end of a device
// connection on its own thread, shortly after the library closed the device): `expected`
// as soon as it is seen, else the same count over three looks 100 ms apart; 10 s at most,
// which a loaded machine may need (a settled count ends the wait at once).
Held settled(const Held* expected = nullptr) {
    Held now;
    int unchanged = 0;
    for (int i = 0; i < 100; ++i) {
        if (expected && now == *expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const Held later;
        unchanged = later == now ? unchanged + 1 : 0;
        if (!expected && unchanged == 2) break;
        now = later;
    }
    return now;
}

// The serial number the generic set reads at an index ("" for a bad index).
std::string serial_at(int index) {
    char text[64] = {};
    int status = 0;
    if (libkavri_get_serial_number(index, &status, text, sizeof text) != 1) return "";
    return std::string(text, strnlen(text, 16));
}

struct Order {
    const char* name;
    int first_family, second_family;  // generic family numbers: 0 zelto, 2 brevon
    int first_opened, second_opened;
    std::vector<std::string> serials;  // by index after both opens
};

class CloseAllCycles : public SimTest, public ::testing::WithParamInterface<Order> {};

TEST_P(CloseAllCycles, KeepEveryInstrumentTheOpensReportAndHoldNothingAfter) {
    const Order& order = GetParam();
    plug<ZeltoInstrument>("ZT24A0117");
    plug<ZeltoInstrument>("ZT24A0118");
    plug<OceanInstrument>("AQS~S10432");
    // The bus emulation starts what it keeps for the process (a thread, a descriptor) on
    // the first open: one family's open and close first, then the count.
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    ASSERT_EQ(libzelto_close_all_spectrometers(0), 2);
    const Held before = settled();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        EXPECT_EQ(libkavri_open_all_spectrometers(order.first_family, 0, -1), order.first_opened);
        EXPECT_EQ(libkavri_open_all_spectrometers(order.second_family, 0, -1), order.second_opened);
        for (int index = 0; index < 3; ++index)
            EXPECT_EQ(serial_at(index), order.serials[index]) << "index " << index;
        EXPECT_EQ(serial_at(3), "");
        EXPECT_EQ(libkavri_close_all_spectrometers(0), 3);
        EXPECT_EQ(serial_at(0), "");
    }
    const Held after = settled(&before);
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(after.threads, before.threads);
    // Every family's list is gone: their close-alls close nothing and answer 0.
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 0);
    EXPECT_EQ(libbrevon_close_all_spectrometers(0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Families, CloseAllCycles,
    ::testing::Values(Order{"zelto_first", 0, 2, 2, 1, {"ZT24A0117", "ZT24A0118", "~S10432"}},
                      Order{"ocean_first", 2, 0, 1, 2, {"~S10432", "ZT24A0117", "ZT24A0118"}}),
    [](const auto& info) { return std::string(info.param.name); });

class CloseAll : public SimTest {};

// A family's own close-all releases the other family's list as well.
TEST_F(CloseAll, OfOneFamilyReleasesEveryFamilysList) {
    plug<ZeltoInstrument>("ZT24A0117");
    plug<OceanInstrument>("AQS~S10432");
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 2);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);  // tears nothing down
    EXPECT_EQ(serial_at(0), "ZT24A0117");
    EXPECT_EQ(serial_at(1), "~S10432");
    EXPECT_EQ(libbrevon_close_all_spectrometers(0), 2);
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 0);  // its list went with the other's
}

}  // namespace
}  // namespace kavri::test
