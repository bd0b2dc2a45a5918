// Instruments that fail: status reports the first failed transfer, results stay what a
// missing reply gives, and no call waits longer than its bound.
#include "zelto_test.h"

#include <cstring>
#include <functional>
#include <string>

namespace kavri::test {
namespace {

using Call = std::function<double(int index, int* status)>;

char text[64];
double values[4096];

struct FailureCase {
    std::string name;
    Call call;
    double result;      // what the call answers without a reply
    double bound_ms;    // the longest the call may wait in all
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// A silent instrument takes every frame and never answers: each reply read waits 1000 ms.
const FailureCase kSilent[] = {
    {"control_command", [](int i, int* s) { return libzelto_set_boxcar(i, s, 3); }, 1, 1030},
    {"gpio_input", [](int i, int* s) { return libzelto_read_gpio_input(i, s, 1); }, 0, 1030},
    {"tec_set_point", [](int i, int* s) { return libzelto_read_tec_set_point(i, s); }, 0.0, 1030},
    {"version", [](int i, int* s) { return libzelto_get_fpga_version(i, s, text, 0); }, 1, 1030},
    {"slot_read", [](int i, int* s) { return libzelto_read_eeprom_slot(i, s, 1, text, 64); }, 1, 1010},
    {"pixel_count_falls_back", [](int i, int* s) { return libzelto_get_raw_spectrum_length(i, s); }, 2048, 1010},
    {"model", [](int i, int* s) { return libzelto_get_model(i, s, text, 64); }, 1, 3030},
};

class ZeltoSilent : public ZeltoTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ZeltoSilent, ReturnsWithinItsBoundReportingTimeout) {
    const FailureCase& c = GetParam();
    sim::Faults faults;
    faults.silent = true;
    zelto->set_faults(faults);
    std::memset(text, 'z', sizeof text);

    const auto start = sim::Clock::now();
    EXPECT_EQ(c.call(0, &status), c.result);
    const double elapsed = ms_between(start, sim::Clock::now());
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(elapsed, c.bound_ms - 10);
    EXPECT_LT(elapsed, c.bound_ms + 1500);  // generous for a loaded machine
    for (const sim::Transfer& t : reads()) EXPECT_LE(ms_between(t.submitted, t.completed), 1500);
    if (c.name != "model") EXPECT_EQ(text[0], 'z');  // nothing arrived, nothing copied
    else EXPECT_EQ(text[0], '\0');                   // an empty model text
}

INSTANTIATE_TEST_SUITE_P(Zelto, ZeltoSilent, ::testing::ValuesIn(kSilent),
                         [](const auto& info) { return info.param.name; });

// A spectrum read waits twice the acquisition time last set, plus a second.
TEST_F(ZeltoTest, SpectrumWaitFollowsTheLastAcquisitionSettings) {
    ASSERT_EQ(libzelto_set_integration_time_microsec(0, &status, 100000), 1);
    ASSERT_EQ(libzelto_set_average(0, &status, 3), 1);
    sim::Faults faults;
    faults.silent = true;
    zelto->set_faults(faults);
    zelto->clear_log();

    EXPECT_EQ(libzelto_get_raw_spectrum(0, &status, values, 4096), 0);
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    ASSERT_EQ(reads().size(), 1u);
    const double waited = ms_between(reads()[0].submitted, reads()[0].completed);
    EXPECT_GE(waited, 2 * 300 + 1000 - 10);
    EXPECT_LT(waited, 2 * 300 + 1000 + 1500);
}

struct BrokenCase {
    std::string name;
    sim::Faults faults;
    int status;
};
void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

sim::Faults stalled() {
    sim::Faults f;
    f.stall = true;
    return f;
}
sim::Faults unplugged_after(int transfers) {
    sim::Faults f;
    f.unplug_after_transfers = transfers;
    return f;
}

const BrokenCase kBroken[] = {
    {"stalled", stalled(), LIBUSB_ERROR_PIPE},
    {"unplugged_before_the_reply", unplugged_after(1), LIBUSB_ERROR_NO_DEVICE},
};

class ZeltoBroken : public ZeltoTest, public ::testing::WithParamInterface<BrokenCase> {};

// Results stay as a missing reply gives them; status holds the first failure.
TEST_P(ZeltoBroken, StatusReportsTheFailedTransfer) {
    const BrokenCase& c = GetParam();
    zelto->set_faults(c.faults);
    EXPECT_EQ(libzelto_set_average(0, &status, 2), 1);
    EXPECT_EQ(status, c.status);

    status = kUntouched;
    std::memset(text, 'z', sizeof text);
    EXPECT_EQ(libzelto_get_serial_number(0, &status, text, 64), 1);
    EXPECT_EQ(std::string(text, 16), std::string(16, '\0'));
    EXPECT_EQ(status, c.status);

    status = kUntouched;
    EXPECT_EQ(libzelto_get_raw_spectrum(0, &status, values, 4096), 0);
    EXPECT_NE(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Zelto, ZeltoBroken, ::testing::ValuesIn(kBroken),
                         [](const auto& info) { return info.param.name; });

// A short reply that libusb reports as success is no failure.
TEST_F(ZeltoTest, ShortReplyIsNoFailure) {
    sim::Faults faults;
    faults.short_reply = 1;
    zelto->set_faults(faults);
    zelto->set_gpio_input(0, 0x0307);
    EXPECT_EQ(libzelto_read_gpio_input(0, &status, 0), 7);
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kavri::test
