#include "acquisition/acquisition.h"
#include "common/platform.h"

#include <csignal>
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
void clear_stop_signal() { signals_caught.store(0); }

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
        check_settings(channel.settings, instruments_.family(channel.instrument));
        // An instrument whose identity could not be read fails when its thread starts.
        if (const auto info = instruments_.info(channel.instrument)) check_corrections(channel.corrections, *info);
        auto control = std::make_unique<Control>();
        control->state.dark_available = channel.corrections.dark.has_value();
        control->state.dark_enabled = channel.corrections.dark_enabled;
        controls_.push_back(std::move(control));
    }
}

AcquisitionRun::~AcquisitionRun() {
    stop();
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
    check_settings(settings, instruments_.family(channels_.at(channel).instrument));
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
    if (writer_error_) return;  // the run is ending; nothing more goes to a broken file
    try {
        if (on_spectrum) on_spectrum(record);
    } catch (const std::exception& error) {
        writer_error_ = error.what();
        failed_ = true;
        stop();
        if (on_event) {
            on_event({RunEvent::Type::writer_failed, record.instrument->index, record.sequence, 0, error.what()});
        }
    }
}

void AcquisitionRun::report(RunEvent event) {
    if (event.type == RunEvent::Type::failed) failed_ = true;
    std::lock_guard lock(delivery_mutex_);
    if (on_event) on_event(event);
}

SpectrumRecord AcquisitionRun::take_dark_spectrum(std::size_t channel) {
    const auto& ch = channels_[channel];
    // With the shutter closed no light reaches the detector; it opens again even when
    // the read fails.
    instruments_.set_shutter_open(ch.instrument, false);
    Reading reading;
    try {
        reading = instruments_.read_spectrum(ch.instrument, ch.kind);
    } catch (...) {
        try {
            instruments_.set_shutter_open(ch.instrument, true);
        } catch (const InstrumentError&) {
            // The read's own failure is the one to report.
        }
        throw;
    }
    instruments_.set_shutter_open(ch.instrument, true);
    if (!reading.complete) {
        throw InstrumentError(ch.instrument, instruments_.label(ch.instrument), "taking a dark spectrum",
                              "the spectrum was incomplete (" + std::to_string(reading.delivered) + " of " +
                                  std::to_string(reading.values.size()) + " values)");
    }
    SpectrumRecord dark;
    dark.values = std::move(reading.values);
    return dark;
}

void AcquisitionRun::run_channel(std::size_t channel) {
    auto& ch = channels_[channel];
    auto& control = *controls_[channel];
    const int n = ch.instrument;
    const std::string who = instruments_.label(n);
    std::uint64_t sequence = 0;

    auto set_phase = [&](ChannelState::Phase phase) {
        std::lock_guard lock(control.mutex);
        control.state.phase = phase;
    };
    auto finish = [&] {
        set_phase(ChannelState::Phase::done);
        report({RunEvent::Type::done, n, sequence, 0, who + ": done, " + std::to_string(sequence) + " spectra"});
    };
    auto fail = [&](const std::string& message, int status) {
        {
            std::lock_guard lock(control.mutex);
            control.state.failed = true;
            control.state.last_error = message;
        }
        report({RunEvent::Type::failed, n, sequence, status, message});
    };

    const auto info = instruments_.info(n);
    if (!info) {
        fail(instruments_.identity_error(n), 0);
        return finish();
    }

    // Waits for the lost instrument to come back on the bus and re-opens it; false when
    // the run stops first.
    auto recover = [&] {
        set_phase(ChannelState::Phase::lost);
        while (!should_stop()) {
            if (instruments_.came_back(n) && instruments_.reopen_for(n)) {
                report({RunEvent::Type::back, n, sequence, 0, who + " is back; settings restored"});
                set_phase(ChannelState::Phase::running);
                return true;
            }
            rest(channel, SteadyClock::now() + bus_look_every, false);
        }
        return false;
    };
    // After a failed operation: whether to go on (recovered, or worth retrying). With
    // recovery an unplug is no failure unless the instrument is still gone at the end.
    auto after_failure = [&](const InstrumentError& error, const std::string& operation) {
        const std::string message = who + ": " + operation + " failed: " + error.cause();
        if (error.unplugged() && plan_.recover) {
            // The bus as it is now, before anyone hears of the loss and plugs it back.
            instruments_.mark_lost(n);
            report({RunEvent::Type::lost, n, sequence, error.status(), message});
            if (recover()) return true;
            fail(who + " left the bus and was not back when the run ended", error.status());
            return false;
        }
        fail(message, error.status());
        if (error.unplugged()) {
            instruments_.mark_lost(n);
            return false;
        }
        if (!plan_.recover) return false;
        rest(channel, SteadyClock::now() + retry_after, false);
        return !should_stop();
    };

    // Applies what the front end asked for; answers false when the instrument failed for good.
    auto apply_requests = [&] {
        Settings pending;
        std::optional<bool> dark_enabled;
        bool dark_wanted = false;
        {
            std::lock_guard lock(control.mutex);
            std::swap(pending, control.pending);
            std::swap(dark_enabled, control.dark_enabled);
            std::swap(dark_wanted, control.dark_wanted);
        }
        if (dark_enabled) ch.corrections.dark_enabled = *dark_enabled;
        // What failed but may work once the instrument is back is asked for again; newer
        // requests made meanwhile win.
        auto ask_again = [&](bool settings, bool dark) {
            std::lock_guard lock(control.mutex);
            if (settings) {
                for (auto member : setting_members) {
                    if (!(control.pending.*member)) control.pending.*member = pending.*member;
                }
            }
            control.dark_wanted = control.dark_wanted || dark;
        };
        try {
            instruments_.apply(n, pending);
        } catch (const OutOfRange& refused) {
            fail(who + ": " + refused.what(), 0);
        } catch (const InstrumentError& error) {
            if (!after_failure(error, error.operation())) return false;
            ask_again(true, dark_wanted);
            return true;
        }
        if (dark_wanted) {
            try {
                ch.corrections.dark = take_dark_spectrum(channel).values;
                report({RunEvent::Type::dark_taken, n, sequence, 0, who + ": dark spectrum taken"});
            } catch (const InstrumentError& error) {
                if (!after_failure(error, "taking a dark spectrum")) return false;
                ask_again(false, true);
            }
        }
        std::lock_guard lock(control.mutex);
        control.state.settings = instruments_.settings(n);
        control.state.dark_available = ch.corrections.dark.has_value();
        control.state.dark_enabled = ch.corrections.dark_enabled;
        return true;
    };

    {
        std::lock_guard lock(control.mutex);
        // The starting settings go through the same path as later changes.
        ask_for(control.pending, ch.settings);
        control.dark_wanted = ch.take_dark_first;
    }
    if (!apply_requests()) return finish();
    set_phase(ChannelState::Phase::running);

    auto next_start = SteadyClock::now();
    while (!should_stop() && (!plan_.count || sequence < *plan_.count)) {
        rest(channel, next_start);
        if (should_stop()) break;
        {
            std::lock_guard lock(control.mutex);
            control.state.phase = control.paused ? ChannelState::Phase::paused : ChannelState::Phase::running;
        }
        if (!apply_requests()) break;
        if (SteadyClock::now() < next_start) continue;  // woken early by a request: rest on

        const std::string operation = "reading " + std::string(kind_name(ch.kind)) + " spectrum " +
                                      std::to_string(sequence);
        Reading reading;
        try {
            reading = instruments_.read_spectrum(n, ch.kind);
        } catch (const InstrumentError& error) {
            if (!after_failure(error, operation)) break;
            next_start = SteadyClock::now();
            continue;
        }
        next_start = std::max(next_start + steady(plan_.interval), SteadyClock::now());

        if (!reading.complete) {
            const std::string message = who + ": spectrum " + std::to_string(sequence) + " is incomplete: " +
                                        std::to_string(reading.delivered) + " of " +
                                        std::to_string(reading.values.size()) + " values arrived (a short reply)";
            if (!plan_.keep_incomplete) {
                fail(message, 0);
                if (plan_.recover) continue;
                break;
            }
            report({RunEvent::Type::incomplete, n, sequence, 0, message});
        }

        SpectrumRecord record;
        record.instrument = info;
        record.sequence = sequence;
        record.started = reading.started;
        record.ended = reading.ended;
        const Settings in_force = instruments_.settings(n);
        record.integration_time_us = in_force.integration_time_us.value_or(0);
        record.averages = in_force.averages.value_or(1);
        record.boxcar = in_force.boxcar.value_or(0);
        record.kind = kind_name(ch.kind);
        record.complete = reading.complete;
        record.values = std::move(reading.values);
        apply_corrections(ch.corrections, *info, record);
        deliver(record);
        ++sequence;
        std::lock_guard lock(control.mutex);
        control.state.spectra = sequence;
    }
    finish();
}

}  // namespace kavri::acquisition
