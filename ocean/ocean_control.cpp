// Acquisition settings, trigger, shutter, cooler, GPIO, laser, versions, pixel settings,
// serial protocol and the 9214 balance record. One implementation serves both entry-point
// sets except set_laser_switch, which each set has its own.
#include "ocean/ocean_channel.h"
#include "ocean/ocean_operations.h"
#include "registry/frame.h"

#include <cstdint>

namespace kavri::ocean {

namespace {

// The wait bound of a later spectrum read follows the acquisition time set here. The
// values are kept as the instrument receives them (cut to their field).
// A setting that failed keeps the longer of the two bounds (exchange.h).
void remember_integration(DeviceRecord& device, int* status, int microsec)
    KAVRI_REQUIRES(device.mutex) {
    remember_integration_time(device, static_cast<std::uint32_t>(microsec), *status == 0);
}

void remember_average(DeviceRecord& device, int* status, int average) KAVRI_REQUIRES(device.mutex) {
    kavri::remember_average(device, static_cast<std::uint16_t>(average), *status == 0);
}

int setter_with_confirm(const Command& command, DeviceRecord& device, int* status, int value)
    KAVRI_REQUIRES(device.mutex) {
    std::uint8_t confirmation[cmd::kConfirmReply];
    return query(command, device, status, confirmation, {value}) ? 1 : 0;
}

int u16_query(const Command& command, DeviceRecord& device, int* status,
              std::initializer_list<std::int64_t> args = {}) KAVRI_REQUIRES(device.mutex) {
    std::uint8_t reply[2];
    return query(command, device, status, reply, args) ? static_cast<int>(u16_at(reply)) : 0;
}

int u8_query(const Command& command, DeviceRecord& device, int* status)
    KAVRI_REQUIRES(device.mutex) {
    std::uint8_t reply[1];
    return query(command, device, status, reply) ? reply[0] : 0;
}

double temperature_query(const Command& command, DeviceRecord& device, int* status)
    KAVRI_REQUIRES(device.mutex) {
    std::uint8_t reply[2];
    return query(command, device, status, reply) ? tenths_to_celsius(reply) : 0.0;
}

// The version text arrives straight in the caller's buffer, which is neither cleared
// nor terminated: bytes that do not arrive leave the caller's bytes in place.
int version_query(const Command& command, DeviceRecord& device, int* status, char* buffer)
    KAVRI_REQUIRES(device.mutex) {
    CallStatus call_status(status);
    const int got = run(command, device, call_status,
                        {.reply = reinterpret_cast<std::uint8_t*>(buffer)});
    return got == kBadIndex ? 0 : 1;
}

}  // namespace

int set_integration_time_microsec(DeviceRecord& device, int* status, int microsec) {
    const int result = send(cmd::set_integration_time, device, status, {microsec});
    if (result) remember_integration(device, status, microsec);
    return result;
}

int set_integration_time_microsec_with_confirm(DeviceRecord& device, int* status, int microsec) {
    const int result =
        setter_with_confirm(cmd::set_integration_time_confirm, device, status, microsec);
    if (result) remember_integration(device, status, microsec);
    return result;
}

int set_trigger_mode(DeviceRecord& device, int* status, int mode) {
    return send(cmd::set_trigger_mode, device, status, {mode});
}

int set_trigger_mode_with_confirm(DeviceRecord& device, int* status, int mode) {
    return setter_with_confirm(cmd::set_trigger_mode_confirm, device, status, mode);
}

int set_trigger_delay(DeviceRecord& device, int* status, int first, int second, int third) {
    return send(cmd::set_trigger_delay, device, status, {first, second, third});
}

int set_average(DeviceRecord& device, int* status, int average) {
    const int result = send(cmd::set_average, device, status, {average});
    if (result) remember_average(device, status, average);
    return result;
}

int get_average(DeviceRecord& device, int* status) {
    return u16_query(cmd::get_average, device, status);
}

int set_boxcar(DeviceRecord& device, int* status, int boxcar) {
    return send(cmd::set_boxcar, device, status, {boxcar});
}

int get_boxcar(DeviceRecord& device, int* status) {
    return u16_query(cmd::get_boxcar, device, status);
}

int set_shutter_open(DeviceRecord& device, int* status, int open) {
    return send(cmd::set_shutter_open, device, status, {open});
}

double read_tec_temperature(DeviceRecord& device, int* status) {
    return temperature_query(cmd::read_tec_temperature, device, status);
}

double read_tec_set_point(DeviceRecord& device, int* status) {
    return temperature_query(cmd::read_tec_set_point, device, status);
}

int set_tec_temperature(DeviceRecord& device, int* status, double celsius) {
    std::int16_t tenths = 0;
    if (!temperature_tenths(celsius, &tenths)) return 0;  // would set another temperature
    return send(cmd::set_tec_temperature, device, status, {tenths});
}

int get_stm32_version(DeviceRecord& device, int* status, char* buffer, int /*unused*/) {
    return version_query(cmd::get_stm32_version, device, status, buffer);
}

int get_fpga_version(DeviceRecord& device, int* status, char* buffer, int /*unused*/) {
    return version_query(cmd::get_fpga_version, device, status, buffer);
}

int set_gpiox(DeviceRecord& device, int* status, int number, int value) {
    return send(cmd::set_gpiox, device, status, {number, value});
}

int get_gpiox(DeviceRecord& device, int* status, int number) {
    return u16_query(cmd::get_gpiox, device, status, {number});
}

int read_gpio_input(DeviceRecord& device, int* status, int /*unused*/) {
    return u8_query(cmd::read_gpio_input, device, status);
}

// The two sets' laser switches differ only in the answer: this set's instruments
// answer with 3 bytes, which are read and discarded.
int set_laser_switch(DeviceRecord& device, int* status, int on) {
    std::uint8_t answer[cmd::kLaserSwitchReply];
    return query(cmd::set_laser_switch_answered, device, status, answer, {on}) ? 1 : 0;
}

int oceanoptics_set_laser_switch(DeviceRecord& device, int* status, int on) {
    return send(cmd::set_laser_switch, device, status, {on});
}

int set_laser_power(DeviceRecord& device, int* status, int power) {
    return send(cmd::set_laser_power, device, status, {power});
}

int set_low_pixel_position(DeviceRecord& device, int* status, int position) {
    return send(cmd::set_low_pixel_position, device, status, {position});
}

int get_low_pixel_position(DeviceRecord& device, int* status) {
    return u8_query(cmd::get_low_pixel_position, device, status);
}

int set_usb_serial_protocol(DeviceRecord& device, int* status, int /*unused*/, int value) {
    return send(cmd::set_usb_serial_protocol, device, status, {value});
}

int get_usb_serial_protocol(DeviceRecord& device, int* status, int /*unused*/, int* value) {
    std::uint8_t reply[2];
    if (!query(cmd::get_usb_serial_protocol, device, status, reply)) return 0;
    *value = static_cast<int>(u16_at(reply));
    return 1;
}

// Tells the instrument a pixel count; the record keeps the one learnt at opening.
int set_pixel_count(DeviceRecord& device, int* status, int pixel_count) {
    return send(cmd::set_pixel_count, device, status, {pixel_count});
}

int set_9214_balance_command(DeviceRecord& device, int* status, int first, int second, int third,
                                       int fourth, int fifth) {
    return send(cmd::set_9214_balance, device, status, {first, second, third, fourth, fifth});
}

// Reply: byte 0 not used, then the fields in the layout of the write frame.
int get_9214_balance_command(DeviceRecord& device, int* status, int* first, unsigned short* second,
                                       unsigned short* third, int* fourth_and_fifth) {
    std::uint8_t reply[cmd::kBalanceReply];
    if (!query(cmd::get_9214_balance, device, status, reply)) return 0;
    *first = static_cast<int>(u16_at(reply + 1));
    *second = static_cast<unsigned short>(u16_at(reply + 3));
    *third = static_cast<unsigned short>(u16_at(reply + 5));
    fourth_and_fifth[0] = static_cast<int>(u32_at(reply + 7));
    fourth_and_fifth[1] = static_cast<int>(u32_at(reply + 11));
    return 1;
}

}  // namespace kavri::ocean
