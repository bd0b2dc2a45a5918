/*
 * libkavri: a flat C interface to USB array spectrometers.
 *
 * Calling convention: every function is a plain C function (cdecl on 32-bit Windows,
 * the caller removes the arguments), exported under its undecorated name.
 *
 * Threading: the library starts no thread and takes no lock. Its registry of open
 * instruments and its receive buffers are process-wide, so the caller serialises all
 * calls into the library.
 *
 * Conventions shared by every per-device function:
 *  - the device index comes first and the status pointer second;
 *  - an index below 0 or not below the number of open instruments answers 0 (0.0),
 *    sends nothing and leaves *status and every output untouched;
 *  - *status is set to 0 before the call's first USB transfer; if a transfer fails
 *    (timeout included) it holds, on return, the libusb error code (negative) of the
 *    first transfer that failed;
 *  - buffers are followed by their length or capacity.
 */
#ifndef KAVRI_H
#define KAVRI_H

#ifdef _WIN32
#define KAVRI_CALL __cdecl
#else
#define KAVRI_CALL
#endif

/* Only the library's own build marks its definitions for export (on Windows a .def
 * file names the exports instead). */
#if defined(KAVRI_BUILDING_LIBRARY) && !defined(_WIN32)
#define KAVRI_API __attribute__((visibility("default")))
#else
#define KAVRI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* -------------------------------------------------------------------------------------- */
/* zelto family (USB vendor id 0x088D) */

KAVRI_API int KAVRI_CALL libzelto_open_all_spectrometers(int ignored, int index);
KAVRI_API int KAVRI_CALL libzelto_open_spectrometer(int index, int ignored);
KAVRI_API int KAVRI_CALL libzelto_close_spectrometer(int index, int ignored);
KAVRI_API int KAVRI_CALL libzelto_close_all_spectrometers(int ignored);
KAVRI_API int KAVRI_CALL libzelto_set_integration_time_microsec(int index, int *status, int microsec);
KAVRI_API int KAVRI_CALL libzelto_set_trigger_mode(int index, int *status, int mode);
KAVRI_API int KAVRI_CALL libzelto_set_average(int index, int *status, int average);
KAVRI_API int KAVRI_CALL libzelto_set_boxcar(int index, int *status, int boxcar);
KAVRI_API int KAVRI_CALL libzelto_set_light_mode(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libzelto_set_external_trigger_parameter(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libzelto_set_external_trigger_timeout(int index, int *status, int timeout);
KAVRI_API int KAVRI_CALL libzelto_set_gpiox(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libzelto_read_gpio_input(int index, int *status, int selector);
KAVRI_API int KAVRI_CALL libzelto_set_shutter_open(int index, int *status, int open);
KAVRI_API int KAVRI_CALL libzelto_set_watchdog(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libzelto_set_running_mode(int index, int *status, int mode);
KAVRI_API int KAVRI_CALL libzelto_set_laser_power(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libzelto_set_laser_switch(int index, int *status, int first, int second);
KAVRI_API double KAVRI_CALL libzelto_read_tec_set_point(int index, int *status);
KAVRI_API double KAVRI_CALL libzelto_read_tec_current_temperature(int index, int *status);
KAVRI_API int KAVRI_CALL libzelto_set_tec_temperature(int index, int *status, double celsius);
KAVRI_API int KAVRI_CALL libzelto_save_as_reference_spectrum(int index, int *status);
KAVRI_API int KAVRI_CALL libzelto_save_as_dark_spectrum(int index, int *status);
KAVRI_API int KAVRI_CALL libzelto_get_stm32_version(int index, int *status, char *buffer, int unused);
KAVRI_API int KAVRI_CALL libzelto_get_fpga_version(int index, int *status, char *buffer, int unused);
KAVRI_API int KAVRI_CALL libzelto_read_eeprom_slot(int index, int *status, int slot, char *buffer, int max_length);
KAVRI_API int KAVRI_CALL libzelto_write_eeprom_slot(int index, int *status, int slot, const char *data, int length);
KAVRI_API int KAVRI_CALL libzelto_read_all_eeprom(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL libzelto_flush_all_eeprom(int index, int *status);
KAVRI_API int KAVRI_CALL libzelto_get_model(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL libzelto_get_serial_number(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL libzelto_get_raw_spectrum_length(int index, int *status);
KAVRI_API int KAVRI_CALL libzelto_get_wavelengths(int index, int *status, double *wavelengths, int count);
KAVRI_API int KAVRI_CALL libzelto_get_raw_spectrum(int index, int *status, double *spectrum, int count);
KAVRI_API int KAVRI_CALL libzelto_get_reduced_spectrum(int index, int *status, double *spectrum, int count);
KAVRI_API int KAVRI_CALL libzelto_get_processed_spectrum(int index, int *status, double *spectrum, int count);
KAVRI_API int KAVRI_CALL libzelto_get_electric_dark_pixel_indices(int index, int *status);
KAVRI_API int KAVRI_CALL libzelto_get_min_integration_time_microsec(int index, int *status);
KAVRI_API int KAVRI_CALL libzelto_set_auto_integration_time(int index, int *status);

/* -------------------------------------------------------------------------------------- */
/* generic set: routes each call by the family of the addressed instrument */

KAVRI_API int KAVRI_CALL libkavri_open_all_spectrometers(int family, int ignored, int index);
KAVRI_API int KAVRI_CALL libkavri_open_spectrometer(int family, int index, int ignored);
KAVRI_API int KAVRI_CALL libkavri_close_spectrometer(int index, int ignored);
KAVRI_API int KAVRI_CALL libkavri_close_all_spectrometers(int ignored);
KAVRI_API int KAVRI_CALL libkavri_set_integration_time_microsec(int index, int *status, int microsec);
KAVRI_API int KAVRI_CALL libkavri_set_trigger_mode(int index, int *status, int mode);
KAVRI_API int KAVRI_CALL libkavri_set_average(int index, int *status, int average);
KAVRI_API int KAVRI_CALL libkavri_set_boxcar(int index, int *status, int boxcar);
KAVRI_API int KAVRI_CALL libkavri_set_light_mode(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libkavri_set_external_trigger_parameter(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libkavri_set_external_trigger_timeout(int index, int *status, int timeout);
KAVRI_API int KAVRI_CALL libkavri_set_gpiox(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libkavri_read_gpio_input(int index, int *status, int selector);
KAVRI_API int KAVRI_CALL libkavri_set_shutter_open(int index, int *status, int open);
KAVRI_API int KAVRI_CALL libkavri_set_watchdog(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libkavri_set_running_mode(int index, int *status, int mode);
KAVRI_API int KAVRI_CALL libkavri_set_laser_power(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libkavri_set_laser_switch(int index, int *status, int first, int second);
KAVRI_API double KAVRI_CALL libkavri_read_tec_set_point(int index, int *status);
KAVRI_API double KAVRI_CALL libkavri_read_tec_current_temperature(int index, int *status);
KAVRI_API int KAVRI_CALL libkavri_set_tec_temperature(int index, int *status, double celsius);
KAVRI_API int KAVRI_CALL libkavri_save_as_reference_spectrum(int index, int *status);
KAVRI_API int KAVRI_CALL libkavri_save_as_dark_spectrum(int index, int *status);
KAVRI_API int KAVRI_CALL libkavri_get_stm32_version(int index, int *status, char *buffer, int unused);
KAVRI_API int KAVRI_CALL libkavri_get_fpga_version(int index, int *status, char *buffer, int unused);
KAVRI_API int KAVRI_CALL libkavri_read_eeprom_slot(int index, int *status, int slot, char *buffer, int max_length);
KAVRI_API int KAVRI_CALL libkavri_write_eeprom_slot(int index, int *status, int slot, const char *data, int length);
KAVRI_API int KAVRI_CALL libkavri_read_all_eeprom(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL libkavri_flush_all_eeprom(int index, int *status);
KAVRI_API int KAVRI_CALL libkavri_get_model(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL libkavri_get_serial_number(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL libkavri_get_raw_spectrum_length(int index, int *status);
KAVRI_API int KAVRI_CALL libkavri_get_wavelengths(int index, int *status, double *wavelengths, int count);
KAVRI_API int KAVRI_CALL libkavri_get_raw_spectrum(int index, int *status, double *spectrum, int count);
KAVRI_API int KAVRI_CALL libkavri_get_reduced_spectrum(int index, int *status, double *spectrum, int count);
KAVRI_API int KAVRI_CALL libkavri_get_processed_spectrum(int index, int *status, double *spectrum, int count);
KAVRI_API int KAVRI_CALL libkavri_get_electric_dark_pixel_indices(int index, int *status);
KAVRI_API int KAVRI_CALL libkavri_get_min_integration_time_microsec(int index, int *status);
KAVRI_API int KAVRI_CALL libkavri_set_auto_integration_time(int index, int *status);

/* -------------------------------------------------------------------------------------- */
/* Ocean-compatible family (USB vendor id 0x2F4B), brevon identity */

KAVRI_API int KAVRI_CALL libbrevon_open_all_spectrometers(int ignored, int index);
KAVRI_API int KAVRI_CALL libbrevon_open_spectrometer(int index, int ignored);
KAVRI_API int KAVRI_CALL libbrevon_close_spectrometer(int index, int ignored);
KAVRI_API int KAVRI_CALL libbrevon_close_all_spectrometers(int ignored);
KAVRI_API int KAVRI_CALL libbrevon_set_integration_time_microsec(int index, int *status, int microsec);
KAVRI_API int KAVRI_CALL libbrevon_set_integration_time_microsec_with_confirm(int index, int *status, int microsec);
KAVRI_API int KAVRI_CALL libbrevon_set_trigger_mode(int index, int *status, int mode);
KAVRI_API int KAVRI_CALL libbrevon_set_trigger_mode_with_confirm(int index, int *status, int mode);
KAVRI_API int KAVRI_CALL libbrevon_set_trigger_delay(int index, int *status, int first, int second, int third);
KAVRI_API int KAVRI_CALL libbrevon_set_average(int index, int *status, int average);
KAVRI_API int KAVRI_CALL libbrevon_get_average(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_set_boxcar(int index, int *status, int boxcar);
KAVRI_API int KAVRI_CALL libbrevon_get_boxcar(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_set_shutter_open(int index, int *status, int open);
KAVRI_API double KAVRI_CALL libbrevon_read_tec_temperature(int index, int *status);
KAVRI_API double KAVRI_CALL libbrevon_read_tec_set_point(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_set_tec_temperature(int index, int *status, double celsius);
KAVRI_API int KAVRI_CALL libbrevon_get_stm32_version(int index, int *status, char *buffer, int unused);
KAVRI_API int KAVRI_CALL libbrevon_get_fpga_version(int index, int *status, char *buffer, int unused);
KAVRI_API int KAVRI_CALL libbrevon_set_gpiox(int index, int *status, int number, int value);
KAVRI_API int KAVRI_CALL libbrevon_get_gpiox(int index, int *status, int number);
KAVRI_API int KAVRI_CALL libbrevon_read_gpio_input(int index, int *status, int unused);
KAVRI_API int KAVRI_CALL libbrevon_set_laser_switch(int index, int *status, int on);
KAVRI_API int KAVRI_CALL libbrevon_set_laser_power(int index, int *status, int power);
KAVRI_API int KAVRI_CALL libbrevon_set_low_pixel_position(int index, int *status, int position);
KAVRI_API int KAVRI_CALL libbrevon_get_low_pixel_position(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_set_usb_serial_protocol(int index, int *status, int unused, int value);
KAVRI_API int KAVRI_CALL libbrevon_get_usb_serial_protocol(int index, int *status, int unused, int *value);
KAVRI_API int KAVRI_CALL libbrevon_set_pixel_count(int index, int *status, int pixel_count);
KAVRI_API int KAVRI_CALL libbrevon_set_9214_balance_command(int index, int *status, int first, int second, int third, int fourth, int fifth);
KAVRI_API int KAVRI_CALL libbrevon_get_9214_balance_command(int index, int *status, int *first, unsigned short *second, unsigned short *third, int *fourth_and_fifth);
KAVRI_API int KAVRI_CALL libbrevon_read_eeprom_slot(int index, int *status, int slot, char *buffer, int length);
KAVRI_API int KAVRI_CALL libbrevon_write_eeprom_slot(int index, int *status, int slot, const void *data, int length);
KAVRI_API int KAVRI_CALL libbrevon_get_serial_number(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL libbrevon_get_model(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL libbrevon_get_formatted_spectrum_length(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_get_wavelengths(int index, int *status, double *wavelengths, int count);
KAVRI_API int KAVRI_CALL libbrevon_get_formatted_spectrum(int index, int *status, double *spectrum, int count);
KAVRI_API int KAVRI_CALL libbrevon_get_electric_dark_pixel_indices(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_get_min_integration_time_microsec(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_set_auto_integration_time(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_set_external_trigger_parameter(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libbrevon_get_laser_power(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_get_laser_state(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_get_laser_used_time(int index, int *status);

/* -------------------------------------------------------------------------------------- */
/* Ocean-compatible family (USB vendor id 0x2F4B), oceanoptics identity */

KAVRI_API int KAVRI_CALL liboceanoptics_open_all_spectrometers(int ignored, int index);
KAVRI_API int KAVRI_CALL liboceanoptics_open_spectrometer(int index, int ignored);
KAVRI_API int KAVRI_CALL liboceanoptics_close_spectrometer(int index, int ignored);
KAVRI_API int KAVRI_CALL liboceanoptics_close_all_spectrometers(int ignored);
KAVRI_API int KAVRI_CALL liboceanoptics_set_integration_time_microsec(int index, int *status, int microsec);
KAVRI_API int KAVRI_CALL liboceanoptics_set_integration_time_microsec_with_confirm(int index, int *status, int microsec);
KAVRI_API int KAVRI_CALL liboceanoptics_set_trigger_mode(int index, int *status, int mode);
KAVRI_API int KAVRI_CALL liboceanoptics_set_trigger_mode_with_confirm(int index, int *status, int mode);
KAVRI_API int KAVRI_CALL liboceanoptics_set_trigger_delay(int index, int *status, int first, int second, int third);
KAVRI_API int KAVRI_CALL liboceanoptics_set_average(int index, int *status, int average);
KAVRI_API int KAVRI_CALL liboceanoptics_get_average(int index, int *status);
KAVRI_API int KAVRI_CALL liboceanoptics_set_boxcar(int index, int *status, int boxcar);
KAVRI_API int KAVRI_CALL liboceanoptics_get_boxcar(int index, int *status);
KAVRI_API int KAVRI_CALL liboceanoptics_set_shutter_open(int index, int *status, int open);
KAVRI_API double KAVRI_CALL liboceanoptics_read_tec_temperature(int index, int *status);
KAVRI_API double KAVRI_CALL liboceanoptics_read_tec_set_point(int index, int *status);
KAVRI_API int KAVRI_CALL liboceanoptics_set_tec_temperature(int index, int *status, double celsius);
KAVRI_API int KAVRI_CALL liboceanoptics_get_stm32_version(int index, int *status, char *buffer, int unused);
KAVRI_API int KAVRI_CALL liboceanoptics_get_fpga_version(int index, int *status, char *buffer, int unused);
KAVRI_API int KAVRI_CALL liboceanoptics_set_gpiox(int index, int *status, int number, int value);
KAVRI_API int KAVRI_CALL liboceanoptics_get_gpiox(int index, int *status, int number);
KAVRI_API int KAVRI_CALL liboceanoptics_read_gpio_input(int index, int *status, int unused);
KAVRI_API int KAVRI_CALL liboceanoptics_set_laser_switch(int index, int *status, int on);
KAVRI_API int KAVRI_CALL liboceanoptics_set_laser_power(int index, int *status, int power);
KAVRI_API int KAVRI_CALL liboceanoptics_set_low_pixel_position(int index, int *status, int position);
KAVRI_API int KAVRI_CALL liboceanoptics_get_low_pixel_position(int index, int *status);
KAVRI_API int KAVRI_CALL liboceanoptics_set_usb_serial_protocol(int index, int *status, int unused, int value);
KAVRI_API int KAVRI_CALL liboceanoptics_get_usb_serial_protocol(int index, int *status, int unused, int *value);
KAVRI_API int KAVRI_CALL liboceanoptics_set_pixel_count(int index, int *status, int pixel_count);
KAVRI_API int KAVRI_CALL liboceanoptics_set_9214_balance_command(int index, int *status, int first, int second, int third, int fourth, int fifth);
KAVRI_API int KAVRI_CALL liboceanoptics_get_9214_balance_command(int index, int *status, int *first, unsigned short *second, unsigned short *third, int *fourth_and_fifth);
KAVRI_API int KAVRI_CALL liboceanoptics_read_eeprom_slot(int index, int *status, int slot, char *buffer, int length);
KAVRI_API int KAVRI_CALL liboceanoptics_write_eeprom_slot(int index, int *status, int slot, const void *data, int length);
KAVRI_API int KAVRI_CALL liboceanoptics_get_serial_number(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL liboceanoptics_get_model(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL liboceanoptics_get_formatted_spectrum_length(int index, int *status);
KAVRI_API int KAVRI_CALL liboceanoptics_get_wavelengths(int index, int *status, double *wavelengths, int count);
KAVRI_API int KAVRI_CALL liboceanoptics_get_formatted_spectrum(int index, int *status, double *spectrum, int count);
KAVRI_API int KAVRI_CALL liboceanoptics_get_electric_dark_pixel_indices(int index, int *status);
KAVRI_API int KAVRI_CALL liboceanoptics_get_min_integration_time_microsec(int index, int *status);
KAVRI_API int KAVRI_CALL liboceanoptics_set_auto_integration_time(int index, int *status);
KAVRI_API int KAVRI_CALL liboceanoptics_set_external_trigger_parameter(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL liboceanoptics_get_laser_power(int index, int *status);
KAVRI_API int KAVRI_CALL liboceanoptics_get_laser_state(int index, int *status);
KAVRI_API int KAVRI_CALL liboceanoptics_get_laser_used_time(int index, int *status);

/* -------------------------------------------------------------------------------------- */
/* avantes placeholders: every function answers a fixed result */

KAVRI_API int KAVRI_CALL libavantes_open_all_spectrometers(int ignored, int index);
KAVRI_API int KAVRI_CALL libavantes_open_spectrometer(int index, int ignored);
KAVRI_API int KAVRI_CALL libavantes_close_spectrometer(int index, int ignored);
KAVRI_API int KAVRI_CALL libavantes_close_all_spectrometers(int ignored);
KAVRI_API int KAVRI_CALL libavantes_set_integration_time_microsec(int index, int *status, int microsec);
KAVRI_API int KAVRI_CALL libavantes_set_integration_time_microsec_with_confirm(int index, int *status, int microsec);
KAVRI_API int KAVRI_CALL libavantes_set_trigger_mode(int index, int *status, int mode);
KAVRI_API int KAVRI_CALL libavantes_set_trigger_mode_with_confirm(int index, int *status, int mode);
KAVRI_API int KAVRI_CALL libavantes_set_trigger_delay(int index, int *status, int first, int second, int third);
KAVRI_API int KAVRI_CALL libavantes_set_average(int index, int *status, int average);
KAVRI_API int KAVRI_CALL libavantes_get_average(int index, int *status);
KAVRI_API int KAVRI_CALL libavantes_set_boxcar(int index, int *status, int boxcar);
KAVRI_API int KAVRI_CALL libavantes_get_boxcar(int index, int *status);
KAVRI_API int KAVRI_CALL libavantes_set_shutter_open(int index, int *status, int open);
KAVRI_API double KAVRI_CALL libavantes_read_tec_temperature(int index, int *status);
KAVRI_API double KAVRI_CALL libavantes_read_tec_set_point(int index, int *status);
KAVRI_API int KAVRI_CALL libavantes_set_tec_temperature(int index, int *status, double celsius);
KAVRI_API int KAVRI_CALL libavantes_get_stm32_version(int index, int *status, char *buffer, int unused);
KAVRI_API int KAVRI_CALL libavantes_get_fpga_version(int index, int *status, char *buffer, int unused);
KAVRI_API int KAVRI_CALL libavantes_set_gpiox(int index, int *status, int number, int value);
KAVRI_API int KAVRI_CALL libavantes_get_gpiox(int index, int *status, int number);
KAVRI_API int KAVRI_CALL libavantes_read_gpio_input(int index, int *status, int unused);
KAVRI_API int KAVRI_CALL libavantes_set_laser_switch(int index, int *status, int on);
KAVRI_API int KAVRI_CALL libavantes_set_laser_power(int index, int *status, int power);
KAVRI_API int KAVRI_CALL libavantes_set_low_pixel_position(int index, int *status, int position);
KAVRI_API int KAVRI_CALL libavantes_get_low_pixel_position(int index, int *status);
KAVRI_API int KAVRI_CALL libavantes_set_usb_serial_protocol(int index, int *status, int unused, int value);
KAVRI_API int KAVRI_CALL libavantes_get_usb_serial_protocol(int index, int *status, int unused, int *value);
KAVRI_API int KAVRI_CALL libavantes_set_pixel_count(int index, int *status, int pixel_count);
KAVRI_API int KAVRI_CALL libavantes_set_9214_balance_command(int index, int *status, int first, int second, int third, int fourth, int fifth);
KAVRI_API int KAVRI_CALL libavantes_get_9214_balance_command(int index, int *status, int *first, unsigned short *second, unsigned short *third, int *fourth_and_fifth);
KAVRI_API int KAVRI_CALL libavantes_read_eeprom_slot(int index, int *status, int slot, char *buffer, int length);
KAVRI_API int KAVRI_CALL libavantes_write_eeprom_slot(int index, int *status, int slot, const void *data, int length);
KAVRI_API int KAVRI_CALL libavantes_get_serial_number(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL libavantes_get_model(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL libavantes_get_formatted_spectrum_length(int index, int *status);
KAVRI_API int KAVRI_CALL libavantes_get_wavelengths(int index, int *status, double *wavelengths, int count);
KAVRI_API int KAVRI_CALL libavantes_get_formatted_spectrum(int index, int *status, double *spectrum, int count);
KAVRI_API int KAVRI_CALL libavantes_get_electric_dark_pixel_indices(int index, int *status);
KAVRI_API int KAVRI_CALL libavantes_get_min_integration_time_microsec(int index, int *status);
KAVRI_API int KAVRI_CALL libavantes_set_auto_integration_time(int index, int *status);
KAVRI_API int KAVRI_CALL libavantes_set_external_trigger_parameter(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libavantes_get_laser_power(int index, int *status);
KAVRI_API int KAVRI_CALL libavantes_get_laser_state(int index, int *status);
KAVRI_API int KAVRI_CALL libavantes_get_laser_used_time(int index, int *status);

/* -------------------------------------------------------------------------------------- */
/* bwtek placeholders: every function answers a fixed result */

KAVRI_API int KAVRI_CALL libbwtek_open_all_spectrometers(int ignored, int index);
KAVRI_API int KAVRI_CALL libbwtek_open_spectrometer(int index, int ignored);
KAVRI_API int KAVRI_CALL libbwtek_close_spectrometer(int index, int ignored);
KAVRI_API int KAVRI_CALL libbwtek_close_all_spectrometers(int ignored);
KAVRI_API int KAVRI_CALL libbwtek_set_integration_time_microsec(int index, int *status, int microsec);
KAVRI_API int KAVRI_CALL libbwtek_set_integration_time_microsec_with_confirm(int index, int *status, int microsec);
KAVRI_API int KAVRI_CALL libbwtek_set_trigger_mode(int index, int *status, int mode);
KAVRI_API int KAVRI_CALL libbwtek_set_trigger_mode_with_confirm(int index, int *status, int mode);
KAVRI_API int KAVRI_CALL libbwtek_set_trigger_delay(int index, int *status, int first, int second, int third);
KAVRI_API int KAVRI_CALL libbwtek_set_average(int index, int *status, int average);
KAVRI_API int KAVRI_CALL libbwtek_get_average(int index, int *status);
KAVRI_API int KAVRI_CALL libbwtek_set_boxcar(int index, int *status, int boxcar);
KAVRI_API int KAVRI_CALL libbwtek_get_boxcar(int index, int *status);
KAVRI_API int KAVRI_CALL libbwtek_set_shutter_open(int index, int *status, int open);
KAVRI_API double KAVRI_CALL libbwtek_read_tec_temperature(int index, int *status);
KAVRI_API double KAVRI_CALL libbwtek_read_tec_set_point(int index, int *status);
KAVRI_API int KAVRI_CALL libbwtek_set_tec_temperature(int index, int *status, double celsius);
KAVRI_API int KAVRI_CALL libbwtek_get_stm32_version(int index, int *status, char *buffer, int unused);
KAVRI_API int KAVRI_CALL libbwtek_get_fpga_version(int index, int *status, char *buffer, int unused);
KAVRI_API int KAVRI_CALL libbwtek_set_gpiox(int index, int *status, int number, int value);
KAVRI_API int KAVRI_CALL libbwtek_get_gpiox(int index, int *status, int number);
KAVRI_API int KAVRI_CALL libbwtek_read_gpio_input(int index, int *status, int unused);
KAVRI_API int KAVRI_CALL libbwtek_set_laser_switch(int index, int *status, int on);
KAVRI_API int KAVRI_CALL libbwtek_set_laser_power(int index, int *status, int power);
KAVRI_API int KAVRI_CALL libbwtek_set_low_pixel_position(int index, int *status, int position);
KAVRI_API int KAVRI_CALL libbwtek_get_low_pixel_position(int index, int *status);
KAVRI_API int KAVRI_CALL libbwtek_set_usb_serial_protocol(int index, int *status, int unused, int value);
KAVRI_API int KAVRI_CALL libbwtek_get_usb_serial_protocol(int index, int *status, int unused, int *value);
KAVRI_API int KAVRI_CALL libbwtek_set_pixel_count(int index, int *status, int pixel_count);
KAVRI_API int KAVRI_CALL libbwtek_set_9214_balance_command(int index, int *status, int first, int second, int third, int fourth, int fifth);
KAVRI_API int KAVRI_CALL libbwtek_get_9214_balance_command(int index, int *status, int *first, unsigned short *second, unsigned short *third, int *fourth_and_fifth);
KAVRI_API int KAVRI_CALL libbwtek_read_eeprom_slot(int index, int *status, int slot, char *buffer, int length);
KAVRI_API int KAVRI_CALL libbwtek_write_eeprom_slot(int index, int *status, int slot, const void *data, int length);
KAVRI_API int KAVRI_CALL libbwtek_get_serial_number(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL libbwtek_get_model(int index, int *status, char *buffer, int length);
KAVRI_API int KAVRI_CALL libbwtek_get_formatted_spectrum_length(int index, int *status);
KAVRI_API int KAVRI_CALL libbwtek_get_wavelengths(int index, int *status, double *wavelengths, int count);
KAVRI_API int KAVRI_CALL libbwtek_get_formatted_spectrum(int index, int *status, double *spectrum, int count);
KAVRI_API int KAVRI_CALL libbwtek_get_electric_dark_pixel_indices(int index, int *status);
KAVRI_API int KAVRI_CALL libbwtek_get_min_integration_time_microsec(int index, int *status);
KAVRI_API int KAVRI_CALL libbwtek_set_auto_integration_time(int index, int *status);
KAVRI_API int KAVRI_CALL libbwtek_set_external_trigger_parameter(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libbwtek_get_laser_power(int index, int *status);
KAVRI_API int KAVRI_CALL libbwtek_get_laser_state(int index, int *status);
KAVRI_API int KAVRI_CALL libbwtek_get_laser_used_time(int index, int *status);

#ifdef __cplusplus
}
#endif

#endif /* KAVRI_H */
