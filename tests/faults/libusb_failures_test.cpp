// libusb itself failing (libusb_init, libusb_get_device_list), which only the stand-in
// libusb can bring about: open-all answers 0 and holds nothing, the other family's
// instruments stay, and once libusb works again the instruments are found.
#include "sim_test.h"

#include "kavri.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"
#include "standin.h"

namespace kavri::test {
namespace {

struct Failure {
    const char* name;
    void (*set)(bool);
};

const Failure kFailures[] = {
    {"init", sim::standin_fail_init},
    {"device_list", sim::standin_fail_device_list},
};

class LibusbFailure : public SimTest, public ::testing::WithParamInterface<Failure> {
protected:
    void TearDown() override {
        GetParam().set(false);
        SimTest::TearDown();
    }
};

TEST_P(LibusbFailure, OpenAllAnswersZeroAndHoldsNothing) {
    plug<sim::ZeltoInstrument>("ZT-F-0001");
    plug<sim::OceanInstrument>("RQR~O0002");
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);  // index 0, the Ocean list held

    const sim::StandinCounters before = sim::standin_counters();
    GetParam().set(true);
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 0);
    EXPECT_EQ(libkavri_open_all_spectrometers(0, 0, -1), 0);
    const sim::StandinCounters after = sim::standin_counters();
    EXPECT_EQ(after.contexts_created - before.contexts_created, after.contexts_exited - before.contexts_exited);
    EXPECT_EQ(after.handles_opened, before.handles_opened);
    EXPECT_EQ(after.device_lists_got - after.device_lists_freed, before.device_lists_got - before.device_lists_freed);
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 0);  // the zelto list stayed absent

    // The Ocean-compatible instrument was not touched and still answers at index 0.
    int status = 4242;
    EXPECT_EQ(libbrevon_get_formatted_spectrum_length(0, &status), 1024);
    EXPECT_EQ(status, 0);

    // An Ocean-compatible open-all tears down first, then fails: nothing left open.
    EXPECT_EQ(libbrevon_open_all_spectrometers(0, -1), 0);
    status = 4242;
    EXPECT_EQ(libbrevon_get_formatted_spectrum_length(0, &status), 0);
    EXPECT_EQ(status, 4242);
    EXPECT_EQ(libbrevon_close_all_spectrometers(0), 0);
    const sim::StandinCounters torn = sim::standin_counters();
    EXPECT_EQ(torn.handles_opened, torn.handles_closed);
    EXPECT_EQ(torn.contexts_created, torn.contexts_exited);

    GetParam().set(false);
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    EXPECT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 2);
    EXPECT_EQ(libbrevon_close_all_spectrometers(0), 0);
    const sim::StandinCounters end = sim::standin_counters();
    EXPECT_EQ(end.handles_opened, end.handles_closed);
    EXPECT_EQ(end.contexts_created, end.contexts_exited);
    EXPECT_EQ(end.invalid_handle_uses, 0);
}

INSTANTIATE_TEST_SUITE_P(Libusb, LibusbFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavri::test
