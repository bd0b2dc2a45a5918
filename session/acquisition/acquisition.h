// An acquisition run: one thread per instrument, each taking spectra with its settings
// and corrections and handing every spectrum on as a SpectrumRecord the moment it
// arrives. The one place that decides how an acquisition runs, for `kavri acquire` and
// `kavri view` alike.
//
//   Instruments instruments;                      // opens and identifies every instrument
//   Plan plan;                                    // count 1 unless told otherwise
//   plan.count = 20;                              // or plan.count.reset(): until stopped
//   AcquisitionRun run(instruments, {Channel(0), Channel(2)}, plan);
//   run.on_spectrum = [&](const SpectrumRecord& r) { writer.write(r); };  // may throw: stops the run
//   run.on_event = [&](const RunEvent& e) { std::cerr << e.message << "\n"; };
//   run.start();
//   run.wait();                                   // or run.stop() from elsewhere
//   if (run.failed()) ...                         // some instrument failed, or a writer did
//
// on_spectrum and on_event are called from the instruments' threads, one call at a time
// (never two at once), in the order things happened. A failure of one instrument is an
// event (which instrument, which spectrum, the libusb error by name); the others go on.
// stop(), SIGINT and SIGTERM (after catch_stop_signals()) end every instrument after the
// spectrum it is taking. With plan.recover, an instrument that left the bus is re-opened
// once the bus shows it back, with its settings restored, and its spectra go on.
//
// While a run goes, change(), pause() and take_dark() act on one instrument; its thread
// applies them before its next spectrum. A dark or reference holds for the settings it was
// taken with only: after a change it is left out (an event says so, and the spectra's kind)
// until the settings fit it again.
#pragma once

#include "acquisition/corrections.h"
#include "acquisition/instruments.h"
#include "acquisition/reasons.h"
#include "acquisition/spectrum_record.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavri::acquisition {

using Seconds = std::chrono::duration<double>;

struct Plan {
    std::optional<std::uint64_t> count = 1;  // spectra per instrument; none: until stopped
    std::optional<Seconds> duration;         // stop after this long (with or without a count)
    Seconds interval{0.0};                   // from the start of one spectrum to the next
    bool recover = false;                    // wait for a lost instrument and re-open it
    bool keep_incomplete = false;            // hand on short spectra (complete == false)
                                             // instead of failing the instrument
};

// One instrument of a run and what it does.
struct Channel {
    explicit Channel(int instrument_number = 0) : instrument(instrument_number) {}
    int instrument = 0;  // Instruments' number
    Settings settings;
    SpectrumKind kind = SpectrumKind::raw;
    Corrections corrections;
    bool take_dark_first = false;  // a dark spectrum (shutter closed) before the first spectrum
};

struct RunEvent {
    enum class Type {
        failed,      // an operation failed; without recovery the instrument ends
        incomplete,  // a short spectrum (handed on only with plan.keep_incomplete)
        lost,        // the instrument left the bus (with recovery: waiting for it to come back)
        back,        // it was re-opened, settings restored
        silent,      // (with recovery) it stopped answering: retried until it answers again;
                     // said once, however many attempts fail
        answering,   // it answers again after `silent` (the gap by the spectra's timestamps)
        gap,         // the first spectrum after it left the bus and came back: the gap by
                     // the spectra's timestamps and their sequence numbers
        dark_taken,  // a dark spectrum is in use from now on
        correction_left_out,  // a dark or reference no longer fits the settings in force: the
                              // spectra go on without it (their kind says so) until they fit again
        correction_applied,   // the settings fit it again: it is applied from this spectrum on
        long_spectrum,        // a spectrum that takes a second or more was asked for
                              // (ChannelState::in_flight_until says when it is due)
        done,        // the instrument finished (count reached, stopped, or failed)
        writer_failed,  // on_spectrum threw: the run stops
    };
    Type type = Type::failed;
    int instrument = 0;
    std::uint64_t sequence = 0;  // the spectrum it concerns (the next one for lost/back)
    int status = 0;              // the libusb error, when a transfer failed
    std::string message;         // a whole sentence naming instrument, operation and cause
    // Why, in the table's word, for the events that say something went wrong (failed,
    // incomplete, lost, silent, writer_failed); none for the others.
    std::optional<Reason> reason;
};

// The event's name as the front ends show it: "failed", "lost", "back", "dark_taken", ...
// (the Type's own name).
const char* event_name(RunEvent::Type type);

// The reason a failed operation of an instrument stands for: from its libusb status, or
// not_connected for an operation refused because the instrument is not open, or
// transfer_failed for an identity that could not be read whole.
Reason reason_of(const InstrumentError& error);

// What one instrument of a run is doing, for a display.
struct ChannelState {
    enum class Phase { starting, running, paused, lost, silent, done } phase = Phase::starting;
    std::uint64_t spectra = 0;  // handed on so far
    bool failed = false;
    std::string last_error;
    std::optional<Reason> last_error_reason;  // last_error's reason
    Settings settings;
    bool dark_available = false;
    bool dark_enabled = true;
    std::optional<TakenWith> dark_taken;  // the settings the dark was taken with
    bool dark_applied = false;            // the last spectrum had the dark subtracted
    // The spectrum being taken: asked for at `since`, due from the instrument at `until`
    // (integration time x averages later); none between spectra. Settings changed
    // meanwhile take effect from the next spectrum.
    std::optional<WallClock::time_point> in_flight_since;
    std::optional<WallClock::time_point> in_flight_until;
};

// A reading as the record of spectrum `sequence` of an instrument, with the settings in
// force (what was left as the instrument had it reads 0, 1 and 0, as the files write it).
SpectrumRecord record_of(std::shared_ptr<const InstrumentInfo> instrument, std::uint64_t sequence, SpectrumKind kind,
                         Reading reading);

// The settings a channel's spectra are asked to be taken with, for checking corrections
// against them before anything is acquired (settings a run leaves as they are: unknown).
TakenWith spectra_settings(const InstrumentInfo& instrument, const Settings& settings, SpectrumKind kind);

// A dark (shutter closed where there is one, opened again even when the read fails; it
// must arrive whole, else IncompleteSpectrum) or a reference spectrum of `kind`, read
// while holding the instrument's turn.
Reading read_correction(Instruments& instruments, int instrument, SpectrumKind kind, bool dark);
// The correction a reading makes, with the settings it was taken with (the reading's, as
// set through Instruments; what was left as the instrument had it reads 0, 1 and 0).
CorrectionSpectrum correction_of(const Instruments& instruments, int instrument, SpectrumKind kind,
                                 const Reading& reading);

// SIGINT and SIGTERM set a flag that every run watches (a second one ends the process at
// once). Call once, before starting runs.
void catch_stop_signals();
bool stop_signalled();

class AcquisitionRun {
public:
    AcquisitionRun(Instruments& instruments, std::vector<Channel> channels, Plan plan);
    ~AcquisitionRun();  // stops and waits
    AcquisitionRun(const AcquisitionRun&) = delete;
    AcquisitionRun& operator=(const AcquisitionRun&) = delete;

    std::function<void(const SpectrumRecord&)> on_spectrum;
    std::function<void(const RunEvent&)> on_event;

    void start();
    void stop();
    void wait();
    // Waits at most `bound` for every instrument's thread to end (after stop(), a thread
    // ends once the read it is in returns: up to the integration time); true when all did.
    bool wait_for(Seconds bound);
    // Whether stop() was called (or SIGINT, SIGTERM came, or the duration ended).
    bool stopping() const { return should_stop(); }
    // Gives up on the spectra still in flight (a long integration after a stop): from now
    // on nothing reaches on_spectrum or on_event, and the threads still in a read are left
    // in it. The library offers no way to end a read early, so the owner must then end
    // the process (std::_Exit) instead of destroying the run or the Instruments.
    void abandon();
    bool abandoned() const;
    // Whether every instrument is done.
    bool finished() const;
    // Some instrument failed, or a writer did.
    bool failed() const;
    // The first writer failure, if any (what on_spectrum threw).
    std::optional<std::string> writer_error() const;

    std::size_t channel_count() const { return channels_.size(); }
    ChannelState state(std::size_t channel) const;

    // Changes settings (those given) before the instrument's next spectrum; a value out of
    // range is refused here (OutOfRange) and nothing changes.
    void change(std::size_t channel, const Settings& settings);
    void set_dark_enabled(std::size_t channel, bool enabled);
    void pause(std::size_t channel, bool paused);
    void take_dark(std::size_t channel);

private:
    struct Control;
    class ChannelThread;
    friend class ChannelThread;
    void run_channel(std::size_t channel);
    void deliver(const SpectrumRecord& record);
    void report(RunEvent event);
    bool should_stop() const;
    // Sleeps until `until` (longer while paused), or less when the run stops or, with
    // for_requests, when the front end asks this channel for something.
    void rest(std::size_t channel, std::chrono::steady_clock::time_point until, bool for_requests = true);
    CorrectionSpectrum take_dark_spectrum(std::size_t channel);

    Instruments& instruments_;
    std::vector<Channel> channels_;
    Plan plan_;
    std::vector<std::unique_ptr<Control>> controls_;
    std::vector<std::thread> threads_;
    std::mutex ended_mutex_;
    std::condition_variable ended_changed_;
    std::size_t threads_ended_ = 0;
    bool abandoned_ = false;  // guarded by delivery_mutex_
    std::chrono::steady_clock::time_point started_;

    mutable std::mutex delivery_mutex_;  // one on_spectrum/on_event at a time
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::optional<std::string> writer_error_;
};

}  // namespace kavri::acquisition
