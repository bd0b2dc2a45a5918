// The instruments a view shows, acquiring through the shared acquisition core (one thread
// per instrument, settings changed while it runs, dark spectra, a failing instrument
// isolated, an unplugged one opened again when it is back) until the view stops. Keeps
// what a page shows of each: its state, the last message and the settings asked for.
#pragma once

#include "acquisition/acquisition.h"
#include "acquisition/instruments.h"
#include "settings.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kavri::view {

enum class InstrumentState { running, paused, failed, unplugged };
const char* state_name(InstrumentState state);

struct InstrumentStatus {
    InstrumentState state = InstrumentState::running;
    std::string message;        // what failed, or what came back
    std::optional<acquisition::Reason> reason;  // why, while failed or unplugged
    bool has_dark = false;
    bool dark_applied = false;  // the spectra have it subtracted (it fits their settings)
    std::uint64_t spectra = 0;  // taken since the start
};

class LiveSource {
public:
    using RecordSink = std::function<void(int position, std::shared_ptr<const acquisition::SpectrumRecord>)>;
    using StateSink = std::function<void(int position)>;

    // `chosen`: the instruments' numbers in `instruments`, in the order to show them.
    // Those whose identity could not be read are left out (left_out() says why); throws
    // cli::Failure when none is left.
    LiveSource(acquisition::Instruments& instruments, const std::vector<int>& chosen);
    ~LiveSource();
    LiveSource(const LiveSource&) = delete;
    LiveSource& operator=(const LiveSource&) = delete;

    // Starts acquiring; records and state changes go to the sinks, from the
    // instruments' threads.
    void start(RecordSink on_record, StateSink on_state);
    // Ends every instrument after the spectrum it is taking; no sink is called after.
    void stop();
    // The same, waiting at most `bound` for the spectra in flight: false when some are
    // still in a read (a long integration), which is then abandoned. The process must then
    // end without destroying this source (std::_Exit): see AcquisitionRun::abandon().
    bool stop_within(acquisition::Seconds bound);
    // The spectrum being taken: when it was asked for, when it is due, and the settings it
    // is taken with (a change asked for meanwhile applies to the next one); none between
    // spectra.
    struct InFlight {
        acquisition::WallClock::time_point since, until;
        acquisition::Settings settings;
    };
    std::optional<InFlight> in_flight(int position) const;

    // Why instruments chosen are not shown, one line each; empty when all are.
    std::string left_out() const;

    // Why the instrument numbered `index` is not in this view, with the reason of its
    // failure: its identity could not be read (not_connected, transfer_failed), or a
    // spectrometer on the bus could not be opened (busy, permission_denied); nothing
    // when there is no such instrument at all.
    struct Missing {
        acquisition::Reason reason;
        std::string message;
    };
    std::optional<Missing> why_missing(int index) const;

    int count() const { return static_cast<int>(views_.size()); }
    // The position of the instrument numbered `index`, or -1.
    int position_of(int index) const;
    std::shared_ptr<const acquisition::InstrumentInfo> info(int position) const;
    acquisition::Family family(int position) const;
    Settings settings(int position) const;
    InstrumentStatus status(int position) const;

    // Applied before the instrument's next spectrum. Throws RequestError: 400 for a value
    // outside the instrument's fields, 409 for subtract_dark before any dark was taken
    // (wrong_state) or with a dark taken with other settings (settings_mismatch). A
    // change of settings while a dark is subtracted is taken: the dark is left out of
    // the spectra it does not fit (their kind and the status message say so).
    void change(int position, const SettingsChange& change);
    // The next spectrum is taken as the dark (shutter closed where there is one) and
    // subtracted from then on.
    void take_dark(int position);

private:
    struct View {
        std::shared_ptr<const acquisition::InstrumentInfo> info;
        acquisition::Family family = acquisition::Family::zelto;
        Settings settings;           // as asked for: in force from the next spectrum
        InstrumentStatus status;
        bool dark_asked = false;     // a dark is on its way
    };

    void on_event(const acquisition::RunEvent& event);

    acquisition::Instruments& instruments_;
    std::vector<int> chosen_;
    std::vector<View> views_;
    mutable std::mutex mutex_;  // guards views_' settings and status
    std::unique_ptr<acquisition::AcquisitionRun> run_;
    RecordSink on_record_;
    StateSink on_state_;
};

}  // namespace kavri::view
