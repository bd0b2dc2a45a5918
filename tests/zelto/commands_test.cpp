// Every zelto command: its frame byte for byte, the reply it asks for, the pause before
// that read, its result; bad indices; reply decoding; cooler temperatures that cannot be
// encoded.
#include "zelto_test.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

namespace kavri::test {
namespace {

using Call = std::function<double(int index, int* status)>;

// Captureless lambdas in the table below can name this and big_buffer because both have static
// storage; a local buffer would need a capture. SendsFrameReadsReplyAfterPause leaves their
// contents unchecked: VersionTextLandsInTheCallersBuffer looks at copied text.
char buffer16[16];
char big_buffer[2048];

// One row holds a call with its arguments fixed inside the lambda and the exact traffic that call
// must cause. The test supplies only the index and the status pointer. Call returns double so that
// int and temperature results share one field; the int results here are small enough to convert
// exactly, so they can be compared with ==.
struct CommandCase {
    std::string name;
    Call call;
    // Opcode first, then the arguments, each low byte first. Most arguments take two bytes; the
    // integration time and both external trigger parameters take four, and the GPIO input number
    // takes one.
    Bytes frame;
    std::uint8_t reply_endpoint;
    // Bytes the read asks for, not bytes that must arrive or reach the caller: a slot read asks
    // for 256 even when the caller wants 16.
    int reply_requested;
    // The rows that access EEPROM slots or the whole EEPROM need 10 ms, the others 30 ms.
    int pause_ms;  // at least this long between the frame and the reply read
    double result;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// Wider arguments are cut to the field: 66344 is 0x10328, so 28 03 is sent, and slot 0x10004
// becomes slot 4. Temperatures are sent as signed tenths, truncated toward zero: -5.0 gives -50,
// which is CE FF; 12.37 gives 123, which is 7B 00. Truncation also lets 3276.79 through as 32767,
// the largest value that fits, while -3276.8 gives -32768, the smallest.
const CommandCase kCommands[] = {
    {"integration_time", [](int i, int* s) { return libzelto_set_integration_time_microsec(i, s, 1000); },
     {0x1F, 0xE8, 0x03, 0x00, 0x00}, 0x81, 2, 30, 1},
    {"trigger_mode_cut_to_16_bits", [](int i, int* s) { return libzelto_set_trigger_mode(i, s, 66344); },
     {0x20, 0x28, 0x03}, 0x81, 2, 30, 1},
    {"average", [](int i, int* s) { return libzelto_set_average(i, s, 3); }, {0x21, 0x03, 0x00}, 0x81, 2, 30, 1},
    {"boxcar", [](int i, int* s) { return libzelto_set_boxcar(i, s, 0x0105); }, {0x22, 0x05, 0x01}, 0x81, 2, 30, 1},
    {"light_mode", [](int i, int* s) { return libzelto_set_light_mode(i, s, 1, 0x1234); },
     {0x25, 0x01, 0x00, 0x34, 0x12}, 0x81, 2, 30, 1},
    {"external_trigger_parameter", [](int i, int* s) { return libzelto_set_external_trigger_parameter(i, s, 1, 2); },
     {0x26, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00}, 0x81, 2, 30, 1},
    {"external_trigger_timeout", [](int i, int* s) { return libzelto_set_external_trigger_timeout(i, s, 500); },
     {0x27, 0xF4, 0x01}, 0x81, 2, 30, 1},
    {"gpiox", [](int i, int* s) { return libzelto_set_gpiox(i, s, 3, -1); }, {0x29, 0x03, 0x00, 0xFF, 0xFF}, 0x81, 2, 30, 1},
    {"gpio_input_low_byte_sent", [](int i, int* s) { return libzelto_read_gpio_input(i, s, 511); },
     {0x2A, 0xFF}, 0x81, 2, 30, 1000},
    {"shutter", [](int i, int* s) { return libzelto_set_shutter_open(i, s, 0); }, {0x2B, 0x00, 0x00}, 0x81, 2, 30, 1},
    {"watchdog", [](int i, int* s) { return libzelto_set_watchdog(i, s, 1, 30); }, {0x2D, 0x01, 0x00, 0x1E, 0x00}, 0x81, 2, 30, 1},
    {"running_mode", [](int i, int* s) { return libzelto_set_running_mode(i, s, 2); }, {0x2F, 0x02, 0x00}, 0x81, 2, 30, 1},
    {"laser_power", [](int i, int* s) { return libzelto_set_laser_power(i, s, 100, 200); },
     {0x30, 0x64, 0x00, 0xC8, 0x00}, 0x81, 2, 30, 1},
    {"laser_switch", [](int i, int* s) { return libzelto_set_laser_switch(i, s, 1, 0); },
     {0x31, 0x01, 0x00, 0x00, 0x00}, 0x81, 2, 30, 1},
    {"tec_set_point", [](int i, int* s) { return libzelto_read_tec_set_point(i, s); }, {0x36}, 0x81, 2, 30, 25.0},
    {"tec_current_temperature", [](int i, int* s) { return libzelto_read_tec_current_temperature(i, s); },
     {0x36}, 0x81, 2, 30, 25.0},
    {"tec_temperature_negative", [](int i, int* s) { return libzelto_set_tec_temperature(i, s, -5.0); },
     {0x37, 0xCE, 0xFF}, 0x81, 2, 30, 1},
    {"tec_temperature_truncated", [](int i, int* s) { return libzelto_set_tec_temperature(i, s, 12.37); },
     {0x37, 0x7B, 0x00}, 0x81, 2, 30, 1},
    {"tec_temperature_largest", [](int i, int* s) { return libzelto_set_tec_temperature(i, s, 3276.79); },
     {0x37, 0xFF, 0x7F}, 0x81, 2, 30, 1},
    {"tec_temperature_smallest", [](int i, int* s) { return libzelto_set_tec_temperature(i, s, -3276.8); },
     {0x37, 0x00, 0x80}, 0x81, 2, 30, 1},
    {"save_reference", [](int i, int* s) { return libzelto_save_as_reference_spectrum(i, s); }, {0x61}, 0x81, 2, 30, 1},
    {"save_dark", [](int i, int* s) { return libzelto_save_as_dark_spectrum(i, s); }, {0x62}, 0x81, 2, 30, 1},
    {"stm32_version", [](int i, int* s) { return libzelto_get_stm32_version(i, s, buffer16, 0); }, {0x63}, 0x81, 16, 30, 1},
    {"fpga_version", [](int i, int* s) { return libzelto_get_fpga_version(i, s, buffer16, 0); }, {0x66}, 0x81, 16, 30, 1},
    {"read_slot_300", [](int i, int* s) { return libzelto_read_eeprom_slot(i, s, 300, buffer16, 16); },
     {0x5C, 0x2C, 0x01}, 0x81, 256, 10, 1},
    {"read_slot_cut_to_16_bits", [](int i, int* s) { return libzelto_read_eeprom_slot(i, s, 0x10004, buffer16, 16); },
     {0x5C, 0x04, 0x00}, 0x81, 256, 10, 1},
    {"write_slot", [](int i, int* s) { return libzelto_write_eeprom_slot(i, s, 300, "AB", 2); },
     {0x5B, 0x2C, 0x01, 0x41, 0x42}, 0x81, 2, 10, 1},
    {"write_slot_empty", [](int i, int* s) { return libzelto_write_eeprom_slot(i, s, 300, "AB", 0); },
     {0x5B, 0x2C, 0x01}, 0x81, 2, 10, 1},
    {"read_all_eeprom", [](int i, int* s) { return libzelto_read_all_eeprom(i, s, big_buffer, 2048); },
     {0x60}, 0x81, 2048, 10, 1},
    {"flush_eeprom", [](int i, int* s) { return libzelto_flush_all_eeprom(i, s); }, {0x5F}, 0x81, 2, 10, 1},
};

class ZeltoCommands : public ZeltoTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ZeltoCommands, SendsFrameReadsReplyAfterPause) {
    const CommandCase& c = GetParam();
    // Set for every row, though only the GPIO input row reads it. That row asks for input 511,
    // which goes out as 0xFF, so the answer 1000 shows that the low byte selected the input.
    zelto->set_gpio_input(0xFF, 1000);

    EXPECT_EQ(c.call(0, &status), c.result);
    // The fixture starts status at kUntouched, so 0 here means the call itself wrote success.
    EXPECT_EQ(status, 0);
    // The whole list is compared, so a second or repeated frame fails as well as a wrong byte.
    ASSERT_EQ(frames(), std::vector<Bytes>{c.frame});

    const std::vector<sim::Transfer> log = zelto->transfers();
    // Exactly one write and one read. This must be an ASSERT, because the lines below index both
    // entries.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].endpoint, 0x01);
    EXPECT_EQ(log[1].endpoint, c.reply_endpoint);
    EXPECT_EQ(log[1].requested, c.reply_requested);
    // Measured from the end of the write to the start of the read, so time spent sending does not
    // count as pause. Only the minimum is checked, since the scheduler may add any delay.
    EXPECT_GE(ms_between(log[0].completed, log[1].submitted), c.pause_ms);
}

// The case name becomes part of the test name, so it must be unique in the table and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Zelto, ZeltoCommands, ::testing::ValuesIn(kCommands),
                         [](const auto& info) { return info.param.name; });

// Every per-device operation refuses an index that names no device: result 0, nothing
// sent, status and the caller's buffers untouched.
TEST_F(ZeltoTest, BadIndexSendsNothingAndTouchesNothing) {
    char text[64];
    double values[64];
    // The remaining arguments are ordinary values, so that the index is the reason for a refusal.
    // Lambdas that take a buffer capture the locals by reference; the lengths they pass match the
    // 64 elements of text and values.
    const std::vector<Call> calls = {
        [](int i, int* s) { return libzelto_set_integration_time_microsec(i, s, 1000); },
        [](int i, int* s) { return libzelto_set_trigger_mode(i, s, 1); },
        [](int i, int* s) { return libzelto_set_average(i, s, 1); },
        [](int i, int* s) { return libzelto_set_boxcar(i, s, 1); },
        [](int i, int* s) { return libzelto_set_light_mode(i, s, 1, 1); },
        [](int i, int* s) { return libzelto_set_external_trigger_parameter(i, s, 1, 1); },
        [](int i, int* s) { return libzelto_set_external_trigger_timeout(i, s, 1); },
        [](int i, int* s) { return libzelto_set_gpiox(i, s, 1, 1); },
        [](int i, int* s) { return libzelto_read_gpio_input(i, s, 1); },
        [](int i, int* s) { return libzelto_set_shutter_open(i, s, 1); },
        [](int i, int* s) { return libzelto_set_watchdog(i, s, 1, 1); },
        [](int i, int* s) { return libzelto_set_running_mode(i, s, 1); },
        [](int i, int* s) { return libzelto_set_laser_power(i, s, 1, 1); },
        [](int i, int* s) { return libzelto_set_laser_switch(i, s, 1, 1); },
        [](int i, int* s) { return libzelto_read_tec_set_point(i, s); },
        [](int i, int* s) { return libzelto_read_tec_current_temperature(i, s); },
        [](int i, int* s) { return libzelto_set_tec_temperature(i, s, 20.0); },
        [](int i, int* s) { return libzelto_save_as_reference_spectrum(i, s); },
        [](int i, int* s) { return libzelto_save_as_dark_spectrum(i, s); },
        [&](int i, int* s) { return libzelto_get_stm32_version(i, s, text, 0); },
        [&](int i, int* s) { return libzelto_get_fpga_version(i, s, text, 0); },
        [&](int i, int* s) { return libzelto_read_eeprom_slot(i, s, 0, text, 64); },
        [](int i, int* s) { return libzelto_write_eeprom_slot(i, s, 0, "A", 1); },
        [&](int i, int* s) { return libzelto_read_all_eeprom(i, s, text, 64); },
        [](int i, int* s) { return libzelto_flush_all_eeprom(i, s); },
        [&](int i, int* s) { return libzelto_get_model(i, s, text, 64); },
        [&](int i, int* s) { return libzelto_get_serial_number(i, s, text, 64); },
        [](int i, int* s) { return libzelto_get_raw_spectrum_length(i, s); },
        [&](int i, int* s) { return libzelto_get_wavelengths(i, s, values, 64); },
        [&](int i, int* s) { return libzelto_get_raw_spectrum(i, s, values, 64); },
        [&](int i, int* s) { return libzelto_get_reduced_spectrum(i, s, values, 64); },
        [&](int i, int* s) { return libzelto_get_processed_spectrum(i, s, values, 64); },
    };
    // One below the first index, one just past the instrument at index 0, and one far outside.
    for (int index : {-1, 1, 1000}) {
        for (std::size_t k = 0; k < calls.size(); ++k) {
            // The lambdas have no names, so a failure is found by its position counted from 0:
            // call 21 is the slot read.
            SCOPED_TRACE("index " + std::to_string(index) + ", call " + std::to_string(k));
            // Refilled before each call, so that a write is blamed on the call that made it. 0x5A
            // is below 128 and so compares equal to a char whether char is signed or not.
            std::memset(text, 0x5A, sizeof text);
            std::fill(std::begin(values), std::end(values), -3.0);
            status = kUntouched;
            EXPECT_EQ(calls[k](index, &status), 0.0);
            EXPECT_EQ(status, kUntouched);
            EXPECT_EQ(std::count(text, text + sizeof text, 0x5A), 64);
            EXPECT_EQ(std::count(std::begin(values), std::end(values), -3.0), 64);
        }
    }
    // Checked once after all 96 calls (32 operations, three indices), so a single stray transfer
    // from one of them fails here.
    EXPECT_TRUE(zelto->transfers().empty());
}

// The three names that are no zelto commands answer 1 and send nothing, whatever the index.
TEST_F(ZeltoTest, FixedResultNamesAnswerOne) {
    // Index 0 names the instrument, -1 and 5 name none; the answer must not depend on it.
    for (int index : {-1, 0, 5}) {
        EXPECT_EQ(libzelto_get_electric_dark_pixel_indices(index, &status), 1);
        EXPECT_EQ(libzelto_get_min_integration_time_microsec(index, &status), 1);
        EXPECT_EQ(libzelto_set_auto_integration_time(index, &status), 1);
    }
    EXPECT_EQ(status, kUntouched);
    EXPECT_TRUE(zelto->transfers().empty());
}

// A canned reply and the value it must decode to. The opcode must be the one that the call sends,
// otherwise the override does not apply and the simulated instrument gives its usual answer.
struct DecodeCase {
    std::string name;
    std::uint8_t opcode;
    Bytes reply;
    Call call;
    double result;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// Replies are 16 bits, low byte first: E8 03 is 0x03E8, or 1000. The same bytes FF FF mean 65535
// as a GPIO input but -1 tenth, so -0.1, as a temperature, which shows that one is unsigned and
// the other signed. Bytes that do not arrive count as zero: a lone 07 reads as 7, an empty reply
// as 0.
const DecodeCase kDecodes[] = {
    {"gpio_1000", 0x2A, {0xE8, 0x03}, [](int i, int* s) { return libzelto_read_gpio_input(i, s, 0); }, 1000},
    {"gpio_unsigned", 0x2A, {0xFF, 0xFF}, [](int i, int* s) { return libzelto_read_gpio_input(i, s, 0); }, 65535},
    {"gpio_one_byte", 0x2A, {0x07}, [](int i, int* s) { return libzelto_read_gpio_input(i, s, 0); }, 7},
    {"gpio_nothing", 0x2A, {}, [](int i, int* s) { return libzelto_read_gpio_input(i, s, 0); }, 0},
    {"tec_25", 0x36, {0xFA, 0x00}, [](int i, int* s) { return libzelto_read_tec_set_point(i, s); }, 25.0},
    {"tec_minus_5", 0x36, {0xCE, 0xFF}, [](int i, int* s) { return libzelto_read_tec_set_point(i, s); }, -5.0},
    {"tec_minus_tenth", 0x36, {0xFF, 0xFF}, [](int i, int* s) { return libzelto_read_tec_set_point(i, s); }, -0.1},
    {"tec_second_name", 0x36, {0xCE, 0xFF}, [](int i, int* s) { return libzelto_read_tec_current_temperature(i, s); }, -5.0},
    {"tec_nothing", 0x36, {}, [](int i, int* s) { return libzelto_read_tec_set_point(i, s); }, 0.0},
};

class ZeltoDecoding : public ZeltoTest, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(ZeltoDecoding, DecodesTheReply) {
    const DecodeCase& c = GetParam();
    zelto->set_reply_override(c.opcode, c.reply);
    EXPECT_EQ(c.call(0, &status), c.result);
    // Holds for the short and empty replies too: a transfer that completes with few bytes or none
    // is still a success.
    EXPECT_EQ(status, 0);
}

INSTANTIATE_TEST_SUITE_P(Zelto, ZeltoDecoding, ::testing::ValuesIn(kDecodes),
                         [](const auto& info) { return info.param.name; });

TEST_F(ZeltoTest, CoolerSetPointReadsBackWithItsSign) {
    // Each value is a whole number of tenths, so truncation loses nothing on the way out. The last
    // two are the ends of the range, -32768 and 32767 tenths.
    for (double celsius : {-5.0, -0.1, 0.0, 25.0, -3276.8, 3276.7}) {
        EXPECT_EQ(libzelto_set_tec_temperature(0, &status, celsius), 1);
        // Allows a few units in the last place, since turning tenths back into a double may round
        // differently from the literal.
        EXPECT_DOUBLE_EQ(libzelto_read_tec_set_point(0, &status), celsius);
    }
}

// A temperature whose tenths do not fit 16 signed bits would set another temperature.
TEST_F(ZeltoTest, CoolerRefusesTemperaturesItCannotEncode) {
    const double inf = std::numeric_limits<double>::infinity();
    // 3276.8 and -3276.9 are 32768 and -32769 tenths, each one step outside 16 signed bits. The
    // others need refusing before any conversion, because casting an out-of-range double to an
    // integer is undefined. NaN compares false with both limits, so a test for "too small or too
    // large" alone would let it pass.
    for (double celsius : {std::nan(""), inf, -inf, 3276.8, -3276.9, 1e300}) {
        SCOPED_TRACE(celsius);
        EXPECT_EQ(libzelto_set_tec_temperature(0, &status, celsius), 0);
        EXPECT_EQ(status, kUntouched);
    }
    EXPECT_TRUE(zelto->transfers().empty());
    // Still the 25.0 degrees the simulated instrument starts with.
    EXPECT_EQ(zelto->settings().tec_set_point_tenths, 250);
}

TEST_F(ZeltoTest, VersionTextLandsInTheCallersBuffer) {
    char version[16];
    std::memset(version, 0xAA, sizeof version);
    EXPECT_EQ(libzelto_get_stm32_version(0, &status, version, 0), 1);
    // The text has 14 characters, and the filler has no zero byte, so the terminator that this
    // comparison relies on came with the reply.
    EXPECT_STREQ(version, "ZT-STM32 2.4.1");

    // A short answer: only the bytes that came change; no terminator is added.
    zelto->set_reply_override(0x66, {'1', '.', '7', '.', '2'});
    // Refilled, or the rest of the longer first version would still stand behind the five new
    // bytes.
    std::memset(version, 0xAA, sizeof version);
    EXPECT_EQ(libzelto_get_fpga_version(0, &status, version, 0), 1);
    EXPECT_EQ(std::string(version, 5), "1.7.2");
    // Without the cast the int 170 would never equal a filler byte where char is signed. 16 - 5
    // leaves 11 bytes untouched.
    EXPECT_EQ(std::count(version + 5, version + 16, static_cast<char>(0xAA)), 11);
}

// Checks the meaning of the frames from the instrument's side. Pairs such as 10 and 20 differ, so
// swapped arguments would show.
TEST_F(ZeltoTest, InstrumentKeepsWhatItWasSent) {
    libzelto_set_integration_time_microsec(0, &status, 250000);
    libzelto_set_average(0, &status, 4);
    libzelto_set_boxcar(0, &status, 2);
    libzelto_set_trigger_mode(0, &status, 1);
    libzelto_set_external_trigger_parameter(0, &status, 10, 20);
    libzelto_set_gpiox(0, &status, 2, 1);
    libzelto_set_laser_power(0, &status, 1, 300);
    libzelto_set_laser_switch(0, &status, 1, 1);
    libzelto_set_shutter_open(0, &status, 0);
    libzelto_set_light_mode(0, &status, 1, 50);
    libzelto_set_tec_temperature(0, &status, -12.5);
    // Copied after the last command, so a command that overwrote an earlier setting would be
    // noticed too.
    const sim::ZeltoSettings s = zelto->settings();
    EXPECT_EQ(s.integration_us, 250000u);
    EXPECT_EQ(s.averages, 4);
    EXPECT_EQ(s.boxcar, 2);
    EXPECT_EQ(s.trigger_mode, 1);
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(s.external_trigger_parameter, (std::array<std::uint32_t, 2>{10, 20}));
    EXPECT_EQ(s.gpio_output, (std::array<std::uint16_t, 2>{2, 1}));
    EXPECT_EQ(s.laser_power, (std::array<std::uint16_t, 2>{1, 300}));
    EXPECT_EQ(s.laser_switch, (std::array<std::uint16_t, 2>{1, 1}));
    EXPECT_EQ(s.shutter_open, 0);
    EXPECT_EQ(s.light_mode, (std::array<std::uint16_t, 2>{1, 50}));
    EXPECT_EQ(s.tec_set_point_tenths, -125);
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace kavri::test
