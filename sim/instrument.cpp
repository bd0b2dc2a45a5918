#include "instrument.h"

#include <cerrno>

namespace kavri::sim {

Instrument::Instrument(std::uint16_t vendor_id, std::uint16_t product_id, std::string name)
    : vendor_id_(vendor_id), product_id_(product_id), name_(std::move(name)) {}

Faults Instrument::faults() const {
    std::lock_guard lock(mutex_);
    return faults_;
}

void Instrument::set_faults(const Faults& faults) {
    std::function<void()> listener;
    {
        std::lock_guard lock(mutex_);
        faults_ = faults;
        if (faults_.unplugged) replies_.clear();  // what it was about to send is lost
        listener = faults_listener_;
    }
    if (listener) listener();
}

void Instrument::set_faults_listener(std::function<void()> listener) {
    std::lock_guard lock(mutex_);
    faults_listener_ = std::move(listener);
}

std::vector<Transfer> Instrument::transfers() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<Bytes> Instrument::frames() const {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (const Transfer& t : log_)
        if (t.endpoint == 0x01) out.push_back(t.data);
    return out;
}

void Instrument::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

void Instrument::keep_in_log(Kept kept) {
    std::lock_guard lock(mutex_);
    kept_ = kept;
}

Bytes Instrument::slot(int number) const {
    std::lock_guard lock(mutex_);
    auto it = eeprom_.find(number);
    return it == eeprom_.end() ? Bytes{} : it->second;
}

void Instrument::set_slot(int number, Bytes content) {
    std::lock_guard lock(mutex_);
    eeprom_[number] = std::move(content);
}

void Instrument::clear_slots() {
    std::lock_guard lock(mutex_);
    eeprom_.clear();
}

void Instrument::set_slot_text(int number, const std::string& text) {
    Bytes content(text.begin(), text.end());
    content.push_back(0);
    set_slot(number, std::move(content));
}

void Instrument::power_cycle() {
    std::lock_guard lock(mutex_);
    faults_.unplugged = false;
    faults_.unplug_after_transfers = -1;
    faults_.unplug_at_slot_write = -1;
    faults_.silence_at_slot_write = -1;
    faults_.silent = false;
    transfers_seen_ = 0;
    slot_writes_seen_ = 0;
    replies_.clear();
    power_on_locked();
}

int Instrument::transfer_error() const {
    std::lock_guard lock(mutex_);
    if (faults_.unplugged) return -ENODEV;
    if (faults_.stall) return -EPIPE;
    return 0;
}

bool Instrument::slot_write_cut_off_locked() {
    const int write = slot_writes_seen_++;
    if (write == faults_.unplug_at_slot_write)
        faults_.unplugged = true;
    else if (write == faults_.silence_at_slot_write)
        faults_.silent = true;
    else
        return false;
    replies_.clear();
    return true;
}

void Instrument::count_transfer_locked() {
    ++transfers_seen_;
    if (faults_.unplug_after_transfers >= 0 && transfers_seen_ >= faults_.unplug_after_transfers) {
        faults_.unplugged = true;
        replies_.clear();  // a device that left the bus answers nothing it had queued
    }
}

int Instrument::receive(std::span<const std::uint8_t> frame, Clock::time_point submitted) {
    std::lock_guard lock(mutex_);
    Transfer t;
    t.submitted = submitted;
    t.completed = Clock::now();
    t.endpoint = 0x01;
    t.requested = static_cast<int>(frame.size());
    t.data.assign(frame.begin(), frame.end());
    t.result = faults_.unplugged ? -ENODEV : faults_.stall ? -EPIPE : 0;
    if (kept_ != Kept::nothing) log_.push_back(t);
    if (t.result == 0) {
        count_transfer_locked();
        // Unplugged right after taking the frame: gone before it could answer.
        if (!faults_.silent && !faults_.unplugged) handle_frame(frame);
    }
    return t.result;
}

void Instrument::queue_reply(std::uint8_t endpoint, Bytes data, std::chrono::microseconds delay) {
    replies_[endpoint].push_back(Reply{std::move(data), Clock::now() + delay});
}

std::optional<Clock::time_point> Instrument::reply_ready(std::uint8_t endpoint) const {
    std::lock_guard lock(mutex_);
    auto it = replies_.find(endpoint);
    if (it == replies_.end() || it->second.empty()) return std::nullopt;
    return it->second.front().ready;
}

std::optional<Reply> Instrument::take_reply(std::uint8_t endpoint) {
    std::lock_guard lock(mutex_);
    auto it = replies_.find(endpoint);
    if (it == replies_.end() || it->second.empty()) return std::nullopt;
    Reply r = std::move(it->second.front());
    it->second.pop_front();
    if (faults_.short_reply >= 0 && r.data.size() > static_cast<std::size_t>(faults_.short_reply))
        r.data.resize(static_cast<std::size_t>(faults_.short_reply));
    if (faults_.oversized_reply > 0)
        r.data.resize(r.data.size() + static_cast<std::size_t>(faults_.oversized_reply), 0x5A);
    return r;
}

void Instrument::log_in(const Transfer& transfer) {
    std::lock_guard lock(mutex_);
    if (kept_ == Kept::everything) log_.push_back(transfer);
    if (transfer.result == 0) count_transfer_locked();
}

}  // namespace kavri::sim
