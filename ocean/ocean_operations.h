// The Ocean-compatible operations on one open instrument, each named and behaving as the
// entry point libbrevon_<name> (include/kavri.h), with the instrument in place of the
// device index; the three the liboceanoptics_ set has of its own are oceanoptics_<name>.
// They run inside with_instrument (the instrument's lock held); the entry points
// (ocean_entry_points.cpp) and the generic set call them.
#pragma once

#include "registry/device_registry.h"

namespace kavri::ocean {

// Acquisition settings, accessories, versions (ocean_control.cpp).
int set_integration_time_microsec(DeviceRecord& device, int* status, int microsec);
int set_integration_time_microsec_with_confirm(DeviceRecord& device, int* status, int microsec);
int set_trigger_mode(DeviceRecord& device, int* status, int mode);
int set_trigger_mode_with_confirm(DeviceRecord& device, int* status, int mode);
int set_trigger_delay(DeviceRecord& device, int* status, int first, int second, int third);
int set_average(DeviceRecord& device, int* status, int average);
int get_average(DeviceRecord& device, int* status);
int set_boxcar(DeviceRecord& device, int* status, int boxcar);
int get_boxcar(DeviceRecord& device, int* status);
int set_shutter_open(DeviceRecord& device, int* status, int open);
double read_tec_temperature(DeviceRecord& device, int* status);
double read_tec_set_point(DeviceRecord& device, int* status);
int set_tec_temperature(DeviceRecord& device, int* status, double celsius);
int get_stm32_version(DeviceRecord& device, int* status, char* buffer, int unused);
int get_fpga_version(DeviceRecord& device, int* status, char* buffer, int unused);
int set_gpiox(DeviceRecord& device, int* status, int number, int value);
int get_gpiox(DeviceRecord& device, int* status, int number);
int read_gpio_input(DeviceRecord& device, int* status, int unused);
int set_laser_switch(DeviceRecord& device, int* status, int on);
int oceanoptics_set_laser_switch(DeviceRecord& device, int* status, int on);
int set_laser_power(DeviceRecord& device, int* status, int power);
int set_low_pixel_position(DeviceRecord& device, int* status, int position);
int get_low_pixel_position(DeviceRecord& device, int* status);
int set_usb_serial_protocol(DeviceRecord& device, int* status, int unused, int value);
int get_usb_serial_protocol(DeviceRecord& device, int* status, int unused, int* value);
int set_pixel_count(DeviceRecord& device, int* status, int pixel_count);
int set_9214_balance_command(DeviceRecord& device, int* status, int first, int second,
                             int third, int fourth, int fifth);
int get_9214_balance_command(DeviceRecord& device, int* status, int* first,
                             unsigned short* second, unsigned short* third,
                             int* fourth_and_fifth);

// EEPROM and identity (ocean_eeprom.cpp).
int read_eeprom_slot(DeviceRecord& device, int* status, int slot, char* buffer, int length);
int write_eeprom_slot(DeviceRecord& device, int* status, int slot, const void* data, int length);
int get_serial_number(DeviceRecord& device, int* status, char* buffer, int length);
int get_model(DeviceRecord& device, int* status, char* buffer, int length);
int oceanoptics_get_model(DeviceRecord& device, int* status, char* buffer, int length);
int get_formatted_spectrum_length(DeviceRecord& device, int* status);
int oceanoptics_get_formatted_spectrum_length(DeviceRecord& device, int* status);

// Wavelengths and the spectrum (ocean_spectrum.cpp).
int get_wavelengths(DeviceRecord& device, int* status, double* wavelengths, int count);
int get_formatted_spectrum(DeviceRecord& device, int* status, double* spectrum, int count);

}  // namespace kavri::ocean
