// Names the two sets share: each liboceanoptics_ name does what its libbrevon_ twin does,
// frame for frame and result for result.
#include "ocean_test.h"

#include <cstring>
#include <functional>

namespace kavri::test {
namespace {

class OceanSharedNames : public OceanTest {};

// Each pair runs against one instrument, the liboceanoptics_ call first and its libbrevon_ twin
// second, and the two must agree in return value and in the frames the instrument logged. Nothing
// reopens or resets the instrument between rows, so a setting made by one row can still be in
// force for later ones: set_average with 4, for example, comes just before get_average.
TEST_F(OceanSharedNames, SameFramesAndResults) {
    // The instrument is opened through the liboceanoptics_ set, yet both twins address it as index
    // 0, so the libbrevon_ calls act on a record their own set did not open.
    auto model = open_oceanoptics("ABC~123");
    // The lambdas below capture these locals by reference, so they must be declared before the
    // table and outlive its use, and both twins of a pair write into the same storage. The sizes
    // match the capacities passed in the calls, 64 for text and 8 for values; the two version rows
    // pass capacity 0 instead, a buffer with no room.
    char text[64];
    double values[8];
    int value = 0, words[2] = {};
    // The balance getter receives the address of half for two separate outputs. Neither is part of
    // the compared result, so it does not matter which write lands last.
    unsigned short half = 0;
    using Call = std::function<double(int*)>;
    // Call returns double so that integer results and temperatures fit one table; an int converts
    // to double without loss. The loop supplies the status pointer and the lambda fixes the other
    // arguments, which must be the same in both halves of a pair. In the closing row s is not
    // null, so the second argument is 0, and index 5 is one this test, with its single instrument,
    // has not opened.
    const std::pair<Call, Call> twins[] = {
        {[](int* s) { return liboceanoptics_set_integration_time_microsec(0, s, 1000); },
         [](int* s) { return libbrevon_set_integration_time_microsec(0, s, 1000); }},
        {[](int* s) { return liboceanoptics_set_integration_time_microsec_with_confirm(0, s, 7); },
         [](int* s) { return libbrevon_set_integration_time_microsec_with_confirm(0, s, 7); }},
        {[](int* s) { return liboceanoptics_set_trigger_mode(0, s, 3); },
         [](int* s) { return libbrevon_set_trigger_mode(0, s, 3); }},
        {[](int* s) { return liboceanoptics_set_trigger_mode_with_confirm(0, s, 3); },
         [](int* s) { return libbrevon_set_trigger_mode_with_confirm(0, s, 3); }},
        {[](int* s) { return liboceanoptics_set_trigger_delay(0, s, 1, 2, 3); },
         [](int* s) { return libbrevon_set_trigger_delay(0, s, 1, 2, 3); }},
        {[](int* s) { return liboceanoptics_set_average(0, s, 4); },
         [](int* s) { return libbrevon_set_average(0, s, 4); }},
        {[](int* s) { return liboceanoptics_get_average(0, s); }, [](int* s) { return libbrevon_get_average(0, s); }},
        {[](int* s) { return liboceanoptics_set_boxcar(0, s, 2); }, [](int* s) { return libbrevon_set_boxcar(0, s, 2); }},
        {[](int* s) { return liboceanoptics_get_boxcar(0, s); }, [](int* s) { return libbrevon_get_boxcar(0, s); }},
        {[](int* s) { return liboceanoptics_set_shutter_open(0, s, 1); },
         [](int* s) { return libbrevon_set_shutter_open(0, s, 1); }},
        {[](int* s) { return liboceanoptics_read_tec_temperature(0, s); },
         [](int* s) { return libbrevon_read_tec_temperature(0, s); }},
        {[](int* s) { return liboceanoptics_read_tec_set_point(0, s); },
         [](int* s) { return libbrevon_read_tec_set_point(0, s); }},
        {[](int* s) { return liboceanoptics_set_tec_temperature(0, s, -5.0); },
         [](int* s) { return libbrevon_set_tec_temperature(0, s, -5.0); }},
        {[&](int* s) { return liboceanoptics_get_stm32_version(0, s, text, 0); },
         [&](int* s) { return libbrevon_get_stm32_version(0, s, text, 0); }},
        {[&](int* s) { return liboceanoptics_get_fpga_version(0, s, text, 0); },
         [&](int* s) { return libbrevon_get_fpga_version(0, s, text, 0); }},
        {[](int* s) { return liboceanoptics_set_gpiox(0, s, 1, 2); }, [](int* s) { return libbrevon_set_gpiox(0, s, 1, 2); }},
        {[](int* s) { return liboceanoptics_get_gpiox(0, s, 1); }, [](int* s) { return libbrevon_get_gpiox(0, s, 1); }},
        {[](int* s) { return liboceanoptics_read_gpio_input(0, s, 0); },
         [](int* s) { return libbrevon_read_gpio_input(0, s, 0); }},
        {[](int* s) { return liboceanoptics_set_laser_power(0, s, 9); },
         [](int* s) { return libbrevon_set_laser_power(0, s, 9); }},
        {[](int* s) { return liboceanoptics_set_low_pixel_position(0, s, 3); },
         [](int* s) { return libbrevon_set_low_pixel_position(0, s, 3); }},
        {[](int* s) { return liboceanoptics_get_low_pixel_position(0, s); },
         [](int* s) { return libbrevon_get_low_pixel_position(0, s); }},
        {[](int* s) { return liboceanoptics_set_usb_serial_protocol(0, s, 0, 5); },
         [](int* s) { return libbrevon_set_usb_serial_protocol(0, s, 0, 5); }},
        {[&](int* s) { return liboceanoptics_get_usb_serial_protocol(0, s, 0, &value) * 100000 + value; },
         [&](int* s) { return libbrevon_get_usb_serial_protocol(0, s, 0, &value) * 100000 + value; }},
        {[](int* s) { return liboceanoptics_set_pixel_count(0, s, 2048); },
         [](int* s) { return libbrevon_set_pixel_count(0, s, 2048); }},
        {[](int* s) { return liboceanoptics_set_9214_balance_command(0, s, 1, 2, 3, 4, 5); },
         [](int* s) { return libbrevon_set_9214_balance_command(0, s, 1, 2, 3, 4, 5); }},
        {[&](int* s) { return liboceanoptics_get_9214_balance_command(0, s, &value, &half, &half, words) + words[1]; },
         [&](int* s) { return libbrevon_get_9214_balance_command(0, s, &value, &half, &half, words) + words[1]; }},
        {[&](int* s) { std::memset(text, 0, 64); return liboceanoptics_read_eeprom_slot(0, s, 0, text, 64) + text[1]; },
         [&](int* s) { std::memset(text, 0, 64); return libbrevon_read_eeprom_slot(0, s, 0, text, 64) + text[1]; }},
        {[](int* s) { return liboceanoptics_write_eeprom_slot(0, s, 8, "ab", 2); },
         [](int* s) { return libbrevon_write_eeprom_slot(0, s, 8, "ab", 2); }},
        {[&](int* s) { return liboceanoptics_get_serial_number(0, s, text, 64) + text[1]; },
         [&](int* s) { return libbrevon_get_serial_number(0, s, text, 64) + text[1]; }},
        {[&](int* s) { return liboceanoptics_get_wavelengths(0, s, values, 8) + values[7]; },
         [&](int* s) { return libbrevon_get_wavelengths(0, s, values, 8) + values[7]; }},
        {[&](int* s) { return liboceanoptics_get_formatted_spectrum(0, s, values, 8); },
         [&](int* s) { return libbrevon_get_formatted_spectrum(0, s, values, 8); }},
        {[](int* s) { return liboceanoptics_close_spectrometer(5, s ? 0 : 1); },
         [](int* s) { return libbrevon_close_spectrometer(5, s ? 0 : 1); }},
    };
    int n = 0;
    for (const auto& [ocean, brevon] : twins) {
        // The trace is the zero-based row, since the lambdas carry no name: a failure marked 2 is
        // the set_trigger_mode pair. Inserting a row shifts the numbers after it.
        SCOPED_TRACE(n++);
        int status = kStatusUntouched;
        // Drops the frames of the previous row, so that the log holds one call's traffic when it
        // is read.
        model->clear_log();
        const double ocean_result = ocean(&status);
        // The const auto takes a copy, which is needed because the log is cleared and refilled by
        // the twin before the comparison.
        const auto ocean_frames = model->frames();
        model->clear_log();
        const double brevon_result = brevon(&status);
        // No tolerance: a twin that rounded or scaled a reading differently would fail here.
        EXPECT_EQ(ocean_result, brevon_result);
        EXPECT_EQ(ocean_frames, model->frames());
    }
}

}  // namespace
}  // namespace kavri::test
