#include "frames.h"

#include "json_text.h"

#include "common/spectrum.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

namespace kavri::view {
namespace {

constexpr int lines_per_spectrum = 5;

// Shortest text that reads back to the same double: "1234" for 1234.0, "0.25", "1e-07";
// null where there is no value (a pixel that did not arrive): JSON has no NaN.
void append_numbers(std::string& out, const std::vector<double>& values) {
    out += '[';
    char text[32];
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        if (!std::isfinite(values[i])) {
            out += "null";
            continue;
        }
        const auto end = std::to_chars(text, text + sizeof text, values[i]).ptr;
        out.append(text, end);
    }
    out += ']';
}

}  // namespace

const char* x_axis_name(const acquisition::InstrumentInfo& instrument) {
    return instrument.calibrated() ? "wavelength_nm" : "pixel";
}

std::string spectrum_json(const acquisition::SpectrumRecord& record, bool with_wavelengths) {
    const auto& instrument = *record.instrument;
    nlohmann::json lines = nlohmann::json::array();
    const bool calibrated = instrument.calibrated();
    for (const auto& line : cli::strongest_lines(instrument.wavelengths_nm, record.values, lines_per_spectrum)) {
        lines.push_back({{"wavelength_nm", calibrated ? nlohmann::json(line.wavelength_nm) : nlohmann::json(nullptr)},
                         {"counts", line.counts},
                         {"pixel", line.pixel}});
    }
    const nlohmann::json head = {
        {"index", instrument.index},
        {"serial_number", instrument.serial_number},
        {"sequence", record.sequence},
        {"started", acquisition::iso8601_utc(record.started)},
        {"ended", acquisition::iso8601_utc(record.ended)},
        {"settings", {{"integration_time_us", record.integration_time_us},
                      {"averages", record.averages},
                      {"boxcar", record.boxcar}}},
        {"kind", record.kind},
        {"status", record.status},
        {"complete", record.complete},
        {"saturated_pixels", cli::saturated_pixels(record.values)},
        {"x_axis", x_axis_name(instrument)},
        {"lines", lines},
    };
    std::string text = json_text(head);  // a serial number may hold any byte
    text.pop_back();  // the closing brace: the arrays follow
    if (with_wavelengths) {
        text += ",\"wavelengths_nm\":";
        if (calibrated) {
            append_numbers(text, instrument.wavelengths_nm);
        } else {
            text += "null";
        }
    }
    text += ",\"values\":";
    append_numbers(text, record.values);
    text += '}';
    return text;
}

FrameBoard::FrameBoard(int instruments, std::size_t history)
    : slots_(static_cast<std::size_t>(instruments)), history_size_(history) {}

void FrameBoard::publish_spectrum(int index, std::shared_ptr<const acquisition::SpectrumRecord> record) {
    // Formatted once here, outside the lock, for every reader.
    auto frame = std::make_shared<const Frame>(Frame{"spectrum", spectrum_json(*record, false)});
    {
        std::lock_guard lock(mutex_);
        auto& slot = slots_.at(static_cast<std::size_t>(index));
        ++slot.spectrum_version;
        slot.spectrum = std::move(frame);
        if (slot.history.size() == history_size_) slot.history.erase(slot.history.begin());
        slot.history.push_back(std::move(record));
    }
    changed_.notify_all();
}

void FrameBoard::publish_state(int index, std::string state_json) {
    auto frame = std::make_shared<const Frame>(Frame{"state", std::move(state_json)});
    {
        std::lock_guard lock(mutex_);
        auto& slot = slots_.at(static_cast<std::size_t>(index));
        ++slot.state_version;
        slot.state = std::move(frame);
    }
    changed_.notify_all();
}

std::shared_ptr<const acquisition::SpectrumRecord> FrameBoard::latest(int index) const {
    std::lock_guard lock(mutex_);
    const auto& history = slots_.at(static_cast<std::size_t>(index)).history;
    return history.empty() ? nullptr : history.back();
}

std::shared_ptr<const acquisition::SpectrumRecord> FrameBoard::find(int index, std::uint64_t sequence) const {
    std::lock_guard lock(mutex_);
    for (const auto& record : slots_.at(static_cast<std::size_t>(index)).history) {
        if (record->sequence == sequence) return record;
    }
    return nullptr;
}

FrameBoard::Cursor FrameBoard::new_cursor() const {
    std::lock_guard lock(mutex_);
    // A new reader gets every instrument's newest frames first.
    return Cursor{std::vector<std::uint64_t>(slots_.size(), 0), std::vector<std::uint64_t>(slots_.size(), 0)};
}

std::vector<std::shared_ptr<const Frame>> FrameBoard::wait_newer(Cursor& cursor, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto has_news = [&] {
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (slots_[i].spectrum_version != cursor.spectrum_versions[i] ||
                slots_[i].state_version != cursor.state_versions[i]) {
                return true;
            }
        }
        return false;
    };
    if (!changed_.wait_for(lock, timeout, [&] { return stopped_ || has_news(); }) || stopped_) return {};

    std::vector<std::shared_ptr<const Frame>> frames;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].state_version != cursor.state_versions[i]) {
            cursor.state_versions[i] = slots_[i].state_version;
            frames.push_back(slots_[i].state);
        }
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].spectrum_version != cursor.spectrum_versions[i]) {
            cursor.spectrum_versions[i] = slots_[i].spectrum_version;
            frames.push_back(slots_[i].spectrum);
        }
    }
    return frames;
}

std::shared_ptr<const Frame> FrameBoard::next_newer(Cursor& cursor) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].state_version != cursor.state_versions[i]) {
            cursor.state_versions[i] = slots_[i].state_version;
            return slots_[i].state;
        }
    }
    for (std::size_t step = 0; step < slots_.size(); ++step) {
        const std::size_t i = (cursor.turn + step) % slots_.size();
        if (slots_[i].spectrum_version != cursor.spectrum_versions[i]) {
            cursor.spectrum_versions[i] = slots_[i].spectrum_version;
            cursor.turn = i + 1;
            return slots_[i].spectrum;
        }
    }
    return nullptr;
}

void FrameBoard::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

bool FrameBoard::stopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

}  // namespace kavri::view
