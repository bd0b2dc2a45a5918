// The zelto operations on one open instrument, each named and behaving as the entry point
// libzelto_<name> (include/kavri.h), with the instrument in place of the device index.
// They run inside with_instrument (the instrument's lock held); the entry points
// (zelto_entry_points.cpp) and the generic set call them.
#pragma once

#include "registry/device_registry.h"

namespace kavri::zelto {

// Control commands (zelto_control.cpp).
int set_integration_time_microsec(DeviceRecord& device, int* status, int microsec);
int set_trigger_mode(DeviceRecord& device, int* status, int mode);
int set_average(DeviceRecord& device, int* status, int average);
int set_boxcar(DeviceRecord& device, int* status, int boxcar);
int set_light_mode(DeviceRecord& device, int* status, int first, int second);
int set_external_trigger_parameter(DeviceRecord& device, int* status, int first, int second);
int set_external_trigger_timeout(DeviceRecord& device, int* status, int timeout);
int set_gpiox(DeviceRecord& device, int* status, int first, int second);
int read_gpio_input(DeviceRecord& device, int* status, int selector);
int set_shutter_open(DeviceRecord& device, int* status, int open);
int set_watchdog(DeviceRecord& device, int* status, int first, int second);
int set_running_mode(DeviceRecord& device, int* status, int mode);
int set_laser_power(DeviceRecord& device, int* status, int first, int second);
int set_laser_switch(DeviceRecord& device, int* status, int first, int second);
double read_tec_set_point(DeviceRecord& device, int* status);  // also the current temperature
int set_tec_temperature(DeviceRecord& device, int* status, double celsius);
int save_as_reference_spectrum(DeviceRecord& device, int* status);
int save_as_dark_spectrum(DeviceRecord& device, int* status);
int get_stm32_version(DeviceRecord& device, int* status, char* buffer, int unused);
int get_fpga_version(DeviceRecord& device, int* status, char* buffer, int unused);

// EEPROM and identity (zelto_eeprom.cpp).
int read_eeprom_slot(DeviceRecord& device, int* status, int slot, char* buffer, int max_length);
int write_eeprom_slot(DeviceRecord& device, int* status, int slot, const char* data, int length);
int read_all_eeprom(DeviceRecord& device, int* status, char* buffer, int length);
int flush_all_eeprom(DeviceRecord& device, int* status);
int get_model(DeviceRecord& device, int* status, char* buffer, int length);
int get_serial_number(DeviceRecord& device, int* status, char* buffer, int length);
int get_raw_spectrum_length(DeviceRecord& device, int* status);

// Wavelengths and spectra (zelto_wavelengths.cpp, zelto_spectra.cpp).
int get_wavelengths(DeviceRecord& device, int* status, double* wavelengths, int count);
int get_raw_spectrum(DeviceRecord& device, int* status, double* spectrum, int count);
int get_reduced_spectrum(DeviceRecord& device, int* status, double* spectrum, int count);
int get_processed_spectrum(DeviceRecord& device, int* status, double* spectrum, int count);

}  // namespace kavri::zelto
