/*
 * libkavri: a flat C interface to USB array spectrometers.
 *
 * The library opens the spectrometers of one protocol family at a time, hands out small
 * device indices, sets acquisition parameters, switches accessory hardware, reads and
 * writes the instruments' EEPROM slots, derives their identity and wavelength table from
 * them, and reads spectra as arrays of doubles. Six sets of functions:
 *
 *   libzelto_        zelto instruments (USB vendor id 0x088D)
 *   libkavri_        the generic set: routes each call to the family of the instrument
 *   libbrevon_       Ocean-compatible instruments (USB vendor id 0x2F4B), brevon identity
 *   liboceanoptics_  the same instruments, oceanoptics identity
 *   libavantes_      placeholders: every function answers a fixed result
 *   libbwtek_        placeholders: every function answers a fixed result
 *
 * Devices with vendor id 0xFFFF are accepted by every family's open.
 *
 * Calling convention
 * ------------------
 * Every function is a plain C function with the C calling convention (cdecl on 32-bit
 * Windows: the caller removes the arguments), exported under its undecorated name. No
 * function throws, logs or keeps an error state.
 *
 * Threading
 * ---------
 * Every entry point may be called from any thread at any time. What may run at the same
 * time:
 *  - Calls on different instruments run in parallel: no lock shared between instruments
 *    is held across a transfer or a pause, and every buffer a call uses belongs to its
 *    instrument or to the call.
 *  - Calls on the same instrument run one at a time, in the order they asked for it:
 *    their exchanges never interleave on the wire (a call of several exchanges, such as
 *    a model read, keeps the instrument from its first exchange to its last), and no
 *    later call overtakes a waiting one. A call therefore waits at most for the calls
 *    already in flight or waiting on that instrument when it came, each bounded by its
 *    own wait bound (see "How long a call may block"): with N threads on one
 *    instrument, at most N - 1 calls, so less than N x the longest of their bounds.
 *  - Finding the instrument behind an index takes no lock shared by all instruments and
 *    writes nothing that calls on other instruments touch: cheap calls (and calls with
 *    a bad index) from many threads on different instruments cost each thread about
 *    what they cost one.
 *  - Opening, closing and close-all wait for the calls in flight or already waiting on
 *    the instruments they close (bounded by the wait bound of the call in flight: those
 *    that waited answer as for a bad index, without a transfer), never for calls that
 *    come after them, which find those indices gone. They run one at a time among
 *    themselves. An instrument being opened becomes
 *    reachable through its index only once the opening has learnt all it learns of it
 *    (its pixel count included): until then its index is a bad index, afterwards every
 *    call on it behaves as for a single-threaded caller. The opening itself never waits
 *    for calls on the instruments it has just opened.
 *  - A call that finds its index gone, or now naming another instrument after a close,
 *    behaves as the single-threaded rules say for that moment: an instrument closed
 *    before the call's turn on it answers as for a bad index (nothing sent, *status
 *    untouched). A call on an instrument closed while it runs makes no exchange after
 *    the one in flight. That exchange ends as it would have: a reply read in full before
 *    the close is delivered, with 0 in *status (a spectrum read overtaken by a close
 *    300 ms into a 1 s acquisition answers the whole spectrum when it comes); when the
 *    close came during the pause before the reply read, the reply is still taken off the
 *    instrument (not delivered) and *status says LIBUSB_ERROR_NO_DEVICE, as it does for
 *    every later exchange of the call, so that whoever opens the instrument next gets
 *    the replies to its own commands.
 *  - Cancellation: every entry point runs with the calling thread's cancellation
 *    disabled and restores the caller's state on return; a pthread_cancel arriving
 *    meanwhile takes effect at the caller's next cancellation point after the call. The
 *    thread's asynchronous signals are held back during each libusb call (and delivered
 *    as it returns), as libusb cannot be left half-way; in a pause or a wait for a turn
 *    they arrive as ever. A thread ended there (pthread_exit from a signal handler)
 *    leaves nothing behind: its turn passes to the next caller, and a reply it left
 *    unread is drained by the next call (below).
 *  - Late replies: after an exchange whose reply did not come within its wait bound (or
 *    was left unread by a thread ended in the pause), the next call on that instrument
 *    first reads that reply endpoint and drops whatever arrives, waiting until as long
 *    again as the missed reply's own wait bound has passed since it was missed (at most
 *    12000 ms for each of the two reply endpoints), then takes off what else is already
 *    there (1 ms per read, at most 16 replies): such a late reply or spectrum is never
 *    delivered as another call's answer with 0 in *status. (Later exchanges of a call
 *    that already failed do not wait: *status reports that failure.) An opening takes
 *    off whatever replies and spectra the instrument already holds, an earlier
 *    program's, before its first command; a spectrum an earlier program left still
 *    being acquired arrives later and cannot be told from the answer to the first
 *    spectrum read. A setting whose transfer failed (the instrument may or may not have
 *    taken it) keeps the spectrum wait bound at the longer of the old and new setting
 *    until a setting succeeds. After an exchange that ended well nothing of this is
 *    done: the wire carries what it always carried.
 *  - fork(): a fork waits for an open or close running on another thread, and the child
 *    starts with no lookup of another thread counted. The child shares its parent's USB
 *    handles, and libusb does not carry across a fork: a child must not call the
 *    functions of an instrument its parent had open, nor open, close or close-all while
 *    the parent has instruments open (it would release them for the parent too); a call
 *    that the parent's other threads were making at the fork never ends in the child,
 *    and a child calling on that instrument waits for it for good. Calls with a bad
 *    index and the fixed-answer functions are safe in the child; exec is the way out.
 * What a single-threaded caller sees does not change in any byte, result, status or
 * pause, but for the late-reply reads above (after a failed exchange, and two reads of
 * 1 ms per instrument at opening), which keep late answers from being delivered. Device
 * indices still shift on close, and an open-all of a family whose list is held still
 * closes every instrument first: a program that opens and closes while other threads
 * call in should find its instruments again by serial number. The library starts
 * no thread of its own; libusb runs threads of its own, which are its concern.
 *
 * Device indices
 * --------------
 * An open assigns the instruments it opens the indices that follow the instruments
 * already open, in the order of the USB enumeration. Closing one instrument moves every
 * later instrument down one index. Closing all, and a second open-all of the same family,
 * close every instrument of every family: indices handed out before then name nothing
 * (or, after a new open, other instruments).
 *
 * Conventions of every per-device function
 * ----------------------------------------
 *  - Arguments: the device index first, the status pointer second, then the operation's
 *    values; a buffer is followed by its length or capacity. Values wider than their
 *    field on the wire are cut to it (a 16-bit field sends the low 16 bits).
 *  - Bad index: an index below 0 or not below the number of open instruments answers 0
 *    (0.0 for double results), sends nothing and leaves *status and every output as
 *    they were.
 *  - status: *status is set to 0 before the call's first USB transfer; if a transfer
 *    fails (its wait bound passing included) it holds, on return, the libusb error code
 *    (negative) of the first transfer that failed. A call that makes no transfer leaves
 *    it untouched.
 *  - Results: 1 for commands, or the quantity asked for (instruments opened or closed,
 *    values delivered, a value read back). A failed transfer does not change the
 *    result: a reply that does not come reads as zeros, or leaves the caller's bytes as
 *    they were; look at *status to tell.
 *  - An instrument unplugged during a call: its transfers fail (LIBUSB_ERROR_NO_DEVICE in
 *    *status) and the call returns as after any failed transfer. Closed by another
 *    thread during a call: see Threading above.
 *
 * How long a call may block
 * -------------------------
 * Each function below states its exchanges. Wait bounds: a command write waits at most
 * 1000 ms; a control or EEPROM reply read at most 1000 ms; a spectrum read at most twice
 * the acquisition time last set through the library for that instrument (integration
 * time x averages) plus 1000 ms, or 10000 ms before any integration time was set.
 *  - control exchange: command write, 30 ms pause, reply read where the command has one;
 *  - EEPROM exchange: command write, 10 ms pause, reply read where there is one;
 *  - GPIO read exchange (Ocean-compatible family): command write, 50 ms pause, reply read;
 *  - spectrum exchange: command write, no pause, spectrum read.
 * So a control exchange returns after about 30 ms from a healthy instrument and after
 * at most 2030 ms from one that never answers. A call may first wait for the calls that
 * asked before it on the same instrument, and an open or close for the call in flight
 * on each instrument it closes (see Threading). After a failed exchange, the next call
 * on the instrument may first wait for the late reply (see Threading: late replies).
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

/* ====================================================================================== */
/* zelto family (USB vendor id 0x088D)                                                    */
/* ====================================================================================== */

/** \name Opening and closing (zelto) */

/** Opens zelto instruments and appends them to the registry.
 * If zelto instruments were opened before, first closes every open instrument of every
 * family (as libzelto_close_all_spectrometers does).
 * \param ignored not used
 * \param index -1: every zelto instrument; k >= 0: only the k-th one found (0-based);
 *        below -1: none
 * \returns the number of instruments opened by this call; 0 when none was found or
 *          libusb could not be started. No status. Blocks for the enumeration only. */
KAVRI_API int KAVRI_CALL libzelto_open_all_spectrometers(int ignored, int index);
/** Same as libzelto_open_all_spectrometers(ignored, index); answers its result. */
KAVRI_API int KAVRI_CALL libzelto_open_spectrometer(int index, int ignored);
/** Closes the instrument at a device index, of whatever family; later indices move down.
 * \param index device index
 * \param ignored not used
 * \returns 0 when index is not below the number of open instruments; otherwise 1 (also
 *          when nothing was closed: a negative index, or no zelto open-all since the
 *          last close-all). */
KAVRI_API int KAVRI_CALL libzelto_close_spectrometer(int index, int ignored);
/** Closes every open instrument of every family and releases the USB context of every
 * family (zelto and Ocean-compatible), so that no later open-all tears down instruments
 * opened after this call.
 * \param ignored not used
 * \returns the number of instruments closed; 0 when no zelto open-all came since the
 *          last close-all of any family (nothing is then closed or released). */
KAVRI_API int KAVRI_CALL libzelto_close_all_spectrometers(int ignored);

/** \name Acquisition and accessory commands (zelto)
 * Each is one control exchange: the frame, a 30 ms pause and a 2-byte reply, which is
 * discarded. They answer 1 (0 for a bad index). The meaning of modes and values belongs
 * to the instrument's firmware; the library passes them on. */

/** Integration time in microseconds (32-bit field). */
KAVRI_API int KAVRI_CALL libzelto_set_integration_time_microsec(int index, int *status, int microsec);
/** Trigger mode (16-bit field). */
KAVRI_API int KAVRI_CALL libzelto_set_trigger_mode(int index, int *status, int mode);
/** Number of spectra the instrument averages (16-bit field). */
KAVRI_API int KAVRI_CALL libzelto_set_average(int index, int *status, int average);
/** Boxcar smoothing width (16-bit field). */
KAVRI_API int KAVRI_CALL libzelto_set_boxcar(int index, int *status, int boxcar);
/** Light source mode: two 16-bit fields. */
KAVRI_API int KAVRI_CALL libzelto_set_light_mode(int index, int *status, int first, int second);
/** External trigger parameters: two 32-bit fields. */
KAVRI_API int KAVRI_CALL libzelto_set_external_trigger_parameter(int index, int *status, int first, int second);
/** External trigger time-out (16-bit field). */
KAVRI_API int KAVRI_CALL libzelto_set_external_trigger_timeout(int index, int *status, int timeout);
/** GPIO lines: two 16-bit fields. */
KAVRI_API int KAVRI_CALL libzelto_set_gpiox(int index, int *status, int first, int second);
/** Reads the GPIO input named by the selector (its low byte is sent).
 * \returns the 16-bit reply value, 0 to 65535; 0 also for a bad index or no reply. */
KAVRI_API int KAVRI_CALL libzelto_read_gpio_input(int index, int *status, int selector);
/** Opens (non-zero) or closes the shutter (16-bit field). */
KAVRI_API int KAVRI_CALL libzelto_set_shutter_open(int index, int *status, int open);
/** Watchdog: two 16-bit fields. */
KAVRI_API int KAVRI_CALL libzelto_set_watchdog(int index, int *status, int first, int second);
/** Running mode (16-bit field). */
KAVRI_API int KAVRI_CALL libzelto_set_running_mode(int index, int *status, int mode);
/** Laser power: two 16-bit fields. */
KAVRI_API int KAVRI_CALL libzelto_set_laser_power(int index, int *status, int first, int second);
/** Laser switch: two 16-bit fields. */
KAVRI_API int KAVRI_CALL libzelto_set_laser_switch(int index, int *status, int first, int second);
/** Reads the cooler temperature. One control exchange.
 * \returns the reply as signed 16-bit tenths of a degree / 10.0 (-3276.8 to 3276.7:
 *          FA 00 reads 25.0, CE FF -5.0, FF FF -0.1); 0.0 for a bad index or no reply. */
KAVRI_API double KAVRI_CALL libzelto_read_tec_set_point(int index, int *status);
/** Same operation as libzelto_read_tec_set_point, under a second name. */
KAVRI_API double KAVRI_CALL libzelto_read_tec_current_temperature(int index, int *status);
/** Cooler set point in degrees, sent in tenths (truncated toward zero) as a signed 16-bit
 * field. \returns 1; 0 for a bad index, and 0 with nothing sent for a temperature that
 * cannot be sent (NaN, infinite, or tenths outside -32768..32767). */
KAVRI_API int KAVRI_CALL libzelto_set_tec_temperature(int index, int *status, double celsius);
/** Asks the instrument to keep the current spectrum as its reference spectrum. */
KAVRI_API int KAVRI_CALL libzelto_save_as_reference_spectrum(int index, int *status);
/** Asks the instrument to keep the current spectrum as its dark spectrum. */
KAVRI_API int KAVRI_CALL libzelto_save_as_dark_spectrum(int index, int *status);
/** Firmware version of the controller. One control exchange whose reply, up to 16
 * bytes, goes straight into buffer: bytes that do not arrive stay as they were, and no
 * terminator is added.
 * \param buffer at least 16 bytes
 * \param unused not used
 * \returns 1; 0 for a bad index. */
KAVRI_API int KAVRI_CALL libzelto_get_stm32_version(int index, int *status, char *buffer, int unused);
/** Firmware version of the FPGA; as libzelto_get_stm32_version. */
KAVRI_API int KAVRI_CALL libzelto_get_fpga_version(int index, int *status, char *buffer, int unused);

/** \name EEPROM and identity (zelto)
 * The EEPROM commands are EEPROM exchanges (10 ms pause). Slot map: 0 serial number,
 * 1-3 model text parts, 4 pixel count, 21-26 wavelength coefficients. */

/** Reads one EEPROM slot.
 * \param slot slot number (16-bit field)
 * \param buffer receives the first min(bytes received, max_length) reply bytes; nothing
 *        else is written and no terminator is added, so pass a zeroed buffer for text
 * \param max_length most bytes to copy (up to 256); 0 or less copies nothing
 * \returns 1; 0 for a bad index. */
KAVRI_API int KAVRI_CALL libzelto_read_eeprom_slot(int index, int *status, int slot, char *buffer, int max_length);
/** Writes one EEPROM slot: length bytes of data, sent as they are (no terminator is
 * added). Flush with libzelto_flush_all_eeprom to make it last.
 * \param length 0 to 61
 * \returns 1; 0 for a bad index, and 0 with nothing sent for a length outside 0..61. */
KAVRI_API int KAVRI_CALL libzelto_write_eeprom_slot(int index, int *status, int slot, const char *data, int length);
/** Reads the whole EEPROM: up to length reply bytes straight into buffer (bytes that do
 * not arrive stay as they were). \returns 1; 0 for a bad index. */
KAVRI_API int KAVRI_CALL libzelto_read_all_eeprom(int index, int *status, char *buffer, int length);
/** Makes the instrument store its EEPROM slots permanently. \returns 1; 0 for a bad index. */
KAVRI_API int KAVRI_CALL libzelto_flush_all_eeprom(int index, int *status);
/** Model text, from slots 1 to 3 (three EEPROM exchanges): "DEFAULT_DEV" when slot 1
 * is unset (first byte 0xFF), otherwise the parts that are set, joined.
 * \param buffer at least 16 bytes; receives the text with its terminator (at most 16
 *        bytes)
 * \param length bytes of buffer cleared first
 * \returns 1; 0 for a bad index. */
KAVRI_API int KAVRI_CALL libzelto_get_model(int index, int *status, char *buffer, int length);
/** Serial number, from slot 0 (one EEPROM exchange).
 * \param buffer at least 16 bytes; receives exactly 16 bytes: the serial number, padded
 *        with zero bytes (a 16-character serial number has no terminator)
 * \param length most bytes to take from the slot
 * \returns 1; 0 for a bad index. */
KAVRI_API int KAVRI_CALL libzelto_get_serial_number(int index, int *status, char *buffer, int length);
/** Pixel count, from slot 4 (one EEPROM exchange), and remembered for the instrument:
 * the reduced and processed spectra and the wavelength table are sized by it.
 * \returns 256, 512, 1024, 2048 or 4096 (2048 when the slot holds none of them); 0 for a
 *          bad index. */
KAVRI_API int KAVRI_CALL libzelto_get_raw_spectrum_length(int index, int *status);
/** The wavelength of every pixel, computed once from the calibration polynomial in
 * slots 21-26 and then kept for the instrument (the first call makes up to seven EEPROM
 * exchanges, later ones none). Fetches the pixel count first if it is not yet known.
 * Exception: a table whose pixel 0 lies at 0.0 (an erased or zero calibration) counts as
 * not kept, so every call repeats the six slot reads: 60 ms of pauses, and about 6 s on
 * an instrument that never answers.
 * \param wavelengths room for count values; pixel i goes to element i
 * \returns the number of values written, min(count, pixel count); 0 for a bad index. */
KAVRI_API int KAVRI_CALL libzelto_get_wavelengths(int index, int *status, double *wavelengths, int count);

/** \name Spectra (zelto)
 * One spectrum exchange each: pixel values 0 to 65535, pixel i to element i; elements
 * beyond what arrived stay as they were. The result is the number of pixels the
 * instrument sent (half the bytes received), not limited by count; 0 for a bad index. */

/** Raw spectrum, as the detector delivers it. Needs no preparation. */
KAVRI_API int KAVRI_CALL libzelto_get_raw_spectrum(int index, int *status, double *spectrum, int count);
/** Reduced spectrum. Needs the pixel count: call libzelto_get_raw_spectrum_length or
 * libzelto_get_wavelengths first (otherwise nothing is decoded and the result is 0). */
KAVRI_API int KAVRI_CALL libzelto_get_reduced_spectrum(int index, int *status, double *spectrum, int count);
/** Processed spectrum; as libzelto_get_reduced_spectrum. */
KAVRI_API int KAVRI_CALL libzelto_get_processed_spectrum(int index, int *status, double *spectrum, int count);

/** \name Placeholders (zelto): answer 1, read no argument, send nothing. */
KAVRI_API int KAVRI_CALL libzelto_get_electric_dark_pixel_indices(int index, int *status);
KAVRI_API int KAVRI_CALL libzelto_get_min_integration_time_microsec(int index, int *status);
KAVRI_API int KAVRI_CALL libzelto_set_auto_integration_time(int index, int *status);

/* ====================================================================================== */
/* Generic set: routes each call by the family of the addressed instrument                */
/* ====================================================================================== */
/*
 * Family numbers: 0 zelto, 1 Ocean-compatible through the liboceanoptics_ set,
 * 2 Ocean-compatible through the libbrevon_ set. The opening functions take the family
 * number; every other function looks up the family the instrument was opened with (an
 * instrument with vendor id 0xFFFF counts as family 0) and calls that family's function
 * of the same operation with the caller's arguments, answering its result unchanged;
 * arguments, status, blocking and result are then that function's. Where a family has
 * no such operation the function answers a fixed value without any transfer, as stated
 * below. A bad index answers 0 (0.0) as everywhere. Family numbers 3 and 5 answer what
 * the libavantes_ and libbwtek_ placeholders answer (the zelto-only functions answer 0);
 * any other family number answers 0 (0.0), without any call.
 */

/** Opens every (index -1) or one (index k) instrument of a family, as that family's
 * open-all does. \returns what it answers; 1 for families 3 and 5 (nothing opened),
 * 0 for any other unknown family. */
KAVRI_API int KAVRI_CALL libkavri_open_all_spectrometers(int family, int ignored, int index);
/** As the family's own libzelto_/liboceanoptics_/libbrevon_open_spectrometer(index,
 * ignored): the number of instruments opened. 1 for families 3 and 5, 0 for others. */
KAVRI_API int KAVRI_CALL libkavri_open_spectrometer(int family, int index, int ignored);
/** Closes one instrument through the close function of the family of instrument 0
 * (whichever index is given; the instruments' own families do not matter for closing).
 * \returns 0 when nothing is open; otherwise that function's result. */
KAVRI_API int KAVRI_CALL libkavri_close_spectrometer(int index, int ignored);
/** Closes every instrument through the close-all of the family of instrument 0, which
 * releases the USB context of every family. \returns the number closed; 0 when nothing
 * is open. */
KAVRI_API int KAVRI_CALL libkavri_close_all_spectrometers(int ignored);
/** libzelto_ / libbrevon_set_integration_time_microsec. */
KAVRI_API int KAVRI_CALL libkavri_set_integration_time_microsec(int index, int *status, int microsec);
/** libzelto_ / libbrevon_set_trigger_mode. */
KAVRI_API int KAVRI_CALL libkavri_set_trigger_mode(int index, int *status, int mode);
/** libzelto_ / libbrevon_set_average. */
KAVRI_API int KAVRI_CALL libkavri_set_average(int index, int *status, int average);
/** libzelto_ / libbrevon_set_boxcar. */
KAVRI_API int KAVRI_CALL libkavri_set_boxcar(int index, int *status, int boxcar);
/** Zelto only: libzelto_set_light_mode; 0 for other families. */
KAVRI_API int KAVRI_CALL libkavri_set_light_mode(int index, int *status, int first, int second);
/** libzelto_set_external_trigger_parameter; 1 without any transfer for Ocean-compatible
 * instruments. */
KAVRI_API int KAVRI_CALL libkavri_set_external_trigger_parameter(int index, int *status, int first, int second);
/** Zelto only: libzelto_set_external_trigger_timeout; 0 for other families. */
KAVRI_API int KAVRI_CALL libkavri_set_external_trigger_timeout(int index, int *status, int timeout);
/** libzelto_set_gpiox (first, second) / libbrevon_set_gpiox (GPIO number, value). */
KAVRI_API int KAVRI_CALL libkavri_set_gpiox(int index, int *status, int first, int second);
/** libzelto_ / libbrevon_read_gpio_input (the selector is the zelto family's only). */
KAVRI_API int KAVRI_CALL libkavri_read_gpio_input(int index, int *status, int selector);
/** Zelto only: libzelto_set_shutter_open; 0 for other families. */
KAVRI_API int KAVRI_CALL libkavri_set_shutter_open(int index, int *status, int open);
/** Zelto only: libzelto_set_watchdog; 0 for other families. */
KAVRI_API int KAVRI_CALL libkavri_set_watchdog(int index, int *status, int first, int second);
/** Zelto only: libzelto_set_running_mode; 0 for other families. */
KAVRI_API int KAVRI_CALL libkavri_set_running_mode(int index, int *status, int mode);
/** libzelto_set_laser_power(index, status, first, second); for Ocean-compatible
 * instruments libbrevon_set_laser_power(index, status, second): first is not used. */
KAVRI_API int KAVRI_CALL libkavri_set_laser_power(int index, int *status, int first, int second);
/** libzelto_set_laser_switch(index, status, first, second); for Ocean-compatible
 * instruments liboceanoptics_ / libbrevon_set_laser_switch(index, status, second). */
KAVRI_API int KAVRI_CALL libkavri_set_laser_switch(int index, int *status, int first, int second);
/** libzelto_ / libbrevon_read_tec_set_point (double). */
KAVRI_API double KAVRI_CALL libkavri_read_tec_set_point(int index, int *status);
/** libzelto_read_tec_current_temperature / libbrevon_read_tec_temperature (double). */
KAVRI_API double KAVRI_CALL libkavri_read_tec_current_temperature(int index, int *status);
/** libzelto_ / libbrevon_set_tec_temperature. */
KAVRI_API int KAVRI_CALL libkavri_set_tec_temperature(int index, int *status, double celsius);
/** Zelto only: libzelto_save_as_reference_spectrum; 0 for other families. */
KAVRI_API int KAVRI_CALL libkavri_save_as_reference_spectrum(int index, int *status);
/** Zelto only: libzelto_save_as_dark_spectrum; 0 for other families. */
KAVRI_API int KAVRI_CALL libkavri_save_as_dark_spectrum(int index, int *status);
/** libzelto_ / libbrevon_get_stm32_version (buffer of at least 16 bytes). */
KAVRI_API int KAVRI_CALL libkavri_get_stm32_version(int index, int *status, char *buffer, int unused);
/** libzelto_ / libbrevon_get_fpga_version (buffer of at least 16 bytes). */
KAVRI_API int KAVRI_CALL libkavri_get_fpga_version(int index, int *status, char *buffer, int unused);
/** libzelto_ / libbrevon_read_eeprom_slot (the two families differ in what lands in the
 * buffer: zelto copies the reply from its first byte, Ocean-compatible from its third). */
KAVRI_API int KAVRI_CALL libkavri_read_eeprom_slot(int index, int *status, int slot, char *buffer, int max_length);
/** libzelto_ / libbrevon_write_eeprom_slot. */
KAVRI_API int KAVRI_CALL libkavri_write_eeprom_slot(int index, int *status, int slot, const char *data, int length);
/** Zelto only: libzelto_read_all_eeprom; 0 for other families. */
KAVRI_API int KAVRI_CALL libkavri_read_all_eeprom(int index, int *status, char *buffer, int length);
/** Zelto only: libzelto_flush_all_eeprom; 0 for other families. */
KAVRI_API int KAVRI_CALL libkavri_flush_all_eeprom(int index, int *status);
/** libzelto_get_model / liboceanoptics_get_model / libbrevon_get_model, by family. */
KAVRI_API int KAVRI_CALL libkavri_get_model(int index, int *status, char *buffer, int length);
/** Zelto: as libzelto_get_serial_number (16 bytes written, buffer of at least 16 bytes;
 * answers 1). Ocean-compatible: libbrevon_get_serial_number. */
KAVRI_API int KAVRI_CALL libkavri_get_serial_number(int index, int *status, char *buffer, int length);
/** Pixel count: libzelto_get_raw_spectrum_length / liboceanoptics_ /
 * libbrevon_get_formatted_spectrum_length, by family. */
KAVRI_API int KAVRI_CALL libkavri_get_raw_spectrum_length(int index, int *status);
/** libzelto_ / libbrevon_get_wavelengths. */
KAVRI_API int KAVRI_CALL libkavri_get_wavelengths(int index, int *status, double *wavelengths, int count);
/** libzelto_get_raw_spectrum; libbrevon_get_formatted_spectrum for Ocean-compatible
 * instruments (they have one kind of spectrum). */
KAVRI_API int KAVRI_CALL libkavri_get_raw_spectrum(int index, int *status, double *spectrum, int count);
/** libzelto_get_reduced_spectrum; libbrevon_get_formatted_spectrum for Ocean-compatible. */
KAVRI_API int KAVRI_CALL libkavri_get_reduced_spectrum(int index, int *status, double *spectrum, int count);
/** libzelto_get_processed_spectrum; libbrevon_get_formatted_spectrum for Ocean-compatible. */
KAVRI_API int KAVRI_CALL libkavri_get_processed_spectrum(int index, int *status, double *spectrum, int count);
/** 1 for an open instrument of families 0, 1, 2 (and 3, 5), 0 for a bad index; reads
 * only the index. Exported a second time as libkavri_get_min_integration_time_microsec. */
KAVRI_API int KAVRI_CALL libkavri_get_electric_dark_pixel_indices(int index, int *status);
/** Same function as libkavri_get_electric_dark_pixel_indices. */
KAVRI_API int KAVRI_CALL libkavri_get_min_integration_time_microsec(int index, int *status);
/** 1 for an open instrument, 0 for a bad index; reads only the index, sends nothing. */
KAVRI_API int KAVRI_CALL libkavri_set_auto_integration_time(int index, int *status);

/* ====================================================================================== */
/* Ocean-compatible family (USB vendor id 0x2F4B), brevon identity                        */
/* ====================================================================================== */
/*
 * The libbrevon_ and liboceanoptics_ sets drive the same instruments and share one USB
 * context: an open-all of either tears down what either opened. Instruments opened
 * through libbrevon_ are family 2 for the generic set.
 */

/** \name Opening and closing (Ocean-compatible) */

/** Opens Ocean-compatible instruments and appends them to the registry, then asks each
 * new instrument for its pixel count (libbrevon_get_formatted_spectrum_length, one
 * EEPROM exchange). If Ocean-compatible instruments were opened before (through either
 * set), first closes every open instrument of every family.
 * \param ignored not used
 * \param index -1: every instrument; k >= 0: only the k-th one found (0-based)
 * \returns the number of instruments opened by this call; 0 when none was found or
 *          libusb could not be started. No status. */
KAVRI_API int KAVRI_CALL libbrevon_open_all_spectrometers(int ignored, int index);
/** Runs libbrevon_open_all_spectrometers(ignored, index); answers its result. */
KAVRI_API int KAVRI_CALL libbrevon_open_spectrometer(int index, int ignored);
/** Closes the instrument at a device index, of whatever family; later indices move down.
 * \returns 0 when index is not below the number of open instruments; otherwise 1 (also
 *          when nothing was closed: a negative index, or no Ocean-compatible open-all
 *          since the last close-all). */
KAVRI_API int KAVRI_CALL libbrevon_close_spectrometer(int index, int ignored);
/** Closes every open instrument of every family and releases the USB context of every
 * family, as libzelto_close_all_spectrometers does. \returns the number closed; 0 when
 * no Ocean-compatible open-all (through either set) came since the last close-all of any
 * family (nothing is then closed or released). */
KAVRI_API int KAVRI_CALL libbrevon_close_all_spectrometers(int ignored);

/** \name Acquisition and accessory commands (Ocean-compatible)
 * One control exchange each (30 ms pause). Setters answer 1 (0 for a bad index) and,
 * unless stated, read no reply; "with confirm" setters read and discard a 1-byte reply.
 * Getters answer the value read, 0 for a bad index or no reply. */

/** Integration time in microseconds (32-bit field); also bounds later spectrum reads. */
KAVRI_API int KAVRI_CALL libbrevon_set_integration_time_microsec(int index, int *status, int microsec);
/** As libbrevon_set_integration_time_microsec, confirmed by a 1-byte reply. */
KAVRI_API int KAVRI_CALL libbrevon_set_integration_time_microsec_with_confirm(int index, int *status, int microsec);
/** Trigger mode (16-bit field). */
KAVRI_API int KAVRI_CALL libbrevon_set_trigger_mode(int index, int *status, int mode);
/** As libbrevon_set_trigger_mode, confirmed by a 1-byte reply. */
KAVRI_API int KAVRI_CALL libbrevon_set_trigger_mode_with_confirm(int index, int *status, int mode);
/** Trigger delay: 32-bit first, 32-bit second, 16-bit third. */
KAVRI_API int KAVRI_CALL libbrevon_set_trigger_delay(int index, int *status, int first, int second, int third);
/** Number of spectra the instrument averages (16-bit field). */
KAVRI_API int KAVRI_CALL libbrevon_set_average(int index, int *status, int average);
/** \returns the averaging count, 0 to 65535. */
KAVRI_API int KAVRI_CALL libbrevon_get_average(int index, int *status);
/** Boxcar smoothing width (16-bit field). */
KAVRI_API int KAVRI_CALL libbrevon_set_boxcar(int index, int *status, int boxcar);
/** \returns the boxcar width, 0 to 65535. */
KAVRI_API int KAVRI_CALL libbrevon_get_boxcar(int index, int *status);
/** Opens (non-zero) or closes the shutter (one byte). */
KAVRI_API int KAVRI_CALL libbrevon_set_shutter_open(int index, int *status, int open);
/** \returns the cooler temperature: the reply as signed 16-bit tenths / 10.0 (-3276.8 to
 * 3276.7; FF FF reads -0.1); 0.0 for a bad index or no reply. */
KAVRI_API double KAVRI_CALL libbrevon_read_tec_temperature(int index, int *status);
/** \returns the cooler set point, decoded as libbrevon_read_tec_temperature. */
KAVRI_API double KAVRI_CALL libbrevon_read_tec_set_point(int index, int *status);
/** Cooler set point in degrees, sent in tenths (truncated toward zero) as a signed 16-bit
 * field. \returns 1; 0 with nothing sent for a temperature that cannot be sent (NaN,
 * infinite, or tenths outside -32768..32767). */
KAVRI_API int KAVRI_CALL libbrevon_set_tec_temperature(int index, int *status, double celsius);
/** Controller firmware version: up to 16 reply bytes straight into buffer (at least 16
 * bytes; bytes that do not arrive stay as they were, no terminator added). */
KAVRI_API int KAVRI_CALL libbrevon_get_stm32_version(int index, int *status, char *buffer, int unused);
/** FPGA firmware version; as libbrevon_get_stm32_version. */
KAVRI_API int KAVRI_CALL libbrevon_get_fpga_version(int index, int *status, char *buffer, int unused);
/** Sets GPIO line `number` to `value` (one byte each). */
KAVRI_API int KAVRI_CALL libbrevon_set_gpiox(int index, int *status, int number, int value);
/** \returns the state of GPIO line `number`, 0 to 65535. */
KAVRI_API int KAVRI_CALL libbrevon_get_gpiox(int index, int *status, int number);
/** Reads the GPIO input byte. One GPIO read exchange (50 ms pause).
 * \returns 0 to 255. */
KAVRI_API int KAVRI_CALL libbrevon_read_gpio_input(int index, int *status, int unused);
/** Switches the laser on (non-zero) or off; reads and discards a 3-byte reply. An
 * instrument that gives no answer costs the 1000 ms reply bound, and *status then holds
 * LIBUSB_ERROR_TIMEOUT. */
KAVRI_API int KAVRI_CALL libbrevon_set_laser_switch(int index, int *status, int on);
/** Laser power (32-bit field). */
KAVRI_API int KAVRI_CALL libbrevon_set_laser_power(int index, int *status, int power);
/** Lowest pixel position (one byte). */
KAVRI_API int KAVRI_CALL libbrevon_set_low_pixel_position(int index, int *status, int position);
/** \returns the lowest pixel position, 0 to 255. */
KAVRI_API int KAVRI_CALL libbrevon_get_low_pixel_position(int index, int *status);
/** USB serial protocol setting (16-bit field). */
KAVRI_API int KAVRI_CALL libbrevon_set_usb_serial_protocol(int index, int *status, int unused, int value);
/** Stores the USB serial protocol setting (0 to 65535; 0 when no reply) in *value, which
 * must be valid. \returns 1; 0 for a bad index (nothing stored). */
KAVRI_API int KAVRI_CALL libbrevon_get_usb_serial_protocol(int index, int *status, int unused, int *value);
/** Tells the instrument a pixel count (16-bit field). The library keeps the pixel count
 * it found at opening. */
KAVRI_API int KAVRI_CALL libbrevon_set_pixel_count(int index, int *status, int pixel_count);
/** The 9214 balance record: 16-bit first, second, third, 32-bit fourth, fifth. */
KAVRI_API int KAVRI_CALL libbrevon_set_9214_balance_command(int index, int *status, int first, int second, int third, int fourth, int fifth);
/** Reads the 9214 balance record (15-byte reply) into the four results, which must be
 * valid: *first the first field (0 to 65535), *second and *third the 16-bit fields,
 * fourth_and_fifth[0] and [1] the two 32-bit fields. Missing bytes read as 0; the
 * results are stored whether or not a reply came. \returns 1; 0 for a bad index. */
KAVRI_API int KAVRI_CALL libbrevon_get_9214_balance_command(int index, int *status, int *first, unsigned short *second, unsigned short *third, int *fourth_and_fifth);

/** \name EEPROM and identity (Ocean-compatible)
 * EEPROM exchanges (10 ms pause). Slot 0 holds the identity text: a code letter for the
 * pixel count, and the model code and serial number, separated by "~". Slots 1-4, 19
 * and 20 hold the wavelength coefficients. */

/** Reads one slot. The reply's bytes from the third on go to buffer: at most length - 2
 * bytes, nothing else written, no terminator added (pass a zeroed buffer for text).
 * \returns 1; 0 for a bad index. */
KAVRI_API int KAVRI_CALL libbrevon_read_eeprom_slot(int index, int *status, int slot, char *buffer, int length);
/** Writes length bytes of data to a slot, sent as they are; no reply is read.
 * \returns 1; 0 for a bad index, and 0 with nothing sent for a length outside 0..62. */
KAVRI_API int KAVRI_CALL libbrevon_write_eeprom_slot(int index, int *status, int slot, const void *data, int length);
/** Serial number: the slot-0 text from its last "~" on ("~" included, terminated),
 * within length bytes. \returns 1 when the text holds a "~"; 0 otherwise (buffer
 * untouched) and for a bad index. A length of 0 or less still reads slot 0, answers 0. */
KAVRI_API int KAVRI_CALL libbrevon_get_serial_number(int index, int *status, char *buffer, int length);
/** Model text: the model name for the model code of slot 0, "~", and the serial part
 * ("SPECTROMETER~" and the whole text when slot 0 has no model code). buffer is cleared
 * over length bytes first; the text with its terminator is cut to fit length and 64
 * bytes. A length of 0 or less writes nothing (slot 0 is still read).
 * \returns 1; 0 for a bad index. */
KAVRI_API int KAVRI_CALL libbrevon_get_model(int index, int *status, char *buffer, int length);
/** Pixel count, from the code letter of slot 0 (one EEPROM exchange); the opening
 * stored it already. \returns 256, 512, 1024, 2048 or 4096 (2048 when slot 0 names none
 * of them); 0 for a bad index. */
KAVRI_API int KAVRI_CALL libbrevon_get_formatted_spectrum_length(int index, int *status);
/** The wavelength of every pixel, from the calibration polynomial in slots 1-4, 19 and
 * 20 (six EEPROM exchanges on every call). Pixel i goes to element i. A table that
 * libzelto_get_wavelengths left in the device's cache is copied instead, with no exchange.
 * \returns the number of values written, min(count, pixel count); 0 for a bad index. */
KAVRI_API int KAVRI_CALL libbrevon_get_wavelengths(int index, int *status, double *wavelengths, int count);
/** Reads one spectrum: one spectrum exchange, pixel values 0 to 65535, pixel i to
 * element i, elements beyond what arrived left as they were.
 * \returns the number of pixels the instrument sent (the pixel count for a complete
 *          reply), not limited by count; 0 for a bad index. */
KAVRI_API int KAVRI_CALL libbrevon_get_formatted_spectrum(int index, int *status, double *spectrum, int count);

/** \name Placeholders (Ocean-compatible): read no argument, send nothing; answer 1,
 * except libbrevon_get_laser_state and libbrevon_get_laser_used_time, which answer 0. */
KAVRI_API int KAVRI_CALL libbrevon_get_electric_dark_pixel_indices(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_get_min_integration_time_microsec(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_set_auto_integration_time(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_set_external_trigger_parameter(int index, int *status, int first, int second);
KAVRI_API int KAVRI_CALL libbrevon_get_laser_power(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_get_laser_state(int index, int *status);
KAVRI_API int KAVRI_CALL libbrevon_get_laser_used_time(int index, int *status);

/* ====================================================================================== */
/* Ocean-compatible family (USB vendor id 0x2F4B), oceanoptics identity                   */
/* ====================================================================================== */
/*
 * Every liboceanoptics_ function is the libbrevon_ function of the same name, with six
 * exceptions, documented here: the three opening and close-all functions (instruments
 * opened here are family 1 for the generic set, and their pixel count comes from
 * liboceanoptics_get_formatted_spectrum_length), liboceanoptics_get_model,
 * liboceanoptics_get_formatted_spectrum_length and liboceanoptics_set_laser_switch.
 */

/** As libbrevon_open_all_spectrometers; pixel counts from
 * liboceanoptics_get_formatted_spectrum_length. */
KAVRI_API int KAVRI_CALL liboceanoptics_open_all_spectrometers(int ignored, int index);
/** Runs liboceanoptics_open_all_spectrometers(ignored, index); answers its result. */
KAVRI_API int KAVRI_CALL liboceanoptics_open_spectrometer(int index, int ignored);
KAVRI_API int KAVRI_CALL liboceanoptics_close_spectrometer(int index, int ignored);
/** As libbrevon_close_all_spectrometers. */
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
/** As libbrevon_set_laser_switch, but reads no reply: returns right after the pause. */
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
/** The raw slot-0 identity text, read as libbrevon_read_eeprom_slot(index, status, 0,
 * buffer, length) does: at most length - 2 bytes, buffer neither cleared nor terminated
 * (pass a zeroed buffer). No model name is looked up. \returns 1; 0 for a bad index. */
KAVRI_API int KAVRI_CALL liboceanoptics_get_model(int index, int *status, char *buffer, int length);
/** Pixel count from the first character of the slot-0 text (one EEPROM exchange).
 * \returns 256, 512, 1024, 2048 or 4096; 0 for a bad index. */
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

/* ====================================================================================== */
/* avantes placeholders                                                                   */
/* ====================================================================================== */
/*
 * The libavantes_ and libbwtek_ sets have the parameter lists of the libbrevon_ set and
 * drive no instrument. Every function answers a fixed value at once, whatever the
 * arguments and whether or not instruments are open; it reads no argument, writes
 * nothing (the status included) and sends nothing. The value is 1, except:
 * close_all_spectrometers answers 0, read_tec_temperature 10.0, read_tec_set_point 1.0.
 * An open answers 1 and opens nothing.
 */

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

/* ====================================================================================== */
/* bwtek placeholders: the same fixed values as the avantes placeholders above            */
/* ====================================================================================== */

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
