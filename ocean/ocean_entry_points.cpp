// The Ocean-compatible entry points on one instrument: each resolves its device index and
// runs the operation of the same name on that instrument (registry/device_registry.h:
// by_index), answering 0 (0.0) for a bad index. The liboceanoptics_ names not
// defined here are the libbrevon_ functions under a second name (api/sets/exports.list).
#include "kavri.h"
#include "ocean_operations.h"

namespace ko = kavri::ocean;
using kavri::by_index;

extern "C" {

// An accepted time is also kept in the instrument's record, where it governs how long a later
// spectrum read waits; when the send answers 0, the record keeps the earlier time.
int libbrevon_set_integration_time_microsec(int index, int* status, int microsec) {
    return by_index<ko::set_integration_time_microsec>(index, status, microsec);
}
// Answers 1 only once the confirmation has been read; its bytes are not compared with microsec, so
// 1 does not prove which time the instrument took.
int libbrevon_set_integration_time_microsec_with_confirm(int index, int* status, int microsec) {
    return by_index<ko::set_integration_time_microsec_with_confirm>(index, status, microsec);
}
int libbrevon_set_trigger_mode(int index, int* status, int mode) {
    return by_index<ko::set_trigger_mode>(index, status, mode);
}
int libbrevon_set_trigger_mode_with_confirm(int index, int* status, int mode) {
    return by_index<ko::set_trigger_mode_with_confirm>(index, status, mode);
}
int libbrevon_set_trigger_delay(int index, int* status, int first, int second, int third) {
    return by_index<ko::set_trigger_delay>(index, status, first, second, third);
}
int libbrevon_set_average(int index, int* status, int average) {
    return by_index<ko::set_average>(index, status, average);
}
// Asks the instrument itself, not the record. A failed exchange answers 0 too, so 0 alone does not
// show that the setting is 0.
int libbrevon_get_average(int index, int* status) {
    return by_index<ko::get_average>(index, status);
}
int libbrevon_set_boxcar(int index, int* status, int boxcar) {
    return by_index<ko::set_boxcar>(index, status, boxcar);
}
int libbrevon_get_boxcar(int index, int* status) {
    return by_index<ko::get_boxcar>(index, status);
}
int libbrevon_set_shutter_open(int index, int* status, int open) {
    return by_index<ko::set_shutter_open>(index, status, open);
}
// 0.0 stands for a bad index and a failed query as well as for a reading of zero degrees, so the
// value alone cannot tell them apart.
double libbrevon_read_tec_temperature(int index, int* status) {
    return by_index<ko::read_tec_temperature>(index, status);
}
double libbrevon_read_tec_set_point(int index, int* status) {
    return by_index<ko::read_tec_set_point>(index, status);
}
int libbrevon_set_tec_temperature(int index, int* status, double celsius) {
    return by_index<ko::set_tec_temperature>(index, status, celsius);
}
// No buffer size is taken: unused is ignored, and buffer must have room for the whole reply. Zero
// it first, with a byte to spare, if it is to be read as a C string.
int libbrevon_get_stm32_version(int index, int* status, char* buffer, int unused) {
    return by_index<ko::get_stm32_version>(index, status, buffer, unused);
}
int libbrevon_get_fpga_version(int index, int* status, char* buffer, int unused) {
    return by_index<ko::get_fpga_version>(index, status, buffer, unused);
}
int libbrevon_set_gpiox(int index, int* status, int number, int value) {
    return by_index<ko::set_gpiox>(index, status, number, value);
}
int libbrevon_get_gpiox(int index, int* status, int number) {
    return by_index<ko::get_gpiox>(index, status, number);
}
// The reply is one byte, so the answer lies in 0..255; unused is not sent.
int libbrevon_read_gpio_input(int index, int* status, int unused) {
    return by_index<ko::read_gpio_input>(index, status, unused);
}
int libbrevon_set_laser_switch(int index, int* status, int on) {
    return by_index<ko::set_laser_switch>(index, status, on);
}
// Sends without reading an answer, whereas the libbrevon_ switch answers 1 only after its reply
// has been read.
int liboceanoptics_set_laser_switch(int index, int* status, int on) {
    return by_index<ko::oceanoptics_set_laser_switch>(index, status, on);
}
int libbrevon_set_laser_power(int index, int* status, int power) {
    return by_index<ko::set_laser_power>(index, status, power);
}
int libbrevon_set_low_pixel_position(int index, int* status, int position) {
    return by_index<ko::set_low_pixel_position>(index, status, position);
}
int libbrevon_get_low_pixel_position(int index, int* status) {
    return by_index<ko::get_low_pixel_position>(index, status);
}
int libbrevon_set_usb_serial_protocol(int index, int* status, int unused, int value) {
    return by_index<ko::set_usb_serial_protocol>(index, status, unused, value);
}
// *value is written only when the answer is 1; otherwise the caller's value stays.
int libbrevon_get_usb_serial_protocol(int index, int* status, int unused, int* value) {
    return by_index<ko::get_usb_serial_protocol>(index, status, unused, value);
}
int libbrevon_set_pixel_count(int index, int* status, int pixel_count) {
    return by_index<ko::set_pixel_count>(index, status, pixel_count);
}
int libbrevon_set_9214_balance_command(int index, int* status, int first, int second, int third,
                                       int fourth, int fifth) {
    return by_index<ko::set_9214_balance_command>(index, status, first, second, third, fourth,
                                                  fifth);
}
// fourth_and_fifth must have room for two ints. None of the outputs is written unless the query
// succeeds.
int libbrevon_get_9214_balance_command(int index, int* status, int* first, unsigned short* second,
                                       unsigned short* third, int* fourth_and_fifth) {
    return by_index<ko::get_9214_balance_command>(index, status, first, second, third,
                                                  fourth_and_fifth);
}

// length counts the 2-byte reply header although that is not delivered: with length 17 and a reply
// at least that long, 15 bytes land in buffer[0..14]. No NUL is added.
int libbrevon_read_eeprom_slot(int index, int* status, int slot, char* buffer, int length) {
    return by_index<ko::read_eeprom_slot>(index, status, slot, buffer, length);
}
int libbrevon_write_eeprom_slot(int index, int* status, int slot, const void* data, int length) {
    return by_index<ko::write_eeprom_slot>(index, status, slot, data, length);
}
// An identity "ABC~X123" gives "~X123". The slot header uses up 2 of length here too: length 10
// reads all 8 characters, 9 gives "~X12", and 5 reads only "ABC", finds no "~" and answers 0 with
// buffer untouched.
int libbrevon_get_serial_number(int index, int* status, char* buffer, int length) {
    return by_index<ko::get_serial_number>(index, status, buffer, length);
}
// All length bytes of buffer are zeroed first, so length must not exceed its real size. An
// identity "XYC~123" gives "QC2003~123", or "QC2003~" when length is 8.
int libbrevon_get_model(int index, int* status, char* buffer, int length) {
    return by_index<ko::get_model>(index, status, buffer, length);
}
// Copies the slot 0 text as it stands, with no model lookup; at most length - 2 bytes arrive, and
// the caller has to terminate them.
int liboceanoptics_get_model(int index, int* status, char* buffer, int length) {
    return by_index<ko::oceanoptics_get_model>(index, status, buffer, length);
}
int libbrevon_get_formatted_spectrum_length(int index, int* status) {
    return by_index<ko::get_formatted_spectrum_length>(index, status);
}
// An identity "GX" gives 4096 here because of its first letter, but 2048 from the libbrevon_
// function, which wants the tilde form first.
int liboceanoptics_get_formatted_spectrum_length(int index, int* status) {
    return by_index<ko::oceanoptics_get_formatted_spectrum_length>(index, status);
}

int libbrevon_get_wavelengths(int index, int* status, double* wavelengths, int count) {
    return by_index<ko::get_wavelengths>(index, status, wavelengths, count);
}
int libbrevon_get_formatted_spectrum(int index, int* status, double* spectrum, int count) {
    return by_index<ko::get_formatted_spectrum>(index, status, spectrum, count);
}

}  // extern "C"
