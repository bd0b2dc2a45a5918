// Opening and closing through either set: the shared device list, family codes, the
// pixel count learnt at opening, and zelto instruments standing beside ocean ones.
#include "ocean_test.h"
#include "sim/zelto/zelto_instrument.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <functional>

namespace kavri::test {
namespace {

class OceanOpening : public OceanTest {
protected:
    // The family the generic set routes the device to: 0 (zelto), 1 (oceanoptics) or
    // 2 (brevon), told apart by the frames and texts that reach the instrument.
    static int family_of(int index, sim::Instrument& model) {
        model.clear_log();
        int status = 0;
        libkavri_set_integration_time_microsec(index, &status, 1000);
        const auto frames = model.frames();
        if (frames.size() != 1) return -1;
        if (frames[0][0] != 0x02) return 0;  // not the ocean opcode
        // The oceanoptics model is the raw identity; the brevon one is composed.
        char text[64] = {};
        libkavri_get_model(index, &status, text, sizeof text);
        const sim::Bytes identity = model.slot(0);
        return std::string(identity.begin(), std::find(identity.begin(), identity.end(), 0)) == text ? 1 : 2;
    }

    // Which of the models received a command sent to index (-1: none).
    static int who(int index, const std::vector<sim::Instrument*>& models) {
        for (auto* m : models) m->clear_log();
        int status = 0;
        if (libbrevon_set_shutter_open(index, &status, 1) != 1) return -1;
        for (std::size_t i = 0; i < models.size(); ++i)
            if (!models[i]->frames().empty()) return static_cast<int>(i);
        return -1;
    }

    // The pixel count kept in the record: what the spectrum read asks for.
    static int recorded_pixels(int index, sim::Instrument& model) {
        model.clear_log();
        int status = 0;
        libbrevon_set_integration_time_microsec(index, &status, 1000);
        double values[1];
        libbrevon_get_formatted_spectrum(index, &status, values, 1);
        const auto in = in_transfers(model);
        return in.empty() ? -1 : (in.back().requested - 1) / 2;
    }
};

struct OpenAll {
    const char* set;
    std::function<int(int)> open_all;  // index -> opened
    std::function<int(int)> open_one;
    std::function<int()> close_all;
    int family;
};

const OpenAll kSets[] = {
    {"brevon", [](int i) { return libbrevon_open_all_spectrometers(0, i); },
     [](int i) { return libbrevon_open_spectrometer(i, 0); }, [] { return libbrevon_close_all_spectrometers(0); }, 2},
    {"oceanoptics", [](int i) { return liboceanoptics_open_all_spectrometers(0, i); },
     [](int i) { return liboceanoptics_open_spectrometer(i, 0); }, [] { return liboceanoptics_close_all_spectrometers(0); }, 1},
};

TEST_F(OceanOpening, NothingAttached) {
    for (const OpenAll& set : kSets) {
        SCOPED_TRACE(set.set);
        EXPECT_EQ(set.open_all(-1), 0);
        EXPECT_EQ(set.open_one(0), 0);  // open-one answers what it opened
        EXPECT_EQ(set.close_all(), 0);
        EXPECT_EQ(set.close_all(), 0);
    }
    // A zelto instrument is not one of the family.
    plug<sim::ZeltoInstrument>();
    EXPECT_EQ(libbrevon_open_all_spectrometers(0, -1), 0);
}

TEST_F(OceanOpening, EachSetStoresItsFamilyCode) {
    auto first = plug<sim::OceanInstrument>("AQS~S1");
    auto second = plug<sim::OceanInstrument>("BQC~S2");
    for (const OpenAll& set : kSets) {
        SCOPED_TRACE(set.set);
        EXPECT_EQ(set.open_all(-1), 2);
        EXPECT_EQ(registry_count(), 2);
        EXPECT_EQ(who(0, {first.get(), second.get()}), 0);  // enumeration order
        EXPECT_EQ(who(1, {first.get(), second.get()}), 1);
        EXPECT_EQ(family_of(0, *first), set.family);
        EXPECT_EQ(family_of(1, *second), set.family);
    }
    // The last open-all tore down what the first had opened: still two records.
    EXPECT_EQ(registry_count(), 2);
    EXPECT_EQ(libbrevon_close_all_spectrometers(0), 2);
    EXPECT_EQ(registry_count(), 0);
    EXPECT_EQ(liboceanoptics_close_all_spectrometers(0), 0);
}

TEST_F(OceanOpening, PixelCountIsLearntAtOpening) {
    struct Case {
        const char* identity;
        int brevon;
        int oceanoptics;
    };
    const Case cases[] = {{"BQS~1", 512, 512}, {"F0001", 2048, 256}, {"GQB~S12345", 4096, 4096},
                          {"AQS~2", 2048, 2048}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identity);
        auto model = plug<sim::OceanInstrument>(c.identity);
        ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
        EXPECT_EQ(recorded_pixels(0, *model), c.brevon);
        ASSERT_EQ(liboceanoptics_open_all_spectrometers(0, -1), 1);
        EXPECT_EQ(recorded_pixels(0, *model), c.oceanoptics);
        // The open itself asked slot 0 once.
        liboceanoptics_close_all_spectrometers(0);
        model->clear_log();
        ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
        EXPECT_EQ(model->frames(), std::vector<sim::Bytes>{bytes({0x05, 0x00})});
        libbrevon_close_all_spectrometers(0);
        bus().detach_all();
    }
}

TEST_F(OceanOpening, SilentInstrumentOpensWithTheFallbackPixelCount) {
    auto model = plug<sim::OceanInstrument>("BQS~1");
    sim::Faults faults;
    faults.silent = true;
    model->set_faults(faults);
    EXPECT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    model->set_faults({});
    EXPECT_EQ(recorded_pixels(0, *model), 2048);
}

TEST_F(OceanOpening, AnyVendorDeviceGetsFamilyZero) {
    auto model = plug<sim::OceanInstrument>("RQS~1", std::uint16_t{0xFFFF});  // accepted by every family
    for (const OpenAll& set : kSets) {
        SCOPED_TRACE(set.set);
        ASSERT_EQ(set.open_all(-1), 1);
        EXPECT_EQ(family_of(0, *model), 0);
        EXPECT_EQ(recorded_pixels(0, *model), 1024);  // still from the opening set
    }
}

TEST_F(OceanOpening, OpenOneSelectsTheKthMatchingDevice) {
    auto zelto = plug<sim::ZeltoInstrument>();
    auto first = plug<sim::OceanInstrument>("AQS~S1");
    auto second = plug<sim::OceanInstrument>("BQC~S2");
    const std::vector<sim::Instrument*> models{zelto.get(), first.get(), second.get()};
    for (const OpenAll& set : kSets) {
        SCOPED_TRACE(set.set);
        EXPECT_EQ(set.open_one(1), 1);
        EXPECT_EQ(registry_count(), 1);
        EXPECT_EQ(who(0, models), 2);
        EXPECT_EQ(family_of(0, *second), set.family);
        EXPECT_EQ(set.open_all(0), 1);
        EXPECT_EQ(who(0, models), 1);
        EXPECT_EQ(set.open_one(2), 0);  // no third instrument of the family
        EXPECT_EQ(registry_count(), 0);
        EXPECT_EQ(set.open_all(-7), 0);
    }
}

TEST_F(OceanOpening, UnopenableDevicesAreSkipped) {
    auto refusing = plug<sim::OceanInstrument>("AQS~S1");
    auto busy = plug<sim::OceanInstrument>("AQS~S2");
    auto good = plug<sim::OceanInstrument>("AQS~S3");
    sim::Faults faults;
    faults.refuse_open = true;
    refusing->set_faults(faults);
    faults = {};
    faults.interface_busy = true;
    busy->set_faults(faults);
    EXPECT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    EXPECT_EQ(who(0, {refusing.get(), busy.get(), good.get()}), 2);
}

// Both names of close-one are one operation.
TEST_F(OceanOpening, CloseOneUnderEitherName) {
    const std::function<int(int)> closers[] = {
        [](int i) { return libbrevon_close_spectrometer(i, 0); },
        [](int i) { return liboceanoptics_close_spectrometer(i, 0); },
    };
    auto a = plug<sim::OceanInstrument>("AQS~S1");
    auto b = plug<sim::OceanInstrument>("AQS~S2");
    auto c = plug<sim::OceanInstrument>("AQS~S3");
    const std::vector<sim::Instrument*> models{a.get(), b.get(), c.get()};
    for (const auto& close : closers) {
        ASSERT_EQ(liboceanoptics_open_all_spectrometers(0, -1), 3);
        EXPECT_EQ(close(3), 0);   // at the count
        EXPECT_EQ(close(-1), 1);  // negative: nothing closed
        EXPECT_EQ(registry_count(), 3);
        EXPECT_EQ(close(1), 1);
        EXPECT_EQ(registry_count(), 2);
        EXPECT_EQ(who(0, models), 0);
        EXPECT_EQ(who(1, models), 2);  // the former index 2 moved down
        EXPECT_EQ(close(2), 0);
        EXPECT_EQ(close(0), 1);
        EXPECT_EQ(who(0, models), 2);
    }
}

TEST_F(OceanOpening, CloseOneNeedsTheOceanList) {
    auto zelto = plug<sim::ZeltoInstrument>();
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    EXPECT_EQ(libbrevon_close_spectrometer(0, 0), 1);  // no ocean list: nothing closed
    EXPECT_EQ(registry_count(), 1);
    EXPECT_EQ(libbrevon_close_spectrometer(1, 0), 0);
}

// Zelto instruments opened first keep indices 0..k-1; ocean ones follow. A zelto
// close-all closes both families' records; the ocean list stays until its own close-all.
TEST_F(OceanOpening, SideBySideWithZelto) {
    auto z0 = plug<sim::ZeltoInstrument>("ZT24A0001");
    auto z1 = plug<sim::ZeltoInstrument>("ZT24A0002");
    auto ocean = plug<sim::OceanInstrument>("GQB~S12345");
    const std::vector<sim::Instrument*> models{z0.get(), z1.get(), ocean.get()};

    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    EXPECT_EQ(registry_count(), 3);
    EXPECT_EQ(who(0, models), 0);
    EXPECT_EQ(who(1, models), 1);
    EXPECT_EQ(who(2, models), 2);
    EXPECT_EQ(family_of(0, *z0), 0);
    EXPECT_EQ(family_of(2, *ocean), 2);
    EXPECT_EQ(recorded_pixels(2, *ocean), 4096);
    int status = 0;
    char serial[32] = {};
    EXPECT_EQ(libbrevon_get_serial_number(2, &status, serial, sizeof serial), 1);
    EXPECT_STREQ(serial, "~S12345");

    // A zelto close-all closes the records of every family.
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 3);
    EXPECT_EQ(registry_count(), 0);
    EXPECT_EQ(libbrevon_close_all_spectrometers(0), 0);  // list released, nothing to close
    EXPECT_EQ(libbrevon_close_all_spectrometers(0), 0);

    // Ocean first, then zelto with no zelto list held: the ocean record stays at 0.
    ASSERT_EQ(liboceanoptics_open_all_spectrometers(0, -1), 1);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    EXPECT_EQ(who(0, models), 2);
    EXPECT_EQ(who(1, models), 0);
    EXPECT_EQ(family_of(0, *ocean), 1);
    // An ocean open-all with its list present tears everything down and starts again.
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    EXPECT_EQ(registry_count(), 1);
    EXPECT_EQ(who(0, models), 2);
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 1);
}

}  // namespace
}  // namespace kavri::test
