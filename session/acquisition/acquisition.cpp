#include "acquisition/acquisition.h"
#include "acquisition/platform.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace kavri::acquisition {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto check_every = std::chrono::milliseconds(50);   // how soon a stop is noticed while waiting
constexpr auto bus_look_every = std::chrono::milliseconds(250);
constexpr auto retry_after = std::chrono::seconds(1);          // recovering from a failed transfer

std::atomic<int> signals_caught{0};

void on_stop_signal(int signal_number) {
    // The first asks the runs to end with their files closed; a second one ends the
    // process at once, for a run that is stuck.
    if (signals_caught.fetch_add(1) > 0) {
        std::signal(signal_number, SIG_DFL);
        std::raise(signal_number);
    }
}

// Every setting a run sends, for going through them one by one.
constexpr std::optional<int> Settings::*setting_members[] = {&Settings::integration_time_us, &Settings::averages,
                                                             &Settings::boxcar, &Settings::trigger_mode};

// The settings given replace those asked for so far; the others stay asked for.
void ask_for(Settings& pending, const Settings& given) {
    for (auto member : setting_members) {
        if (given.*member) pending.*member = given.*member;
    }
}

SteadyClock::duration steady(Seconds seconds) {
    return std::chrono::duration_cast<SteadyClock::duration>(seconds);
}

}  // namespace

void catch_stop_signals() { platform::catch_stop_signals(on_stop_signal); }

bool stop_signalled() { return signals_caught.load() > 0; }

// What a front end asks of one instrument's thread, and what the thread reports back.
struct AcquisitionRun::Control {
    mutable std::mutex mutex;
    std::condition_variable wake;
    ChannelState state;
    Settings pending;              // settings to send before the next spectrum
    std::optional<bool> dark_enabled;
    bool paused = false;
    bool dark_wanted = false;

    bool has_work() const {
        return pending.integration_time_us || pending.averages || pending.boxcar || pending.trigger_mode ||
               dark_enabled || dark_wanted;
    }
};

AcquisitionRun::AcquisitionRun(Instruments& instruments, std::vector<Channel> channels, Plan plan)
    : instruments_(instruments), channels_(std::move(channels)), plan_(plan) {
    for (const auto& channel : channels_) {
        if (channel.instrument < 0 || channel.instrument >= instruments_.count()) {
            throw std::invalid_argument("no instrument " + std::to_string(channel.instrument));
        }
        instruments_.check_settings(channel.instrument, channel.settings);
        // An instrument whose identity could not be read fails when its thread starts.
        if (const auto info = instruments_.info(channel.instrument)) {
            check_corrections(channel.corrections, *info, spectra_settings(*info, channel.settings, channel.kind));
        }
        auto control = std::make_unique<Control>();
        control->state.dark_available = channel.corrections.dark != nullptr;
        control->state.dark_enabled = channel.corrections.dark_enabled;
        if (channel.corrections.dark) control->state.dark_taken = channel.corrections.dark->taken;
        controls_.push_back(std::move(control));
    }
}

AcquisitionRun::~AcquisitionRun() {
    stop();
    if (abandoned()) {
        // The owner ends the process (abandon()); the threads in a read go with it.
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.detach();
        }
        return;
    }
    wait();
}

void AcquisitionRun::start() {
    started_ = SteadyClock::now();
    for (std::size_t c = 0; c < channels_.size(); ++c) threads_.emplace_back([this, c] { run_channel(c); });
}

void AcquisitionRun::stop() {
    stopping_ = true;
    for (auto& control : controls_) control->wake.notify_all();
}

void AcquisitionRun::wait() {
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

bool AcquisitionRun::wait_for(Seconds bound) {
    std::unique_lock lock(ended_mutex_);
    if (!ended_changed_.wait_for(lock, steady(bound), [this] { return threads_ended_ == threads_.size(); })) return false;
    lock.unlock();
    wait();  // every thread is past its last step: joining returns at once
    return true;
}

void AcquisitionRun::abandon() {
    std::lock_guard lock(delivery_mutex_);
    abandoned_ = true;
}

bool AcquisitionRun::abandoned() const {
    std::lock_guard lock(delivery_mutex_);
    return abandoned_;
}

bool AcquisitionRun::finished() const {
    for (const auto& control : controls_) {
        std::lock_guard lock(control->mutex);
        if (control->state.phase != ChannelState::Phase::done) return false;
    }
    return true;
}

bool AcquisitionRun::failed() const { return failed_; }

std::optional<std::string> AcquisitionRun::writer_error() const {
    std::lock_guard lock(delivery_mutex_);
    return writer_error_;
}

ChannelState AcquisitionRun::state(std::size_t channel) const {
    const auto& control = *controls_.at(channel);
    std::lock_guard lock(control.mutex);
    return control.state;
}

void AcquisitionRun::change(std::size_t channel, const Settings& settings) {
    auto& control = *controls_.at(channel);
    instruments_.check_settings(channels_.at(channel).instrument, settings);
    std::lock_guard lock(control.mutex);
    ask_for(control.pending, settings);
    control.wake.notify_all();
}

void AcquisitionRun::set_dark_enabled(std::size_t channel, bool enabled) {
    auto& control = *controls_.at(channel);
    std::lock_guard lock(control.mutex);
    control.dark_enabled = enabled;
    control.wake.notify_all();
}

void AcquisitionRun::pause(std::size_t channel, bool paused) {
    auto& control = *controls_.at(channel);
    std::lock_guard lock(control.mutex);
    control.paused = paused;
    control.wake.notify_all();
}

void AcquisitionRun::take_dark(std::size_t channel) {
    auto& control = *controls_.at(channel);
    std::lock_guard lock(control.mutex);
    control.dark_wanted = true;
    control.wake.notify_all();
}

bool AcquisitionRun::should_stop() const {
    if (stopping_ || stop_signalled()) return true;
    return plan_.duration && SteadyClock::now() - started_ >= steady(*plan_.duration);
}

void AcquisitionRun::rest(std::size_t channel, SteadyClock::time_point until, bool for_requests) {
    auto& control = *controls_[channel];
    std::unique_lock lock(control.mutex);
    while (!should_stop() && !(for_requests && control.has_work())) {
        const auto now = SteadyClock::now();
        const bool paused = for_requests && control.paused;
        if (paused) control.state.phase = ChannelState::Phase::paused;
        if (now >= until && !paused) return;
        const auto step = paused ? check_every : std::min<SteadyClock::duration>(until - now, check_every);
        control.wake.wait_for(lock, step);
    }
}

void AcquisitionRun::deliver(const SpectrumRecord& record) {
    std::lock_guard lock(delivery_mutex_);
    if (writer_error_ || abandoned_) return;  // the run is ending; nothing more goes to a broken or closed file
    try {
        if (on_spectrum) on_spectrum(record);
    } catch (const std::exception& error) {
        writer_error_ = error.what();
        failed_ = true;
        stop();
        if (on_event) {
            on_event({RunEvent::Type::writer_failed, record.instrument->index, record.sequence, 0, error.what(),
                      Reason::file_failed});
        }
    }
}

SpectrumRecord record_of(std::shared_ptr<const InstrumentInfo> instrument, std::uint64_t sequence, SpectrumKind kind,
                         Reading reading) {
    SpectrumRecord record;
    record.instrument = std::move(instrument);
    record.sequence = sequence;
    record.started = reading.started;
    record.ended = reading.ended;
    const Settings& in_force = reading.settings;
    record.integration_time_us = in_force.integration_time_us.value_or(0);
    record.averages = in_force.averages.value_or(1);
    record.boxcar = in_force.boxcar.value_or(0);
    record.kind = kind_name(kind);
    record.complete = reading.complete;
    record.values = std::move(reading.values);
    return record;
}

TakenWith spectra_settings(const InstrumentInfo& instrument, const Settings& settings, SpectrumKind kind) {
    TakenWith t;
    t.serial_number = instrument.serial_number;
    t.pixel_count = instrument.pixel_count;
    t.integration_time_us = settings.integration_time_us;
    t.averages = settings.averages;
    t.boxcar = settings.boxcar;
    t.kind = kind_name(kind);
    if (instrument.calibrated()) t.wavelengths_nm = instrument.wavelengths_nm;
    return t;
}

const char* event_name(RunEvent::Type type) {
    using T = RunEvent::Type;
    switch (type) {
        case T::failed: return "failed";
        case T::incomplete: return "incomplete";
        case T::lost: return "lost";
        case T::back: return "back";
        case T::silent: return "silent";
        case T::answering: return "answering";
        case T::gap: return "gap";
        case T::dark_taken: return "dark_taken";
        case T::correction_left_out: return "correction_left_out";
        case T::correction_applied: return "correction_applied";
        case T::long_spectrum: return "long_spectrum";
        case T::done: return "done";
        case T::writer_failed: return "writer_failed";
    }
    return "failed";
}

Reason reason_of(const InstrumentError& error) {
    if (error.status() != 0) return reason_for_libusb_status(error.status());
    if (dynamic_cast<const IncompleteSpectrum*>(&error)) return Reason::incomplete_spectrum;
    // No status: an operation refused because the instrument is not open, or an identity
    // that could not be read whole (the status stays with the first failure).
    return error.operation().empty() ? Reason::transfer_failed : Reason::not_connected;
}

void AcquisitionRun::report(RunEvent event) {
    if (event.type == RunEvent::Type::failed) failed_ = true;
    std::lock_guard lock(delivery_mutex_);
    if (on_event && !abandoned_) on_event(event);
}

Reading read_correction(Instruments& instruments, int instrument, SpectrumKind kind, bool dark) {
    // The shutter stays closed for the dark's read alone: no other call on the instrument
    // comes in between.
    Instruments::Hold turn(instruments, instrument);
    if (!dark) return instruments.read_spectrum(instrument, kind);
    // With the shutter closed no light reaches the detector; it opens again even when
    // the read fails.
    instruments.set_shutter_open(instrument, false);
    Reading reading;
    try {
        reading = instruments.read_spectrum(instrument, kind);
    } catch (...) {
        try {
            instruments.set_shutter_open(instrument, true);
        } catch (const InstrumentError&) {
            // The read's own failure is the one to report.
        }
        throw;
    }
    instruments.set_shutter_open(instrument, true);
    if (!reading.complete) {
        throw IncompleteSpectrum(instrument, instruments.label(instrument), "taking a dark spectrum",
                                 "the spectrum was incomplete (" + std::to_string(reading.delivered) + " of " +
                                     std::to_string(reading.values.size()) + " values)");
    }
    return reading;
}

CorrectionSpectrum correction_of(const Instruments& instruments, int instrument, SpectrumKind kind,
                                 const Reading& reading) {
    const Settings& in_force = reading.settings;
    CorrectionSpectrum correction;
    correction.values = reading.values;
    if (const auto info = instruments.info(instrument)) correction.taken = spectra_settings(*info, in_force, kind);
    // As the spectra record them: what was left as it was reads 0, 1 and 0.
    correction.taken.integration_time_us = in_force.integration_time_us.value_or(0);
    correction.taken.averages = in_force.averages.value_or(1);
    correction.taken.boxcar = in_force.boxcar.value_or(0);
    correction.started = iso8601_utc(reading.started);
    correction.ended = iso8601_utc(reading.ended);
    return correction;
}

CorrectionSpectrum AcquisitionRun::take_dark_spectrum(std::size_t channel) {
    const auto& ch = channels_[channel];
    const Reading reading = read_correction(instruments_, ch.instrument, ch.kind, true);
    return correction_of(instruments_, ch.instrument, ch.kind, reading);
}

// One instrument's thread: takes its spectra, applies what the front end asks for, and
// decides after each failure whether to go on.
class AcquisitionRun::ChannelThread {
public:
    ChannelThread(AcquisitionRun& run, std::size_t channel)
        : run_(run), channel_(channel), ch_(run.channels_[channel]), control_(*run.controls_[channel]),
          n_(ch_.instrument), who_(run.instruments_.label(n_)) {}

    void run() {
        info_ = run_.instruments_.info(n_);
        if (!info_) {
            fail(run_.instruments_.identity_error(n_), run_.instruments_.identity_status(n_),
                 run_.instruments_.identity_reason(n_).value_or(Reason::transfer_failed));
            return finish();
        }
        {
            std::lock_guard lock(control_.mutex);
            // The starting settings go through the same path as later changes.
            ask_for(control_.pending, ch_.settings);
            control_.dark_wanted = ch_.take_dark_first;
        }
        if (!apply_requests()) return finish();
        set_phase(ChannelState::Phase::running);
        take_spectra();
        if (silent_since_) {
            fail(who_ + " was still not answering when the run ended (since spectrum " + std::to_string(sequence_) +
                     ": " + silent_cause_ + ")",
                 silent_status_, silent_reason_);
        }
        finish();
    }

private:
    void take_spectra() {
        auto next_start = SteadyClock::now();
        while (!run_.should_stop() && (!run_.plan_.count || sequence_ < *run_.plan_.count)) {
            run_.rest(channel_, next_start);
            if (run_.should_stop()) break;
            {
                std::lock_guard lock(control_.mutex);
                if (control_.paused) control_.state.phase = ChannelState::Phase::paused;
                else if (control_.state.phase == ChannelState::Phase::paused)
                    control_.state.phase = silent_since_ ? ChannelState::Phase::silent : ChannelState::Phase::running;
            }
            if (!apply_requests()) break;
            if (SteadyClock::now() < next_start) continue;  // woken early by a request: rest on

            const std::string operation =
                "reading " + std::string(kind_name(ch_.kind)) + " spectrum " + std::to_string(sequence_);
            Reading reading;
            in_flight(true);
            try {
                reading = run_.instruments_.read_spectrum(n_, ch_.kind);
            } catch (const InstrumentError& error) {
                in_flight(false);
                if (!after_failure(error, operation)) break;
                next_start = SteadyClock::now();
                continue;
            }
            in_flight(false);
            next_start = std::max(next_start + steady(run_.plan_.interval), SteadyClock::now());

            if (!reading.complete) {
                const std::string message = who_ + ": spectrum " + std::to_string(sequence_) + " is incomplete: " +
                                            std::to_string(reading.delivered) + " of " +
                                            std::to_string(reading.values.size()) + " values arrived (a short reply)";
                if (!run_.plan_.keep_incomplete) {
                    fail(message, 0, Reason::incomplete_spectrum);
                    if (run_.plan_.recover) continue;
                    break;
                }
                run_.report({RunEvent::Type::incomplete, n_, sequence_, 0, message, Reason::incomplete_spectrum});
            }
            answers_again(reading.started);
            if (gap_after_loss_) {
                gap_after_loss_ = false;
                if (const auto text = gap_text(reading.started)) {
                    run_.report({RunEvent::Type::gap, n_, sequence_, 0,
                                 who_ + " left the bus and came back: " + *text, std::nullopt});
                }
            }
            deliver(std::move(reading));
        }
    }

    // "10.26 s between spectrum 41 (ended 12:00:01.250Z) and spectrum 42 (started ...)",
    // by the spectra's own timestamps; nothing before the first spectrum.
    std::optional<std::string> gap_text(WallClock::time_point next_started) const {
        if (!last_ended_ || sequence_ == 0) return std::nullopt;
        const double seconds = std::chrono::duration<double>(next_started - *last_ended_).count();
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", seconds);
        return std::string(text) + " s between spectrum " + std::to_string(sequence_ - 1) + " (ended " +
               iso8601_utc(*last_ended_) + ") and spectrum " + std::to_string(sequence_) + " (started " +
               iso8601_utc(next_started) + ")";
    }

    void deliver(Reading reading) {
        SpectrumRecord record = record_of(info_, sequence_, ch_.kind, std::move(reading));
        const Applied applied = apply_corrections(ch_.corrections, *info_, record);
        say_what_is_applied("dark", applied.dark_left_out, dark_left_out_);
        say_what_is_applied("reference", applied.reference_left_out, reference_left_out_);
        last_ended_ = record.ended;
        run_.deliver(record);
        ++sequence_;
        std::lock_guard lock(control_.mutex);
        control_.state.spectra = sequence_;
        control_.state.dark_applied = ch_.corrections.dark && ch_.corrections.dark_enabled && applied.dark_left_out.empty();
    }

    // A correction that stops fitting, or fits again, is said once each time.
    void say_what_is_applied(const char* what, const std::string& left_out, bool& was_left_out) {
        if (left_out.empty() == !was_left_out) return;
        was_left_out = !left_out.empty();
        if (was_left_out) {
            run_.report({RunEvent::Type::correction_left_out, n_, sequence_, 0,
                         who_ + ": spectrum " + std::to_string(sequence_) + " and those after it are not corrected by " +
                             left_out,
                         Reason::settings_mismatch});
        } else {
            run_.report({RunEvent::Type::correction_applied, n_, sequence_, 0,
                         who_ + ": the " + std::string(what) + " spectrum fits the settings again: applied from spectrum " +
                             std::to_string(sequence_) + " on", std::nullopt});
        }
    }

    // Says when the spectrum asked for is due, for a display; cleared once it is in.
    void in_flight(bool asked) {
        const Settings in_force = run_.instruments_.settings(n_);
        const auto now = WallClock::now();
        const auto takes = std::chrono::microseconds(static_cast<long long>(in_force.integration_time_us.value_or(0)) *
                                                     std::max(in_force.averages.value_or(1), 1));
        {
            std::lock_guard lock(control_.mutex);
            control_.state.in_flight_since = asked ? std::optional(now) : std::nullopt;
            control_.state.in_flight_until =
                asked ? std::optional(now + std::chrono::duration_cast<WallClock::duration>(takes)) : std::nullopt;
        }
        if (asked && takes >= std::chrono::seconds(1)) {
            run_.report({RunEvent::Type::long_spectrum, n_, sequence_, 0,
                         who_ + ": spectrum " + std::to_string(sequence_) + " asked for", std::nullopt});
        }
    }

    void set_phase(ChannelState::Phase phase) {
        std::lock_guard lock(control_.mutex);
        control_.state.phase = phase;
    }

    void finish() {
        set_phase(ChannelState::Phase::done);
        run_.report({RunEvent::Type::done, n_, sequence_, 0, who_ + ": done, " + std::to_string(sequence_) + " spectra", std::nullopt});
    }

    void fail(const std::string& message, int status, Reason reason) {
        {
            std::lock_guard lock(control_.mutex);
            control_.state.failed = true;
            control_.state.last_error = message;
            control_.state.last_error_reason = reason;
        }
        run_.report({RunEvent::Type::failed, n_, sequence_, status, message, reason});
    }

    // Waits for the lost instrument to come back on the bus and re-opens it; false when
    // the run stops first.
    bool recover() {
        set_phase(ChannelState::Phase::lost);
        while (!run_.should_stop()) {
            if (run_.instruments_.came_back(n_) && run_.instruments_.reopen_for(n_)) {
                run_.report({RunEvent::Type::back, n_, sequence_, 0, who_ + " is back; settings restored", std::nullopt});
                set_phase(ChannelState::Phase::running);
                return true;
            }
            run_.rest(channel_, SteadyClock::now() + bus_look_every, false);
        }
        return false;
    }

    // The first failure of a silence is said; the attempts after it are not, until it
    // answers again (answers_again) or the run ends without it (run()).
    void goes_silent(const std::string& operation, const std::string& message, const InstrumentError& error) {
        ++failed_attempts_;
        if (silent_since_) return;
        silent_since_ = SteadyClock::now();
        silent_cause_ = operation + " failed: " + error.cause();
        silent_status_ = error.status();
        silent_reason_ = reason_of(error);
        set_phase(ChannelState::Phase::silent);
        {
            std::lock_guard lock(control_.mutex);
            control_.state.last_error = message;
            control_.state.last_error_reason = silent_reason_;
        }
        run_.report({RunEvent::Type::silent, n_, sequence_, error.status(),
                     message + "; it stopped answering, trying again every " +
                         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(retry_after).count()) + " s",
                     silent_reason_});
    }

    // `next_started`: the spectrum it answered with, whose start against the last one's
    // end is the gap the files show.
    void answers_again(std::optional<WallClock::time_point> next_started = std::nullopt) {
        if (!silent_since_) return;
        const auto silent_for = std::chrono::duration<double>(SteadyClock::now() - *silent_since_).count();
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", silent_for);
        const auto gap = next_started ? gap_text(*next_started) : std::nullopt;
        RunEvent event{RunEvent::Type::answering, n_, sequence_, 0,
                       who_ + " answers again: " +
                           (gap ? *gap : "after " + std::string(seconds) + " s without an answer") + " (" +
                           std::to_string(failed_attempts_) +
                           (failed_attempts_ == 1 ? " failed attempt" : " failed attempts") +
                           "); no spectrum lost, its spectra go on from " + std::to_string(sequence_),
                       std::nullopt};
        silent_since_.reset();
        failed_attempts_ = 0;
        set_phase(ChannelState::Phase::running);
        run_.report(event);
    }

    // After a failed operation: whether to go on (recovered, or worth retrying). With
    // recovery an unplug is no failure unless the instrument is still gone at the end,
    // and an instrument that stops answering is none unless it is still silent then.
    bool after_failure(const InstrumentError& error, const std::string& operation) {
        const std::string message = who_ + ": " + operation + " failed: " + error.cause();
        if (error.unplugged() && run_.plan_.recover) {
            // The bus as it is now, before anyone hears of the loss and plugs it back.
            run_.instruments_.mark_lost(n_);
            run_.report({RunEvent::Type::lost, n_, sequence_, error.status(),
                         message + (last_ended_ ? "; its last spectrum, " + std::to_string(sequence_ - 1) + ", ended " +
                                                      iso8601_utc(*last_ended_)
                                                : std::string()),
                         reason_of(error)});
            if (recover()) {
                gap_after_loss_ = true;
                return true;
            }
            fail(who_ + " left the bus and was not back when the run ended", error.status(), reason_of(error));
            return false;
        }
        if (!run_.plan_.recover) {
            fail(message, error.status(), reason_of(error));
            if (error.unplugged()) run_.instruments_.mark_lost(n_);
            return false;
        }
        if (error.unplugged()) {  // not reached: recovery waits for it above
            fail(message, error.status(), reason_of(error));
            return false;
        }
        goes_silent(operation, message, error);
        run_.rest(channel_, SteadyClock::now() + retry_after, false);
        return !run_.should_stop();
    }

    // Applies what the front end asked for; answers false when the instrument failed for good.
    bool apply_requests() {
        Settings pending;
        std::optional<bool> dark_enabled;
        bool dark_wanted = false;
        {
            std::lock_guard lock(control_.mutex);
            std::swap(pending, control_.pending);
            std::swap(dark_enabled, control_.dark_enabled);
            std::swap(dark_wanted, control_.dark_wanted);
        }
        if (dark_enabled) ch_.corrections.dark_enabled = *dark_enabled;
        try {
            run_.instruments_.apply(n_, pending);
        } catch (const OutOfRange& refused) {
            fail(who_ + ": " + refused.what(), 0, Reason::out_of_range);
        } catch (const InstrumentError& error) {
            if (!after_failure(error, error.operation())) return false;
            ask_again(pending, dark_wanted);
            return true;
        }
        if (dark_wanted) {
            try {
                ch_.corrections.dark = std::make_shared<const CorrectionSpectrum>(run_.take_dark_spectrum(channel_));
                dark_left_out_ = false;  // a new dark, for the settings in force
                {
                    std::lock_guard lock(control_.mutex);
                    control_.state.dark_available = true;
                    control_.state.dark_taken = ch_.corrections.dark->taken;
                }
                answers_again();
                run_.report({RunEvent::Type::dark_taken, n_, sequence_, 0, who_ + ": dark spectrum taken", std::nullopt});
            } catch (const InstrumentError& error) {
                if (!after_failure(error, "taking a dark spectrum")) return false;
                ask_again({}, true);
            }
        }
        std::lock_guard lock(control_.mutex);
        control_.state.settings = run_.instruments_.settings(n_);
        control_.state.dark_available = ch_.corrections.dark != nullptr;
        control_.state.dark_enabled = ch_.corrections.dark_enabled;
        if (ch_.corrections.dark) control_.state.dark_taken = ch_.corrections.dark->taken;
        return true;
    }

    // What failed but may work once the instrument answers is asked for again; newer
    // requests made meanwhile win.
    void ask_again(const Settings& settings, bool dark) {
        std::lock_guard lock(control_.mutex);
        for (auto member : setting_members) {
            if (!(control_.pending.*member)) control_.pending.*member = settings.*member;
        }
        control_.dark_wanted = control_.dark_wanted || dark;
    }

    AcquisitionRun& run_;
    const std::size_t channel_;
    Channel& ch_;
    Control& control_;
    const int n_;
    const std::string who_;
    std::shared_ptr<const InstrumentInfo> info_;
    std::uint64_t sequence_ = 0;
    std::optional<SteadyClock::time_point> silent_since_;  // set while it does not answer
    std::optional<WallClock::time_point> last_ended_;      // the last spectrum delivered
    bool gap_after_loss_ = false;  // back after an unplug: its next spectrum says the gap
    std::string silent_cause_;
    int silent_status_ = 0;
    Reason silent_reason_ = Reason::transfer_failed;
    std::uint64_t failed_attempts_ = 0;
    bool dark_left_out_ = false;       // the last spectrum went without the dark (settings differ)
    bool reference_left_out_ = false;  // ... without the ratio to the reference
};

void AcquisitionRun::run_channel(std::size_t channel) {
    ChannelThread(*this, channel).run();
    std::lock_guard lock(ended_mutex_);
    ++threads_ended_;
    ended_changed_.notify_all();
}

}  // namespace kavri::acquisition
