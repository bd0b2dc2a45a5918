// The Ocean-compatible operations on one open instrument, each named and behaving as the
// entry point libbrevon_<name> (include/kavri.h), with the instrument in place of the
// device index; the three the liboceanoptics_ set has of its own are oceanoptics_<name>.
// They run inside with_pinned, with the instrument's lock held (their annotations say
// so, for clang's thread-safety analysis); the entry points (ocean_entry_points.cpp)
// and the generic set call them.
#pragma once

#include "registry/device_registry.h"

namespace kavri::ocean {

// Acquisition settings, accessories, versions (ocean_control.cpp).
int set_integration_time_microsec(DeviceRecord& device, int* status, int microsec)
    KAVRI_REQUIRES(device.mutex);
// The record takes the new time only after the reply has been read. If the reply is lost, the old
// time stays there, whatever the instrument did with the command.
int set_integration_time_microsec_with_confirm(DeviceRecord& device, int* status, int microsec)
    KAVRI_REQUIRES(device.mutex);
int set_trigger_mode(DeviceRecord& device, int* status, int mode) KAVRI_REQUIRES(device.mutex);
int set_trigger_mode_with_confirm(DeviceRecord& device, int* status, int mode)
    KAVRI_REQUIRES(device.mutex);
int set_trigger_delay(DeviceRecord& device, int* status, int first, int second, int third)
    KAVRI_REQUIRES(device.mutex);
// On success also writes device.last_average, cut to 16 bits: 65537 is remembered as 1.
int set_average(DeviceRecord& device, int* status, int average) KAVRI_REQUIRES(device.mutex);
int get_average(DeviceRecord& device, int* status) KAVRI_REQUIRES(device.mutex);
int set_boxcar(DeviceRecord& device, int* status, int boxcar) KAVRI_REQUIRES(device.mutex);
int get_boxcar(DeviceRecord& device, int* status) KAVRI_REQUIRES(device.mutex);
int set_shutter_open(DeviceRecord& device, int* status, int open) KAVRI_REQUIRES(device.mutex);
double read_tec_temperature(DeviceRecord& device, int* status) KAVRI_REQUIRES(device.mutex);
double read_tec_set_point(DeviceRecord& device, int* status) KAVRI_REQUIRES(device.mutex);
// A temperature that cannot be expressed in tenths answers 0 before anything is sent, and *status
// is not touched here in that case.
int set_tec_temperature(DeviceRecord& device, int* status, double celsius)
    KAVRI_REQUIRES(device.mutex);
// The reply goes straight into buffer without a local copy. 1 means only that run did not answer
// kBadIndex, so it can come with an incomplete text.
int get_stm32_version(DeviceRecord& device, int* status, char* buffer, int unused)
    KAVRI_REQUIRES(device.mutex);
int get_fpga_version(DeviceRecord& device, int* status, char* buffer, int unused)
    KAVRI_REQUIRES(device.mutex);
int set_gpiox(DeviceRecord& device, int* status, int number, int value)
    KAVRI_REQUIRES(device.mutex);
int get_gpiox(DeviceRecord& device, int* status, int number) KAVRI_REQUIRES(device.mutex);
int read_gpio_input(DeviceRecord& device, int* status, int unused) KAVRI_REQUIRES(device.mutex);
int set_laser_switch(DeviceRecord& device, int* status, int on) KAVRI_REQUIRES(device.mutex);
int oceanoptics_set_laser_switch(DeviceRecord& device, int* status, int on)
    KAVRI_REQUIRES(device.mutex);
int set_laser_power(DeviceRecord& device, int* status, int power) KAVRI_REQUIRES(device.mutex);
int set_low_pixel_position(DeviceRecord& device, int* status, int position)
    KAVRI_REQUIRES(device.mutex);
int get_low_pixel_position(DeviceRecord& device, int* status) KAVRI_REQUIRES(device.mutex);
int set_usb_serial_protocol(DeviceRecord& device, int* status, int unused, int value)
    KAVRI_REQUIRES(device.mutex);
int get_usb_serial_protocol(DeviceRecord& device, int* status, int unused, int* value)
    KAVRI_REQUIRES(device.mutex);
// Does not affect get_formatted_spectrum_length, which works the count out from the slot 0
// identity at each call.
int set_pixel_count(DeviceRecord& device, int* status, int pixel_count)
    KAVRI_REQUIRES(device.mutex);
// The five values go into the frame in parameter order, the same order in which
// get_9214_balance_command takes them out of its reply.
int set_9214_balance_command(DeviceRecord& device, int* status, int first, int second,
                             int third, int fourth, int fifth) KAVRI_REQUIRES(device.mutex);
// The reply holds first, second and third as 16-bit fields at bytes 1, 3 and 5, then two 32-bit
// fields at bytes 7 and 11, which become fourth_and_fifth[0] and [1].
int get_9214_balance_command(DeviceRecord& device, int* status, int* first,
                             unsigned short* second, unsigned short* third,
                             int* fourth_and_fifth) KAVRI_REQUIRES(device.mutex);

// EEPROM and identity (ocean_eeprom.cpp).
int read_eeprom_slot(DeviceRecord& device, int* status, int slot, char* buffer, int length)
    KAVRI_REQUIRES(device.mutex);
// A length below 0 or above kMaxSlotWriteLength is refused with 0 before any exchange, leaving
// *status as it was; a length of 0 is let through.
int write_eeprom_slot(DeviceRecord& device, int* status, int slot, const void* data, int length)
    KAVRI_REQUIRES(device.mutex);
// Works on a zeroed local copy of at most kIdentityTextSize bytes, so buffer is written only when
// a "~" was found. The last "~" is the one that counts, unlike in has_tilde_form.
int get_serial_number(DeviceRecord& device, int* status, char* buffer, int length)
    KAVRI_REQUIRES(device.mutex);
// Answers 1 even when the slot could not be read: the local text is then empty and the result is
// "SPECTROMETER~", so the return value is no proof of an exchange.
int get_model(DeviceRecord& device, int* status, char* buffer, int length)
    KAVRI_REQUIRES(device.mutex);
int oceanoptics_get_model(DeviceRecord& device, int* status, char* buffer, int length)
    KAVRI_REQUIRES(device.mutex);
// Opening passes this function and its oceanoptics_ counterpart to open_all through FamilyParams,
// so both must keep the same signature. An unreadable slot leaves the text empty and gives
// kDefaultPixelCount.
int get_formatted_spectrum_length(DeviceRecord& device, int* status) KAVRI_REQUIRES(device.mutex);
int oceanoptics_get_formatted_spectrum_length(DeviceRecord& device, int* status)
    KAVRI_REQUIRES(device.mutex);

// Wavelengths and the spectrum (ocean_spectrum.cpp).
int get_wavelengths(DeviceRecord& device, int* status, double* wavelengths, int count)
    KAVRI_REQUIRES(device.mutex);
// The wait for the data depends on the integration time remembered in the record, so change that
// time through the setters above, which keep the record in step.
int get_formatted_spectrum(DeviceRecord& device, int* status, double* spectrum, int count)
    KAVRI_REQUIRES(device.mutex);

}  // namespace kavri::ocean
