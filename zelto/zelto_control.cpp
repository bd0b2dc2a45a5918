// Zelto control commands: acquisition settings, trigger, accessories, cooler, reference
// and dark capture, firmware versions.
#include "zelto_channel.h"
#include "zelto_operations.h"

#include <cstdint>
#include <initializer_list>

namespace kavri::zelto {

namespace {

// A command whose reply is dropped: 1 once sent, 0 when the instrument was closed first.
int send(DeviceRecord& device, int* status, const Command& command,
         std::initializer_list<std::int64_t> args = {}) KAVRI_REQUIRES(device.mutex) {
    CallStatus call(status);
    return transact(device, call, command, args) == kBadIndex ? 0 : 1;
}

// A command answering two bytes; they stay zero where nothing arrived.
bool read_value(DeviceRecord& device, int* status, const Command& command,
                std::initializer_list<std::int64_t> args, std::uint8_t (&reply)[2])
    KAVRI_REQUIRES(device.mutex) {
    CallStatus call(status);
    return transact(device, call, command, args, reply) != kBadIndex;
}

int read_version(DeviceRecord& device, int* status, const Command& command, char* buffer)
    KAVRI_REQUIRES(device.mutex) {
    CallStatus call(status);
    std::span<std::uint8_t> reply(reinterpret_cast<std::uint8_t*>(buffer), kVersionLength);
    return transact(device, call, command, {}, reply) == kBadIndex ? 0 : 1;
}

}  // namespace

int set_integration_time_microsec(DeviceRecord& device, int* status, int microsec) {
    if (!send(device, status, kSetIntegrationTime, {microsec})) return 0;
    // What the instrument received, for the wait bound of later spectrum reads.
    remember_integration_time(device, static_cast<std::uint32_t>(microsec), *status == 0);
    return 1;
}

int set_average(DeviceRecord& device, int* status, int average) {
    if (!send(device, status, kSetAverage, {average})) return 0;
    remember_average(device, static_cast<std::uint16_t>(average), *status == 0);
    return 1;
}

int set_trigger_mode(DeviceRecord& device, int* status, int mode) {
    return send(device, status, kSetTriggerMode, {mode});
}

int set_boxcar(DeviceRecord& device, int* status, int boxcar) {
    return send(device, status, kSetBoxcar, {boxcar});
}

int set_light_mode(DeviceRecord& device, int* status, int first, int second) {
    return send(device, status, kSetLightMode, {first, second});
}

int set_external_trigger_parameter(DeviceRecord& device, int* status, int first, int second) {
    return send(device, status, kSetExternalTriggerParameter, {first, second});
}

int set_external_trigger_timeout(DeviceRecord& device, int* status, int timeout) {
    return send(device, status, kSetExternalTriggerTimeout, {timeout});
}

int set_gpiox(DeviceRecord& device, int* status, int first, int second) {
    return send(device, status, kSetGpio, {first, second});
}

int read_gpio_input(DeviceRecord& device, int* status, int selector) {
    std::uint8_t reply[2] = {};
    if (!read_value(device, status, kReadGpioInput, {selector}, reply)) return 0;
    return static_cast<int>(u16_at(reply));
}

int set_shutter_open(DeviceRecord& device, int* status, int open) {
    return send(device, status, kSetShutterOpen, {open});
}

int set_watchdog(DeviceRecord& device, int* status, int first, int second) {
    return send(device, status, kSetWatchdog, {first, second});
}

int set_running_mode(DeviceRecord& device, int* status, int mode) {
    return send(device, status, kSetRunningMode, {mode});
}

int set_laser_power(DeviceRecord& device, int* status, int first, int second) {
    return send(device, status, kSetLaserPower, {first, second});
}

int set_laser_switch(DeviceRecord& device, int* status, int first, int second) {
    return send(device, status, kSetLaserSwitch, {first, second});
}

double read_tec_set_point(DeviceRecord& device, int* status) {
    std::uint8_t reply[2] = {};
    if (!read_value(device, status, kReadTecSetPoint, {}, reply)) return 0.0;
    return tenths_to_celsius(reply);
}

int set_tec_temperature(DeviceRecord& device, int* status, double celsius) {
    std::int16_t tenths = 0;
    if (!temperature_tenths(celsius, &tenths)) return 0;  // nothing sent
    return send(device, status, kSetTecTemperature, {tenths});
}

int save_as_reference_spectrum(DeviceRecord& device, int* status) {
    return send(device, status, kSaveReference);
}

int save_as_dark_spectrum(DeviceRecord& device, int* status) {
    return send(device, status, kSaveDark);
}

int get_stm32_version(DeviceRecord& device, int* status, char* buffer, int /*unused*/) {
    return read_version(device, status, kGetStm32Version, buffer);
}

int get_fpga_version(DeviceRecord& device, int* status, char* buffer, int /*unused*/) {
    return read_version(device, status, kGetFpgaVersion, buffer);
}

}  // namespace kavri::zelto
