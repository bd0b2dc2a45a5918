// The Ocean-compatible acquisition example, run as its own process against a simulated
// instrument on the umockdev bus (the child reaches the same emulated devices through
// the testbed).
#include "sim/ocean/ocean_instrument.h"
#include "sim_test.h"
#include "testbed_child.h"

#include <cstdio>
#include <string>

namespace kavri::test {
namespace {

class OceanExample : public SimTest {};

TEST_F(OceanExample, PrintsIdentityRangeAndStrongestLines) {
    plug<sim::OceanInstrument>("GQB~S12345");
    const std::string out = run_on_testbed(bus(), KAVRI_ACQUIRE_OCEAN " 50000");

    EXPECT_NE(out.find("Instrument 0\nModel:         QB2002\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Serial number: S12345\n"), std::string::npos);
    EXPECT_NE(out.find("Pixels:        4096\n"), std::string::npos);
    EXPECT_NE(out.find("Wavelengths:   190.00 nm to 1034.80 nm\n"), std::string::npos);
    EXPECT_NE(out.find("Integration:   50 ms\n"), std::string::npos);
    // The lamp's strongest line, at its wavelength, leads the list.
    const auto lines = out.find("Strongest lines:\n");
    ASSERT_NE(lines, std::string::npos);
    double nm = 0, counts = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + lines + 17, " %lf nm %lf counts", &nm, &counts), 2);
    EXPECT_NEAR(nm, 546.07, 0.3);
    EXPECT_GT(counts, 10000);
}

}  // namespace
}  // namespace kavri::test
