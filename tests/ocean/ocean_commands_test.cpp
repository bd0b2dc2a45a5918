// Control commands: frames byte for byte, reply reads, pauses, decoding, refusals, bad
// indices, status reporting and a silent instrument.
#include "ocean_test.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

namespace kavri::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;

// One call and what it must put on the wire. call returns double so that int results and
// temperatures fit one table; result is what the call returns, not what it stores through
// pointers.
struct FrameCase {
    const char* name;
    std::function<double(int* status)> call;
    sim::Bytes frame;
    int reply_requested;  // bytes asked for on 0x81; 0: no read
    double result;
};

class OceanCommands : public OceanTest {};

// The cases share one instrument and run in table order, and several reading cases depend on
// settings made before them: get average returns the 1000 set just above it, get boxcar the 0x203,
// and the cooler reads 12.3 from the last temperature set. Moving a case can therefore change the
// result of another.
TEST_F(OceanCommands, FramesRepliesAndResults) {
    // Identity in the plain-letter form: its instrument does not answer the laser switch.
    auto model = open_brevon("A0001");
    // The lambdas below fill these by reference. version has the 16 bytes that the version calls
    // request, although the length passed to them is 0.
    char version[16];
    int protocol = 0, first = 0, words[2] = {};
    unsigned short second = 0, third = 0;
    const char abc[] = {'a', 'b', 'c'};
    // Values go out low byte first and are cut to the width of their field: 1000 is 0x03E8 and is
    // sent as E8 03, 66344 is 0x10328 and loses its top digit to become 28 03, and 0x1FF in a byte
    // field becomes FF. The cooler takes signed 16-bit tenths: -5.0 is -50 or 0xFFCE, sent CE FF,
    // and 12.37 is 123.7, cut to 123 or 0x7B and not rounded.
    const FrameCase cases[] = {
        {"integration time", [](int* s) { return libbrevon_set_integration_time_microsec(0, s, 1000); },
         bytes({0x02, 0xE8, 0x03, 0x00, 0x00}), 0, 1},
        {"integration time confirmed", [](int* s) { return libbrevon_set_integration_time_microsec_with_confirm(0, s, 1000); },
         bytes({0x17, 0xE8, 0x03, 0x00, 0x00}), 1, 1},
        {"trigger mode cut to 16 bits", [](int* s) { return libbrevon_set_trigger_mode(0, s, 66344); },
         bytes({0x0A, 0x28, 0x03}), 0, 1},
        {"trigger mode confirmed", [](int* s) { return libbrevon_set_trigger_mode_with_confirm(0, s, 5); },
         bytes({0x18, 0x05, 0x00}), 1, 1},
        {"trigger delay", [](int* s) { return libbrevon_set_trigger_delay(0, s, 1, 2, 3); },
         bytes({0x16, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0}), 0, 1},
        {"average", [](int* s) { return libbrevon_set_average(0, s, 1000); },
         bytes({0x14, 0xE8, 0x03}), 0, 1},
        {"get average", [](int* s) { return libbrevon_get_average(0, s); }, bytes({0x15}), 2, 1000},
        {"boxcar", [](int* s) { return libbrevon_set_boxcar(0, s, 0x10203); },
         bytes({0x45, 0x03, 0x02}), 0, 1},
        {"get boxcar is 50 alone", [](int* s) { return libbrevon_get_boxcar(0, s); }, bytes({0x50}), 2, 0x203},
        {"shutter", [](int* s) { return libbrevon_set_shutter_open(0, s, 0x101); }, bytes({0x49, 0x01}), 0, 1},
        {"cooler -5.0", [](int* s) { return libbrevon_set_tec_temperature(0, s, -5.0); },
         bytes({0x73, 0xCE, 0xFF}), 0, 1},
        {"cooler 12.37", [](int* s) { return libbrevon_set_tec_temperature(0, s, 12.37); },
         bytes({0x73, 0x7B, 0x00}), 0, 1},
        {"cooler temperature", [](int* s) { return libbrevon_read_tec_temperature(0, s); },
         bytes({0x72, 0x01, 0x00}), 2, 12.3},
        {"cooler set point", [](int* s) { return libbrevon_read_tec_set_point(0, s); },
         bytes({0x72, 0x02, 0x00}), 2, 12.3},
        {"stm32 version", [&](int* s) { return libbrevon_get_stm32_version(0, s, version, 0); },
         bytes({0x40, 0x01}), 16, 1},
        {"fpga version", [&](int* s) { return libbrevon_get_fpga_version(0, s, version, 0); },
         bytes({0x40, 0x02}), 16, 1},
        {"gpio cut to bytes", [](int* s) { return libbrevon_set_gpiox(0, s, 0x102, 0x1FF); },
         bytes({0x19, 0x02, 0xFF}), 0, 1},
        {"get gpio", [](int* s) { return libbrevon_get_gpiox(0, s, 2); }, bytes({0x1A, 0x02}), 2, 0xFF},
        {"gpio input is 72 alone", [](int* s) { return libbrevon_read_gpio_input(0, s, 99); }, bytes({0x72}), 1, 0},
        {"laser power", [](int* s) { return libbrevon_set_laser_power(0, s, 0x01020304); },
         bytes({0x0F, 0x04, 0x03, 0x02, 0x01}), 0, 1},
        {"low pixel position", [](int* s) { return libbrevon_set_low_pixel_position(0, s, 0x1FF); },
         bytes({0x6C, 0x00, 0x01, 0xFF}), 0, 1},
        {"get low pixel position", [](int* s) { return libbrevon_get_low_pixel_position(0, s); },
         bytes({0x6D, 0x00, 0x01}), 1, 0xFF},
        {"serial protocol", [](int* s) { return libbrevon_set_usb_serial_protocol(0, s, 7, 1000); },
         bytes({0x6C, 0x00, 0x02, 0xE8, 0x03}), 0, 1},
        {"get serial protocol", [&](int* s) { return libbrevon_get_usb_serial_protocol(0, s, 7, &protocol); },
         bytes({0x6D, 0x00, 0x02}), 2, 1},
        {"pixel count uses 6D", [](int* s) { return libbrevon_set_pixel_count(0, s, 2048); },
         bytes({0x6D, 0x00, 0x03, 0x00, 0x08}), 0, 1},
        {"balance write is 50 with 15 bytes", [](int* s) { return libbrevon_set_9214_balance_command(0, s, 1, 2, 3, 4, 5); },
         bytes({0x50, 1, 0, 2, 0, 3, 0, 4, 0, 0, 0, 5, 0, 0, 0}), 0, 1},
        {"balance read", [&](int* s) { return libbrevon_get_9214_balance_command(0, s, &first, &second, &third, words); },
         bytes({0x51}), 15, 1},
        {"slot number cut to a byte", [&](int* s) { char b[8] = {}; return libbrevon_read_eeprom_slot(0, s, 0x105, b, 8); },
         bytes({0x05, 0x05}), 256, 1},
        {"slot write", [&](int* s) { return libbrevon_write_eeprom_slot(0, s, 3, abc, 3); },
         bytes({0x06, 0x03, 0x61, 0x62, 0x63}), 0, 1},
        {"empty slot write", [&](int* s) { return libbrevon_write_eeprom_slot(0, s, 3, abc, 0); },
         bytes({0x06, 0x03}), 0, 1},
        {"oceanoptics laser switch", [](int* s) { return liboceanoptics_set_laser_switch(0, s, 1); },
         bytes({0x11, 0x01}), 0, 1},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        model->clear_log();
        int status = kStatusUntouched;
        EXPECT_DOUBLE_EQ(c.call(&status), c.result);
        EXPECT_EQ(status, 0);
        const auto frames = model->frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], c.frame);
        const auto in = in_transfers(*model);
        if (c.reply_requested == 0) {
            EXPECT_TRUE(in.empty());
        } else {
            ASSERT_EQ(in.size(), 1u);
            EXPECT_EQ(in[0].endpoint, 0x81);
            EXPECT_EQ(in[0].requested, c.reply_requested);
        }
    }
    // The instrument took every setting as sent.
    const sim::OceanSettings s = model->settings();
    // The last case that wrote a setting decides it: the trigger mode is 5 from the confirmed
    // setter, not 0x328 from the one before.
    EXPECT_EQ(s.trigger_mode, 5);
    EXPECT_EQ(s.trigger_delay[0], 1u);
    EXPECT_EQ(s.trigger_delay[1], 2u);
    EXPECT_EQ(s.trigger_delay_third, 3);
    EXPECT_EQ(s.laser_power, 0x01020304u);
    EXPECT_EQ(s.laser_on, 1);
    EXPECT_EQ(s.usb_serial_protocol, 1000);
    EXPECT_EQ(protocol, 1000);
    // The empty write came after the one with abc and replaced it, leaving the slot without bytes.
    EXPECT_EQ(model->slot(3), sim::Bytes{});
}

// The pause is measured from the end of the command transfer to the submission of the reply read,
// the two entries each call leaves in the log. Only a lower bound is checked, so a slow machine
// cannot fail the test.
TEST_F(OceanCommands, PausesBetweenCommandAndReply) {
    auto model = open_brevon();
    struct PauseCase {
        const char* name;
        std::function<void(int*)> call;
        milliseconds pause;
    };
    char buffer[64] = {};
    const PauseCase cases[] = {
        {"control query", [](int* s) { libbrevon_get_average(0, s); }, 30ms},
        {"confirmed setter", [](int* s) { libbrevon_set_trigger_mode_with_confirm(0, s, 1); }, 30ms},
        {"cooler read", [](int* s) { libbrevon_read_tec_temperature(0, s); }, 30ms},
        {"gpio input", [](int* s) { libbrevon_read_gpio_input(0, s, 0); }, 50ms},
        {"slot read", [&](int* s) { libbrevon_read_eeprom_slot(0, s, 1, buffer, 64); }, 10ms},
        {"brevon laser switch", [](int* s) { libbrevon_set_laser_switch(0, s, 0); }, 30ms},
    };
    for (const PauseCase& c : cases) {
        SCOPED_TRACE(c.name);
        model->clear_log();
        int status = 0;
        c.call(&status);
        const auto log = model->transfers();
        ASSERT_EQ(log.size(), 2u);
        EXPECT_GE(log[1].submitted - log[0].completed, c.pause);
    }
}

// These calls have no reply read to measure against, so the pause is taken up to the moment the
// call returns. It keeps the caller's next command from following too closely.
TEST_F(OceanCommands, SettersWithoutReplyPauseBeforeReturning) {
    auto model = open_brevon();
    struct PauseCase {
        const char* name;
        std::function<void(int*)> call;
        milliseconds pause;
    };
    const PauseCase cases[] = {
        {"integration time", [](int* s) { libbrevon_set_integration_time_microsec(0, s, 5000); }, 30ms},
        {"slot write", [](int* s) { libbrevon_write_eeprom_slot(0, s, 7, "x", 1); }, 10ms},
    };
    for (const PauseCase& c : cases) {
        SCOPED_TRACE(c.name);
        model->clear_log();
        int status = 0;
        c.call(&status);
        // Read before the log is copied, so that the copying does not count as part of the pause.
        const auto returned = sim::Clock::now();
        const auto log = model->transfers();
        ASSERT_EQ(log.size(), 1u);
        EXPECT_GE(returned - log[0].completed, c.pause);
    }
}

TEST_F(OceanCommands, CoolerReadsDecodeSignedTenths) {
    auto model = open_brevon();
    // The reply is a signed 16-bit number of tenths. The negative cases show that the sign is
    // kept: read as unsigned, -1 would come out as 6553.5.
    const std::pair<std::int16_t, double> cases[] = {
        {250, 25.0}, {-50, -5.0}, {-1, -0.1}, {32767, 3276.7}, {-32768, -3276.8}, {0, 0.0}};
    for (auto [tenths, celsius] : cases) {
        SCOPED_TRACE(tenths);
        model->set_tec_temperature_tenths(tenths);
        int status = kStatusUntouched;
        EXPECT_DOUBLE_EQ(libbrevon_read_tec_temperature(0, &status), celsius);
        EXPECT_EQ(status, 0);
    }
    int status = 0;
    ASSERT_EQ(libbrevon_set_tec_temperature(0, &status, -5.0), 1);
    EXPECT_DOUBLE_EQ(libbrevon_read_tec_set_point(0, &status), -5.0);
    // -5.0 is -50 tenths, 0xFFCE, low byte first. back() is the read made by the set point query
    // just above.
    EXPECT_EQ(in_transfers(*model).back().data, bytes({0xCE, 0xFF}));
}

// The tenths must fit a signed 16-bit value: 3276.8 would need 32768 and -3276.9 would need
// -32769, each one step outside. A refusal comes before any transfer, so it shows as result 0 with
// status untouched and not as an error code.
TEST_F(OceanCommands, CoolerRefusesTemperaturesItCannotEncode) {
    auto model = open_brevon();
    const double inf = std::numeric_limits<double>::infinity();
    // NaN is listed because it compares false with both bounds, so a test for below the minimum or
    // above the maximum would let it through.
    const double refused[] = {std::nan(""), inf, -inf, 3276.8, -3276.9, 1e9};
    for (double celsius : refused) {
        SCOPED_TRACE(celsius);
        int status = kStatusUntouched;
        EXPECT_EQ(libbrevon_set_tec_temperature(0, &status, celsius), 0);
        EXPECT_EQ(status, kStatusUntouched);
    }
    EXPECT_TRUE(model->frames().empty());

    // The outermost accepted values: 32767 is 0x7FFF, sent FF 7F, and -32768 is 0x8000, sent 00
    // 80. A product that fell just short of 32767 and was cut would show as FE 7F.
    const std::pair<double, sim::Bytes> limits[] = {{3276.7, bytes({0x73, 0xFF, 0x7F})},
                                                    {-3276.8, bytes({0x73, 0x00, 0x80})}};
    for (const auto& [celsius, frame] : limits) {
        model->clear_log();
        int status = 0;
        EXPECT_EQ(libbrevon_set_tec_temperature(0, &status, celsius), 1);
        ASSERT_EQ(model->frames().size(), 1u);
        EXPECT_EQ(model->frames()[0], frame);
    }
}

// Settings written through the library are read back from the instrument; the gpio input is placed
// in the model. The values would show a wrong sign: 65535 decoded as signed would be -1, and the
// byte 200 would be -56.
TEST_F(OceanCommands, QueriesDecodeTheirReplies) {
    auto model = open_brevon();
    int status = 0;
    libbrevon_set_average(0, &status, 65535);
    EXPECT_EQ(libbrevon_get_average(0, &status), 65535);
    libbrevon_set_boxcar(0, &status, 1000);
    EXPECT_EQ(libbrevon_get_boxcar(0, &status), 1000);
    libbrevon_set_gpiox(0, &status, 4, 0xAB);
    EXPECT_EQ(libbrevon_get_gpiox(0, &status, 4), 0xAB);
    EXPECT_EQ(libbrevon_get_gpiox(0, &status, 5), 0);
    model->set_gpio_input(200);
    EXPECT_EQ(libbrevon_read_gpio_input(0, &status, 1), 200);
    libbrevon_set_low_pixel_position(0, &status, 17);
    EXPECT_EQ(libbrevon_get_low_pixel_position(0, &status), 17);
    EXPECT_EQ(status, 0);
}

// Three 16-bit fields and two 32-bit ones make 14 bytes after the command byte. The values make
// the bytes on the wire count from 1 to 14, so a swapped byte or field shows at once.
TEST_F(OceanCommands, BalanceRecordBothWays) {
    auto model = open_brevon();
    int status = 0;
    ASSERT_EQ(libbrevon_set_9214_balance_command(0, &status, 0x0201, 0x0403, 0x0605, 0x0A090807,
                                                 0x0E0D0C0B), 1);
    model->clear_log();
    int first = -1, words[2] = {-1, -1};
    unsigned short second = 1, third = 1;
    ASSERT_EQ(libbrevon_get_9214_balance_command(0, &status, &first, &second, &third, words), 1);
    // The reply opens with the command byte 0x51 again, so the fields start at its second byte.
    EXPECT_EQ(in_transfers(*model).at(0).data,
              bytes({0x51, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(first, 0x201);
    EXPECT_EQ(second, 0x403);
    EXPECT_EQ(third, 0x605);
    EXPECT_EQ(static_cast<std::uint32_t>(words[0]), 0x0A090807u);
    EXPECT_EQ(static_cast<std::uint32_t>(words[1]), 0x0E0D0C0Bu);

    // A 16-bit first field is stored in full 32 bits, without sign.
    libbrevon_set_9214_balance_command(0, &status, 0xFFFF, 0, 0, -1, 0);
    libbrevon_get_9214_balance_command(0, &status, &first, &second, &third, words);
    EXPECT_EQ(first, 65535);
    // words[0] held 0x0A090807 from the first read, so the -1 comes from this reply; unlike the
    // 16-bit first field, the 32-bit one keeps its sign.
    EXPECT_EQ(words[0], -1);
}

TEST_F(OceanCommands, VersionsArriveStraightInTheCallersBuffer) {
    auto model = open_brevon();
    char buffer[20];
    std::memset(buffer, 0xAA, sizeof buffer);
    int status = kStatusUntouched;
    // The length 0 does not limit the call: 16 bytes are requested all the same, so the caller
    // must supply them.
    ASSERT_EQ(libbrevon_get_stm32_version(0, &status, buffer, 0), 1);
    EXPECT_STREQ(buffer, "STM32 V1.4.2");
    EXPECT_EQ(static_cast<unsigned char>(buffer[16]), 0xAA);  // 16 bytes requested, no more

    // An instrument that answers 5 bytes leaves the other 11 as they were.
    std::memset(buffer, 0xAA, sizeof buffer);
    sim::Faults faults;
    faults.short_reply = 5;
    model->set_faults(faults);
    // A short reply still counts as success, so the result does not tell the caller how much of
    // the buffer was written.
    ASSERT_EQ(libbrevon_get_fpga_version(0, &status, buffer, 0), 1);
    EXPECT_EQ(std::memcmp(buffer, "FPGA ", 5), 0);
    for (int i = 5; i < 16; ++i) EXPECT_EQ(static_cast<unsigned char>(buffer[i]), 0xAA) << i;
}

// Both variants send the command 0x11 and differ in whether they read an answer. The brevon one
// waits for 3 bytes, and whether they come depends on the instrument, here chosen by its identity.
TEST_F(OceanCommands, LaserSwitchVariants) {
    // The brevon variant reads the 3-byte answer of an instrument that gives one.
    auto answering = open_brevon("AQS~S1");
    int status = kStatusUntouched;
    EXPECT_EQ(libbrevon_set_laser_switch(0, &status, 1), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answering->frames(), std::vector<sim::Bytes>{bytes({0x11, 0x01})});
    auto in = in_transfers(*answering);
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].requested, 3);
    EXPECT_EQ(in[0].data.size(), 3u);
    EXPECT_EQ(answering->settings().laser_on, 1);

    // The oceanoptics variant reads nothing; the instrument's state still changes.
    libbrevon_close_all_spectrometers(0);
    bus().detach_all();
    auto quiet = open_oceanoptics("F0001");
    status = kStatusUntouched;
    // 0x100 is cut to its low byte, 0, so this switches the laser off and the frame is 11 00.
    EXPECT_EQ(liboceanoptics_set_laser_switch(0, &status, 0x100), 1);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(quiet->frames(), std::vector<sim::Bytes>{bytes({0x11, 0x00})});
    EXPECT_TRUE(in_transfers(*quiet).empty());

    // The brevon variant on an instrument that does not answer waits out its bound.
    status = kStatusUntouched;
    // The missing answer shows only in status: the result is 1, and the instrument has carried out
    // the command, as laser_on shows. A timeout here does not mean that the laser is off.
    EXPECT_EQ(libbrevon_set_laser_switch(0, &status, 1), 1);
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(quiet->settings().laser_on, 1);
}

// One instrument is open, so 0 is the only index in use: -1 is below it, 1 is the first past the
// end and 1000 lies far beyond.
TEST_F(OceanCommands, BadIndexSendsNothingAndLeavesEverythingUntouched) {
    auto model = open_brevon();
    char text[32];
    double values[4];
    int value = 7, words[2] = {7, 7};
    unsigned short half = 7;
    // A call that takes an index is covered only if it is listed here. The double return type lets
    // one comparison with 0.0 serve int and temperature results.
    const std::function<double(int, int*)> calls[] = {
        [](int i, int* s) { return libbrevon_set_integration_time_microsec(i, s, 1); },
        [](int i, int* s) { return libbrevon_set_integration_time_microsec_with_confirm(i, s, 1); },
        [](int i, int* s) { return libbrevon_set_trigger_mode(i, s, 1); },
        [](int i, int* s) { return libbrevon_set_trigger_mode_with_confirm(i, s, 1); },
        [](int i, int* s) { return libbrevon_set_trigger_delay(i, s, 1, 2, 3); },
        [](int i, int* s) { return libbrevon_set_average(i, s, 1); },
        [](int i, int* s) { return libbrevon_get_average(i, s); },
        [](int i, int* s) { return libbrevon_set_boxcar(i, s, 1); },
        [](int i, int* s) { return libbrevon_get_boxcar(i, s); },
        [](int i, int* s) { return libbrevon_set_shutter_open(i, s, 1); },
        [](int i, int* s) { return libbrevon_read_tec_temperature(i, s); },
        [](int i, int* s) { return libbrevon_read_tec_set_point(i, s); },
        [](int i, int* s) { return libbrevon_set_tec_temperature(i, s, 1.0); },
        [&](int i, int* s) { return libbrevon_get_stm32_version(i, s, text, 0); },
        [&](int i, int* s) { return libbrevon_get_fpga_version(i, s, text, 0); },
        [](int i, int* s) { return libbrevon_set_gpiox(i, s, 1, 1); },
        [](int i, int* s) { return libbrevon_get_gpiox(i, s, 1); },
        [](int i, int* s) { return libbrevon_read_gpio_input(i, s, 0); },
        [](int i, int* s) { return libbrevon_set_laser_switch(i, s, 1); },
        [](int i, int* s) { return liboceanoptics_set_laser_switch(i, s, 1); },
        [](int i, int* s) { return libbrevon_set_laser_power(i, s, 1); },
        [](int i, int* s) { return libbrevon_set_low_pixel_position(i, s, 1); },
        [](int i, int* s) { return libbrevon_get_low_pixel_position(i, s); },
        [](int i, int* s) { return libbrevon_set_usb_serial_protocol(i, s, 0, 1); },
        [&](int i, int* s) { return libbrevon_get_usb_serial_protocol(i, s, 0, &value); },
        [](int i, int* s) { return libbrevon_set_pixel_count(i, s, 512); },
        [](int i, int* s) { return libbrevon_set_9214_balance_command(i, s, 1, 2, 3, 4, 5); },
        [&](int i, int* s) { return libbrevon_get_9214_balance_command(i, s, &value, &half, &half, words); },
        [&](int i, int* s) { return libbrevon_read_eeprom_slot(i, s, 0, text, 32); },
        [&](int i, int* s) { return libbrevon_write_eeprom_slot(i, s, 0, text, 2); },
        [&](int i, int* s) { return libbrevon_get_serial_number(i, s, text, 32); },
        [&](int i, int* s) { return libbrevon_get_model(i, s, text, 32); },
        [&](int i, int* s) { return liboceanoptics_get_model(i, s, text, 32); },
        [](int i, int* s) { return libbrevon_get_formatted_spectrum_length(i, s); },
        [](int i, int* s) { return liboceanoptics_get_formatted_spectrum_length(i, s); },
        [&](int i, int* s) { return libbrevon_get_wavelengths(i, s, values, 4); },
        [&](int i, int* s) { return libbrevon_get_formatted_spectrum(i, s, values, 4); },
    };
    for (int index : {-1, 1, 1000}) {
        int n = 0;
        for (const auto& call : calls) {
            SCOPED_TRACE(testing::Message() << "call " << n++ << " index " << index);
            // Refilled so that a stray write is reported under the call that made it and not under
            // later ones.
            std::memset(text, 'q', sizeof text);
            std::fill(values, values + 4, 3.5);
            int status = kStatusUntouched;
            EXPECT_EQ(call(index, &status), 0.0);
            EXPECT_EQ(status, kStatusUntouched);
            EXPECT_EQ(text[0], 'q');
            EXPECT_EQ(values[0], 3.5);
        }
    }
    EXPECT_EQ(value, 7);
    EXPECT_EQ(half, 7);
    EXPECT_EQ(words[0], 7);
    EXPECT_TRUE(model->frames().empty());
}

// The result of a setter does not show a failed transfer, and a failed query gives 0, which can
// also be a real value. Status is what tells them apart, and it holds the libusb error code of the
// first transfer that failed.
TEST_F(OceanCommands, StatusReportsTheFirstFailedTransfer) {
    auto model = open_brevon();
    sim::Faults faults;
    faults.stall = true;
    model->set_faults(faults);
    int status = kStatusUntouched;
    EXPECT_EQ(libbrevon_set_average(0, &status, 3), 1);  // results stay as they were
    EXPECT_EQ(status, LIBUSB_ERROR_PIPE);
    status = kStatusUntouched;
    EXPECT_EQ(libbrevon_get_average(0, &status), 0);
    EXPECT_EQ(status, LIBUSB_ERROR_PIPE);

    // A call of many transfers keeps the first failure although later ones fail too.
    faults = {};
    // The stall is cleared first, so the transfers before the unplugging succeed; left on, it
    // would make the first failure a pipe error instead.
    faults.unplug_after_transfers = 3;
    model->set_faults(faults);
    model->clear_log();
    double nm[8];
    status = kStatusUntouched;
    libbrevon_get_wavelengths(0, &status, nm, 8);
    EXPECT_EQ(status, LIBUSB_ERROR_NO_DEVICE);
}

// A silent instrument takes commands but does not reply, so a reading call waits out its timeout
// and then has nothing to decode.
TEST_F(OceanCommands, SilentInstrumentAnswersWithinItsWaitBound) {
    auto model = open_brevon();
    sim::Faults faults;
    faults.silent = true;
    model->set_faults(faults);

    int status = kStatusUntouched;
    EXPECT_EQ(libbrevon_get_average(0, &status), 0);
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(libbrevon_read_tec_temperature(0, &status), 0.0);
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    // The 9s show that the outputs are overwritten: after a timeout both calls below still return
    // 1 and store zeros, so a caller that ignores status would take the zeros for the instrument's
    // settings.
    int protocol = 9, first = 9, words[2] = {9, 9};
    unsigned short second = 9, third = 9;
    EXPECT_EQ(libbrevon_get_usb_serial_protocol(0, &status, 0, &protocol), 1);
    EXPECT_EQ(protocol, 0);
    EXPECT_EQ(libbrevon_get_9214_balance_command(0, &status, &first, &second, &third, words), 1);
    EXPECT_EQ(first | second | third | words[0] | words[1], 0);
    // Commands without a reply do not notice.
    status = kStatusUntouched;
    EXPECT_EQ(libbrevon_set_boxcar(0, &status, 3), 1);
    EXPECT_EQ(status, 0);

    // Each read must have waited for nearly the whole timeout; 50 ms are allowed for an early end,
    // and the upper bound of ten times the timeout leaves room for a busy machine. The casts keep
    // the arithmetic signed.
    for (const sim::Transfer& t : in_transfers(*model)) {
        const auto waited = duration_cast<milliseconds>(t.completed - t.submitted);
        EXPECT_GE(waited.count(), static_cast<long>(kCommandTimeoutMs) - 50);
        EXPECT_LT(waited.count(), 10 * static_cast<long>(kCommandTimeoutMs));
    }
}

}  // namespace
}  // namespace kavri::test
