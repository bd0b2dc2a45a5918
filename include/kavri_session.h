/*
 * libkavri_session: instruments as the front ends know them, over libkavri.
 *
 * libkavri hands out device indices that move when instruments are opened or closed. The
 * session library binds each instrument to its serial number instead, reads its identity
 * once, checks every setting against the field limits before it is sent and remembers it,
 * re-opens instruments that left the bus or went silent (restoring their settings), keeps
 * each instrument's dark and reference together with the settings they were taken with,
 * streams spectra with sequence numbers and timestamps, and fits wavelength calibrations
 * to lamp lines. The kavri tool, its live view, the Python package and the Tango server
 * all stand on it, so that one fault gets one word everywhere.
 *
 * It reaches instruments only through libkavri's public entry points.
 *
 * Results
 * -------
 * Every function that can fail answers an int: 0 on success, otherwise the reason, a
 * number from 1 naming a row of the reasons table (kavri_session_reason_word() gives its
 * word, for example "out_of_range"). The calling thread's last failure keeps a whole
 * sentence naming the instrument, the operation and the cause, and the libusb status when
 * a transfer failed (kavri_session_last_error()). Nothing is printed.
 *
 * Threading
 * ---------
 * Every function may be called from any thread. Calls on different instruments run in
 * parallel; calls on one instrument take their turns. A re-open or a close of the session
 * waits for the calls in flight, and calls that come meanwhile wait for it. The stream
 * interface is a pull interface: spectra are taken on a thread of the library and handed
 * over by kavri_session_stream_next(), never by a callback, so callers from languages
 * with their own runtime (ctypes, P/Invoke) need no foreign threads.
 *
 * Lock order: the session's gate, then one instrument's turn, then libkavri's own locks
 * (which it takes inside each entry point); never the reverse.
 */
#ifndef KAVRI_SESSION_H
#define KAVRI_SESSION_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Versions, reasons, tables -------------------------------------------------- */

/* The version of the session library, "MAJOR.MINOR.PATCH": the project's one version
 * (its VERSION file). */
const char* kavri_session_version(void);

/* The number of rows in the reasons table; reasons run from 1 to this. */
int kavri_session_reason_count(void);
/* The row's word ("out_of_range"), exit status of the kavri tool, HTTP status of the live
 * view, and one line saying what it means; NULL or 0 for a number that names no row. */
const char* kavri_session_reason_word(int reason);
int kavri_session_reason_exit_code(int reason);
int kavri_session_reason_http_status(int reason);
const char* kavri_session_reason_means(int reason);
/* The reason a libusb status stands for (not_connected for a device that is gone,
 * permission_denied, busy, transfer_failed for the rest); 0 for status 0. */
int kavri_session_reason_for_libusb_status(int status);

/* The calling thread's last failure: copies its sentence into message (NUL-terminated,
 * cut to size) when message is not NULL, stores the libusb status (0 when no transfer
 * failed) when libusb_status is not NULL, and answers its reason (0: none yet). */
int kavri_session_last_error(char* message, size_t size, int* libusb_status);

/* ---- The session ----------------------------------------------------------------- */

typedef struct kavri_session kavri_session;

/* Opens every instrument of both families and reads their identities. One session per
 * process at a time (libkavri's device indices are the process's): a second open while
 * one is open answers busy. Instruments that could not be read are still listed, with
 * the failure of their identity (kavri_session_instrument_info()). */
int kavri_session_open(kavri_session** session);
/* Waits for the calls in flight, ends the session's streams and closes every instrument.
 * Its streams still answer what they had queued, then END, and must still be freed. From
 * between the calling thread's enter and leave, it ends that call first. NULL is ignored. */
void kavri_session_close(kavri_session* session);

/* How many instruments the session holds, numbered from 0 in the order they were opened
 * (zelto first, then the Ocean-compatible family). Numbers stay when device indices move. */
int kavri_session_instrument_count(kavri_session* session, int* count);

/* Why spectrometers on the bus were not opened (permission, busy), one line each, into
 * text (NUL-terminated, cut to size); "" when every spectrometer on the bus was opened. */
int kavri_session_opening_problems(kavri_session* session, char* text, size_t size);

enum {
    KAVRI_SESSION_ZELTO = 0,
    KAVRI_SESSION_OCEAN = 1
};

typedef struct kavri_session_instrument {
    int family;             /* KAVRI_SESSION_ZELTO or KAVRI_SESSION_OCEAN */
    int connected;          /* 1: open now; 0: lost, until a re-open finds it */
    int pixel_count;        /* 0 when the identity could not be read */
    int ordinal;            /* among instruments with the same serial number, from 0 */
    int identity_reason;    /* 0, or why the identity could not be read */
    int identity_status;    /* the libusb status of that failure (0: none) */
    char family_name[16];   /* "zelto" or "ocean" */
    char model[64];         /* printable ASCII; "" when unknown */
    char serial_number[64]; /* without the Ocean-compatible "~"; "" when unknown */
    char label[160];        /* "instrument 1 (QS2018, S10432)", the words every message uses */
    char identity_error[256];       /* why the identity could not be read; "" when it was */
    char calibration_problem[256];  /* why the wavelengths cannot label spectra; "" when they can */
} kavri_session_instrument;

/* What the session knows of an instrument. Answers no_such_instrument for a number it
 * does not hold; succeeds for an instrument whose identity could not be read (its
 * identity_reason says why). */
int kavri_session_instrument_info(kavri_session* session, int instrument, kavri_session_instrument* info);
/* The instrument's wavelength table (one per pixel) into nm; capacity must be at least
 * its pixel count (else out_of_range, nothing written). */
int kavri_session_wavelengths(kavri_session* session, int instrument, double* nm, int capacity);
/* The instrument with this serial number (with or without the Ocean-compatible "~"); of
 * several with the same serial number, the one with this ordinal. no_such_instrument
 * when there is none. */
int kavri_session_find_serial(kavri_session* session, const char* serial_number, int ordinal, int* instrument);

/* ---- The USB bus ----------------------------------------------------------------- */

/* A spectrometer as the USB bus lists it; no transfer is made to it. */
typedef struct kavri_session_bus_device {
    int family;                /* KAVRI_SESSION_ZELTO (also for vendor id 0xFFFF) or KAVRI_SESSION_OCEAN */
    int vendor_id;
    int product_id;
    int bus_number;
    int address;               /* a re-plugged device gets a new one */
    int port_count;            /* how many of port_numbers hold the path of hub ports from the root */
    uint8_t port_numbers[8];
} kavri_session_bus_device;

/* Every spectrometer of both families on the bus now, opened or not, in the order libusb
 * lists them, through a libusb context of the session library's own (no session needed):
 * the first `capacity` into devices, how many there are into count. Answers unavailable
 * when libusb cannot be started or cannot list the bus. */
int kavri_session_bus_devices(kavri_session_bus_device* devices, int capacity, int* count);

/* A spectrometer on the bus that could not be opened and claimed. */
typedef struct kavri_session_refusal {
    int family;                /* as for kavri_session_bus_device */
    int vendor_id;
    int product_id;
    int status;                /* the libusb status of the open or the claim */
    int reason;                /* what the status stands for (permission_denied, busy, ...) */
} kavri_session_refusal;

/* Tries to open every spectrometer on the bus and claim its interface 0, letting go at
 * once, and answers those that refused (the first `capacity` into refusals, how many into
 * count). A device this process holds answers busy too. */
int kavri_session_refused_opens(kavri_session_refusal* refusals, int capacity, int* count);

/* ---- Re-opening ------------------------------------------------------------------ */

/* Whether the bus shows a device that came after the instrument was lost (worth a
 * re-open); looks at the bus. */
int kavri_session_came_back(kavri_session* session, int instrument, int* came_back);
/* Whether the bus shows more spectrometers of a family than at the last open or re-open
 * (the fewest seen since): one the session does not hold came onto it, worth a re-open.
 * Looks at the bus; no transfer. */
int kavri_session_bus_gained(kavri_session* session, int* gained);
/* Closes every instrument and opens them again, finds each by family and serial number
 * and restores the settings set through the session. An instrument opened that the
 * session did not hold gets the next number (the others keep theirs), its identity read.
 * Waits for the calls in flight; calls made meanwhile wait for it. Stores how many
 * instruments are open now. */
int kavri_session_reopen(kavri_session* session, int* open_count);
/* Re-opens unless the instrument is open already; stores whether it is open now. */
int kavri_session_reopen_for(kavri_session* session, int instrument, int* connected);
/* Reads the instrument's identity again (model, serial number, pixel count, wavelengths),
 * as after an EEPROM write through enter and leave: a re-open then finds it by its new
 * serial number. Answers not_connected for one that is not open, and the failure of a read
 * that failed; the identity then stays as it was. */
int kavri_session_refresh_identity(kavri_session* session, int instrument);

/* ---- Calling libkavri on a session's instrument ---------------------------------- */

/* For the entry points the session has no function of its own for (EEPROM slots,
 * accessories, firmware versions): enter stores the instrument's current device index
 * and holds the instrument's turn and the session's gate, so that no re-open moves the
 * index until leave. Between the two, call libkavri with that index from the same thread,
 * then hand the call's status to leave: it answers the reason (0 when status is 0), keeps
 * the sentence "LABEL: OPERATION failed: LIBUSB_ERROR_... (n)" as the last failure, and
 * marks the instrument lost when the status says it left the bus. enter answers
 * not_connected (and holds nothing) for an instrument that is not open. A thread is
 * entered on one instrument at a time (a second enter answers wrong_state), and a re-open
 * between the two answers wrong_state (it would wait for the thread itself); the session's
 * other functions may be called meanwhile. */
int kavri_session_enter(kavri_session* session, int instrument, int* device_index);
int kavri_session_leave(kavri_session* session, int instrument, const char* operation, int status);

/* ---- Settings -------------------------------------------------------------------- */

enum {
    KAVRI_SESSION_INTEGRATION_TIME_US = 0,
    KAVRI_SESSION_AVERAGES = 1,
    KAVRI_SESSION_BOXCAR = 2,
    KAVRI_SESSION_TRIGGER_MODE = 3
};

/* Checks the value against the field limits of the instrument's family and against the
 * instrument itself (a boxcar below its pixel count), sends it and remembers it (a
 * re-open restores it). A refused value answers out_of_range and sends nothing. */
int kavri_session_set(kavri_session* session, int instrument, int setting, int value);
/* The value last set through the session; known is 0 (and value untouched) when none was
 * set: the instrument has it as it was found. */
int kavri_session_get(kavri_session* session, int instrument, int setting, int* value, int* known);
/* Opens (1) or closes (0) the shutter; has_shutter is 0 when the family has none. */
int kavri_session_set_shutter(kavri_session* session, int instrument, int open, int* has_shutter);

/* ---- Spectra and corrections ----------------------------------------------------- */

enum {
    KAVRI_SESSION_RAW = 0,
    KAVRI_SESSION_REDUCED = 1,
    KAVRI_SESSION_PROCESSED = 2
};

enum {
    KAVRI_SESSION_COUNTS = 0,
    KAVRI_SESSION_TRANSMITTANCE = 1,
    KAVRI_SESSION_ABSORBANCE = 2
};

enum {
    KAVRI_SESSION_DARK = 0,
    KAVRI_SESSION_REFERENCE = 1
};

/* One spectrum's facts; its values go to the caller's array. */
typedef struct kavri_session_record {
    uint64_t sequence;        /* per instrument and stream, from 0 */
    int64_t started_ns;       /* just before the read was asked for, ns since 1970 UTC */
    int64_t ended_ns;         /* when its last byte was in */
    int integration_time_us;  /* the settings in force (0: as the instrument had them) */
    int averages;
    int boxcar;
    int status;               /* 0, or the libusb status of the read */
    int complete;             /* 0: fewer values arrived than pixels (the rest are NaN) */
    int value_count;          /* values written: the pixel count */
    char kind[32];            /* "raw", "reduced", "processed", "dark-corrected",
                                 "transmittance", "absorbance" */
    char dark_left_out[256];      /* why a dark asked for was not subtracted; "" */
    char reference_left_out[256]; /* why no ratio was computed; "" */
} kavri_session_record;

/* Reads one spectrum of `kind` (KAVRI_SESSION_RAW...) into values (capacity at least the
 * pixel count). A short reply answers incomplete_spectrum with the values that came
 * (unless keep_incomplete is 1: then it succeeds with complete 0). */
int kavri_session_read_spectrum(kavri_session* session, int instrument, int kind, int keep_incomplete,
                                double* values, int capacity, kavri_session_record* record);

/* Takes a dark (shutter closed where there is one) or a reference spectrum of `kind` and
 * keeps it for the instrument with the settings it was taken with; the values go to the
 * caller as well. A dark must arrive whole (incomplete_spectrum otherwise). */
int kavri_session_take_correction(kavri_session* session, int instrument, int which, int kind,
                                  double* values, int capacity, kavri_session_record* record);
/* Forgets the instrument's dark or reference. */
int kavri_session_clear_correction(kavri_session* session, int instrument, int which);
/* Answers settings_mismatch (naming every setting that differs) when the instrument's
 * dark (subtract_dark 1) or reference (output not COUNTS) does not hold for spectra of
 * `kind` with the settings in force, wrong_state when one is needed and none is kept. */
int kavri_session_check_corrections(kavri_session* session, int instrument, int kind, int subtract_dark, int output);
/* The rule above on its own, for a front end that keeps a dark or reference itself:
 * why one (`which`: KAVRI_SESSION_DARK or KAVRI_SESSION_REFERENCE) taken with the first
 * three settings (integration time in us, averages, boxcar) does not hold for spectra
 * taken with the last three (-1: not compared), in the words every front end uses, into
 * text (NUL-terminated, cut to size); "" when it holds. */
int kavri_session_correction_mismatch(int which, int taken_integration_time_us, int taken_averages,
                                      int taken_boxcar, int integration_time_us, int averages, int boxcar,
                                      char* text, size_t size);
/* Checks as above before anything is acquired, reads a spectrum and applies the kept
 * corrections: the dark subtracted (subtract_dark 1), transmittance or absorbance against
 * the reference (output). */
int kavri_session_measure(kavri_session* session, int instrument, int kind, int subtract_dark, int output,
                          int keep_incomplete, double* values, int capacity, kavri_session_record* record);

/* ---- Streams --------------------------------------------------------------------- */

typedef struct kavri_session_stream kavri_session_stream;

typedef struct kavri_session_stream_plan {
    uint64_t count;        /* spectra to take; 0: until stopped */
    double interval_s;     /* from the start of one spectrum to the next (0: back to back) */
    int kind;              /* KAVRI_SESSION_RAW... */
    int subtract_dark;     /* the kept dark subtracted (checked before the stream starts) */
    int output;            /* KAVRI_SESSION_COUNTS, TRANSMITTANCE, ABSORBANCE */
    int keep_incomplete;   /* hand on short spectra instead of ending the stream */
    int recover;           /* wait for a lost instrument and re-open it, then go on */
} kavri_session_stream_plan;

enum {
    KAVRI_SESSION_NOTHING = 0,  /* nothing came within the timeout */
    KAVRI_SESSION_SPECTRUM = 1, /* record and values hold a spectrum */
    KAVRI_SESSION_EVENT = 2,    /* item says what happened (a failure, lost, back, ...) */
    KAVRI_SESSION_END = 3       /* the stream has ended; nothing more will come */
};

typedef struct kavri_session_stream_item {
    int type;              /* KAVRI_SESSION_NOTHING, SPECTRUM, EVENT or END */
    int event;             /* for EVENT: what happened (the acquisition run's event types) */
    int reason;            /* for EVENT: the reason of a failure (0 for good news) */
    int status;            /* the libusb status of a failed transfer */
    uint64_t sequence;     /* the spectrum the event concerns */
    char event_name[32];   /* "failed", "incomplete", "lost", "back", "silent", "answering",
                              "gap", "dark_taken", "correction_left_out",
                              "correction_applied", "long_spectrum" */
    char message[512];     /* a whole sentence naming the instrument, operation and cause
                              (for END: "LABEL: done, N spectra") */
} kavri_session_stream_item;

/* Starts taking spectra on a thread of the library. Spectra wait in a bounded queue for
 * the caller; while it is full, the stream waits for the caller (none is dropped). */
int kavri_session_stream_start(kavri_session* session, int instrument, const kavri_session_stream_plan* plan,
                               kavri_session_stream** stream);
/* Waits at most timeout_ms (0: does not wait) for the next spectrum or event. A spectrum
 * with more values than capacity answers out_of_range and stays queued. */
int kavri_session_stream_next(kavri_session_stream* stream, int timeout_ms, kavri_session_stream_item* item,
                              double* values, int capacity, kavri_session_record* record);
/* Ends the stream after the spectrum in flight; kavri_session_stream_next() then answers
 * what is queued, then END. */
int kavri_session_stream_stop(kavri_session_stream* stream);
/* Stops the stream, waits for its thread and frees it. NULL is ignored. */
void kavri_session_stream_free(kavri_session_stream* stream);

/* ---- Wavelength calibration ------------------------------------------------------ */

/* The fit of a wavelength calibration to a lamp spectrum, as kavri calibrate makes it
 * (docs/calibrate.md): pure arithmetic, no instrument and no session. Results are plain
 * structs and caller-allocated arrays whose sizes the caller knows beforehand (a pixel
 * count, a line count); texts go into a caller buffer with their length stored, so that
 * a call with size 0 asks how much room they need. A failure answers its reason and
 * keeps its sentence as the calling thread's last failure: invalid_value for input that
 * cannot be used (a malformed table, a fit that finds too few lines: the sentence says
 * what was found and what to try), out_of_range for a number beyond its limits or an
 * array or buffer too small (nothing written then). */

/* Texts answered into a caller buffer: the text and its terminating NUL are written only
 * when size is larger than its length (else out_of_range, and nothing is written); its
 * length without the NUL is stored in *length (when length is not NULL) either way. */

/* The wavelength libkavri's table gives pixel x for these coefficients (c0..c5, c0 the
 * constant term; c5 only in the fifth-order form), in libkavri's order of operations;
 * 0 for NULL coefficients. */
double kavri_session_library_wavelength(const double coefficients[6], int fifth_order_form, double x);
/* The whole table, one wavelength per pixel, into nm (pixel_count entries). */
int kavri_session_library_table(const double coefficients[6], int fifth_order_form, int pixel_count, double* nm);

/* The shortest text that reads back (strtod, atof) as exactly this double, in every
 * locale: what a coefficient slot holds. */
int kavri_session_coefficient_text(double value, char* text, size_t size, size_t* length);
/* A coefficient text read strictly: the whole text (up to its NUL, within `length`
 * bytes) a finite decimal number as atof reads it. Answers 1 and stores the value, or 0
 * for "banana", "", "nan", " 5", "1x"; text NULL answers 0. */
int kavri_session_strict_coefficient(const char* text, size_t length, double* value);
/* Why a wavelength table cannot stand for an instrument's pixels (not finite, not rising,
 * beyond 100-3000 nm), as a text ("does not rise at pixel 7 (...)") into why; unusable is
 * 1 then, 0 with "" when the table can. */
int kavri_session_table_unusable(const double* nm, int count, int* unusable, char* why, size_t size, size_t* length);

/* ---- Line tables ---- */

/* One reference line of a lamp, as a table gives it. */
typedef struct kavri_session_reference_line {
    double nm;         /* in air */
    double intensity;  /* relative; 0 where the table gives none */
    char label[128];   /* "Hg I"; a longer label is cut to 127 bytes */
} kavri_session_reference_line;

/* The built-in lamps' names, one per line ("hg-ar\nkr\nne\nxe"). */
int kavri_session_lamp_names(char* text, size_t size, size_t* length);
/* The text of the built-in lamp `name` (any case; "hgar" for "hg-ar") in the lines format,
 * and its name as the tables know it into key (32 bytes hold every built-in name);
 * invalid_value, naming the known lamps, for another name. */
int kavri_session_lamp_text(const char* name, char* key, size_t key_size, char* text, size_t size, size_t* length);
/* Reads a table in the lines format (docs/calibrate.md) into lines, by wavelength:
 * capacity must be at least the table's line count (its count of text lines is always
 * enough), else out_of_range with the count needed stored. The comment lines at the top
 * go into source (source NULL leaves them out, storing their length all the same; the
 * table's text length plus one is always room enough). A malformed table answers invalid_value naming the line
 * ("line 4: ..."); `name` names the table in that sentence. */
int kavri_session_parse_line_table(const char* text, const char* name, kavri_session_reference_line* lines,
                                   int capacity, int* count, char* source, size_t source_size, size_t* source_length);

/* ---- Peaks and the fit ---- */

enum {
    KAVRI_SESSION_GAUSSIAN = 0,  /* a peak's centre from a Gaussian through its top pixels */
    KAVRI_SESSION_CENTROID = 1   /* from their centroid */
};

typedef struct kavri_session_peak {
    double pixel;        /* the centre, a fraction of a pixel */
    double height;       /* counts above the local baseline */
    double fwhm_pixels;  /* full width at half height */
    int saturated;       /* 1: a pixel of it reached saturation (never matched) */
} kavri_session_peak;

/* The peaks of a spectrum of `count` values, by pixel, into peaks (capacity `count` is
 * always enough; fewer answers out_of_range with the count needed stored). Values that
 * are no number take no part. */
int kavri_session_find_peaks(const double* counts, int count, int method, double saturation_counts,
                             kavri_session_peak* peaks, int capacity, int* peak_count);

typedef struct kavri_session_fit_options {
    int order;                 /* 1 to 5 */
    int method;                /* KAVRI_SESSION_GAUSSIAN or KAVRI_SESSION_CENTROID */
    double saturation_counts;  /* 65000 */
    double max_shift_nm;       /* how far off the current calibration may be (10) */
    double max_stretch;        /* and by what share of the wavelength (0.02) */
} kavri_session_fit_options;

/* What became of a reference line. */
enum {
    KAVRI_SESSION_LINE_USED = 0,       /* matched and fitted */
    KAVRI_SESSION_LINE_NOT_FOUND = 1,  /* in the range, but no peak there */
    KAVRI_SESSION_LINE_OUTSIDE = 2,    /* beyond the instrument's range */
    KAVRI_SESSION_LINE_BLENDED = 3,    /* merges with a neighbour at this resolution */
    KAVRI_SESSION_LINE_SATURATED = 4   /* its peak reached saturation */
};
/* "used", "not found", "outside the range", "blended", "saturated"; NULL for another. */
const char* kavri_session_line_fate_name(int fate);

/* One reference line's result; the lines come in the order of the table given. */
typedef struct kavri_session_line_result {
    int fate;            /* KAVRI_SESSION_LINE_... */
    double pixel;        /* used, saturated: the peak's centre */
    double fitted_nm;    /* used, saturated: the new calibration at that pixel */
    double residual_nm;  /* used: fitted - reference */
    double before_nm;    /* used, saturated: the current calibration at that pixel */
} kavri_session_line_result;

typedef struct kavri_session_fit {
    int order;
    int fifth_order_form;     /* c5 in use */
    double coefficients[6];   /* c0..c5 */
    int used;                 /* lines matched and fitted */
    double rms_nm;
    double worst_nm;          /* the largest |residual| */
    double worst_line_nm;     /* its reference wavelength */
    double median_fwhm_nm;    /* of the peaks not saturated */
    int peak_count;           /* peaks found (into peaks) */
    int unmatched_count;      /* of them, those no reference line's (into unmatched) */
} kavri_session_fit;

/* Fits the calibration to one spectrum: counts and current_nm (the current calibration)
 * have pixel_count values each; the reference lines are given by wavelength as arrays of
 * line_count (labels may be NULL: no labels; table_name names the table in messages).
 * Writes one result per line into line_results (line_count), the peaks found into peaks
 * and the indices (into peaks) of those no line's into unmatched: capacity pixel_count is
 * always enough for both. Too few peaks or lines answer invalid_value, an order outside
 * 1-5 out_of_range. */
int kavri_session_fit_spectrum(const double* counts, const double* current_nm, int pixel_count,
                               const double* line_nm, const double* line_intensity, const char* const* line_labels,
                               int line_count, const char* table_name, const kavri_session_fit_options* options,
                               kavri_session_fit* fit, kavri_session_line_result* line_results,
                               kavri_session_peak* peaks, int* unmatched, int capacity);

/* What judging a fit needs of it: its order and coefficients, and the lines it used (their
 * peaks' pixels and reference wavelengths, `used` of each). */
typedef struct kavri_session_fit_lines {
    int order;
    int fifth_order_form;
    double coefficients[6];
    double rms_nm;
    double worst_nm;
    int used;
    const double* used_pixels;
    const double* used_reference_nm;
} kavri_session_fit_lines;

typedef struct kavri_session_thresholds {
    double max_rms_nm;    /* 0.1 */
    double max_worst_nm;  /* 0.25 */
    int min_lines;        /* 0: the order + 3 */
    double min_spread;    /* share of the pixels between the outermost lines used (0.6) */
} kavri_session_thresholds;

/* What the fit misses of the thresholds, one line each ("RMS 0.2 nm above 0.1 nm
 * (--max-rms)"), into text; "" when it meets them all. */
int kavri_session_threshold_failures(const kavri_session_fit_lines* fit, const kavri_session_thresholds* thresholds,
                                     int pixel_count, char* text, size_t size, size_t* length);

/* The new table judged on every pixel against the one it replaces (before_nm, pixel_count
 * values): its shift from the old at every pixel into shift_nm and the old table's shape
 * (the old table shifted and stretched onto the lines used) into old_shape_nm, pixel_count
 * each (either may be NULL). With fewer than two pixels or two lines used only the shift
 * is judged. A line used without a finite pixel and wavelength answers invalid_value. */
typedef struct kavri_session_range_judgement {
    int span_first, span_last;          /* the pixels of the outermost lines used */
    double largest_shift_nm;            /* signed, the largest in size */
    int largest_shift_pixel;
    double bend_from_old_shape_nm;      /* beyond the span, the largest |new - old shape| */
    int bend_from_old_shape_pixel;
    int has_lower_order;                /* order 2 and up, with two lines used or more */
    double bend_from_lower_order_nm;    /* the same against the fit of the next lower order */
    int bend_from_lower_order_pixel;
    int unusable;                       /* 1: the new table cannot stand for the pixels */
    char unusable_why[1024];            /* why (kavri_session_table_unusable's text); "" */
} kavri_session_range_judgement;
int kavri_session_judge_range(const kavri_session_fit_lines* fit, const double* before_nm, int pixel_count,
                              kavri_session_range_judgement* judged, double* shift_nm, double* old_shape_nm);
/* What the judgement refuses, one line each: an unusable table, a shift from the old one
 * beyond max_shift_nm anywhere, a bend beyond max_bend_nm outside the lines; "" for none. */
int kavri_session_range_failures(const kavri_session_range_judgement* judged, double max_bend_nm,
                                 double max_shift_nm, char* text, size_t size, size_t* length);


#ifdef __cplusplus
}
#endif

#endif /* KAVRI_SESSION_H */
