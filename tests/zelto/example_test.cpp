// The acquisition example, run as its own process against a simulated zelto instrument
// on the umockdev bus (the child reaches the same emulated devices through the testbed).
#include "sim_test.h"
#include "sim/zelto/zelto_instrument.h"
#include "testbed_child.h"

#include <cstdio>
#include <string>

namespace kavri::test {
namespace {

class ZeltoExample : public SimTest {};

TEST_F(ZeltoExample, PrintsIdentityRangeAndStrongestLines) {
    plug<sim::ZeltoInstrument>();
    const std::string out = run_on_testbed(bus(), KAVRI_ACQUIRE_ZELTO);

    EXPECT_NE(out.find("Model:         ZT-UVN-2048\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Serial number: ZT24A0117\n"), std::string::npos);
    EXPECT_NE(out.find("Pixels:        2048\n"), std::string::npos);
    EXPECT_NE(out.find("Wavelengths:   199.86 nm to 1102.25 nm\n"), std::string::npos);
    // The lamp's strongest line, at its wavelength, leads the list.
    const auto lines = out.find("Strongest lines:\n");
    ASSERT_NE(lines, std::string::npos);
    double nm = 0, counts = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + lines + 17, " %lf nm %lf counts", &nm, &counts), 2);
    EXPECT_NEAR(nm, 546.07, 0.1);
    EXPECT_GT(counts, 1000);
}

}  // namespace
}  // namespace kavri::test
