// Every per-device entry point, called with device indices that name no instrument:
// result 0 (0.0), nothing sent, status and every output left as the caller set them.
#include "guarded.h"
#include "sim_test.h"

#include "kavri.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"

#include <climits>
#include <functional>
#include <string>

namespace kavri::test {
namespace {

constexpr int kUntouched = 4242;

// Every output an entry point may write, each guarded.
struct Outputs {
    GuardedBytes text{64};
    GuardedDoubles values{4096};
    GuardedBytes result_words{4 * static_cast<int>(sizeof(int))};  // int results, shorts, pairs
    int* word(int k) { return reinterpret_cast<int*>(result_words.data()) + k; }
    unsigned short* half(int k) { return reinterpret_cast<unsigned short*>(result_words.data()) + k; }
    bool untouched() const {
        return text.untouched() && text.guards_intact() && values.untouched() &&
               values.guards_intact() && result_words.untouched() && result_words.guards_intact();
    }
};

using Call = std::function<double(int index, int* status, Outputs& o)>;
struct EntryPoint {
    const char* name;
    Call call;
};

#define EP(name, ...) {#name, [](int i, int* s, Outputs& o) -> double { (void)o; return name(i, s __VA_OPT__(,) __VA_ARGS__); }}

// The zelto and generic sets share their list of operations.
#define SET39(P)                                                                         \
    EP(P##set_integration_time_microsec, 1000), EP(P##set_trigger_mode, 1),              \
    EP(P##set_average, 2), EP(P##set_boxcar, 3), EP(P##set_light_mode, 1, 2),            \
    EP(P##set_external_trigger_parameter, 1, 2), EP(P##set_external_trigger_timeout, 5), \
    EP(P##set_gpiox, 1, 1), EP(P##read_gpio_input, 1), EP(P##set_shutter_open, 1),       \
    EP(P##set_watchdog, 1, 2), EP(P##set_running_mode, 1), EP(P##set_laser_power, 1, 2), \
    EP(P##set_laser_switch, 1, 1), EP(P##read_tec_set_point),                            \
    EP(P##read_tec_current_temperature), EP(P##set_tec_temperature, 20.0),               \
    EP(P##save_as_reference_spectrum), EP(P##save_as_dark_spectrum),                     \
    EP(P##get_stm32_version, o.text.data(), 16), EP(P##get_fpga_version, o.text.data(), 16), \
    EP(P##read_eeprom_slot, 1, o.text.data(), 64), EP(P##write_eeprom_slot, 1, "ab", 2), \
    EP(P##read_all_eeprom, o.text.data(), 64), EP(P##flush_all_eeprom),                  \
    EP(P##get_model, o.text.data(), 64), EP(P##get_serial_number, o.text.data(), 64),    \
    EP(P##get_raw_spectrum_length), EP(P##get_wavelengths, o.values.data(), 4096),       \
    EP(P##get_raw_spectrum, o.values.data(), 4096),                                      \
    EP(P##get_reduced_spectrum, o.values.data(), 4096),                                  \
    EP(P##get_processed_spectrum, o.values.data(), 4096)

// The two Ocean-compatible sets share theirs.
#define SET45(P)                                                                         \
    EP(P##set_integration_time_microsec, 1000),                                          \
    EP(P##set_integration_time_microsec_with_confirm, 1000), EP(P##set_trigger_mode, 1), \
    EP(P##set_trigger_mode_with_confirm, 1), EP(P##set_trigger_delay, 1, 2, 3),          \
    EP(P##set_average, 2), EP(P##get_average), EP(P##set_boxcar, 3), EP(P##get_boxcar),  \
    EP(P##set_shutter_open, 1), EP(P##read_tec_temperature), EP(P##read_tec_set_point),  \
    EP(P##set_tec_temperature, 20.0), EP(P##get_stm32_version, o.text.data(), 16),       \
    EP(P##get_fpga_version, o.text.data(), 16), EP(P##set_gpiox, 1, 1),                  \
    EP(P##get_gpiox, 1), EP(P##read_gpio_input, 0), EP(P##set_laser_switch, 1),          \
    EP(P##set_laser_power, 5), EP(P##set_low_pixel_position, 1),                         \
    EP(P##get_low_pixel_position), EP(P##set_usb_serial_protocol, 0, 1),                 \
    EP(P##get_usb_serial_protocol, 0, o.word(0)), EP(P##set_pixel_count, 2048),          \
    EP(P##set_9214_balance_command, 1, 2, 3, 4, 5),                                      \
    EP(P##get_9214_balance_command, o.word(0), o.half(2), o.half(3), o.word(2)),         \
    EP(P##read_eeprom_slot, 1, o.text.data(), 64), EP(P##write_eeprom_slot, 1, "ab", 2), \
    EP(P##get_serial_number, o.text.data(), 64), EP(P##get_model, o.text.data(), 64),    \
    EP(P##get_formatted_spectrum_length), EP(P##get_wavelengths, o.values.data(), 4096), \
    EP(P##get_formatted_spectrum, o.values.data(), 4096)

const EntryPoint kEntryPoints[] = {SET39(libzelto_), SET39(libkavri_), SET45(libbrevon_),
                                   SET45(liboceanoptics_)};

class BadIndex : public SimTest {
protected:
    void SetUp() override {
        SimTest::SetUp();
        zelto = plug<sim::ZeltoInstrument>();
        ocean = plug<sim::OceanInstrument>();
        ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);     // index 0
        ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);    // index 1
        zelto->clear_log();
        ocean->clear_log();
    }
    std::shared_ptr<sim::ZeltoInstrument> zelto;
    std::shared_ptr<sim::OceanInstrument> ocean;
};

TEST_F(BadIndex, EveryPerDeviceEntryPointRefusesAnIndexNamingNoDevice) {
    // Two instruments are open: 2 is the count.
    const int indices[] = {-1, -2, INT_MIN, 2, 3, 1000, INT_MAX};
    for (const EntryPoint& ep : kEntryPoints) {
        for (int index : indices) {
            SCOPED_TRACE(std::string(ep.name) + " index " + std::to_string(index));
            Outputs o;
            int status = kUntouched;
            EXPECT_EQ(ep.call(index, &status, o), 0.0);
            EXPECT_EQ(status, kUntouched);
            EXPECT_TRUE(o.untouched());
        }
    }
    EXPECT_TRUE(zelto->transfers().empty());
    EXPECT_TRUE(ocean->transfers().empty());
}

// The caller's status pointer is only written before a transfer, so a null one is harmless
// as long as the index names no device. (With a valid index it is dereferenced: the
// caller's fault, not checked by the library.)
TEST_F(BadIndex, NullStatusAndBuffersAreNotTouchedForABadIndex) {
    EXPECT_EQ(libzelto_get_raw_spectrum(5, nullptr, nullptr, 4096), 0);
    EXPECT_EQ(libzelto_get_model(-1, nullptr, nullptr, 64), 0);
    EXPECT_EQ(libbrevon_get_serial_number(2, nullptr, nullptr, 64), 0);
    EXPECT_EQ(libbrevon_get_9214_balance_command(2, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(libkavri_read_tec_set_point(INT_MAX, nullptr), 0.0);
    EXPECT_TRUE(zelto->transfers().empty());
    EXPECT_TRUE(ocean->transfers().empty());
}

}  // namespace
}  // namespace kavri::test
