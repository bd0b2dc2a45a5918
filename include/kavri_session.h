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

/* "1.4.0": the version of the session library (the project's one version). */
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
 * Its streams still answer what they had queued, then END, and must still be freed.
 * NULL is ignored. */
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

/* ---- Re-opening ------------------------------------------------------------------ */

/* Whether the bus shows a device that came after the instrument was lost (worth a
 * re-open); looks at the bus. */
int kavri_session_came_back(kavri_session* session, int instrument, int* came_back);
/* Closes every instrument and opens them again, finds each by family and serial number
 * and restores the settings set through the session. Waits for the calls in flight; calls
 * made meanwhile wait for it. Stores how many instruments are open now. */
int kavri_session_reopen(kavri_session* session, int* open_count);
/* Re-opens unless the instrument is open already; stores whether it is open now. */
int kavri_session_reopen_for(kavri_session* session, int instrument, int* connected);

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

#ifdef __cplusplus
}
#endif

#endif /* KAVRI_SESSION_H */
