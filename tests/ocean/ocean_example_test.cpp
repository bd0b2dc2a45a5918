// The Ocean-compatible acquisition example, run as its own process against a simulated
// instrument on the umockdev bus (the child reaches the same emulated devices through
// the testbed).
#include "sim/ocean/ocean_instrument.h"
#include "sim_test.h"
#include "umockdev_bus.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace kavri::test {
namespace {

class OceanExample : public SimTest {};

std::string run(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
    EXPECT_EQ(pclose(pipe), 0) << out;
    return out;
}

TEST_F(OceanExample, PrintsIdentityRangeAndStrongestLines) {
    auto* umockdev = dynamic_cast<sim::UmockdevBus*>(&bus());
    ASSERT_NE(umockdev, nullptr);
    plug<sim::OceanInstrument>("GQB~S12345");
    setenv("UMOCKDEV_DIR", umockdev->root_dir().c_str(), 1);
    setenv("LD_PRELOAD", "libumockdev-preload.so.0", 1);
    // A sanitizer build of the example: its runtime then follows the preload library.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS",
           ((asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0").c_str(), 1);
    const std::string out = run(KAVRI_ACQUIRE_OCEAN " 50000");
    unsetenv("LD_PRELOAD");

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
