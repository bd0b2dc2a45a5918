#include "live_source.h"

#include "kavri/session.h"

#include <kavri.h>
#include <libusb.h>

#include <map>

namespace kavri::view {
namespace {

constexpr std::uint16_t zelto_vendor_id = 0x088D;
constexpr std::uint16_t ocean_vendor_id = 0x2F4B;
constexpr auto bus_check_interval = std::chrono::milliseconds(500);
constexpr auto retry_interval = std::chrono::milliseconds(1000);

// How many devices of each vendor the bus shows now (a look at the bus, no open).
std::map<std::uint16_t, int> devices_on_bus() {
    std::map<std::uint16_t, int> counts;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return counts;
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor descriptor{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0) ++counts[descriptor.idVendor];
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    libusb_exit(context);
    return counts;
}

std::string describe(const acquisition::InstrumentInfo& info) {
    return "instrument " + std::to_string(info.index) + " (" + info.model + " " + info.serial_number + ")";
}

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

LiveSource::LiveSource(const std::vector<int>& indices) : session_(std::make_unique<cli::Session>()) {
    std::vector<int> chosen = indices;
    if (chosen.empty()) {
        session_->require(0);  // says "no instrument found" when there is none
        for (int i = 0; i < session_->count(); ++i) chosen.push_back(i);
    }
    for (const int index : chosen) {
        if (position_of(index) >= 0) continue;  // named twice
        const auto& identity = session_->identity(index);
        auto info = std::make_shared<acquisition::InstrumentInfo>();
        info->index = index;
        info->family = cli::family_name(identity.family);
        info->model = identity.model;
        info->serial_number = identity.serial_number;
        info->pixel_count = identity.pixel_count;
        info->wavelengths_nm = identity.wavelengths_nm;
        auto instrument = std::make_unique<Instrument>();
        instrument->info = std::move(info);
        instrument->vendor_id = identity.family == cli::Family::zelto ? zelto_vendor_id : ocean_vendor_id;
        instrument->device_index = index;
        instruments_.push_back(std::move(instrument));
    }
}

LiveSource::~LiveSource() { stop(); }

void LiveSource::stop() {
    stopping_ = true;
    for (auto& instrument : instruments_) {
        { std::lock_guard lock(instrument->mutex); }
        instrument->wake.notify_all();
    }
    for (auto& instrument : instruments_) {
        if (instrument->thread.joinable()) instrument->thread.join();
    }
}

void LiveSource::start(RecordSink on_record, StateSink on_state) {
    on_record_ = std::move(on_record);
    on_state_ = std::move(on_state);
    for (auto& instrument : instruments_) {
        instrument->thread = std::thread([this, &instrument = *instrument] { run(instrument); });
    }
}

int LiveSource::position_of(int index) const {
    for (std::size_t i = 0; i < instruments_.size(); ++i) {
        if (instruments_[i]->info->index == index) return static_cast<int>(i);
    }
    return -1;
}

std::shared_ptr<const acquisition::InstrumentInfo> LiveSource::info(int position) const {
    return instruments_.at(static_cast<std::size_t>(position))->info;
}

Settings LiveSource::settings(int position) const {
    const auto& instrument = *instruments_.at(static_cast<std::size_t>(position));
    std::lock_guard lock(instrument.mutex);
    return instrument.settings;
}

InstrumentStatus LiveSource::status(int position) const {
    const auto& instrument = *instruments_.at(static_cast<std::size_t>(position));
    std::lock_guard lock(instrument.mutex);
    return instrument.status;
}

void LiveSource::change(int position, const SettingsChange& change) {
    auto& instrument = *instruments_.at(static_cast<std::size_t>(position));
    {
        std::lock_guard lock(instrument.mutex);
        if (change.subtract_dark.value_or(false) && instrument.dark.empty() && !instrument.dark_wanted) {
            throw RequestError(409, "no dark spectrum yet: take one first (POST /api/instruments/" +
                                        std::to_string(instrument.info->index) + "/dark)");
        }
        auto& s = instrument.settings;
        s.integration_time_us = change.integration_time_us.value_or(s.integration_time_us);
        s.averages = change.averages.value_or(s.averages);
        s.boxcar = change.boxcar.value_or(s.boxcar);
        s.subtract_dark = change.subtract_dark.value_or(s.subtract_dark);
        s.running = change.running.value_or(s.running);
        if (change.integration_time_us || change.averages || change.boxcar) instrument.settings_sent = false;
    }
    instrument.wake.notify_all();
}

void LiveSource::take_dark(int position) {
    auto& instrument = *instruments_.at(static_cast<std::size_t>(position));
    {
        std::lock_guard lock(instrument.mutex);
        instrument.dark_wanted = true;
    }
    instrument.wake.notify_all();
}

void LiveSource::report(Instrument& instrument, InstrumentState state, std::string message) {
    {
        std::lock_guard lock(instrument.mutex);
        instrument.status.state = state;
        instrument.status.message = std::move(message);
        instrument.status.has_dark = !instrument.dark.empty();
    }
    on_state_(position_of(instrument.info->index));
}

bool LiveSource::wait_or_stop(Instrument& instrument, std::chrono::milliseconds pause) {
    std::unique_lock lock(instrument.mutex);
    instrument.wake.wait_for(lock, pause, [&] { return stopping_.load(); });
    return !stopping_;
}

bool LiveSource::send_settings(Instrument& instrument, const Settings& settings, int& failed_status) {
    std::lock_guard library(library_mutex_);
    const int index = instrument.device_index;
    int status = 0;
    libkavri_set_integration_time_microsec(index, &status, settings.integration_time_us);
    if (status == 0) libkavri_set_average(index, &status, settings.averages);
    if (status == 0) libkavri_set_boxcar(index, &status, settings.boxcar);
    failed_status = status;
    return status == 0;
}

bool LiveSource::reopen_when_back(Instrument& instrument) {
    // Every instrument is opened again, under the library lock: an open-all closes all.
    // Only once the bus shows as many devices of this vendor as at the start.
    std::map<std::uint16_t, int> expected;
    for (const auto& other : instruments_) ++expected[other->vendor_id];
    while (!stopping_) {
        const auto on_bus = devices_on_bus();
        const auto found = on_bus.find(instrument.vendor_id);
        if (found != on_bus.end() && found->second >= expected[instrument.vendor_id]) {
            std::lock_guard library(library_mutex_);
            try {
                session_.reset();
                session_ = std::make_unique<cli::Session>();
                std::map<std::string, int> index_of_serial;
                for (int i = 0; i < session_->count(); ++i) index_of_serial[session_->identity(i).serial_number] = i;
                bool back = false;
                for (auto& other : instruments_) {
                    const auto index = index_of_serial.find(other->info->serial_number);
                    if (index == index_of_serial.end()) continue;
                    other->device_index = index->second;
                    std::lock_guard lock(other->mutex);
                    other->settings_sent = false;  // a fresh open: send them again
                    if (other.get() == &instrument) back = true;
                }
                if (back) return true;
            } catch (const std::exception&) {
                // Not all of it answers yet: look again.
            }
        }
        if (!wait_or_stop(instrument, bus_check_interval)) break;
    }
    return false;
}

void LiveSource::run(Instrument& instrument) {
    const auto& info = *instrument.info;
    std::vector<double> values(static_cast<std::size_t>(info.pixel_count));
    std::uint64_t sequence = 0;
    bool recovering = false;
    report(instrument, InstrumentState::running, "");

    while (!stopping_) {
        Settings settings;
        bool send = false;
        bool take_dark = false;
        {
            std::unique_lock lock(instrument.mutex);
            if (!instrument.settings.running) {
                if (instrument.status.state != InstrumentState::paused) {
                    lock.unlock();
                    report(instrument, InstrumentState::paused, "");
                    lock.lock();
                }
                instrument.wake.wait(lock, [&] { return stopping_ || instrument.settings.running; });
                if (stopping_) break;
                lock.unlock();
                report(instrument, InstrumentState::running, "");
                continue;
            }
            settings = instrument.settings;
            send = !instrument.settings_sent;
            instrument.settings_sent = true;
            take_dark = instrument.dark_wanted;
        }

        int status = 0;
        std::string what;
        auto record = std::make_shared<acquisition::SpectrumRecord>();
        if (send && !send_settings(instrument, settings, status)) {
            what = "sending the settings";
        } else {
            std::lock_guard library(library_mutex_);
            record->started = acquisition::WallClock::now();
            const int delivered = libkavri_get_raw_spectrum(instrument.device_index, &status, values.data(),
                                                            info.pixel_count);
            record->ended = acquisition::WallClock::now();
            record->complete = delivered >= info.pixel_count;
            what = "reading spectrum " + std::to_string(sequence);
        }

        if (status != 0) {
            const bool unplugged = status == LIBUSB_ERROR_NO_DEVICE;
            report(instrument, unplugged ? InstrumentState::unplugged : InstrumentState::failed,
                   describe(info) + ": " + what + " failed: " + cli::describe_status(status) +
                       (unplugged ? "; waiting for it to come back" : "; trying again"));
            {
                std::lock_guard lock(instrument.mutex);
                instrument.settings_sent = false;
            }
            recovering = true;
            if (unplugged ? !reopen_when_back(instrument) : !wait_or_stop(instrument, retry_interval)) break;
            continue;
        }

        record->instrument = instrument.info;
        record->sequence = sequence++;
        record->integration_time_us = settings.integration_time_us;
        record->averages = settings.averages;
        record->boxcar = settings.boxcar;
        record->kind = "raw";
        record->values = values;
        {
            std::lock_guard lock(instrument.mutex);
            if (take_dark) {
                instrument.dark = values;
                instrument.dark_wanted = false;
                instrument.settings.subtract_dark = true;
            } else if (instrument.settings.subtract_dark && instrument.dark.size() == values.size()) {
                for (std::size_t i = 0; i < values.size(); ++i) record->values[i] -= instrument.dark[i];
                record->kind = "dark-corrected";
            }
            ++instrument.status.spectra;
        }
        if (recovering || take_dark) {
            recovering = false;
            report(instrument, InstrumentState::running,
                   take_dark ? "dark spectrum taken" : describe(info) + " is back");
        }
        on_record_(position_of(info.index), std::move(record));
    }
}

}  // namespace kavri::view
