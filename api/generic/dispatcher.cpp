// The generic set: each libkavri_ entry point routes to the family operation of the
// same name, chosen by the family code (the caller's family number when opening, the
// family of record 0 when closing, the addressed record's family otherwise). Which target
// or fixed answer each family code gets is the routing table below.
#include "kavri.h"
#include "api/generic/routing.h"
#include "ocean/ocean_operations.h"
#include "zelto/zelto_operations.h"

#include <algorithm>
#include <cstring>

namespace kavri::generic {
namespace {

namespace kz = kavri::zelto;
namespace ko = kavri::ocean;

// The laser rows: Ocean-compatible targets take (status, value), where value is the
// generic call's fourth argument; the third is the zelto family's alone.
template <int (*Target)(DeviceRecord&, int*, int)>
int pass_fourth(DeviceRecord& device, int* status, int /*zelto_only*/, int value)
    KAVRI_REQUIRES(device.mutex) {
    // Target is a template argument, not a runtime one, so every instantiation is an ordinary
    // function with the four-argument signature a row cell can point at. A call with third
    // argument 5 and fourth argument 1 reaches Target with 1 alone; the 5 is dropped.
    return Target(device, status, value);
}

// Serial number of a zelto device: the slot-0 read into a cleared 64-byte scratch
// buffer, then its first 16 bytes to the caller whatever arrived. Always 1.
int zelto_serial_number(DeviceRecord& device, int* status, char* buffer, int length)
    KAVRI_REQUIRES(device.mutex) {
    constexpr int kScratchSize = 64;
    constexpr int kSerialSize = 16;
    char scratch[kScratchSize] = {};
    // The clamp keeps the read inside scratch: a length of 100 asks for 64 bytes, a length of 16
    // for 16. The read's return value is dropped, so only status can carry an error back to the
    // caller.
    kz::read_eeprom_slot(device, status, 0, scratch, std::min(length, kScratchSize));
    // Bytes the read did not fill are still zero here. The copy size does not follow length, so
    // buffer must have room for 16 bytes even when the caller passes a smaller length.
    std::memcpy(buffer, scratch, kSerialSize);
    return 1;
}

// The Ocean-compatible slot write takes its data as const void*.
int brevon_write_eeprom_slot(DeviceRecord& device, int* status, int slot, const char* data,
                             int length) KAVRI_REQUIRES(device.mutex) {
    // The wrapper exists for the pointer types: const char* converts to const void* in a call, but
    // a function taking const void* cannot be stored in a cell whose signature says const char*.
    return ko::write_eeprom_slot(device, status, slot, data, length);
}

// Opening rows take the entry point's arguments after the family number.
using OpenRow = Row<int(int, int)>;

// clang-format off
//                                      FamilyCode 0                     FamilyCode 1                                FamilyCode 2                             3 and 5
constexpr OpenRow kOpenAll{             libzelto_open_all_spectrometers, liboceanoptics_open_all_spectrometers,      libbrevon_open_all_spectrometers,        1};
// Cells are matched to families by position alone. The three targets have the same type, so
// swapping two columns would still compile and open the wrong family's device.
constexpr OpenRow kOpenOne{             libzelto_open_spectrometer,      liboceanoptics_open_spectrometer,           libbrevon_open_spectrometer,             1};
// The signature comes from the public declaration, so changing the entry point's parameters in the
// header stops this row from compiling until the targets match.
constexpr Row<decltype(libkavri_close_spectrometer)> kCloseOne{
                                        libzelto_close_spectrometer,     libbrevon_close_spectrometer,               libbrevon_close_spectrometer,            1};
// The last column is 0 here but 1 for the single close, so closing all with a code 3 or 5 record
// first gives the same answer as closing all on an empty registry.
constexpr Row<decltype(libkavri_close_all_spectrometers)> kCloseAll{
                                        libzelto_close_all_spectrometers, liboceanoptics_close_all_spectrometers,    libbrevon_close_all_spectrometers,       0};

// DeviceRow replaces the leading index with a record: int(int, int*, char*, int) becomes
// operations of type int(DeviceRecord&, int*, char*, int). Each target must have that type, since
// function pointers do not convert between parameter lists.
constexpr DeviceRow<decltype(libkavri_get_model)> kGetModel{
                                        kz::get_model,                   ko::oceanoptics_get_model,                  ko::get_model,                           1};
constexpr DeviceRow<decltype(libkavri_get_serial_number)> kGetSerialNumber{
                                        zelto_serial_number,             ko::get_serial_number,                      ko::get_serial_number,                   1};
constexpr DeviceRow<decltype(libkavri_set_trigger_mode)> kSetTriggerMode{
                                        kz::set_trigger_mode,            ko::set_trigger_mode,                       ko::set_trigger_mode,                    1};
// A literal 0 could also be a null function pointer, but int is the exact match, so the cell holds
// the fixed answer 0. An Ocean-compatible device therefore gets 0 with nothing sent and *status
// left as the caller set it.
constexpr DeviceRow<decltype(libkavri_set_external_trigger_timeout)> kSetExternalTriggerTimeout{
                                        kz::set_external_trigger_timeout, 0,                                         0,                                       0};
constexpr DeviceRow<decltype(libkavri_set_running_mode)> kSetRunningMode{
                                        kz::set_running_mode,            0,                                          0,                                       0};
constexpr DeviceRow<decltype(libkavri_set_integration_time_microsec)> kSetIntegrationTime{
                                        kz::set_integration_time_microsec, ko::set_integration_time_microsec,        ko::set_integration_time_microsec,       1};
// One row serves two entry points, which works because both are declared as int(int, int*). The
// fixed answers still depend on the index: 1 for a record with code 0, 1, 2, 3 or 5, and 0 when no
// record is found.
constexpr DeviceRow<decltype(libkavri_get_electric_dark_pixel_indices)> kAnswerOneForDevice{
                                        1,                               1,                                          1,                                       1};
constexpr DeviceRow<decltype(libkavri_get_wavelengths)> kGetWavelengths{
                                        kz::get_wavelengths,             ko::get_wavelengths,                        ko::get_wavelengths,                     1};
// The two Ocean columns run get_formatted_spectrum here and in the reduced and processed rows
// below, so on those devices the three entry points do the same work; only the zelto column has an
// operation for each.
constexpr DeviceRow<decltype(libkavri_get_raw_spectrum)> kGetRawSpectrum{
                                        kz::get_raw_spectrum,            ko::get_formatted_spectrum,                 ko::get_formatted_spectrum,              1};
constexpr DeviceRow<decltype(libkavri_get_reduced_spectrum)> kGetReducedSpectrum{
                                        kz::get_reduced_spectrum,        ko::get_formatted_spectrum,                 ko::get_formatted_spectrum,              1};
constexpr DeviceRow<decltype(libkavri_get_processed_spectrum)> kGetProcessedSpectrum{
                                        kz::get_processed_spectrum,      ko::get_formatted_spectrum,                 ko::get_formatted_spectrum,              1};
// Codes 1 and 2 share the spectrum operations above but not this one, so merging the two columns
// would change which length operation a code 1 device runs.
constexpr DeviceRow<decltype(libkavri_get_raw_spectrum_length)> kGetRawSpectrumLength{
                                        kz::get_raw_spectrum_length,     ko::oceanoptics_get_formatted_spectrum_length, ko::get_formatted_spectrum_length,    1};
constexpr DeviceRow<decltype(libkavri_set_average)> kSetAverage{
                                        kz::set_average,                 ko::set_average,                            ko::set_average,                         1};
constexpr DeviceRow<decltype(libkavri_set_boxcar)> kSetBoxcar{
                                        kz::set_boxcar,                  ko::set_boxcar,                             ko::set_boxcar,                          1};
constexpr DeviceRow<decltype(libkavri_save_as_reference_spectrum)> kSaveAsReference{
                                        kz::save_as_reference_spectrum,  0,                                          0,                                       0};
constexpr DeviceRow<decltype(libkavri_save_as_dark_spectrum)> kSaveAsDark{
                                        kz::save_as_dark_spectrum,       0,                                          0,                                       0};
constexpr DeviceRow<decltype(libkavri_set_shutter_open)> kSetShutterOpen{
                                        kz::set_shutter_open,            0,                                          0,                                       0};
constexpr DeviceRow<decltype(libkavri_set_light_mode)> kSetLightMode{
                                        kz::set_light_mode,              0,                                          0,                                       0};
constexpr DeviceRow<decltype(libkavri_set_watchdog)> kSetWatchdog{
                                        kz::set_watchdog,                0,                                          0,                                       0};
constexpr DeviceRow<decltype(libkavri_read_eeprom_slot)> kReadEepromSlot{
                                        kz::read_eeprom_slot,            ko::read_eeprom_slot,                       ko::read_eeprom_slot,                    1};
constexpr DeviceRow<decltype(libkavri_write_eeprom_slot)> kWriteEepromSlot{
                                        kz::write_eeprom_slot,           brevon_write_eeprom_slot,                   brevon_write_eeprom_slot,                1};
constexpr DeviceRow<decltype(libkavri_read_all_eeprom)> kReadAllEeprom{
                                        kz::read_all_eeprom,             0,                                          0,                                       0};
constexpr DeviceRow<decltype(libkavri_flush_all_eeprom)> kFlushAllEeprom{
                                        kz::flush_all_eeprom,            0,                                          0,                                       0};
constexpr DeviceRow<decltype(libkavri_read_tec_current_temperature)> kReadTecTemperature{
                                        kz::read_tec_set_point,          ko::read_tec_temperature,                   ko::read_tec_temperature,                10.0};
constexpr DeviceRow<decltype(libkavri_set_tec_temperature)> kSetTecTemperature{
                                        kz::set_tec_temperature,         ko::set_tec_temperature,                    ko::set_tec_temperature,                 1};
// The return type is double in this row, so an index with no record answers 0.0 while codes 3 and
// 5 answer 1.0, neither of them read from an instrument.
constexpr DeviceRow<decltype(libkavri_read_tec_set_point)> kReadTecSetPoint{
                                        kz::read_tec_set_point,          ko::read_tec_set_point,                     ko::read_tec_set_point,                  1.0};
// The Ocean columns answer 1 here, unlike the 0 of the watchdog and light mode rows, so a 1 from
// those devices does not mean that a parameter was sent.
constexpr DeviceRow<decltype(libkavri_set_external_trigger_parameter)> kSetExternalTriggerParameter{
                                        kz::set_external_trigger_parameter, 1,                                       1,                                       1};
constexpr DeviceRow<decltype(libkavri_get_stm32_version)> kGetStm32Version{
                                        kz::get_stm32_version,           ko::get_stm32_version,                      ko::get_stm32_version,                   1};
constexpr DeviceRow<decltype(libkavri_get_fpga_version)> kGetFpgaVersion{
                                        kz::get_fpga_version,            ko::get_fpga_version,                       ko::get_fpga_version,                    1};
constexpr DeviceRow<decltype(libkavri_set_gpiox)> kSetGpiox{
                                        kz::set_gpiox,                   ko::set_gpiox,                              ko::set_gpiox,                           1};
constexpr DeviceRow<decltype(libkavri_read_gpio_input)> kReadGpioInput{
                                        kz::read_gpio_input,             ko::read_gpio_input,                        ko::read_gpio_input,                     1};
// The zelto operation matches the cell type and takes both values; the Ocean operations take one,
// so they go in through pass_fourth. The switch has a separate operation for code 1, while the
// power row below uses one for both codes.
constexpr DeviceRow<decltype(libkavri_set_laser_switch)> kSetLaserSwitch{
                                        kz::set_laser_switch,            pass_fourth<ko::oceanoptics_set_laser_switch>, pass_fourth<ko::set_laser_switch>,    1};
constexpr DeviceRow<decltype(libkavri_set_laser_power)> kSetLaserPower{
                                        kz::set_laser_power,             pass_fourth<ko::set_laser_power>,           pass_fourth<ko::set_laser_power>,        1};
// clang-format on

}  // namespace
}  // namespace kavri::generic

using namespace kavri::generic;

extern "C" {

// The remaining arguments keep their order, with ignored before index, the reverse of the single
// open below. Both are ints, so a swap would go unnoticed by the compiler. Family 3 answers 1 and
// family 7 answers 0, neither opening anything.
int libkavri_open_all_spectrometers(int family, int ignored, int index) {
    return kOpenAll.for_code(family, ignored, index);
}
int libkavri_open_spectrometer(int family, int index, int ignored) {
    return kOpenOne.for_code(family, index, ignored);
}
// With a zelto record at position 0, closing index 3 calls libzelto_close_spectrometer(3,
// ignored), whichever family record 3 belongs to. The index is passed on, not resolved here.
int libkavri_close_spectrometer(int index, int ignored) {
    return kCloseOne.for_first_record(index, ignored);
}
// The record at position 0 is pinned only to read its family, but the shared pointer is held until
// the family's close returns, so the record object stays alive while that runs.
int libkavri_close_all_spectrometers(int ignored) { return kCloseAll.for_first_record(ignored); }

int libkavri_get_model(int index, int* status, char* buffer, int length) {
    return kGetModel.for_device(index, status, buffer, length);
}
// For a zelto device this ends in zelto_serial_number, which answers 1 whatever the read did, so
// the return value says nothing about whether a serial number arrived.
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
// Nothing is sent to the instrument and *status is not written; a 1 says only that index led to a
// record with a code the row answers.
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
// An answer of 0 can mean no record at index, and codes 3 and 5 answer 1, so check the result
// before sizing a buffer from it.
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
// Neither value is range-checked on this path: they reach kz::set_watchdog as given, and for the
// other families they are not looked at.
int libkavri_set_watchdog(int index, int* status, int first, int second) {
    return kSetWatchdog.for_device(index, status, first, second);
}
int libkavri_read_eeprom_slot(int index, int* status, int slot, char* buffer, int max_length) {
    return kReadEepromSlot.for_device(index, status, slot, buffer, max_length);
}
int libkavri_write_eeprom_slot(int index, int* status, int slot, const char* data, int length) {
    return kWriteEepromSlot.for_device(index, status, slot, data, length);
}
// On Ocean-compatible devices the answer is 0 and buffer keeps its old content; their EEPROM is
// reached through the slot calls instead.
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
// The argument named unused is still forwarded, because the targets are declared with the same
// parameter list and a cell accepts no shorter one.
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
// A caller that must work with all three families has to put the Ocean value in second, since
// first reaches the zelto operation only.
int libkavri_set_laser_switch(int index, int* status, int first, int second) {
    return kSetLaserSwitch.for_device(index, status, first, second);
}
int libkavri_set_laser_power(int index, int* status, int first, int second) {
    return kSetLaserPower.for_device(index, status, first, second);
}

}  // extern "C"
