// Instruments that cannot be opened, claimed or reached when an open-all runs: they are
// skipped, the others are opened in order, and the next open-all finds them once the
// fault is gone. (That nothing of theirs stays held is counted through the stand-in
// libusb, in the soak tests.)
#include "sim_test.h"

#include "kavri.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"

#include <libusb.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

namespace kavri::test {
namespace {

enum class OpenFault { refuse_open, interface_busy, unplugged };

struct Family {
    const char* name;
    std::function<int()> open_all;
    std::function<int()> close_all;
    bool ocean;
};

const Family kFamilies[] = {
    {"zelto", [] { return libzelto_open_all_spectrometers(0, -1); }, [] { return libzelto_close_all_spectrometers(0); }, false},
    {"brevon", [] { return libbrevon_open_all_spectrometers(0, -1); }, [] { return libbrevon_close_all_spectrometers(0); }, true},
    {"oceanoptics", [] { return libkavri_open_all_spectrometers(1, 0, -1); }, [] { return libkavri_close_all_spectrometers(0); }, true},
};

struct OpenCase {
    const Family* family;
    OpenFault fault;
};
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.family->name << "/" << static_cast<int>(c.fault); }

std::vector<OpenCase> open_cases() {
    std::vector<OpenCase> out;
    for (const Family& f : kFamilies)
        for (OpenFault k : {OpenFault::refuse_open, OpenFault::interface_busy, OpenFault::unplugged})
            out.push_back({&f, k});
    return out;
}

std::shared_ptr<sim::Instrument> make(bool ocean, const std::string& id) {
    if (ocean) return std::make_shared<sim::OceanInstrument>("ABR~" + id);
    return std::make_shared<sim::ZeltoInstrument>(id);
}

class OpenFaults : public SimTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenFaults, FailingInstrumentIsSkippedAndFoundOnceBack) {
    const OpenCase& c = GetParam();
    const bool ocean = c.family->ocean;
    auto first = make(ocean, "FIRST");
    auto failing = make(ocean, "FAILING");
    auto last = make(ocean, "LAST");
    for (auto& m : {first, failing, last}) bus().attach(m);

    sim::Faults f;
    if (c.fault == OpenFault::refuse_open) f.refuse_open = true;
    if (c.fault == OpenFault::interface_busy) f.interface_busy = true;
    if (c.fault == OpenFault::unplugged) {
        bus().detach(*failing);
    } else {
        failing->set_faults(f);
    }

    EXPECT_EQ(c.family->open_all(), 2);
    // The two that opened hold indices 0 and 1, in bus order, and answer.
    char serial[64] = {};
    int status = 4242;
    for (int i = 0; i < 2; ++i) {
        std::memset(serial, 0, sizeof serial);
        EXPECT_EQ(libkavri_get_serial_number(i, &status, serial, 16), 1);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(std::string(serial), ocean ? (i == 0 ? "~FIRST" : "~LAST") : (i == 0 ? "FIRST" : "LAST"));
    }
    status = 4242;
    EXPECT_EQ(libkavri_get_raw_spectrum_length(2, &status), 0);
    EXPECT_EQ(status, 4242);

    // Back: the next open-all tears down and finds all three.
    failing->set_faults({});
    if (c.fault == OpenFault::unplugged) bus().attach(failing);
    EXPECT_EQ(c.family->open_all(), 3);
    EXPECT_EQ(c.family->close_all(), 3);
}

std::string case_name(const ::testing::TestParamInfo<OpenCase>& info) {
    const char* const faults[] = {"refuse_open", "interface_busy", "unplugged"};
    return std::string(info.param.family->name) + "_" + faults[static_cast<int>(info.param.fault)];
}

INSTANTIATE_TEST_SUITE_P(Open, OpenFaults, ::testing::ValuesIn(open_cases()), case_name);

// An Ocean-compatible instrument that never answers its pixel-count query at opening is
// still opened, with the fallback of 2048 pixels, after one reply wait.
TEST_F(SimTest, SilentOceanInstrumentOpensWithTheFallbackPixelCount) {
    auto quiet = plug<sim::OceanInstrument>("GQB~QUIET");  // 4096 pixels if it answered
    sim::Faults f;
    f.silent = true;
    quiet->set_faults(f);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 1010 + 1500);
    quiet->set_faults({});
    int status = 0;
    double values[4096];
    libbrevon_set_integration_time_microsec(0, &status, 1000);
    // The request is sized by the stored pixel count: 2 x 2048 + 1 bytes of a longer reply.
    EXPECT_EQ(libbrevon_get_formatted_spectrum(0, &status, values, 4096), 2048);
    EXPECT_EQ(status, LIBUSB_ERROR_OVERFLOW);
}

}  // namespace
}  // namespace kavri::test
