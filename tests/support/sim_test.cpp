#include "sim_test.h"

#include "kavri.h"


namespace kavri::test {

sim::Bus& test_bus() {
    static std::unique_ptr<sim::Bus> bus = sim::make_bus();
    return *bus;
}

void SimTest::SetUp() { (void)test_bus(); }

void SimTest::TearDown() {
    libzelto_close_all_spectrometers(0);
    libbrevon_close_all_spectrometers(0);
    test_bus().detach_all();
}

}  // namespace kavri::test
