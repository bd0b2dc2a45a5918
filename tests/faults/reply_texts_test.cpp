// Number texts in EEPROM replies that the fuzzers found read differently from the C
// library's atof: hexadecimal forms that end early ("0x" with a sign, "nan" or an
// exponent without digits behind it). They read as atof reads them.
#include "sim_test.h"

#include "kavri.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"

namespace kavri::test {
namespace {

TEST_F(SimTest, ZeltoCoefficientTextsEndWhereAtofEnds) {
    auto zelto = plug<sim::ZeltoInstrument>();
    zelto->set_slot_text(21, "0xNAN");        // the 0 before the x: c0 = 0
    zelto->set_slot_text(22, "0x10p+-3");     // no exponent digits: c1 = 0x10 = 16
    for (int slot : {23, 24, 25}) zelto->set_slot_text(slot, "0");
    zelto->set_slot(26, {0});                 // empty: fourth order
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    int status = 0;
    double nm[4] = {};
    ASSERT_EQ(libzelto_get_wavelengths(0, &status, nm, 4), 4);
    EXPECT_EQ(nm[0], 0.0);
    EXPECT_EQ(nm[1], 16.0);
    EXPECT_EQ(nm[3], 48.0);
}

TEST_F(SimTest, OceanCoefficientTextsEndWhereAtofEnds) {
    auto ocean = plug<sim::OceanInstrument>();
    ocean->set_slot_text(1, "0x-22");  // a sign after the x: c0 = 0
    ocean->set_slot_text(2, "0X1p");   // c1 = 1
    ocean->set_slot_text(3, "0");
    ocean->set_slot_text(4, "0");
    ocean->set_slot(19, {0});
    ocean->set_slot(20, {0});
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    int status = 0;
    double nm[3] = {};
    ASSERT_EQ(libbrevon_get_wavelengths(0, &status, nm, 3), 3);
    EXPECT_EQ(nm[0], 0.0);
    EXPECT_EQ(nm[2], 2.0);
}

}  // namespace
}  // namespace kavri::test
