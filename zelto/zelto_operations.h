// The zelto operations on one open instrument, each named and behaving as the entry point
// libzelto_<name> (include/kavri.h), with the instrument in place of the device index.
// They run inside with_pinned, with the instrument's lock held (their annotations say
// so, for clang's thread-safety analysis); the entry points (zelto_entry_points.cpp) and the generic set call them.
#pragma once

#include "registry/device_registry.h"

namespace kavri::zelto {

// Control commands (zelto_control.cpp).
int set_integration_time_microsec(DeviceRecord& device, int* status, int microsec)
    KAVRI_REQUIRES(device.mutex);
int set_trigger_mode(DeviceRecord& device, int* status, int mode) KAVRI_REQUIRES(device.mutex);
// The value is also kept in the record, where it helps set how long later spectrum reads wait.
int set_average(DeviceRecord& device, int* status, int average) KAVRI_REQUIRES(device.mutex);
int set_boxcar(DeviceRecord& device, int* status, int boxcar) KAVRI_REQUIRES(device.mutex);
int set_light_mode(DeviceRecord& device, int* status, int first, int second)
    KAVRI_REQUIRES(device.mutex);
int set_external_trigger_parameter(DeviceRecord& device, int* status, int first, int second)
    KAVRI_REQUIRES(device.mutex);
// Goes to the instrument only: the record does not keep it, so it does not lengthen the wait of
// spectrum reads.
int set_external_trigger_timeout(DeviceRecord& device, int* status, int timeout)
    KAVRI_REQUIRES(device.mutex);
int set_gpiox(DeviceRecord& device, int* status, int first, int second)
    KAVRI_REQUIRES(device.mutex);
int read_gpio_input(DeviceRecord& device, int* status, int selector) KAVRI_REQUIRES(device.mutex);
// `open` is sent as given, cut to 16 bits but not reduced to 0 or 1.
int set_shutter_open(DeviceRecord& device, int* status, int open) KAVRI_REQUIRES(device.mutex);
int set_watchdog(DeviceRecord& device, int* status, int first, int second)
    KAVRI_REQUIRES(device.mutex);
int set_running_mode(DeviceRecord& device, int* status, int mode) KAVRI_REQUIRES(device.mutex);
int set_laser_power(DeviceRecord& device, int* status, int first, int second)
    KAVRI_REQUIRES(device.mutex);
int set_laser_switch(DeviceRecord& device, int* status, int first, int second)
    KAVRI_REQUIRES(device.mutex);
// A closed instrument answers 0.0, which is also a valid temperature.
double read_tec_set_point(DeviceRecord& device, int* status)
    KAVRI_REQUIRES(device.mutex);  // also the current temperature
// A temperature that does not convert to tenths is refused with 0 before `status` is touched.
int set_tec_temperature(DeviceRecord& device, int* status, double celsius)
    KAVRI_REQUIRES(device.mutex);
int save_as_reference_spectrum(DeviceRecord& device, int* status) KAVRI_REQUIRES(device.mutex);
int save_as_dark_spectrum(DeviceRecord& device, int* status) KAVRI_REQUIRES(device.mutex);
int get_stm32_version(DeviceRecord& device, int* status, char* buffer, int unused)
    KAVRI_REQUIRES(device.mutex);
int get_fpga_version(DeviceRecord& device, int* status, char* buffer, int unused)
    KAVRI_REQUIRES(device.mutex);

// EEPROM and identity (zelto_eeprom.cpp).
int read_eeprom_slot(DeviceRecord& device, int* status, int slot, char* buffer, int max_length)
    KAVRI_REQUIRES(device.mutex);
// The length check comes before the CallStatus is made, so a refused length leaves `status` as it
// was.
int write_eeprom_slot(DeviceRecord& device, int* status, int slot, const char* data, int length)
    KAVRI_REQUIRES(device.mutex);
// The command table gives this read a length of 0, which hands the size to the caller: it asks for
// `length` bytes in one exchange.
int read_all_eeprom(DeviceRecord& device, int* status, char* buffer, int length)
    KAVRI_REQUIRES(device.mutex);
int flush_all_eeprom(DeviceRecord& device, int* status) KAVRI_REQUIRES(device.mutex);
// When `length` is above 0, that many bytes are zeroed before the text is copied in, so no old
// content follows it.
int get_model(DeviceRecord& device, int* status, char* buffer, int length)
    KAVRI_REQUIRES(device.mutex);
int get_serial_number(DeviceRecord& device, int* status, char* buffer, int length)
    KAVRI_REQUIRES(device.mutex);
// Reads the slot on each call and refreshes the record; get_wavelengths does so only while the
// record holds 0.
int get_raw_spectrum_length(DeviceRecord& device, int* status) KAVRI_REQUIRES(device.mutex);

// Wavelengths and spectra (zelto_wavelengths.cpp, zelto_spectra.cpp).
int get_wavelengths(DeviceRecord& device, int* status, double* wavelengths, int count)
    KAVRI_REQUIRES(device.mutex);
// Asks for 8192 bytes whatever the stored pixel count is, so it works before that count has been
// read.
int get_raw_spectrum(DeviceRecord& device, int* status, double* spectrum, int count)
    KAVRI_REQUIRES(device.mutex);
// Sized by the stored pixel count: 2048 pixels ask for 2 x 2048 + 1 = 4097 bytes, of which (4097 -
// 1) / 2 = 2048 values are decoded.
int get_reduced_spectrum(DeviceRecord& device, int* status, double* spectrum, int count)
    KAVRI_REQUIRES(device.mutex);
// Differs from the reduced read only in the opcode sent, 0x1A in place of 0x16.
int get_processed_spectrum(DeviceRecord& device, int* status, double* spectrum, int count)
    KAVRI_REQUIRES(device.mutex);

}  // namespace kavri::zelto
