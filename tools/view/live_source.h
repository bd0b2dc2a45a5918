// The instruments a view shows, each acquiring on a thread of its own, their settings
// changeable while they run. A failing instrument is reported and the others go on; an
// unplugged one is opened again once it is back on the bus.
#pragma once

#include "acquisition/spectrum_record.h"
#include "settings.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavri::cli {
class Session;
}

namespace kavri::view {

enum class InstrumentState { running, paused, failed, unplugged };
const char* state_name(InstrumentState state);

struct InstrumentStatus {
    InstrumentState state = InstrumentState::running;
    std::string message;        // what failed, or what came back
    bool has_dark = false;
    std::uint64_t spectra = 0;  // taken since the start
};

class LiveSource {
public:
    using RecordSink = std::function<void(int position, std::shared_ptr<const acquisition::SpectrumRecord>)>;
    using StateSink = std::function<void(int position)>;

    // Opens every instrument and reads the identity of those in `indices` (all when
    // empty). Throws cli::Failure when there is none or an index names none.
    explicit LiveSource(const std::vector<int>& indices);
    ~LiveSource();
    LiveSource(const LiveSource&) = delete;
    LiveSource& operator=(const LiveSource&) = delete;

    // Starts one acquisition thread per instrument; records and state changes go to
    // the sinks, on those threads.
    void start(RecordSink on_record, StateSink on_state);

    // Ends every acquisition thread after the spectrum it is taking; no sink is called
    // after it returns.
    void stop();

    int count() const { return static_cast<int>(instruments_.size()); }
    // The position of the instrument with this device index, or -1.
    int position_of(int index) const;
    std::shared_ptr<const acquisition::InstrumentInfo> info(int position) const;
    Settings settings(int position) const;
    InstrumentStatus status(int position) const;

    // Applied before the instrument's next spectrum. Throws RequestError (409) for
    // subtract_dark before any dark was taken.
    void change(int position, const SettingsChange& change);
    // The next spectrum becomes the instrument's dark, and is subtracted from then on.
    void take_dark(int position);

private:
    struct Instrument {
        std::shared_ptr<const acquisition::InstrumentInfo> info;
        std::uint16_t vendor_id = 0;
        int device_index = 0;            // may change when the instruments are opened again
        mutable std::mutex mutex;        // guards the members below
        std::condition_variable wake;    // a change, a resume or the stop
        Settings settings;
        bool settings_sent = false;      // false: send them all before the next spectrum
        bool dark_wanted = false;
        std::vector<double> dark;
        InstrumentStatus status;
        std::thread thread;
    };

    void run(Instrument& instrument);
    bool send_settings(Instrument& instrument, const Settings& settings, int& failed_status);
    void report(Instrument& instrument, InstrumentState state, std::string message);
    bool reopen_when_back(Instrument& instrument);
    bool wait_or_stop(Instrument& instrument, std::chrono::milliseconds pause);

    // Every library call holds this: one call at a time, as the library asks today.
    std::mutex library_mutex_;
    std::unique_ptr<cli::Session> session_;
    std::vector<std::unique_ptr<Instrument>> instruments_;
    RecordSink on_record_;
    StateSink on_state_;
    std::atomic<bool> stopping_{false};
};

}  // namespace kavri::view
