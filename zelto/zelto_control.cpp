// Zelto control commands: acquisition settings, trigger, accessories, cooler, reference
// and dark capture, firmware versions.
#include "kavri.h"
#include "zelto_channel.h"

#include <cstdint>
#include <initializer_list>

namespace kz = kavri::zelto;
using kavri::CallStatus;

namespace {

// A command whose reply is dropped: 1 once sent, 0 for a bad index.
int send(int index, int* status, const kz::Command& command,
         std::initializer_list<std::int64_t> args = {}) {
    CallStatus call(status);
    return kz::transact(index, call, command, args) == kavri::kBadIndex ? 0 : 1;
}

// A command answering two bytes; they stay zero where nothing arrived.
bool read_value(int index, int* status, const kz::Command& command,
                std::initializer_list<std::int64_t> args, std::uint8_t (&reply)[2]) {
    CallStatus call(status);
    return kz::transact(index, call, command, args, reply) != kavri::kBadIndex;
}

int read_version(int index, int* status, const kz::Command& command, char* buffer) {
    CallStatus call(status);
    std::span<std::uint8_t> reply(reinterpret_cast<std::uint8_t*>(buffer), kz::kVersionLength);
    return kz::transact(index, call, command, {}, reply) == kavri::kBadIndex ? 0 : 1;
}

}  // namespace

extern "C" {

int libzelto_set_integration_time_microsec(int index, int* status, int microsec) {
    if (!send(index, status, kz::kSetIntegrationTime, {microsec})) return 0;
    // What the instrument received, for the wait bound of later spectrum reads.
    if (kavri::registry().valid(index))
        kavri::registry().at(index).last_integration_us = static_cast<std::uint32_t>(microsec);
    return 1;
}

int libzelto_set_average(int index, int* status, int average) {
    if (!send(index, status, kz::kSetAverage, {average})) return 0;
    if (kavri::registry().valid(index))
        kavri::registry().at(index).last_average = static_cast<std::uint16_t>(average);
    return 1;
}

int libzelto_set_trigger_mode(int index, int* status, int mode) {
    return send(index, status, kz::kSetTriggerMode, {mode});
}

int libzelto_set_boxcar(int index, int* status, int boxcar) {
    return send(index, status, kz::kSetBoxcar, {boxcar});
}

int libzelto_set_light_mode(int index, int* status, int first, int second) {
    return send(index, status, kz::kSetLightMode, {first, second});
}

int libzelto_set_external_trigger_parameter(int index, int* status, int first, int second) {
    return send(index, status, kz::kSetExternalTriggerParameter, {first, second});
}

int libzelto_set_external_trigger_timeout(int index, int* status, int timeout) {
    return send(index, status, kz::kSetExternalTriggerTimeout, {timeout});
}

int libzelto_set_gpiox(int index, int* status, int first, int second) {
    return send(index, status, kz::kSetGpio, {first, second});
}

int libzelto_read_gpio_input(int index, int* status, int selector) {
    std::uint8_t reply[2] = {};
    if (!read_value(index, status, kz::kReadGpioInput, {selector}, reply)) return 0;
    return static_cast<int>(kavri::u16_at(reply));
}

int libzelto_set_shutter_open(int index, int* status, int open) {
    return send(index, status, kz::kSetShutterOpen, {open});
}

int libzelto_set_watchdog(int index, int* status, int first, int second) {
    return send(index, status, kz::kSetWatchdog, {first, second});
}

int libzelto_set_running_mode(int index, int* status, int mode) {
    return send(index, status, kz::kSetRunningMode, {mode});
}

int libzelto_set_laser_power(int index, int* status, int first, int second) {
    return send(index, status, kz::kSetLaserPower, {first, second});
}

int libzelto_set_laser_switch(int index, int* status, int first, int second) {
    return send(index, status, kz::kSetLaserSwitch, {first, second});
}

// Also exported as libzelto_read_tec_current_temperature.
double libzelto_read_tec_set_point(int index, int* status) {
    std::uint8_t reply[2] = {};
    if (!read_value(index, status, kz::kReadTecSetPoint, {}, reply)) return 0.0;
    return kavri::tenths_to_celsius(reply);
}

int libzelto_set_tec_temperature(int index, int* status, double celsius) {
    std::int16_t tenths = 0;
    if (!kavri::temperature_tenths(celsius, &tenths)) return 0;  // nothing sent
    return send(index, status, kz::kSetTecTemperature, {tenths});
}

int libzelto_save_as_reference_spectrum(int index, int* status) {
    return send(index, status, kz::kSaveReference);
}

int libzelto_save_as_dark_spectrum(int index, int* status) {
    return send(index, status, kz::kSaveDark);
}

int libzelto_get_stm32_version(int index, int* status, char* buffer, int /*unused*/) {
    return read_version(index, status, kz::kGetStm32Version, buffer);
}

int libzelto_get_fpga_version(int index, int* status, char* buffer, int /*unused*/) {
    return read_version(index, status, kz::kGetFpgaVersion, buffer);
}

}  // extern "C"
