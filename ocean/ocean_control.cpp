// Acquisition settings, trigger, shutter, cooler, GPIO, laser, versions, pixel settings,
// serial protocol and the 9214 balance record. One implementation serves both entry-point
// sets except set_laser_switch, which each set has its own.
#include "kavri.h"
#include "ocean/ocean_channel.h"
#include "registry/frame.h"

#include <cstdint>

using namespace kavri;
using namespace kavri::ocean;

namespace {

// The wait bound of a later spectrum read follows the acquisition time set here. The
// values are kept as the instrument receives them (cut to their field).
void remember_integration(int index, int microsec) {
    if (registry().valid(index))
        registry().at(index).last_integration_us = static_cast<std::uint32_t>(microsec);
}

void remember_average(int index, int average) {
    if (registry().valid(index))
        registry().at(index).last_average = static_cast<std::uint16_t>(average);
}

int setter_with_confirm(const Command& command, int index, int* status, int value) {
    std::uint8_t confirmation[cmd::kConfirmReply];
    return query(command, index, status, confirmation, {value}) ? 1 : 0;
}

int u16_query(const Command& command, int index, int* status,
              std::initializer_list<std::int64_t> args = {}) {
    std::uint8_t reply[2];
    return query(command, index, status, reply, args) ? static_cast<int>(u16_at(reply)) : 0;
}

int u8_query(const Command& command, int index, int* status) {
    std::uint8_t reply[1];
    return query(command, index, status, reply) ? reply[0] : 0;
}

double temperature_query(const Command& command, int index, int* status) {
    std::uint8_t reply[2];
    return query(command, index, status, reply) ? tenths_to_celsius(reply) : 0.0;
}

// The version text arrives straight in the caller's buffer, which is neither cleared
// nor terminated: bytes that do not arrive leave the caller's bytes in place.
int version_query(const Command& command, int index, int* status, char* buffer) {
    CallStatus call_status(status);
    const int got = run(command, index, call_status,
                        {.reply = reinterpret_cast<std::uint8_t*>(buffer)});
    return got == kBadIndex ? 0 : 1;
}

}  // namespace

extern "C" {

int libbrevon_set_integration_time_microsec(int index, int* status, int microsec) {
    const int result = send(cmd::set_integration_time, index, status, {microsec});
    if (result) remember_integration(index, microsec);
    return result;
}

int libbrevon_set_integration_time_microsec_with_confirm(int index, int* status, int microsec) {
    const int result = setter_with_confirm(cmd::set_integration_time_confirm, index, status, microsec);
    if (result) remember_integration(index, microsec);
    return result;
}

int libbrevon_set_trigger_mode(int index, int* status, int mode) {
    return send(cmd::set_trigger_mode, index, status, {mode});
}

int libbrevon_set_trigger_mode_with_confirm(int index, int* status, int mode) {
    return setter_with_confirm(cmd::set_trigger_mode_confirm, index, status, mode);
}

int libbrevon_set_trigger_delay(int index, int* status, int first, int second, int third) {
    return send(cmd::set_trigger_delay, index, status, {first, second, third});
}

int libbrevon_set_average(int index, int* status, int average) {
    const int result = send(cmd::set_average, index, status, {average});
    if (result) remember_average(index, average);
    return result;
}

int libbrevon_get_average(int index, int* status) {
    return u16_query(cmd::get_average, index, status);
}

int libbrevon_set_boxcar(int index, int* status, int boxcar) {
    return send(cmd::set_boxcar, index, status, {boxcar});
}

int libbrevon_get_boxcar(int index, int* status) {
    return u16_query(cmd::get_boxcar, index, status);
}

int libbrevon_set_shutter_open(int index, int* status, int open) {
    return send(cmd::set_shutter_open, index, status, {open});
}

double libbrevon_read_tec_temperature(int index, int* status) {
    return temperature_query(cmd::read_tec_temperature, index, status);
}

double libbrevon_read_tec_set_point(int index, int* status) {
    return temperature_query(cmd::read_tec_set_point, index, status);
}

int libbrevon_set_tec_temperature(int index, int* status, double celsius) {
    std::int16_t tenths = 0;
    if (!temperature_tenths(celsius, &tenths)) return 0;  // would set another temperature
    return send(cmd::set_tec_temperature, index, status, {tenths});
}

int libbrevon_get_stm32_version(int index, int* status, char* buffer, int /*unused*/) {
    return version_query(cmd::get_stm32_version, index, status, buffer);
}

int libbrevon_get_fpga_version(int index, int* status, char* buffer, int /*unused*/) {
    return version_query(cmd::get_fpga_version, index, status, buffer);
}

int libbrevon_set_gpiox(int index, int* status, int number, int value) {
    return send(cmd::set_gpiox, index, status, {number, value});
}

int libbrevon_get_gpiox(int index, int* status, int number) {
    return u16_query(cmd::get_gpiox, index, status, {number});
}

int libbrevon_read_gpio_input(int index, int* status, int /*unused*/) {
    return u8_query(cmd::read_gpio_input, index, status);
}

// The two sets' laser switches differ only in the answer: this set's instruments
// answer with 3 bytes, which are read and discarded.
int libbrevon_set_laser_switch(int index, int* status, int on) {
    std::uint8_t answer[cmd::kLaserSwitchReply];
    return query(cmd::set_laser_switch_answered, index, status, answer, {on}) ? 1 : 0;
}

int liboceanoptics_set_laser_switch(int index, int* status, int on) {
    return send(cmd::set_laser_switch, index, status, {on});
}

int libbrevon_set_laser_power(int index, int* status, int power) {
    return send(cmd::set_laser_power, index, status, {power});
}

int libbrevon_set_low_pixel_position(int index, int* status, int position) {
    return send(cmd::set_low_pixel_position, index, status, {position});
}

int libbrevon_get_low_pixel_position(int index, int* status) {
    return u8_query(cmd::get_low_pixel_position, index, status);
}

int libbrevon_set_usb_serial_protocol(int index, int* status, int /*unused*/, int value) {
    return send(cmd::set_usb_serial_protocol, index, status, {value});
}

int libbrevon_get_usb_serial_protocol(int index, int* status, int /*unused*/, int* value) {
    std::uint8_t reply[2];
    if (!query(cmd::get_usb_serial_protocol, index, status, reply)) return 0;
    *value = static_cast<int>(u16_at(reply));
    return 1;
}

// Tells the instrument a pixel count; the record keeps the one learnt at opening.
int libbrevon_set_pixel_count(int index, int* status, int pixel_count) {
    return send(cmd::set_pixel_count, index, status, {pixel_count});
}

int libbrevon_set_9214_balance_command(int index, int* status, int first, int second, int third,
                                       int fourth, int fifth) {
    return send(cmd::set_9214_balance, index, status, {first, second, third, fourth, fifth});
}

// Reply: byte 0 not used, then the fields in the layout of the write frame.
int libbrevon_get_9214_balance_command(int index, int* status, int* first, unsigned short* second,
                                       unsigned short* third, int* fourth_and_fifth) {
    std::uint8_t reply[cmd::kBalanceReply];
    if (!query(cmd::get_9214_balance, index, status, reply)) return 0;
    *first = static_cast<int>(u16_at(reply + 1));
    *second = static_cast<unsigned short>(u16_at(reply + 3));
    *third = static_cast<unsigned short>(u16_at(reply + 5));
    fourth_and_fifth[0] = static_cast<int>(u32_at(reply + 7));
    fourth_and_fifth[1] = static_cast<int>(u32_at(reply + 11));
    return 1;
}

}  // extern "C"
