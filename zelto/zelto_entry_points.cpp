// The zelto entry points on one instrument: each resolves its device index and runs the
// operation of the same name on that instrument (registry/device_registry.h:
// by_index), answering 0 (0.0) for a bad index.
#include "kavri.h"
#include "zelto_operations.h"

namespace kz = kavri::zelto;
using kavri::by_index;

extern "C" {

// The operation is a template argument, fixed at compile time; by_index supplies the DeviceRecord
// in place of `index` and passes the other arguments on.
int libzelto_set_integration_time_microsec(int index, int* status, int microsec) {
    return by_index<kz::set_integration_time_microsec>(index, status, microsec);
}
int libzelto_set_trigger_mode(int index, int* status, int mode) {
    return by_index<kz::set_trigger_mode>(index, status, mode);
}
int libzelto_set_average(int index, int* status, int average) {
    return by_index<kz::set_average>(index, status, average);
}
int libzelto_set_boxcar(int index, int* status, int boxcar) {
    return by_index<kz::set_boxcar>(index, status, boxcar);
}
int libzelto_set_light_mode(int index, int* status, int first, int second) {
    return by_index<kz::set_light_mode>(index, status, first, second);
}
int libzelto_set_external_trigger_parameter(int index, int* status, int first, int second) {
    return by_index<kz::set_external_trigger_parameter>(index, status, first, second);
}
int libzelto_set_external_trigger_timeout(int index, int* status, int timeout) {
    return by_index<kz::set_external_trigger_timeout>(index, status, timeout);
}
int libzelto_set_gpiox(int index, int* status, int first, int second) {
    return by_index<kz::set_gpiox>(index, status, first, second);
}
int libzelto_read_gpio_input(int index, int* status, int selector) {
    return by_index<kz::read_gpio_input>(index, status, selector);
}
int libzelto_set_shutter_open(int index, int* status, int open) {
    return by_index<kz::set_shutter_open>(index, status, open);
}
int libzelto_set_watchdog(int index, int* status, int first, int second) {
    return by_index<kz::set_watchdog>(index, status, first, second);
}
int libzelto_set_running_mode(int index, int* status, int mode) {
    return by_index<kz::set_running_mode>(index, status, mode);
}
int libzelto_set_laser_power(int index, int* status, int first, int second) {
    return by_index<kz::set_laser_power>(index, status, first, second);
}
int libzelto_set_laser_switch(int index, int* status, int first, int second) {
    return by_index<kz::set_laser_switch>(index, status, first, second);
}
// Also exported as libzelto_read_tec_current_temperature.
double libzelto_read_tec_set_point(int index, int* status) {
    return by_index<kz::read_tec_set_point>(index, status);
}
// 0 has three causes: a bad index, a temperature that temperature_tenths refuses, or an instrument
// closed before the send.
int libzelto_set_tec_temperature(int index, int* status, double celsius) {
    return by_index<kz::set_tec_temperature>(index, status, celsius);
}
int libzelto_save_as_reference_spectrum(int index, int* status) {
    return by_index<kz::save_as_reference_spectrum>(index, status);
}
int libzelto_save_as_dark_spectrum(int index, int* status) {
    return by_index<kz::save_as_dark_spectrum>(index, status);
}
int libzelto_get_stm32_version(int index, int* status, char* buffer, int unused) {
    return by_index<kz::get_stm32_version>(index, status, buffer, unused);
}
int libzelto_get_fpga_version(int index, int* status, char* buffer, int unused) {
    return by_index<kz::get_fpga_version>(index, status, buffer, unused);
}

// At most 256 bytes are copied, and only those received: the rest of `buffer` keeps its old
// content, also when the answer is 1.
int libzelto_read_eeprom_slot(int index, int* status, int slot, char* buffer, int max_length) {
    return by_index<kz::read_eeprom_slot>(index, status, slot, buffer, max_length);
}
// `length` must be 0 to 61; 62 answers 0 with nothing sent.
int libzelto_write_eeprom_slot(int index, int* status, int slot, const char* data, int length) {
    return by_index<kz::write_eeprom_slot>(index, status, slot, data, length);
}
int libzelto_read_all_eeprom(int index, int* status, char* buffer, int length) {
    return by_index<kz::read_all_eeprom>(index, status, buffer, length);
}
int libzelto_flush_all_eeprom(int index, int* status) {
    return by_index<kz::flush_all_eeprom>(index, status);
}
// Joins slots 1, 2 and 3 into at most 15 characters and a NUL, so `buffer` needs 16 bytes whatever
// `length` says. An erased slot 1 gives DEFAULT_DEV; an erased slot 2 or 3 is skipped.
int libzelto_get_model(int index, int* status, char* buffer, int length) {
    return by_index<kz::get_model>(index, status, buffer, length);
}
// `buffer` needs 16 bytes whatever `length` is, for `length` only limits what is taken from the
// slot: with 8, bytes 8 to 15 are written as zero.
int libzelto_get_serial_number(int index, int* status, char* buffer, int length) {
    return by_index<kz::get_serial_number>(index, status, buffer, length);
}
// Call this before a reduced or processed read. Opening leaves the pixel count at 0 until this or
// libzelto_get_wavelengths reads it, and those reads would then ask for 2 x 0 + 1 = 1 byte and
// answer 0.
int libzelto_get_raw_spectrum_length(int index, int* status) {
    return by_index<kz::get_raw_spectrum_length>(index, status);
}

// Later calls copy from the cached table without a command, unless its first value is 0.0, as in
// the plain pixel index table; then the slots are read again. Asking for 100 of 2048 values
// answers 100.
int libzelto_get_wavelengths(int index, int* status, double* wavelengths, int count) {
    return by_index<kz::get_wavelengths>(index, status, wavelengths, count);
}
// The answer comes from the bytes received, not from `count`: 4096 bytes answer 2048 even when
// `count` is 100.
int libzelto_get_raw_spectrum(int index, int* status, double* spectrum, int count) {
    return by_index<kz::get_raw_spectrum>(index, status, spectrum, count);
}
int libzelto_get_reduced_spectrum(int index, int* status, double* spectrum, int count) {
    return by_index<kz::get_reduced_spectrum>(index, status, spectrum, count);
}
int libzelto_get_processed_spectrum(int index, int* status, double* spectrum, int count) {
    return by_index<kz::get_processed_spectrum>(index, status, spectrum, count);
}

}  // extern "C"
