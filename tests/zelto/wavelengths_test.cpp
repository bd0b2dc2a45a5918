// The pixel-to-wavelength table: evaluation order bit for bit, the form chosen by slot 26,
// the cache, the caller's count.
#include "zelto_test.h"

#include <bit>
#include <cstring>
#include <string>

namespace kavri::test {
namespace {

Bytes text(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

enum class Form { pixel_index, fourth_order, fifth_order };

// The calibration order, every step rounded to double through a volatile store.
double reference(const double (&c)[6], Form form, int pixel) {
    volatile double x = pixel;
    if (form == Form::pixel_index) return x;
    volatile double t = x * c[1];
    volatile double s = t + c[0];
    t = x * c[2];
    t = t * x;
    s = t + s;
    t = x * c[3];
    t = t * x;
    t = t * x;
    s = s + t;
    t = x * c[4];
    t = t * x;
    t = t * x;
    t = t * x;
    s = s + t;
    if (form == Form::fifth_order) {
        t = x * c[5];
        t = t * x;
        t = t * x;
        t = t * x;
        t = t * x;
        s = s + t;
    }
    return s;
}

double horner(const double (&c)[6], int pixel) {
    const double x = pixel;
    return c[0] + x * (c[1] + x * (c[2] + x * (c[3] + x * (c[4] + x * c[5]))));
}

struct CalibrationCase {
    std::string name;
    std::string texts[6];  // slots 21..26; "\xFF" marks an erased slot 26
    double c[6];
    Form form;
    bool cached;  // whether a second call is served without any transfer
};
void PrintTo(const CalibrationCase& c, std::ostream* os) { *os << c.name; }

const CalibrationCase kCalibrations[] = {
    {"quadratic", {"350.0", "0.5", "0.001", "0", "0", ""}, {350.0, 0.5, 0.001}, Form::fourth_order, true},
    {"default_instrument",
     {"199.8643", "0.4642151", "-1.187e-05", "2.35e-10", "-1.2e-14", "2e-18"},
     {199.8643, 0.4642151, -1.187e-05, 2.35e-10, -1.2e-14, 2e-18}, Form::fifth_order, true},
    {"fifth_order_tiny", {"200.1", "0.45", "-1e-5", "3e-10", "-4e-14", "1e-15"},
     {200.1, 0.45, -1e-5, 3e-10, -4e-14, 1e-15}, Form::fifth_order, true},
    {"fifth_form_with_zero_c5", {"350.0", "0.5", "0.001", "0", "0", "0"}, {350.0, 0.5, 0.001},
     Form::fifth_order, true},
    {"erased_c5_gives_pixel_index", {"350.0", "0.5", "0.001", "0", "0", "\xFF"}, {},
     Form::pixel_index, false},
    {"zero_c0_never_cached", {"0", "0.5", "0.001", "", "", ""}, {0.0, 0.5, 0.001}, Form::fourth_order,
     false},
    {"texts_without_numbers", {" 1e2nm", "abc", "+.5e-1", "", "", ""}, {100.0, 0.0, 0.05},
     Form::fourth_order, true},
};

class ZeltoCalibration : public ZeltoTest, public ::testing::WithParamInterface<CalibrationCase> {};

TEST_P(ZeltoCalibration, MatchesTheReferenceBitForBit) {
    const CalibrationCase& c = GetParam();
    for (int k = 0; k < 6; ++k)
        zelto->set_slot(21 + k, c.texts[k] == "\xFF" ? Bytes(64, 0xFF) : text(c.texts[k]));

    std::vector<double> table(2048);
    EXPECT_EQ(libzelto_get_wavelengths(0, &status, table.data(), 2048), 2048);
    EXPECT_EQ(status, 0);
    for (int i = 0; i < 2048; ++i)
        ASSERT_EQ(std::bit_cast<std::uint64_t>(table[i]),
                  std::bit_cast<std::uint64_t>(reference(c.c, c.form, i)))
            << "pixel " << i << ": " << table[i] << " vs " << reference(c.c, c.form, i);
    // Slot 4 first (the pixel count was not known), then the six calibration slots.
    std::vector<Bytes> expected{{0x5C, 4, 0}};
    for (std::uint8_t slot = 21; slot <= 26; ++slot) expected.push_back({0x5C, slot, 0});
    EXPECT_EQ(frames(), expected);

    zelto->clear_log();
    status = kUntouched;
    std::vector<double> again(2048);
    EXPECT_EQ(libzelto_get_wavelengths(0, &status, again.data(), 2048), 2048);
    EXPECT_EQ(again, table);
    if (c.cached) {
        EXPECT_TRUE(zelto->transfers().empty());
        EXPECT_EQ(status, kUntouched);
    } else {
        EXPECT_EQ(frames().size(), 6u);
        EXPECT_EQ(status, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Zelto, ZeltoCalibration, ::testing::ValuesIn(kCalibrations),
                         [](const auto& info) { return info.param.name; });

// The comparison above would catch another evaluation order.
TEST(ZeltoCalibrationReference, DiffersFromHorner) {
    const double c[6] = {199.8643, 0.4642151, -1.187e-05, 2.35e-10, -1.2e-14, 2e-18};
    int differing = 0;
    for (int i = 0; i < 2048; ++i) differing += reference(c, Form::fifth_order, i) != horner(c, i);
    EXPECT_GT(differing, 0);
}

TEST_F(ZeltoTest, DefaultCalibrationSpansUltravioletToNearInfrared) {
    std::vector<double> table(2048);
    ASSERT_EQ(libzelto_get_wavelengths(0, &status, table.data(), 2048), 2048);
    EXPECT_NEAR(table.front(), 200, 5);
    EXPECT_NEAR(table.back(), 1100, 10);
    EXPECT_EQ(table, zelto->wavelengths_nm());
}

TEST_F(ZeltoTest, CountLimitsWhatTheCallerGets) {
    std::vector<double> table(4096, -1.0);
    EXPECT_EQ(libzelto_get_wavelengths(0, &status, table.data(), 100), 100);
    EXPECT_EQ(table[99], zelto->wavelengths_nm()[99]);
    EXPECT_EQ(table[100], -1.0);

    // The full table went to the cache: no transfer for the rest.
    zelto->clear_log();
    EXPECT_EQ(libzelto_get_wavelengths(0, &status, table.data(), 4096), 2048);
    EXPECT_TRUE(zelto->transfers().empty());
    EXPECT_EQ(std::vector<double>(table.begin(), table.begin() + 2048), zelto->wavelengths_nm());
    EXPECT_EQ(table[2048], -1.0);

    for (int count : {0, -1}) {
        table.assign(4096, -1.0);
        EXPECT_EQ(libzelto_get_wavelengths(0, &status, table.data(), count), 0);
        EXPECT_EQ(table[0], -1.0);
    }
}

TEST_F(ZeltoTest, CachedTableOutlivesRewrittenSlots) {
    std::vector<double> first(2048), later(2048);
    ASSERT_EQ(libzelto_get_wavelengths(0, &status, first.data(), 2048), 2048);
    const char c0[] = "500";
    EXPECT_EQ(libzelto_write_eeprom_slot(0, &status, 21, c0, sizeof c0), 1);
    ASSERT_EQ(libzelto_get_wavelengths(0, &status, later.data(), 2048), 2048);
    EXPECT_EQ(later, first);

    // Reopened, the device reads its slots again.
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    ASSERT_EQ(libzelto_get_wavelengths(0, &status, later.data(), 2048), 2048);
    EXPECT_EQ(later[0], 500.0);
}

// A table computed while a slot read failed is delivered but not kept: the next call
// reads the slots again instead of serving a table built from missing coefficients.
TEST_F(ZeltoTest, TableFromAFailedSlotReadIsNotKept) {
    ASSERT_EQ(libzelto_get_raw_spectrum_length(0, &status), 2048);  // transfers 1 and 2
    sim::Faults f;
    f.unplug_after_transfers = 5;  // the slot 22 command is the last the instrument takes
    zelto->set_faults(f);
    std::vector<double> table(2048);
    EXPECT_EQ(libzelto_get_wavelengths(0, &status, table.data(), 2048), 2048);
    EXPECT_EQ(status, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(table[1], table[0]);  // only c0 arrived
    status = kUntouched;
    EXPECT_EQ(libzelto_get_wavelengths(0, &status, table.data(), 2048), 2048);
    EXPECT_EQ(status, LIBUSB_ERROR_NO_DEVICE);  // it asked the instrument again
}

// A larger pixel count found later is served from the cache: beyond the old length it
// holds what opening left there.
TEST_F(ZeltoTest, CacheKeepsItsLengthWhenThePixelCountGrows) {
    std::vector<double> table(4096, -1.0);
    ASSERT_EQ(libzelto_get_wavelengths(0, &status, table.data(), 4096), 2048);
    zelto->set_slot(4, text("4096"));
    ASSERT_EQ(libzelto_get_raw_spectrum_length(0, &status), 4096);
    EXPECT_EQ(libzelto_get_wavelengths(0, &status, table.data(), 4096), 4096);
    EXPECT_EQ(table[2047], zelto->wavelengths_nm()[2047]);
    EXPECT_EQ(table[2048], 0.0);
    EXPECT_EQ(table[4095], 0.0);
}

}  // namespace
}  // namespace kavri::test
