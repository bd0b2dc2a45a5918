// How long the library waits between a command and its reply, counted by the library
// itself rather than by a clock, so a loaded machine cannot blur it: spectrum reads follow
// their command at once, every other exchange waits its family's pause. (This program
// links the static core to read that count.)
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"
#include "sim_test.h"

#include "kavri.h"
#include "registry/exchange.h"

#include <functional>
#include <string>
#include <vector>

namespace kavri::test {
namespace {

enum class Family { zelto, ocean };

struct PauseCase {
    std::string name;
    Family family;
    std::function<void(int* status)> call;
    std::uint64_t paused_ms;
};
void PrintTo(const PauseCase& c, std::ostream* os) { *os << c.name; }

std::vector<double> g_spectrum(4097);
char g_text[512];

const PauseCase kPauses[] = {
    {"zelto_raw_spectrum", Family::zelto,
     [](int* s) { libzelto_get_raw_spectrum(0, s, g_spectrum.data(), 4096); }, 0},
    {"zelto_reduced_spectrum", Family::zelto,
     [](int* s) { libzelto_get_reduced_spectrum(0, s, g_spectrum.data(), 2048); }, 0},
    {"zelto_processed_spectrum", Family::zelto,
     [](int* s) { libzelto_get_processed_spectrum(0, s, g_spectrum.data(), 2048); }, 0},
    {"ocean_formatted_spectrum", Family::ocean,
     [](int* s) { libbrevon_get_formatted_spectrum(0, s, g_spectrum.data(), 2048); }, 0},
    {"zelto_control_command", Family::zelto,
     [](int* s) { libzelto_set_integration_time_microsec(0, s, 1000); }, 30},
    {"zelto_eeprom_slot", Family::zelto,
     [](int* s) { libzelto_read_eeprom_slot(0, s, 1, g_text, sizeof g_text); }, 10},
    {"ocean_control_command", Family::ocean, [](int* s) { libbrevon_set_average(0, s, 2); }, 30},
    {"ocean_gpio_input", Family::ocean, [](int* s) { libbrevon_read_gpio_input(0, s, 0); }, 50},
};

class Pauses : public SimTest, public ::testing::WithParamInterface<PauseCase> {};

TEST_P(Pauses, EachExchangeWaitsItsFamilysPauseOrNone) {
    const PauseCase& c = GetParam();
    int status = 0;
    if (c.family == Family::zelto) {
        plug<sim::ZeltoInstrument>();
        ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
        ASSERT_EQ(libzelto_get_raw_spectrum_length(0, &status), 2048);  // reduced reads need it
    } else {
        plug<sim::OceanInstrument>();
        ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
        libbrevon_set_integration_time_microsec(0, &status, 1000);
    }
    ASSERT_EQ(status, 0);

    const std::uint64_t before = paused_ms_so_far();
    c.call(&status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(paused_ms_so_far() - before, c.paused_ms);
}

INSTANTIATE_TEST_SUITE_P(Registry, Pauses, ::testing::ValuesIn(kPauses),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kavri::test
