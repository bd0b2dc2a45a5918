#include "live_source.h"

#include "common/errors.h"
#include "common/selection.h"

namespace kavri::view {
namespace {

using acquisition::RunEvent;

// What the view sets when it starts: a known state for every control on the page.
constexpr int starting_integration_time_us = 100000;

}  // namespace

const char* state_name(InstrumentState state) {
    switch (state) {
        case InstrumentState::running: return "running";
        case InstrumentState::paused: return "paused";
        case InstrumentState::failed: return "failed";
        case InstrumentState::unplugged: return "unplugged";
    }
    return "failed";
}

LiveSource::LiveSource(acquisition::Instruments& instruments, const std::vector<int>& chosen)
    : instruments_(instruments), chosen_(chosen) {
    std::vector<acquisition::Channel> channels;
    for (const int number : chosen) {
        View view;
        view.info = instruments.info(number);
        if (!view.info) continue;  // its identity could not be read: left_out() says why
        view.family = instruments.family(number);
        view.settings.integration_time_us = starting_integration_time_us;
        views_.push_back(std::move(view));

        acquisition::Channel channel;
        channel.instrument = number;
        channel.settings.integration_time_us = starting_integration_time_us;
        channel.settings.averages = 1;
        channel.settings.boxcar = 0;
        channels.push_back(std::move(channel));
    }
    if (views_.empty()) {
        const auto why = chosen.empty() ? std::nullopt : why_missing(chosen.front());
        throw cli::Failure(why ? why->reason : cli::Reason::no_such_instrument,
                           "no instrument to show: " + (chosen.empty() ? std::string("none found") : left_out()));
    }
    acquisition::Plan plan;
    plan.count.reset();           // until the view stops
    plan.recover = true;          // wait for an unplugged instrument, open it again
    plan.keep_incomplete = true;  // a short spectrum is shown, with its gap
    run_ = std::make_unique<acquisition::AcquisitionRun>(instruments_, std::move(channels), plan);
}

LiveSource::~LiveSource() { stop(); }

std::optional<LiveSource::Missing> LiveSource::why_missing(int index) const {
    const std::string missing = "no instrument " + std::to_string(index) + " in this view";
    if (index >= 0 && index < instruments_.count() && !instruments_.info(index)) {
        return Missing{cli::identity_reason(instruments_, index), missing + ": " + instruments_.identity_error(index)};
    }
    if (index >= instruments_.count() && !instruments_.opening_refusals().empty()) {
        return Missing{cli::refusal_reason(instruments_.opening_refusals().front()),
                       missing + ": spectrometers are on the bus but could not be opened:\n" +
                           instruments_.opening_problems()};
    }
    return std::nullopt;
}

std::string LiveSource::left_out() const {
    std::string text;
    for (const int number : chosen_) {
        if (position_of(number) < 0) text += (text.empty() ? "" : "\n") + instruments_.identity_error(number);
    }
    return text;
}

void LiveSource::start(RecordSink on_record, StateSink on_state) {
    on_record_ = std::move(on_record);
    on_state_ = std::move(on_state);
    run_->on_spectrum = [this](const acquisition::SpectrumRecord& record) {
        const int position = position_of(record.instrument->index);
        bool answers_again = false;
        {
            std::lock_guard lock(mutex_);
            auto& status = views_[static_cast<std::size_t>(position)].status;
            status.spectra = record.sequence + 1;
            answers_again = status.state == InstrumentState::failed;
            if (answers_again) {
                status.state = InstrumentState::running;
                status.reason.reset();
                status.message = instruments_.label(record.instrument->index) + " answers again";
            }
        }
        if (answers_again) on_state_(position);
        on_record_(position, std::make_shared<const acquisition::SpectrumRecord>(record));
    };
    run_->on_event = [this](const RunEvent& event) { on_event(event); };
    for (int position = 0; position < count(); ++position) on_state_(position);
    run_->start();
}

void LiveSource::stop() {
    if (!run_) return;
    run_->stop();
    if (!run_->abandoned()) run_->wait();
}

bool LiveSource::stop_within(acquisition::Seconds bound) {
    if (!run_) return true;
    run_->stop();
    if (run_->wait_for(bound)) return true;
    run_->abandon();
    return run_->wait_for(acquisition::Seconds(0));
}

std::optional<LiveSource::InFlight> LiveSource::in_flight(int position) const {
    const auto state = run_->state(static_cast<std::size_t>(position));
    if (!state.in_flight_since || !state.in_flight_until) return std::nullopt;
    // The settings in force: what the core sent before this read (changes wait for the next).
    return InFlight{*state.in_flight_since, *state.in_flight_until, state.settings};
}

void LiveSource::on_event(const RunEvent& event) {
    const int position = position_of(event.instrument);
    if (position < 0) return;
    {
        std::lock_guard lock(mutex_);
        auto& view = views_[static_cast<std::size_t>(position)];
        auto& status = view.status;
        std::string message = event.message;
        switch (event.type) {
            case RunEvent::Type::failed:
            case RunEvent::Type::silent:  // retried until it answers; shown as failed meanwhile
                status.state = InstrumentState::failed;
                status.reason = event.reason;
                break;
            case RunEvent::Type::answering: break;  // its next spectrum sets it running
            case RunEvent::Type::gap: return;       // the card says it runs; the gap is the log's
            case RunEvent::Type::lost:
                // The failure before it names the spectrum and the libusb error: keep it.
                if (status.state == InstrumentState::failed) message = status.message + "; waiting for it to come back";
                status.state = InstrumentState::unplugged;
                status.reason = event.reason;
                break;
            case RunEvent::Type::back:
                status.state = view.settings.running ? InstrumentState::running : InstrumentState::paused;
                status.reason.reset();
                break;
            case RunEvent::Type::dark_taken:
                status.has_dark = true;
                status.dark_applied = true;
                view.dark_asked = false;
                view.settings.subtract_dark = true;
                break;
            case RunEvent::Type::correction_left_out:  // the message is the notice; the
            case RunEvent::Type::correction_applied:   // spectra's kind says it too
                status.dark_applied = event.type == RunEvent::Type::correction_applied;
                break;
            case RunEvent::Type::long_spectrum: break;  // the state says when it is due
            case RunEvent::Type::done: return;  // the view is stopping
            case RunEvent::Type::incomplete:
            case RunEvent::Type::writer_failed: break;
        }
        if (event.type != RunEvent::Type::long_spectrum) status.message = std::move(message);
    }
    on_state_(position);
}

int LiveSource::position_of(int index) const {
    for (std::size_t i = 0; i < views_.size(); ++i) {
        if (views_[i].info->index == index) return static_cast<int>(i);
    }
    return -1;
}

std::shared_ptr<const acquisition::InstrumentInfo> LiveSource::info(int position) const {
    return views_.at(static_cast<std::size_t>(position)).info;
}

acquisition::Family LiveSource::family(int position) const {
    return views_.at(static_cast<std::size_t>(position)).family;
}

Settings LiveSource::settings(int position) const {
    std::lock_guard lock(mutex_);
    return views_.at(static_cast<std::size_t>(position)).settings;
}

InstrumentStatus LiveSource::status(int position) const {
    std::lock_guard lock(mutex_);
    return views_.at(static_cast<std::size_t>(position)).status;
}

void LiveSource::change(int position, const SettingsChange& change) {
    const auto channel = static_cast<std::size_t>(position);
    acquisition::Settings instrument_settings;
    instrument_settings.integration_time_us = change.integration_time_us;
    instrument_settings.averages = change.averages;
    instrument_settings.boxcar = change.boxcar;
    std::lock_guard lock(mutex_);
    auto& view = views_.at(channel);
    if (change.subtract_dark.value_or(false) && !view.status.has_dark && !view.dark_asked) {
        throw RequestError(acquisition::Reason::wrong_state, "no dark spectrum yet: take one first (POST /api/instruments/" +
                                    std::to_string(view.info->index) + "/dark)");
    }
    if (change.subtract_dark.value_or(false) && view.status.has_dark && !view.dark_asked) {
        // The dark holds for the settings it was taken with: those the spectra will have
        // once this change is in force.
        if (const auto dark = run_->state(channel).dark_taken) {
            acquisition::Settings after;
            after.integration_time_us = change.integration_time_us.value_or(view.settings.integration_time_us);
            after.averages = change.averages.value_or(view.settings.averages);
            after.boxcar = change.boxcar.value_or(view.settings.boxcar);
            acquisition::CorrectionSpectrum taken;
            taken.taken = *dark;
            const auto mismatch = acquisition::correction_mismatch(
                "dark", taken, acquisition::spectra_settings(*view.info, after, acquisition::SpectrumKind::raw));
            if (!mismatch.empty()) throw RequestError(acquisition::Reason::settings_mismatch, mismatch);
        }
    }
    try {
        run_->change(channel, instrument_settings);
    } catch (const acquisition::OutOfRange& refused) {
        throw RequestError(acquisition::Reason::out_of_range, refused.what());
    }
    auto& s = view.settings;
    s.integration_time_us = change.integration_time_us.value_or(s.integration_time_us);
    s.averages = change.averages.value_or(s.averages);
    s.boxcar = change.boxcar.value_or(s.boxcar);
    if (change.subtract_dark) {
        s.subtract_dark = *change.subtract_dark;
        run_->set_dark_enabled(channel, s.subtract_dark);
    }
    if (change.running) {
        s.running = *change.running;
        run_->pause(channel, !s.running);
        if (view.status.state == InstrumentState::running || view.status.state == InstrumentState::paused) {
            view.status.state = s.running ? InstrumentState::running : InstrumentState::paused;
        }
    }
}

void LiveSource::take_dark(int position) {
    {
        std::lock_guard lock(mutex_);
        views_.at(static_cast<std::size_t>(position)).dark_asked = true;
    }
    run_->set_dark_enabled(static_cast<std::size_t>(position), true);  // a new dark is used at once
    run_->take_dark(static_cast<std::size_t>(position));
}

}  // namespace kavri::view
