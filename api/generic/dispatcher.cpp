// The generic set: each libkavri_ entry point routes to the family entry point of the
// same operation, chosen by the family code (the caller's family number when opening,
// the family of record 0 when closing, the addressed record's family otherwise).
// Which target or fixed answer each family code gets is the routing table below.
#include "kavri.h"
#include "api/generic/routing.h"

#include <algorithm>
#include <cstring>

namespace kavri::generic {
namespace {

// The laser rows: Ocean-compatible targets take (index, status, value), where value is
// the generic call's fourth argument; the third is the zelto family's alone.
template <int (*Target)(int, int*, int)>
int pass_fourth(int index, int* status, int /*zelto_only*/, int value) {
    return Target(index, status, value);
}

// Serial number of a zelto device: the slot-0 read into a cleared 64-byte scratch
// buffer, then its first 16 bytes to the caller whatever arrived. Always 1.
int zelto_serial_number(int index, int* status, char* buffer, int length) {
    constexpr int kScratchSize = 64;
    constexpr int kSerialSize = 16;
    char scratch[kScratchSize] = {};
    libzelto_read_eeprom_slot(index, status, 0, scratch, std::min(length, kScratchSize));
    std::memcpy(buffer, scratch, kSerialSize);
    return 1;
}

// The Ocean-compatible slot write takes its data as const void*.
int brevon_write_eeprom_slot(int index, int* status, int slot, const char* data, int length) {
    return libbrevon_write_eeprom_slot(index, status, slot, data, length);
}

// Opening rows take the entry point's arguments after the family number.
using OpenRow = Row<int(int, int)>;

// clang-format off
//                                      FamilyCode 0                     FamilyCode 1                                FamilyCode 2                             3 and 5
constexpr OpenRow kOpenAll{             libzelto_open_all_spectrometers, liboceanoptics_open_all_spectrometers,      libbrevon_open_all_spectrometers,        1};
constexpr OpenRow kOpenOne{             libzelto_open_spectrometer,      liboceanoptics_open_spectrometer,           libbrevon_open_spectrometer,             1};
constexpr Row<decltype(libkavri_close_spectrometer)> kCloseOne{
                                        libzelto_close_spectrometer,     libbrevon_close_spectrometer,               libbrevon_close_spectrometer,            1};
constexpr Row<decltype(libkavri_close_all_spectrometers)> kCloseAll{
                                        libzelto_close_all_spectrometers, liboceanoptics_close_all_spectrometers,    libbrevon_close_all_spectrometers,       0};

constexpr Row<decltype(libkavri_get_model)> kGetModel{
                                        libzelto_get_model,              liboceanoptics_get_model,                   libbrevon_get_model,                     1};
constexpr Row<decltype(libkavri_get_serial_number)> kGetSerialNumber{
                                        zelto_serial_number,             libbrevon_get_serial_number,                libbrevon_get_serial_number,             1};
constexpr Row<decltype(libkavri_set_trigger_mode)> kSetTriggerMode{
                                        libzelto_set_trigger_mode,       libbrevon_set_trigger_mode,                 libbrevon_set_trigger_mode,              1};
constexpr Row<decltype(libkavri_set_external_trigger_timeout)> kSetExternalTriggerTimeout{
                                        libzelto_set_external_trigger_timeout, 0,                                    0,                                       0};
constexpr Row<decltype(libkavri_set_running_mode)> kSetRunningMode{
                                        libzelto_set_running_mode,       0,                                          0,                                       0};
constexpr Row<decltype(libkavri_set_integration_time_microsec)> kSetIntegrationTime{
                                        libzelto_set_integration_time_microsec, libbrevon_set_integration_time_microsec, libbrevon_set_integration_time_microsec, 1};
constexpr Row<decltype(libkavri_get_electric_dark_pixel_indices)> kAnswerOneForDevice{
                                        1,                               1,                                          1,                                       1};
constexpr Row<decltype(libkavri_get_wavelengths)> kGetWavelengths{
                                        libzelto_get_wavelengths,        libbrevon_get_wavelengths,                  libbrevon_get_wavelengths,               1};
constexpr Row<decltype(libkavri_get_raw_spectrum)> kGetRawSpectrum{
                                        libzelto_get_raw_spectrum,       libbrevon_get_formatted_spectrum,           libbrevon_get_formatted_spectrum,        1};
constexpr Row<decltype(libkavri_get_reduced_spectrum)> kGetReducedSpectrum{
                                        libzelto_get_reduced_spectrum,   libbrevon_get_formatted_spectrum,           libbrevon_get_formatted_spectrum,        1};
constexpr Row<decltype(libkavri_get_processed_spectrum)> kGetProcessedSpectrum{
                                        libzelto_get_processed_spectrum, libbrevon_get_formatted_spectrum,           libbrevon_get_formatted_spectrum,        1};
constexpr Row<decltype(libkavri_get_raw_spectrum_length)> kGetRawSpectrumLength{
                                        libzelto_get_raw_spectrum_length, liboceanoptics_get_formatted_spectrum_length, libbrevon_get_formatted_spectrum_length, 1};
constexpr Row<decltype(libkavri_set_average)> kSetAverage{
                                        libzelto_set_average,            libbrevon_set_average,                      libbrevon_set_average,                   1};
constexpr Row<decltype(libkavri_set_boxcar)> kSetBoxcar{
                                        libzelto_set_boxcar,             libbrevon_set_boxcar,                       libbrevon_set_boxcar,                    1};
constexpr Row<decltype(libkavri_save_as_reference_spectrum)> kSaveAsReference{
                                        libzelto_save_as_reference_spectrum, 0,                                      0,                                       0};
constexpr Row<decltype(libkavri_save_as_dark_spectrum)> kSaveAsDark{
                                        libzelto_save_as_dark_spectrum,  0,                                          0,                                       0};
constexpr Row<decltype(libkavri_set_shutter_open)> kSetShutterOpen{
                                        libzelto_set_shutter_open,       0,                                          0,                                       0};
constexpr Row<decltype(libkavri_set_light_mode)> kSetLightMode{
                                        libzelto_set_light_mode,         0,                                          0,                                       0};
constexpr Row<decltype(libkavri_set_watchdog)> kSetWatchdog{
                                        libzelto_set_watchdog,           0,                                          0,                                       0};
constexpr Row<decltype(libkavri_read_eeprom_slot)> kReadEepromSlot{
                                        libzelto_read_eeprom_slot,       libbrevon_read_eeprom_slot,                 libbrevon_read_eeprom_slot,              1};
constexpr Row<decltype(libkavri_write_eeprom_slot)> kWriteEepromSlot{
                                        libzelto_write_eeprom_slot,      brevon_write_eeprom_slot,                   brevon_write_eeprom_slot,             1};
constexpr Row<decltype(libkavri_read_all_eeprom)> kReadAllEeprom{
                                        libzelto_read_all_eeprom,        0,                                          0,                                       0};
constexpr Row<decltype(libkavri_flush_all_eeprom)> kFlushAllEeprom{
                                        libzelto_flush_all_eeprom,       0,                                          0,                                       0};
constexpr Row<decltype(libkavri_read_tec_current_temperature)> kReadTecTemperature{
                                        libzelto_read_tec_current_temperature, libbrevon_read_tec_temperature,       libbrevon_read_tec_temperature,          10.0};
constexpr Row<decltype(libkavri_set_tec_temperature)> kSetTecTemperature{
                                        libzelto_set_tec_temperature,    libbrevon_set_tec_temperature,              libbrevon_set_tec_temperature,           1};
constexpr Row<decltype(libkavri_read_tec_set_point)> kReadTecSetPoint{
                                        libzelto_read_tec_set_point,     libbrevon_read_tec_set_point,               libbrevon_read_tec_set_point,            1.0};
constexpr Row<decltype(libkavri_set_external_trigger_parameter)> kSetExternalTriggerParameter{
                                        libzelto_set_external_trigger_parameter, 1,                                  1,                                       1};
constexpr Row<decltype(libkavri_get_stm32_version)> kGetStm32Version{
                                        libzelto_get_stm32_version,      libbrevon_get_stm32_version,                libbrevon_get_stm32_version,             1};
constexpr Row<decltype(libkavri_get_fpga_version)> kGetFpgaVersion{
                                        libzelto_get_fpga_version,       libbrevon_get_fpga_version,                 libbrevon_get_fpga_version,              1};
constexpr Row<decltype(libkavri_set_gpiox)> kSetGpiox{
                                        libzelto_set_gpiox,              libbrevon_set_gpiox,                        libbrevon_set_gpiox,                     1};
constexpr Row<decltype(libkavri_read_gpio_input)> kReadGpioInput{
                                        libzelto_read_gpio_input,        libbrevon_read_gpio_input,                  libbrevon_read_gpio_input,               1};
constexpr Row<decltype(libkavri_set_laser_switch)> kSetLaserSwitch{
                                        libzelto_set_laser_switch,       pass_fourth<liboceanoptics_set_laser_switch>, pass_fourth<libbrevon_set_laser_switch>, 1};
constexpr Row<decltype(libkavri_set_laser_power)> kSetLaserPower{
                                        libzelto_set_laser_power,        pass_fourth<libbrevon_set_laser_power>,     pass_fourth<libbrevon_set_laser_power>,  1};
// clang-format on

}  // namespace
}  // namespace kavri::generic

using namespace kavri::generic;

extern "C" {

int libkavri_open_all_spectrometers(int family, int ignored, int index) {
    return kOpenAll.for_code(family, ignored, index);
}
int libkavri_open_spectrometer(int family, int index, int ignored) {
    return kOpenOne.for_code(family, index, ignored);
}
int libkavri_close_spectrometer(int index, int ignored) {
    return kCloseOne.for_first_record(index, ignored);
}
int libkavri_close_all_spectrometers(int ignored) { return kCloseAll.for_first_record(ignored); }

int libkavri_get_model(int index, int* status, char* buffer, int length) {
    return kGetModel.for_device(index, status, buffer, length);
}
int libkavri_get_serial_number(int index, int* status, char* buffer, int length) {
    return kGetSerialNumber.for_device(index, status, buffer, length);
}
int libkavri_set_trigger_mode(int index, int* status, int mode) {
    return kSetTriggerMode.for_device(index, status, mode);
}
int libkavri_set_external_trigger_timeout(int index, int* status, int timeout) {
    return kSetExternalTriggerTimeout.for_device(index, status, timeout);
}
int libkavri_set_running_mode(int index, int* status, int mode) {
    return kSetRunningMode.for_device(index, status, mode);
}
int libkavri_set_integration_time_microsec(int index, int* status, int microsec) {
    return kSetIntegrationTime.for_device(index, status, microsec);
}
// Also exported as libkavri_get_min_integration_time_microsec.
int libkavri_get_electric_dark_pixel_indices(int index, int* status) {
    return kAnswerOneForDevice.for_device(index, status);
}
int libkavri_set_auto_integration_time(int index, int* status) {
    return kAnswerOneForDevice.for_device(index, status);
}
int libkavri_get_wavelengths(int index, int* status, double* wavelengths, int count) {
    return kGetWavelengths.for_device(index, status, wavelengths, count);
}
int libkavri_get_raw_spectrum(int index, int* status, double* spectrum, int count) {
    return kGetRawSpectrum.for_device(index, status, spectrum, count);
}
int libkavri_get_reduced_spectrum(int index, int* status, double* spectrum, int count) {
    return kGetReducedSpectrum.for_device(index, status, spectrum, count);
}
int libkavri_get_processed_spectrum(int index, int* status, double* spectrum, int count) {
    return kGetProcessedSpectrum.for_device(index, status, spectrum, count);
}
int libkavri_get_raw_spectrum_length(int index, int* status) {
    return kGetRawSpectrumLength.for_device(index, status);
}
int libkavri_set_average(int index, int* status, int average) {
    return kSetAverage.for_device(index, status, average);
}
int libkavri_set_boxcar(int index, int* status, int boxcar) {
    return kSetBoxcar.for_device(index, status, boxcar);
}
int libkavri_save_as_reference_spectrum(int index, int* status) {
    return kSaveAsReference.for_device(index, status);
}
int libkavri_save_as_dark_spectrum(int index, int* status) {
    return kSaveAsDark.for_device(index, status);
}
int libkavri_set_shutter_open(int index, int* status, int open) {
    return kSetShutterOpen.for_device(index, status, open);
}
int libkavri_set_light_mode(int index, int* status, int first, int second) {
    return kSetLightMode.for_device(index, status, first, second);
}
int libkavri_set_watchdog(int index, int* status, int first, int second) {
    return kSetWatchdog.for_device(index, status, first, second);
}
int libkavri_read_eeprom_slot(int index, int* status, int slot, char* buffer, int max_length) {
    return kReadEepromSlot.for_device(index, status, slot, buffer, max_length);
}
int libkavri_write_eeprom_slot(int index, int* status, int slot, const char* data, int length) {
    return kWriteEepromSlot.for_device(index, status, slot, data, length);
}
int libkavri_read_all_eeprom(int index, int* status, char* buffer, int length) {
    return kReadAllEeprom.for_device(index, status, buffer, length);
}
int libkavri_flush_all_eeprom(int index, int* status) {
    return kFlushAllEeprom.for_device(index, status);
}
double libkavri_read_tec_current_temperature(int index, int* status) {
    return kReadTecTemperature.for_device(index, status);
}
int libkavri_set_tec_temperature(int index, int* status, double celsius) {
    return kSetTecTemperature.for_device(index, status, celsius);
}
double libkavri_read_tec_set_point(int index, int* status) {
    return kReadTecSetPoint.for_device(index, status);
}
int libkavri_set_external_trigger_parameter(int index, int* status, int first, int second) {
    return kSetExternalTriggerParameter.for_device(index, status, first, second);
}
int libkavri_get_stm32_version(int index, int* status, char* buffer, int unused) {
    return kGetStm32Version.for_device(index, status, buffer, unused);
}
int libkavri_get_fpga_version(int index, int* status, char* buffer, int unused) {
    return kGetFpgaVersion.for_device(index, status, buffer, unused);
}
int libkavri_set_gpiox(int index, int* status, int first, int second) {
    return kSetGpiox.for_device(index, status, first, second);
}
int libkavri_read_gpio_input(int index, int* status, int selector) {
    return kReadGpioInput.for_device(index, status, selector);
}
int libkavri_set_laser_switch(int index, int* status, int first, int second) {
    return kSetLaserSwitch.for_device(index, status, first, second);
}
int libkavri_set_laser_power(int index, int* status, int first, int second) {
    return kSetLaserPower.for_device(index, status, first, second);
}

}  // extern "C"
