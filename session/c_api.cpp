// The session library's C interface (kavri_session.h) over the C++ inside: every entry
// point catches what the C++ throws and answers its reason, keeping the sentence as the
// calling thread's last failure.
#include <kavri_session.h>

#include "acquisition/acquisition.h"
#include "acquisition/corrections.h"
#include "acquisition/instruments.h"
#include "acquisition/reasons.h"
#include "acquisition/usb_bus.h"
#include "c_api_support.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

using namespace kavri::acquisition;

namespace {

using kavri::session::fail;
using kavri::session::reason_number;

// The rows of the table, numbered from 1 (0 is success).
bool names_row(int reason) { return reason >= 1 && reason <= reason_count(); }
// Public numbers are one above the enumerators, because 0 is taken by success: public 1 is the
// enumerator of value 0. Ask names_row first; the cast itself accepts any number.
Reason row_of(int reason) { return static_cast<Reason>(reason - 1); }

// A request refused before anything was sent.
struct Refusal {
    // Thrown as a plain struct that does not derive from std::exception, so a handler for
    // std::exception misses it; answer_failure has a branch of its own for it. The status stays 0
    // where no libusb code is involved.
    Reason reason;
    std::string message;
    int status = 0;
};

// Copies text into a fixed field, cut to fit, always NUL-terminated.
template <std::size_t N>
void copy_text(char (&field)[N], const std::string& text) {
    // One byte is held back for the NUL. With an 8-byte field and a text of 13 bytes n is 7 and
    // field[7] ends it; a text of 3 bytes gives n = 3, and the bytes after the NUL keep what they
    // held.
    const std::size_t n = std::min(N - 1, text.size());
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

std::int64_t ns_since_1970(WallClock::time_point t) {
    // The cast fixes the unit at nanoseconds whatever the tick of the clock is, so started_ns and
    // ended_ns mean the same on each platform.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The spectrometer family a vendor id stands for (0xFFFF: every family's open takes it,
// zelto's first).
int family_of(int vendor_id) { return vendor_id == ocean_vendor_id ? KAVRI_SESSION_OCEAN : KAVRI_SESSION_ZELTO; }

// Lets kavri_session_bus_devices return from several places without an exit call at each of them.
struct ContextDeleter {
    void operator()(libusb_context* context) const { libusb_exit(context); }
};

}  // namespace

// What the session keeps per instrument beside Instruments: its dark and reference, and
// the count of single reads (their sequence numbers).
struct KeptCorrections {
    // Guards the two pointers, not the spectra behind them: those are const and get replaced
    // whole. A stream or a measurement that copied a pointer goes on with its own spectrum after a
    // clear or a new take.
    std::mutex mutex;
    std::shared_ptr<const CorrectionSpectrum> dark;
    std::shared_ptr<const CorrectionSpectrum> reference;
    // Atomic because it is advanced without the mutex. Single reads, taken corrections and
    // measurements draw from this one counter, which starts at 0; streams do not use it here.
    std::atomic<std::uint64_t> reads{0};
};

// The handle the C caller holds. The index into kept is the instrument number. The stream pointers
// are borrowed: each stream belongs to the caller, and its entry goes away with
// kavri_session_stream_free() or with the close of the session.
struct kavri_session {
    std::unique_ptr<Instruments> instruments;
    std::vector<std::unique_ptr<KeptCorrections>> kept;
    std::vector<kavri_session_stream*> streams;  // guarded by streams_mutex
};

// One queued spectrum or event of a stream.
struct QueuedItem {
    // A slot serves both sorts of entry, and item.type tells which: a spectrum uses record and
    // values, an event uses the rest of item. values keeps its storage between uses.
    kavri_session_stream_item item{};
    kavri_session_record record{};
    std::vector<double> values;
};

// A bounded queue between two threads: the run's thread fills it through queue_spectrum and
// queue_event, the caller empties it through kavri_session_stream_next(). The mutex guards the
// ring, head, queued, both flags and end_message. The setup fields are written before the run
// starts and are then read without it; session is the exception, changed by a close under
// streams_mutex.
struct kavri_session_stream {
    static constexpr std::size_t capacity = 64;  // spectra and events waiting for the caller

    kavri_session* session = nullptr;  // null once the session closed
    int instrument = 0;
    bool subtract_dark = false;
    Output output = Output::counts;
    SpectrumKind kind = SpectrumKind::raw;
    // The corrections as they stood at the start. queue_spectrum compares against these, so its
    // explanation stays right when the session's own dark or reference is replaced meanwhile.
    std::shared_ptr<const CorrectionSpectrum> dark;
    std::shared_ptr<const CorrectionSpectrum> reference;
    std::unique_ptr<AcquisitionRun> run;

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<QueuedItem> ring = std::vector<QueuedItem>(capacity);
    // The waiting entries are the `queued` slots from head on, wrapping at the end: head 62 with 5
    // queued means slots 62, 63, 0, 1 and 2, and the next free one is 3.
    std::size_t head = 0;
    std::size_t queued = 0;
    bool ended = false;    // the run's thread is done: END after what is queued
    bool closing = false;  // being freed: the producer waits no more
    std::string end_message;
};

namespace {

// One session per process: libkavri's device indices are the process's. The streams of
// the open session are ended by a close and by their own free, one at a time.
std::mutex session_mutex;
// Read and written under session_mutex.
kavri_session* open_session = nullptr;
std::mutex streams_mutex;

// This and the other require_ helpers throw, so they have to run inside guarded or a try that ends
// in answer_failure; an exception must not cross into the C caller.
Instruments& instruments_of(kavri_session* session) {
    if (session == nullptr) throw Refusal{Reason::usage, "no session given (a null pointer)"};
    return *session->instruments;
}

// The count is asked afresh each time, since a re-open may adopt further instruments. With 2
// instruments 0 and 1 pass, while -1 and 2 are refused. A null session is caught on the way
// through instruments_of, so callers may use session-> right after this.
void require_instrument(kavri_session* session, int instrument) {
    const int count = instruments_of(session).count();
    if (instrument < 0 || instrument >= count) {
        throw Refusal{Reason::no_such_instrument,
                      "no instrument " + std::to_string(instrument) + " (the session holds " + std::to_string(count) +
                          (count == 1 ? " instrument)" : " instruments)")};
    }
}

// `what` completes the sentence: "plan" becomes "no plan given (a null pointer)".
void require_pointer(const void* pointer, const char* what) {
    if (pointer == nullptr) throw Refusal{Reason::usage, std::string("no ") + what + " given (a null pointer)"};
}

// The instrument's identity, or the failure that kept it from being read.
const InstrumentInfo& identity_of(Instruments& instruments, int instrument) {
    const auto info = instruments.info(instrument);
    if (!info) {
        // An identity may be missing without a recorded reason; transfer_failed then stands in, as
        // it does in kavri_session_instrument_info().
        throw Refusal{instruments.identity_reason(instrument).value_or(Reason::transfer_failed),
                      instruments.identity_error(instrument), instruments.identity_status(instrument)};
    }
    return *info;
}

void require_capacity(Instruments& instruments, int instrument, int capacity, int needed) {
    // Both sides are signed, so a negative capacity is refused as well. Callers run this before
    // they read the instrument: too small an array costs no exposure, and the promise that nothing
    // was written holds.
    if (capacity < needed) {
        throw Refusal{Reason::out_of_range, instruments.label(instrument) + " has " + std::to_string(needed) +
                                                " pixels; room for " + std::to_string(capacity) +
                                                " values was given (nothing was written)"};
    }
}

// A C caller can pass any int, so each value is matched by name instead of being cast. A number
// outside the three falls out of the switch and reaches the throw; output_of and setting_of work
// the same way.
SpectrumKind kind_of(int kind) {
    switch (kind) {
        case KAVRI_SESSION_RAW: return SpectrumKind::raw;
        case KAVRI_SESSION_REDUCED: return SpectrumKind::reduced;
        case KAVRI_SESSION_PROCESSED: return SpectrumKind::processed;
    }
    throw Refusal{Reason::invalid_value, "spectrum kind " + std::to_string(kind) +
                                             " is none of raw (0), reduced (1) and processed (2)"};
}

Output output_of(int output) {
    switch (output) {
        case KAVRI_SESSION_COUNTS: return Output::counts;
        case KAVRI_SESSION_TRANSMITTANCE: return Output::transmittance;
        case KAVRI_SESSION_ABSORBANCE: return Output::absorbance;
    }
    throw Refusal{Reason::invalid_value, "output " + std::to_string(output) +
                                             " is none of counts (0), transmittance (1) and absorbance (2)"};
}

bool flag_of(int value, const char* what) {
    // Strict on purpose of the interface: 2 is refused instead of counting as true, which catches
    // arguments passed in the wrong order.
    if (value != 0 && value != 1) {
        throw Refusal{Reason::invalid_value, std::string(what) + " is " + std::to_string(value) + "; 0 or 1 is meant"};
    }
    return value == 1;
}

// What was thrown, as the reason answered and the sentence kept. An instrument that left
// the bus is marked lost, so that connected says so and a re-open looks for it.
int answer_failure(kavri_session* session = nullptr) {
    try {
        // Rethrows the exception being handled so that the branches below can sort it by type.
        // Call this function from inside a catch block and nowhere else: with no exception in
        // flight a bare throw ends the process through std::terminate.
        throw;
    } catch (const Refusal& refusal) {
        return fail(refusal.reason, refusal.message, refusal.status);
    } catch (const InstrumentError& error) {
        // The session is null for entry points that work without one, such as
        // kavri_session_stream_next(); then there is no instrument list in which to mark the loss.
        if (error.unplugged() && session != nullptr) {
            try {
                session->instruments->mark_lost(error.instrument());
            } catch (...) {
                // The failure itself is what to answer.
            }
        }
        return fail(reason_of(error), error.what(), error.status());
    } catch (const OutOfRange& refused) {
        return fail(Reason::out_of_range, refused.what());
    } catch (const CorrectionMismatch& mismatch) {
        return fail(Reason::settings_mismatch, mismatch.what());
    } catch (const std::invalid_argument& invalid) {
        // This branch and the one for std::bad_alloc have to stand before std::exception, their
        // base class. Behind it, an invalid argument would be answered as an internal failure.
        return fail(Reason::invalid_value, invalid.what());
    } catch (const std::bad_alloc&) {
        return fail(Reason::internal, "the session library ran out of memory");
    } catch (const std::exception& error) {
        return fail(Reason::internal, std::string("internal failure in the session library: ") + error.what());
    } catch (...) {
        return fail(Reason::internal, "internal failure in the session library");
    }
}

// Runs body (answering 0) with every failure turned into its reason.
template <class Body>
int guarded(kavri_session* session, Body&& body) {
    // Fits bodies that either succeed or throw. An entry point that can answer a reason without
    // throwing, as hand_over does for an incomplete spectrum, needs a try of its own, because the
    // value of body() is not looked at.
    try {
        body();
        return 0;
    } catch (...) {
        return answer_failure(session);
    }
}

// A refusal prefixed with the instrument it concerns.
template <class Body>
void naming(Instruments& instruments, int instrument, Body&& body) {
    // Catches OutOfRange alone; other failures pass through to answer_failure unchanged. The
    // reason number is the same as without this wrapper, but the sentence now says which
    // instrument refused the value.
    try {
        body();
    } catch (const OutOfRange& refused) {
        throw Refusal{Reason::out_of_range, instruments.label(instrument) + ": " + refused.what() + "; nothing was sent"};
    }
}

// The corrections a spectrum of `kind` asks for, checked against the settings in force:
// wrong_state when one is asked for and none is kept, settings_mismatch when one does not
// hold. Called while holding the instrument's turn, so the settings stay as checked.
Corrections corrections_for(kavri_session* session, int instrument, SpectrumKind kind, bool subtract_dark,
                            Output output) {
    Instruments& instruments = *session->instruments;
    const InstrumentInfo& info = identity_of(instruments, instrument);
    Corrections corrections;
    {
        // The pointers are copied under the lock and checked after it is released. The copies keep
        // the spectra alive even if another thread clears or replaces them in the meantime.
        auto& kept = *session->kept[static_cast<std::size_t>(instrument)];
        std::lock_guard lock(kept.mutex);
        // What was not asked for stays empty, so a kept dark that no longer fits the settings does
        // not refuse a request for plain counts.
        if (subtract_dark) corrections.dark = kept.dark;
        if (output != Output::counts) corrections.reference = kept.reference;
    }
    corrections.output = output;
    if (subtract_dark && !corrections.dark) {
        throw Refusal{Reason::wrong_state,
                      instruments.label(instrument) + ": no dark spectrum is kept to subtract; take one first"};
    }
    if (output != Output::counts && !corrections.reference) {
        throw Refusal{Reason::wrong_state, instruments.label(instrument) + ": " + output_name(output) +
                                               " needs a reference spectrum and none is kept; take one first"};
    }
    try {
        check_corrections(corrections, info, spectra_settings(info, instruments.settings(instrument), kind));
    } catch (const CorrectionMismatch& mismatch) {
        throw Refusal{Reason::settings_mismatch, instruments.label(instrument) + ": " + mismatch.what()};
    }
    return corrections;
}

// A reading as the record of one of the instrument's spectra.
SpectrumRecord record_of(Instruments& instruments, int instrument, SpectrumKind kind, Reading reading,
                         std::uint64_t sequence) {
    // The qualified name reaches the library's function of the same name, which takes the
    // instrument's identity in place of its number. The reading is moved along, so the values are
    // not copied at this step.
    return kavri::acquisition::record_of(instruments.info(instrument), sequence, kind, std::move(reading));
}

// Writes the facts about a spectrum but not its values, which travel in a separate array. The two
// left_out texts are empty when the caller passes a default Applied, as the plain reads do.
void fill_record(kavri_session_record* out, const SpectrumRecord& record, const Applied& applied) {
    out->sequence = record.sequence;
    out->started_ns = ns_since_1970(record.started);
    out->ended_ns = ns_since_1970(record.ended);
    out->integration_time_us = record.integration_time_us;
    out->averages = record.averages;
    out->boxcar = record.boxcar;
    out->status = record.status;
    out->complete = record.complete ? 1 : 0;
    out->value_count = static_cast<int>(record.values.size());
    copy_text(out->kind, record.kind);
    copy_text(out->dark_left_out, applied.dark_left_out);
    copy_text(out->reference_left_out, applied.reference_left_out);
}

// Hands a record to the caller; a short one answers incomplete_spectrum unless kept.
int hand_over(Instruments& instruments, int instrument, const SpectrumRecord& record, const Applied& applied,
              bool keep_incomplete, double* values, kavri_session_record* out) {
    // No size is checked here: the caller must have run require_capacity first, against the
    // instrument's pixel count.
    std::copy(record.values.begin(), record.values.end(), values);
    fill_record(out, record, applied);
    // Reached after the values and the record are written, so a caller who gets
    // incomplete_spectrum still has the partial spectrum in its arrays.
    if (record.complete || keep_incomplete) return 0;
    // Values that did not arrive are NaN. With 48 NaN among 2048 values the sentence reads "2000
    // of 2048 values arrived".
    const auto arrived = std::count_if(record.values.begin(), record.values.end(), [](double v) { return !std::isnan(v); });
    return fail(Reason::incomplete_spectrum, instruments.label(instrument) + ": the spectrum is incomplete: " +
                                                 std::to_string(arrived) + " of " + std::to_string(record.values.size()) +
                                                 " values arrived (a short reply)");
}

// The current thread's kavri_session_enter, until its kavri_session_leave.
struct Entered {
    // A non-null hold is the sign that this thread is between enter and leave; session and
    // instrument mean something just while it is set.
    kavri_session* session = nullptr;
    int instrument = -1;
    std::unique_ptr<Instruments::Hold> hold;
};
// One per thread, so a leave has to come from the thread that entered: any other thread finds its
// own, empty copy and is refused.
thread_local Entered entered;

void require_not_entered(kavri_session* session, const char* what) {
    if (entered.hold && entered.session == session) {
        throw Refusal{Reason::wrong_state, std::string(what) + " between kavri_session_enter and kavri_session_leave (on "
                                                               "instrument " + std::to_string(entered.instrument) +
                                               ") would wait for itself; leave first"};
    }
}

// Ends a stream's thread; its queue stays for kavri_session_stream_next(). Called with
// streams_mutex held.
void end_stream_locked(kavri_session_stream* stream) {
    {
        // Set under the lock and announced below, so that a producer waiting on a full queue wakes
        // and gives up. Without it the wait() further down would wait for a thread that is itself
        // waiting for room.
        std::lock_guard lock(stream->mutex);
        stream->closing = true;
    }
    stream->changed.notify_all();
    // Stopped and joined, but kept until the free: a stop from another thread may still
    // reach it.
    stream->run->stop();
    // stream->mutex must be free during this wait, because the run's thread takes it in
    // queue_event to deliver its last event.
    stream->run->wait();
    std::lock_guard lock(stream->mutex);
    // queue_event sets this too when the done event arrives; setting it here makes END follow even
    // if none did. A stream ended by a close passes through these steps again in its own free.
    stream->ended = true;
}

}  // namespace

extern "C" {

const char* kavri_session_version(void) { return KAVRI_VERSION_STRING; }

int kavri_session_reason_count(void) { return reason_count(); }

const char* kavri_session_reason_word(int reason) {
    // Null for 0 and for numbers past the table, where the two number lookups below answer 0
    // instead.
    return names_row(reason) ? reason_row(row_of(reason)).word.c_str() : nullptr;
}

int kavri_session_reason_exit_code(int reason) {
    return names_row(reason) ? reason_row(row_of(reason)).exit_code : 0;
}

int kavri_session_reason_http_status(int reason) {
    return names_row(reason) ? reason_row(row_of(reason)).http_status : 0;
}

const char* kavri_session_reason_means(int reason) {
    return names_row(reason) ? reason_row(row_of(reason)).means.c_str() : nullptr;
}

int kavri_session_reason_for_libusb_status(int status) {
    // Status 0 is no failure and has no row in the table, so it is answered here before the
    // mapping is asked.
    return status == 0 ? 0 : reason_number(kavri::acquisition::reason_for_libusb_status(status));
}

int kavri_session_last_error(char* message, size_t size, int* libusb_status) {
    // Ask on the thread whose call failed, as each thread has its own last failure. Either output
    // pointer may be null, for a caller that wants just the reason number.
    const kavri::session::LastError& last_error = kavri::session::last_error();
    if (message != nullptr && size > 0) {
        // The test for size > 0 has to come first: size is unsigned, so size - 1 would wrap to a
        // huge number at 0. A longer sentence is cut to size - 1 bytes plus the NUL.
        std::size_t n = std::min(size - 1, last_error.message.size());
        std::memcpy(message, last_error.message.data(), n);
        message[n] = '\0';
    }
    if (libusb_status != nullptr) *libusb_status = last_error.libusb_status;
    return last_error.reason;
}

// ---- The session --------------------------------------------------------------------

int kavri_session_open(kavri_session** session) {
    return guarded(nullptr, [&] {
        require_pointer(session, "place for the session");
        // Held while the instruments are opened as well: of two threads opening at the same time,
        // the second waits here and then gets busy.
        std::lock_guard lock(session_mutex);
        if (open_session != nullptr) {
            throw Refusal{Reason::busy, "a session is open already in this process (the library's device indices are "
                                        "the process's); close it first"};
        }
        // Owned by the unique_ptr until it is complete. If opening the instruments throws, the
        // half-built session is destroyed and open_session is still null, so a later open can try
        // again.
        auto opened = std::make_unique<kavri_session>();
        opened->instruments = std::make_unique<Instruments>();
        // One for every instrument a re-open may adopt as well: kept never grows under a reader.
        for (int n = 0; n < Instruments::most_instruments; ++n) opened->kept.push_back(std::make_unique<KeptCorrections>());
        open_session = opened.release();
        *session = open_session;
    });
}

void kavri_session_close(kavri_session* session) {
    if (session == nullptr) return;
    try {
        // A close from between this thread's enter and leave ends that call first: the
        // close would otherwise wait for the thread itself.
        if (entered.hold && entered.session == session) entered = {};
        {
            // Held for as long as the stream threads take to end, so a kavri_session_stream_free()
            // from another thread waits here instead of ending the same stream at the same time.
            // The callbacks of a stream take just its own mutex and cannot get stuck on this one.
            std::lock_guard lock(streams_mutex);
            for (auto* stream : session->streams) {
                end_stream_locked(stream);
                // Tells the stream's later free to leave the session's list alone, since the
                // session will be gone by then. The stream itself remains the caller's to free,
                // and what it has queued can still be read until END.
                stream->session = nullptr;
            }
            session->streams.clear();
        }
        session->instruments->close();  // waits for the calls in flight
    } catch (...) {
        // The function returns nothing, so a failure shows up through kavri_session_last_error()
        // alone. The session is deleted either way.
        answer_failure();
    }
    // Comes after the instruments are closed: an open that arrives before this point still gets
    // busy and does not meet devices that are only half let go.
    std::lock_guard lock(session_mutex);
    if (open_session == session) open_session = nullptr;
    delete session;
}

int kavri_session_instrument_count(kavri_session* session, int* count) {
    return guarded(session, [&] {
        Instruments& instruments = instruments_of(session);
        require_pointer(count, "place for the count");
        *count = instruments.count();
    });
}

int kavri_session_opening_problems(kavri_session* session, char* text, size_t size) {
    return guarded(session, [&] {
        Instruments& instruments = instruments_of(session);
        require_pointer(text, "place for the text");
        // Has to precede the copy, because size - 1 would wrap at 0. No problems gives an empty
        // text and the answer 0.
        if (size == 0) throw Refusal{Reason::out_of_range, "no room for the text (size 0)"};
        const std::string& problems = instruments.opening_problems();
        const std::size_t n = std::min(size - 1, problems.size());
        std::memcpy(text, problems.data(), n);
        text[n] = '\0';
    });
}

int kavri_session_instrument_info(kavri_session* session, int instrument, kavri_session_instrument* info) {
    return guarded(session, [&] {
        require_instrument(session, instrument);
        require_pointer(info, "place for the instrument's facts");
        Instruments& instruments = *session->instruments;
        // Filled locally and copied to the caller in one step at the end, so a throw on the way
        // leaves the caller's struct untouched. Fields that do not apply stay zero or empty.
        kavri_session_instrument out{};
        const Family family = instruments.family(instrument);
        out.family = family == Family::zelto ? KAVRI_SESSION_ZELTO : KAVRI_SESSION_OCEAN;
        out.connected = instruments.connected(instrument) ? 1 : 0;
        out.ordinal = instruments.ordinal(instrument);
        copy_text(out.family_name, family_name(family));
        copy_text(out.label, instruments.label(instrument));
        // A missing identity is no failure of this call: it answers 0 and puts the reason into the
        // struct. Calls that need the pixel count go through identity_of and are refused instead.
        if (const auto identity = instruments.info(instrument)) {
            out.pixel_count = identity->pixel_count;
            copy_text(out.model, identity->model);
            copy_text(out.serial_number, identity->serial_number);
            copy_text(out.calibration_problem, identity->calibration_problem);
        } else {
            const auto reason = instruments.identity_reason(instrument);
            out.identity_reason = reason ? reason_number(*reason) : reason_number(Reason::transfer_failed);
            out.identity_status = instruments.identity_status(instrument);
            copy_text(out.identity_error, instruments.identity_error(instrument));
        }
        *info = out;
    });
}

int kavri_session_wavelengths(kavri_session* session, int instrument, double* nm, int capacity) {
    return guarded(session, [&] {
        require_instrument(session, instrument);
        require_pointer(nm, "array for the wavelengths");
        Instruments& instruments = *session->instruments;
        const InstrumentInfo& info = identity_of(instruments, instrument);
        // Comes before the first value is written, so a refusal leaves the caller's array as it
        // was.
        require_capacity(instruments, instrument, capacity, info.pixel_count);
        std::copy(info.wavelengths_nm.begin(), info.wavelengths_nm.end(), nm);
    });
}

int kavri_session_find_serial(kavri_session* session, const char* serial_number, int ordinal, int* instrument) {
    return guarded(session, [&] {
        Instruments& instruments = instruments_of(session);
        require_pointer(serial_number, "serial number");
        require_pointer(instrument, "place for the instrument number");
        // The ordinal tells apart instruments that report the same serial number: 0 asks for the
        // first of them, 1 for the second.
        if (ordinal < 0) {
            throw Refusal{Reason::invalid_value, "ordinal " + std::to_string(ordinal) + " is negative; they count from 0"};
        }
        const std::string serial(serial_number);
        const auto found = instruments.find_serial(serial, ordinal);
        if (!found) {
            throw Refusal{Reason::no_such_instrument,
                          "no instrument with serial number " + printable(serial.c_str(), 64) +
                              (ordinal > 0 ? " and ordinal " + std::to_string(ordinal) : std::string())};
        }
        *instrument = *found;
    });
}

// ---- Re-opening ---------------------------------------------------------------------

int kavri_session_came_back(kavri_session* session, int instrument, int* came_back) {
    return guarded(session, [&] {
        require_instrument(session, instrument);
        require_pointer(came_back, "place for the answer");
        *came_back = session->instruments->came_back(instrument) ? 1 : 0;
    });
}

int kavri_session_bus_gained(kavri_session* session, int* gained) {
    return guarded(session, [&] {
        Instruments& instruments = instruments_of(session);
        require_pointer(gained, "place for the answer");
        *gained = instruments.bus_gained() ? 1 : 0;
    });
}

int kavri_session_refresh_identity(kavri_session* session, int instrument) {
    return guarded(session, [&] {
        require_instrument(session, instrument);
        // Looks at the calling thread's own enter and refuses at once, because the call below
        // would wait for a turn that this very thread holds.
        require_not_entered(session, "re-reading an identity");
        session->instruments->refresh_identity(instrument);
    });
}

int kavri_session_reopen(kavri_session* session, int* open_count) {
    return guarded(session, [&] {
        Instruments& instruments = instruments_of(session);
        require_pointer(open_count, "place for the count");
        require_not_entered(session, "a re-open");
        *open_count = instruments.reopen();
    });
}

int kavri_session_reopen_for(kavri_session* session, int instrument, int* connected) {
    return guarded(session, [&] {
        // An instrument that did not come back is an answer, not a failure: the call returns 0
        // with *connected set to 0.
        require_instrument(session, instrument);
        require_pointer(connected, "place for the answer");
        require_not_entered(session, "a re-open");
        *connected = session->instruments->reopen_for(instrument) ? 1 : 0;
    });
}

// ---- Calling libkavri on a session's instrument -------------------------------------

int kavri_session_enter(kavri_session* session, int instrument, int* device_index) {
    return guarded(session, [&] {
        require_instrument(session, instrument);
        require_pointer(device_index, "place for the device index");
        // Checked whatever the session or instrument, since a thread has room for one enter.
        // Enters do not nest, not even on the same instrument.
        if (entered.hold) {
            throw Refusal{Reason::wrong_state, "this thread is between kavri_session_enter and kavri_session_leave on "
                                               "instrument " + std::to_string(entered.instrument) + " already; leave first"};
        }
        Instruments& instruments = *session->instruments;
        // The turn is taken first and the index is then asked of the Hold itself. A negative index
        // means not connected, and the turn is given back before the refusal is thrown.
        auto hold = std::make_unique<Instruments::Hold>(instruments, instrument);
        if (hold->index() < 0) {
            hold.reset();
            throw Refusal{Reason::not_connected, instruments.label(instrument) + " is not connected (it left the bus; "
                                                                                   "a re-open looks for it)"};
        }
        *device_index = hold->index();
        // Moves the turn into the thread's own record, where it outlives this call until
        // kavri_session_leave() or a close from the same thread. The index has to be handed out
        // before this line, as the move leaves hold empty.
        entered = {session, instrument, std::move(hold)};
    });
}

int kavri_session_leave(kavri_session* session, int instrument, const char* operation, int status) {
    try {
        // The arguments and the matching enter are checked before anything changes, so a leave
        // that names the wrong instrument is refused and the turn stays held.
        require_instrument(session, instrument);
        if (!entered.hold || entered.session != session || entered.instrument != instrument) {
            throw Refusal{Reason::wrong_state, "no kavri_session_enter on instrument " + std::to_string(instrument) +
                                                   " from this thread to leave"};
        }
        // The turn is given back before the status is looked at, so a libkavri call that failed
        // ends the enter just as one that worked.
        entered.hold.reset();
        entered = {};
        // The status is that of the caller's own libkavri call. A nonzero one is answered as a
        // failure here although the leave itself worked, which gives such calls the same reasons
        // and last error as the session's own.
        if (status == 0) return 0;
        Instruments& instruments = *session->instruments;
        if (status == LIBUSB_ERROR_NO_DEVICE) instruments.mark_lost(instrument);
        // A null or empty operation gets general words, so the sentence still reads whole: "...
        // calling the library failed: ...".
        const std::string what = operation != nullptr && *operation != '\0' ? operation : "calling the library";
        return fail(reason_for_libusb_status(status),
                    instruments.label(instrument) + ": " + what + " failed: " + status_name(status), status);
    } catch (...) {
        return answer_failure(session);
    }
}

// ---- Settings -----------------------------------------------------------------------

namespace {

// Answers a pointer to a member, so that set and get share one mapping from number to field. For
// KAVRI_SESSION_AVERAGES it is &Settings::averages, and one.*member = 5 then writes averages and
// no other field.
std::optional<int> Settings::*setting_of(int setting) {
    switch (setting) {
        case KAVRI_SESSION_INTEGRATION_TIME_US: return &Settings::integration_time_us;
        case KAVRI_SESSION_AVERAGES: return &Settings::averages;
        case KAVRI_SESSION_BOXCAR: return &Settings::boxcar;
        case KAVRI_SESSION_TRIGGER_MODE: return &Settings::trigger_mode;
    }
    throw Refusal{Reason::invalid_value, "setting " + std::to_string(setting) +
                                             " is none of integration time (0), averages (1), boxcar (2) and "
                                             "trigger mode (3)"};
}

}  // namespace

int kavri_session_set(kavri_session* session, int instrument, int setting, int value) {
    return guarded(session, [&] {
        require_instrument(session, instrument);
        const auto member = setting_of(setting);
        Instruments& instruments = *session->instruments;
        // Just the chosen field is written, so a call changes one setting at a time. An OutOfRange
        // from apply gets the instrument's label through naming.
        Settings one;
        one.*member = value;
        naming(instruments, instrument, [&] { instruments.apply(instrument, one); });
    });
}

int kavri_session_get(kavri_session* session, int instrument, int setting, int* value, int* known) {
    return guarded(session, [&] {
        require_instrument(session, instrument);
        const auto member = setting_of(setting);
        require_pointer(value, "place for the value");
        require_pointer(known, "place for whether it is known");
        // Copied out once, so that known and value speak of the same moment. When the setting is
        // not known *value is left alone, so the caller has to look at known first.
        const auto remembered = session->instruments->settings(instrument).*member;
        *known = remembered ? 1 : 0;
        if (remembered) *value = *remembered;
    });
}

int kavri_session_set_shutter(kavri_session* session, int instrument, int open, int* has_shutter) {
    return guarded(session, [&] {
        require_instrument(session, instrument);
        require_pointer(has_shutter, "place for whether it has a shutter");
        // An instrument without a shutter is reported through *has_shutter while the call answers
        // 0; an open other than 0 or 1 is refused before the instrument is asked.
        const bool opened = flag_of(open, "open");
        *has_shutter = session->instruments->set_shutter_open(instrument, opened) ? 1 : 0;
    });
}

// ---- Spectra and corrections --------------------------------------------------------

int kavri_session_read_spectrum(kavri_session* session, int instrument, int kind, int keep_incomplete, double* values,
                                int capacity, kavri_session_record* record) {
    try {
        require_instrument(session, instrument);
        const SpectrumKind spectrum_kind = kind_of(kind);
        const bool keep = flag_of(keep_incomplete, "keep_incomplete");
        require_pointer(values, "array for the values");
        require_pointer(record, "place for the record");
        Instruments& instruments = *session->instruments;
        const InstrumentInfo& info = identity_of(instruments, instrument);
        // The arguments and the room are settled before the turn is taken, so a bad call is
        // answered without waiting for the instrument and without using up a sequence number.
        require_capacity(instruments, instrument, capacity, info.pixel_count);
        auto& kept = *session->kept[static_cast<std::size_t>(instrument)];
        Instruments::Hold turn(instruments, instrument);  // the settings stay those of the read
        // Taken before the read, so a failed read leaves a gap: after number 4, a failure uses 5
        // and the next spectrum carries 6.
        const auto sequence = kept.reads.fetch_add(1);
        const SpectrumRecord read =
            record_of(instruments, instrument, spectrum_kind, instruments.read_spectrum(instrument, spectrum_kind), sequence);
        // The empty Applied says that nothing was left out, because a plain read asks for no
        // correction.
        return hand_over(instruments, instrument, read, {}, keep, values, record);
    } catch (...) {
        return answer_failure(session);
    }
}

int kavri_session_take_correction(kavri_session* session, int instrument, int which, int kind, double* values,
                                  int capacity, kavri_session_record* record) {
    try {
        require_instrument(session, instrument);
        if (which != KAVRI_SESSION_DARK && which != KAVRI_SESSION_REFERENCE) {
            throw Refusal{Reason::invalid_value, "correction " + std::to_string(which) + " is neither dark (0) nor reference (1)"};
        }
        const SpectrumKind spectrum_kind = kind_of(kind);
        require_pointer(values, "array for the values");
        require_pointer(record, "place for the record");
        Instruments& instruments = *session->instruments;
        const InstrumentInfo& info = identity_of(instruments, instrument);
        require_capacity(instruments, instrument, capacity, info.pixel_count);
        auto& kept = *session->kept[static_cast<std::size_t>(instrument)];
        Instruments::Hold turn(instruments, instrument);
        const bool dark = which == KAVRI_SESSION_DARK;
        // The turn is held from here until the call returns, so the settings recorded with the
        // correction are those it was taken with.
        Reading reading = read_correction(instruments, instrument, spectrum_kind, dark);
        // Built before the reading is moved into the record further down; the other way round it
        // would be made from an emptied reading.
        auto correction = std::make_shared<const CorrectionSpectrum>(
            correction_of(instruments, instrument, spectrum_kind, reading));
        {
            // Locked for the exchange of one pointer and not during the exposure, so a clear or a
            // check of the corrections from another thread is not held up by the read. The
            // previous spectrum lives on as long as someone still shares it.
            std::lock_guard lock(kept.mutex);
            (dark ? kept.dark : kept.reference) = correction;
        }
        const SpectrumRecord taken =
            record_of(instruments, instrument, spectrum_kind, std::move(reading), kept.reads.fetch_add(1));
        // Passes true for keep_incomplete: a short reply does not turn into incomplete_spectrum
        // here, and the caller learns of it from the record's complete field.
        return hand_over(instruments, instrument, taken, {}, true, values, record);
    } catch (...) {
        return answer_failure(session);
    }
}

int kavri_session_clear_correction(kavri_session* session, int instrument, int which) {
    return guarded(session, [&] {
        require_instrument(session, instrument);
        if (which != KAVRI_SESSION_DARK && which != KAVRI_SESSION_REFERENCE) {
            throw Refusal{Reason::invalid_value, "correction " + std::to_string(which) + " is neither dark (0) nor reference (1)"};
        }
        auto& kept = *session->kept[static_cast<std::size_t>(instrument)];
        // Drops the session's share alone; a running stream goes on with the pointer it copied at
        // its start. Clearing when nothing is kept changes nothing and answers 0.
        std::lock_guard lock(kept.mutex);
        (which == KAVRI_SESSION_DARK ? kept.dark : kept.reference).reset();
    });
}

int kavri_session_check_corrections(kavri_session* session, int instrument, int kind, int subtract_dark, int output) {
    return guarded(session, [&] {
        require_instrument(session, instrument);
        const SpectrumKind spectrum_kind = kind_of(kind);
        const bool dark = flag_of(subtract_dark, "subtract_dark");
        const Output out = output_of(output);
        // The turn ends with this call, so the answer holds for the settings of this moment.
        // kavri_session_measure() makes the same check again under its own turn.
        Instruments::Hold turn(*session->instruments, instrument);
        corrections_for(session, instrument, spectrum_kind, dark, out);
    });
}

int kavri_session_correction_mismatch(int which, int taken_integration_time_us, int taken_averages,
                                      int taken_boxcar, int integration_time_us, int averages, int boxcar,
                                      char* text, size_t size) {
    return guarded(nullptr, [&] {
        if (which != KAVRI_SESSION_DARK && which != KAVRI_SESSION_REFERENCE)
            throw Refusal{Reason::invalid_value, "which must be KAVRI_SESSION_DARK or KAVRI_SESSION_REFERENCE"};
        require_pointer(text, "place for the text");
        if (size == 0) throw Refusal{Reason::out_of_range, "no room for the text (size 0)"};
        // A negative setting becomes an empty optional, while 0 and above are values: -1 gives
        // none and 0 gives 0. This applies to the settings of the spectra; those of the correction
        // are stored as given.
        auto compared = [](int value) { return value < 0 ? std::optional<int>() : std::optional<int>(value); };
        CorrectionSpectrum correction;
        correction.taken.integration_time_us = taken_integration_time_us;
        correction.taken.averages = taken_averages;
        correction.taken.boxcar = taken_boxcar;
        // Both sides get the same kind, so that the kind cannot be the reason for a mismatch and
        // the comparison rests on the three settings.
        correction.taken.kind = "raw";
        TakenWith spectra;
        spectra.integration_time_us = compared(integration_time_us);
        spectra.averages = compared(averages);
        spectra.boxcar = compared(boxcar);
        spectra.kind = "raw";
        const std::string why =
            correction_mismatch(which == KAVRI_SESSION_DARK ? "dark" : "reference", correction, spectra);
        // The answer is 0 whether or not the correction fits; the caller reads the verdict from
        // the text, which is empty when there is nothing to object to.
        const std::size_t n = std::min(size - 1, why.size());
        std::memcpy(text, why.data(), n);
        text[n] = '\0';
    });
}

int kavri_session_measure(kavri_session* session, int instrument, int kind, int subtract_dark, int output,
                          int keep_incomplete, double* values, int capacity, kavri_session_record* record) {
    try {
        require_instrument(session, instrument);
        const SpectrumKind spectrum_kind = kind_of(kind);
        const bool dark = flag_of(subtract_dark, "subtract_dark");
        const Output out = output_of(output);
        const bool keep = flag_of(keep_incomplete, "keep_incomplete");
        require_pointer(values, "array for the values");
        require_pointer(record, "place for the record");
        Instruments& instruments = *session->instruments;
        const InstrumentInfo& info = identity_of(instruments, instrument);
        require_capacity(instruments, instrument, capacity, info.pixel_count);
        auto& kept = *session->kept[static_cast<std::size_t>(instrument)];
        // Checked and read under one turn: no setting changes in between.
        Instruments::Hold turn(instruments, instrument);
        // Refuses before the instrument is read, so a missing or unfitting dark or reference costs
        // no exposure.
        const Corrections corrections = corrections_for(session, instrument, spectrum_kind, dark, out);
        // Not const, unlike the record of a plain read: apply_corrections works on this record
        // next and answers what it had to leave out, which hand_over then writes beside the
        // values.
        SpectrumRecord measured = record_of(instruments, instrument, spectrum_kind,
                                            instruments.read_spectrum(instrument, spectrum_kind), kept.reads.fetch_add(1));
        const Applied applied = apply_corrections(corrections, info, measured);
        return hand_over(instruments, instrument, measured, applied, keep, values, record);
    } catch (...) {
        return answer_failure(session);
    }
}

// ---- Streams ------------------------------------------------------------------------

namespace {

// Waits (with the stream's lock) for room in the queue; false when the stream is being
// freed and nothing more is wanted.
bool wait_for_room(kavri_session_stream& stream, std::unique_lock<std::mutex>& lock) {
    // A full queue holds up the run's thread instead of dropping spectra. The condition is tested
    // again after each wake, as the same variable also signals new entries; closing ends the wait,
    // and then the answer is false even if there is room.
    stream.changed.wait(lock, [&] { return stream.queued < kavri_session_stream::capacity || stream.closing; });
    return !stream.closing;
}

QueuedItem& next_free(kavri_session_stream& stream) {
    // Needs the lock held and queued below capacity, which wait_for_room sees to. With all 64
    // queued and head at 10 the sum 74 wraps to 10, the oldest entry still unread.
    return stream.ring[(stream.head + stream.queued) % kavri_session_stream::capacity];
}

void queue_spectrum(kavri_session_stream& stream, const SpectrumRecord& record) {
    // Why an asked-for correction is missing from this spectrum (its kind says it is).
    Applied applied;
    // The dark was asked for and kept, yet this record went without it. Comparing the record's own
    // settings with the dark's gives the sentence that explains it.
    if (stream.subtract_dark && !record.dark && stream.dark && record.instrument) {
        applied.dark_left_out = correction_mismatch("dark", *stream.dark, taken_with(*record.instrument, record, kind_name(stream.kind)));
    }
    if (stream.output != Output::counts && !record.reference && stream.reference && record.instrument) {
        applied.reference_left_out =
            correction_mismatch("reference", *stream.reference, taken_with(*record.instrument, record, kind_name(stream.kind)));
        // An empty answer means that the reference itself still fits. It was left out because the
        // dark is missing, so the sentence names the output and repeats the dark's reason.
        if (applied.reference_left_out.empty()) applied.reference_left_out = "no " + std::string(output_name(stream.output)) +
                                                                               " without its dark: " + applied.dark_left_out;
    }
    // Taken only now: the code above reads the record and fields that do not change after the
    // start, so the caller can go on reading the queue while the sentences are built.
    std::unique_lock lock(stream.mutex);
    // The spectrum is dropped here, because the stream is being ended by its free or by a close of
    // the session.
    if (!wait_for_room(stream, lock)) return;
    QueuedItem& slot = next_free(stream);
    // The other fields of item may still hold an earlier event. That does no harm, as
    // kavri_session_stream_next() takes just the type from item for a spectrum and fills the rest
    // from the record.
    slot.item.type = KAVRI_SESSION_SPECTRUM;
    slot.values.assign(record.values.begin(), record.values.end());  // the slot's own storage, reused
    fill_record(&slot.record, record, applied);
    ++stream.queued;
    lock.unlock();
    stream.changed.notify_all();
}

void queue_event(kavri_session_stream& stream, const RunEvent& event) {
    std::unique_lock lock(stream.mutex);
    if (event.type == RunEvent::Type::done) {
        // The last thing the run's thread says: END once the queue is read.
        stream.ended = true;
        stream.end_message = event.message;
    } else {
        if (!wait_for_room(stream, lock)) return;
        QueuedItem& slot = next_free(stream);
        // Cleared first, unlike for a spectrum, because kavri_session_stream_next() copies the
        // whole item to the caller and would hand over leftovers.
        slot.item = {};
        slot.item.type = KAVRI_SESSION_EVENT;
        slot.item.event = static_cast<int>(event.type);
        // 0 says that the event carries no reason, the same number that means success elsewhere in
        // the interface.
        slot.item.reason = event.reason ? reason_number(*event.reason) : 0;
        slot.item.status = event.status;
        slot.item.sequence = event.sequence;
        copy_text(slot.item.event_name, event_name(event.type));
        copy_text(slot.item.message, event.message);
        ++stream.queued;
    }
    // Unlocked before the wake-up, so that the woken caller does not run straight into a mutex
    // that is still held.
    lock.unlock();
    stream.changed.notify_all();
}

}  // namespace

int kavri_session_stream_start(kavri_session* session, int instrument, const kavri_session_stream_plan* plan,
                               kavri_session_stream** stream) {
    return guarded(session, [&] {
        require_instrument(session, instrument);
        require_pointer(plan, "plan");
        require_pointer(stream, "place for the stream");
        Instruments& instruments = *session->instruments;
        const SpectrumKind kind = kind_of(plan->kind);
        const bool dark = flag_of(plan->subtract_dark, "subtract_dark");
        const Output output = output_of(plan->output);
        Plan run_plan;
        // A count of 0 or below means that no number is set: the plan's count is emptied, whatever
        // it started with.
        if (plan->count > 0) run_plan.count = plan->count;
        else run_plan.count.reset();
        // NaN needs the isfinite test, because NaN < 0.0 is false and would pass the second one;
        // infinity is refused by it too.
        if (!std::isfinite(plan->interval_s) || plan->interval_s < 0.0) {
            throw Refusal{Reason::invalid_value, "the interval must be 0 s or more (" + std::to_string(plan->interval_s) + " s)"};
        }
        run_plan.interval = Seconds(plan->interval_s);
        run_plan.keep_incomplete = flag_of(plan->keep_incomplete, "keep_incomplete");
        run_plan.recover = flag_of(plan->recover, "recover");

        // On the heap, so its address stays the same when ownership goes to the caller. The
        // callbacks below rely on that, as they capture the bare pointer.
        auto started = std::make_unique<kavri_session_stream>();
        started->session = session;
        started->instrument = instrument;
        started->subtract_dark = dark;
        started->output = output;
        started->kind = kind;
        Channel channel(instrument);
        channel.kind = kind;
        {
            // The turn covers the check alone and is given back before the run is built. A setting
            // changed later is dealt with spectrum by spectrum, and queue_spectrum says why a
            // correction was left out.
            Instruments::Hold turn(instruments, instrument);
            channel.corrections = corrections_for(session, instrument, kind, dark, output);
        }
        // The same spectra the run receives through its channel, so explanations speak of the
        // corrections really in use.
        started->dark = channel.corrections.dark;
        started->reference = channel.corrections.reference;

        started->run = std::make_unique<AcquisitionRun>(instruments, std::vector<Channel>{channel}, run_plan);
        kavri_session_stream* s = started.get();
        // Both callbacks are set before start(), since the run's thread calls them. They run on
        // that thread and may block in wait_for_room.
        s->run->on_spectrum = [s](const SpectrumRecord& record) { queue_spectrum(*s, record); };
        s->run->on_event = [s](const RunEvent& event) { queue_event(*s, event); };
        {
            std::lock_guard lock(streams_mutex);
            session->streams.push_back(s);
        }
        s->run->start();
        *stream = started.release();
    });
}

int kavri_session_stream_next(kavri_session_stream* stream, int timeout_ms, kavri_session_stream_item* item,
                              double* values, int capacity, kavri_session_record* record) {
    // Works without a session, which may be closed by now: what is queued can be read after the
    // close.
    return guarded(nullptr, [&] {
        require_pointer(stream, "stream");
        require_pointer(item, "place for the item");
        require_pointer(values, "array for the values");
        require_pointer(record, "place for the record");
        if (timeout_ms < 0) {
            throw Refusal{Reason::invalid_value, "timeout " + std::to_string(timeout_ms) + " ms is negative"};
        }
        std::unique_lock lock(stream->mutex);
        // Comes back early for an entry or for the end, and a timeout of 0 just looks. The result
        // of the wait is not needed, as queued and ended are tested below under the same lock.
        stream->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return stream->queued > 0 || stream->ended; });
        if (stream->queued == 0) {
            // The end counts only once the queue is empty, so the last spectra are not lost. Both
            // fields then stay as they are, and each further call answers END again; before the
            // end, an empty queue is answered as NOTHING.
            item->type = stream->ended ? KAVRI_SESSION_END : KAVRI_SESSION_NOTHING;
            item->event = 0;
            item->reason = 0;
            item->status = 0;
            item->sequence = 0;
            item->event_name[0] = '\0';
            copy_text(item->message, stream->ended ? stream->end_message : std::string());
            return;
        }
        QueuedItem& next = stream->ring[stream->head];
        if (next.item.type == KAVRI_SESSION_SPECTRUM) {
            // Both tests are needed: cast to std::size_t, a capacity of -1 becomes a huge number
            // and would pass the first one.
            if (static_cast<std::size_t>(capacity) < next.values.size() || capacity < 0) {
                // Thrown before head and queued change, so the caller can come back with a larger
                // array and get this same spectrum.
                throw Refusal{Reason::out_of_range, "the next spectrum has " + std::to_string(next.values.size()) +
                                                        " values; room for " + std::to_string(capacity) +
                                                        " was given (it stays queued)"};
            }
            std::copy(next.values.begin(), next.values.end(), values);
            *record = next.record;
            item->type = KAVRI_SESSION_SPECTRUM;
            item->event = 0;
            item->reason = 0;
            item->status = next.record.status;
            item->sequence = next.record.sequence;
            item->event_name[0] = '\0';
            item->message[0] = '\0';
        } else {
            *item = next.item;
        }
        // A caller that keeps up empties the queue each time: the next spectrum then goes
        // to the first slot again, whose storage is warm, instead of a cold one of 64.
        stream->head = --stream->queued == 0 ? 0 : (stream->head + 1) % kavri_session_stream::capacity;
        lock.unlock();
        // Wakes a producer that waits for room. Producer and caller share one condition variable,
        // so notify_all is used to reach whichever of them is waiting.
        stream->changed.notify_all();
    });
}

int kavri_session_stream_stop(kavri_session_stream* stream) {
    return guarded(nullptr, [&] {
        require_pointer(stream, "stream");
        // Nothing is joined here: the caller goes on reading until END, and the thread is waited
        // for in end_stream_locked.
        stream->run->stop();
    });
}

void kavri_session_stream_free(kavri_session_stream* stream) {
    if (stream == nullptr) return;
    try {
        // Keeps a free and a close of the session from ending this stream at the same time;
        // whichever comes second finds the other's work done.
        std::lock_guard lock(streams_mutex);
        end_stream_locked(stream);
        // Null after a close, which has emptied the list already. Otherwise the entry has to go,
        // or a later close would reach for a deleted stream.
        if (stream->session != nullptr) {
            auto& streams = stream->session->streams;
            streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
        }
    } catch (...) {
        answer_failure();
    }
    delete stream;
}

int kavri_session_bus_devices(kavri_session_bus_device* devices, int capacity, int* count) {
    using namespace kavri::acquisition;
    // A null array is accepted together with a capacity of 0, so a caller can ask for the number
    // alone and then call again with enough room.
    if (count == nullptr || capacity < 0 || (devices == nullptr && capacity > 0)) {
        return fail(Reason::invalid_value, "listing the USB bus: no room given for the answer");
    }
    libusb_context* raw = nullptr;
    const int started = libusb_init(&raw);
    if (started != 0) {
        return fail(Reason::unavailable, "libusb could not start: " + status_name(started), started);
    }
    const std::unique_ptr<libusb_context, ContextDeleter> context(raw);
    libusb_device** list = nullptr;
    const ssize_t listed = libusb_get_device_list(raw, &list);
    // A failed listing is reported here, whereas spectrometers_on_bus() answers it with an empty
    // list. There is no list to free in this case, and the context is ended by its unique_ptr.
    if (listed < 0) {
        const int status = static_cast<int>(listed);
        return fail(Reason::unavailable, "libusb could not list the USB devices: " + status_name(status),
                    status);
    }
    int found = 0;
    for (ssize_t i = 0; i < listed; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) != 0) continue;
        const auto vendor = descriptor.idVendor;
        if (vendor != zelto_vendor_id && vendor != ocean_vendor_id && vendor != any_family_vendor_id) continue;
        // Counting goes on past the room given: with 3 spectrometers and a capacity of 2 the first
        // two are filled in and *count is 3, which tells the caller that some are missing.
        if (found < capacity) {
            kavri_session_bus_device& device = devices[found];
            device = {};
            device.family = family_of(vendor);
            device.vendor_id = vendor;
            device.product_id = descriptor.idProduct;
            device.bus_number = libusb_get_bus_number(list[i]);
            device.address = libusb_get_device_address(list[i]);
            // libusb answers a negative code when the ports do not fit or cannot be told; max
            // turns that into 0 ports.
            device.port_count = std::max(0, libusb_get_port_numbers(list[i], device.port_numbers,
                                                                    static_cast<int>(sizeof device.port_numbers)));
        }
        ++found;
    }
    // Has to happen while the context is still alive; the unique_ptr ends it after this, on
    // return.
    libusb_free_device_list(list, 1);
    *count = found;
    return 0;
}

int kavri_session_refused_opens(kavri_session_refusal* refusals, int capacity, int* count) {
    if (count == nullptr || capacity < 0 || (refusals == nullptr && capacity > 0)) {
        return fail(Reason::invalid_value, "trying the instruments on the USB bus: no room given for the answer");
    }
    // Opens and claims each spectrometer for a moment, so call it while this process holds none of
    // them, or its own use would show up as a refusal.
    const auto refused = kavri::acquisition::refused_opens();
    const int n = static_cast<int>(refused.size());
    // Fills as many as there is room for, while *count gets the full number, as in
    // kavri_session_bus_devices().
    for (int i = 0; i < std::min(n, capacity); ++i) {
        const auto& refusal = refused[static_cast<std::size_t>(i)];
        // Carries the raw libusb code and the session's reason for it side by side. The C++
        // sentence in cause is not passed on.
        refusals[i] = {family_of(refusal.device.vendor_id), refusal.device.vendor_id, refusal.device.product_id,
                       refusal.error, kavri_session_reason_for_libusb_status(refusal.error)};
    }
    *count = n;
    return 0;
}

}  // extern "C"
