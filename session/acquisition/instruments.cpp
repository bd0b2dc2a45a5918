#include "acquisition/instruments.h"

#include "acquisition/calibration.h"
#include "acquisition/facts.h"
#include "acquisition/usb_bus.h"

#include <kavri.h>
#include <libusb.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <utility>

namespace kavri::acquisition {
namespace {

constexpr int family_number_zelto = 0;
constexpr int family_number_ocean = 2;  // the brevon set: model names from the identity text
constexpr int text_buffer_size = 80;    // room for every identity text the library writes

// The serial number without the Ocean-compatible "~"; where the serial read answers
// nothing, the part after the "~" of an Ocean-compatible "MODEL~SERIAL" model text.
std::string serial_text_of(const char* serial_number, const std::string& model_text) {
    std::string serial = printable(serial_number, text_buffer_size);
    if (!serial.empty() && serial.front() == '~') serial.erase(0, 1);
    const auto separator = model_text.find('~');
    if (serial.empty() && separator != std::string::npos) serial = model_text.substr(separator + 1);
    return serial;
}

std::uint16_t vendor_of(Family family) { return family_facts(family).vendor_id; }

using SpectrumCall = int (*)(int, int*, double*, int);

SpectrumCall spectrum_call(SpectrumKind kind) {
    switch (kind) {
        case SpectrumKind::raw: return libkavri_get_raw_spectrum;
        case SpectrumKind::reduced: return libkavri_get_reduced_spectrum;
        case SpectrumKind::processed: return libkavri_get_processed_spectrum;
    }
    return libkavri_get_raw_spectrum;
}

}  // namespace

std::string printable(const char* text, std::size_t max_length) {
    std::string result;
    for (std::size_t i = 0; i < max_length && text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        result += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return result;
}

std::string status_name(int status) {
    return std::string(libusb_error_name(status)) + " (" + std::to_string(status) + ")";
}

bool InstrumentError::unplugged() const { return status_ == LIBUSB_ERROR_NO_DEVICE; }

const char* kind_name(SpectrumKind kind) {
    switch (kind) {
        case SpectrumKind::raw: return "raw";
        case SpectrumKind::reduced: return "reduced";
        case SpectrumKind::processed: return "processed";
    }
    return "raw";
}

std::optional<SpectrumKind> kind_from_name(const std::string& name) {
    for (auto kind : {SpectrumKind::raw, SpectrumKind::reduced, SpectrumKind::processed}) {
        if (name == kind_name(kind)) return kind;
    }
    return std::nullopt;
}

// --- the gate between calls and reopen, and each instrument's turn ----------------------

namespace {

// The gates this thread holds and how many times: a thread inside a call may call again
// without waiting (a reopen waiting for the gate would otherwise wait for that thread).
// Plain arrays: nothing to destroy, so a hold released as the thread ends still finds them.
struct HeldGate {
    const Instruments* owner;
    int depth;
};
constexpr int most_gates_held = 8;  // Instruments objects one thread is inside at once
thread_local HeldGate held_gates[most_gates_held];
thread_local int gates_held = 0;

HeldGate* held_gate(const Instruments* owner) {
    for (int i = 0; i < gates_held; ++i) {
        if (held_gates[i].owner == owner) return &held_gates[i];
    }
    return nullptr;
}

}  // namespace

bool Instruments::holds_gate() const { return held_gate(this) != nullptr; }

void Instruments::enter_shared() {
    if (auto* held = held_gate(this)) {
        ++held->depth;
        return;
    }
    if (gates_held == most_gates_held) throw std::logic_error("a thread inside calls of too many Instruments at once");
    {
        std::unique_lock lock(gate_mutex_);
        gate_changed_.wait(lock, [&] { return !reopen_waiting_ && !reopening_; });
        ++calls_in_flight_;
    }
    held_gates[gates_held++] = {this, 1};
}

void Instruments::leave_shared() {
    auto* held = held_gate(this);
    if (held == nullptr || --held->depth > 0) return;
    *held = held_gates[--gates_held];  // the last one takes its place
    std::lock_guard lock(gate_mutex_);
    if (--calls_in_flight_ == 0) gate_changed_.notify_all();
}

void Instruments::Turn::lock() {
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    if (depth_ > 0 && holder_ == me) {
        ++depth_;
        return;
    }
    const std::uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] { return serving_ == ticket; });
    holder_ = me;
    depth_ = 1;
}

void Instruments::Turn::unlock() {
    std::lock_guard lock(mutex_);
    if (--depth_ > 0) return;
    holder_ = std::thread::id();
    ++serving_;
    changed_.notify_all();
}

Instruments::Hold::Hold(Instruments& owner, int instrument) : owner_(owner), instrument_(instrument) {
    const auto n = static_cast<std::size_t>(instrument);
    if (instrument < 0 || instrument >= owner_.count()) throw std::out_of_range("no instrument " + std::to_string(instrument));
    owner_.enter_shared();
    owner_.turns_[n]->lock();
    std::lock_guard lock(owner_.gate_mutex_);
    index_ = owner_.slots_[n].index;
}

Instruments::Hold::~Hold() {
    owner_.turns_[static_cast<std::size_t>(instrument_)]->unlock();
    owner_.leave_shared();
}

Instruments::Pass::Pass(Instruments& owner, int instrument, const std::string& operation)
    : hold_(owner, instrument) {
    index = hold_.index();
    if (index < 0) {
        throw InstrumentError(instrument, owner.label(instrument), operation, "the instrument is not connected");
    }
}

InstrumentError Instruments::transfer_failed(int instrument, const std::string& operation, int status) const {
    return InstrumentError(instrument, label(instrument), operation, status_name(status), status);
}

// --- opening ----------------------------------------------------------------------------

Instruments::Instruments() {
    slots_.reserve(most_instruments);
    turns_.reserve(most_instruments);
    open_all();
    for (int n = 0; n < count(); ++n) turns_.push_back(std::make_unique<Turn>());
    // Read the identities in parallel: a silent instrument costs its wait bounds once.
    std::vector<std::future<Identity>> identities;
    for (int n = 0; n < count(); ++n) {
        identities.push_back(std::async(std::launch::async, [this, n] {
            return read_identity(slots_[static_cast<std::size_t>(n)].index, family(n), n);
        }));
    }
    for (int n = 0; n < count(); ++n) {
        Identity identity = identities[static_cast<std::size_t>(n)].get();
        auto& slot = slots_[static_cast<std::size_t>(n)];
        slot.info = std::move(identity.info);
        slot.identity_error = std::move(identity.error);
        slot.identity_reason = identity.reason;
        slot.identity_status = identity.status;
    }

    // Spectrometers on the bus that the open-all did not take: find out why while this
    // process holds none of them (a held one would itself look busy), then open again.
    int expected = 0;
    for (const auto& device : spectrometers_on_bus()) {
        if (family_of_vendor(device.vendor_id)) ++expected;
    }
    if (expected > count()) {
        close_all();
        opening_refusals_ = refused_opens();
        opening_problems_ = describe_refusals(opening_refusals_);
        std::lock_guard one_at_a_time(reopen_mutex_);
        reopen_locked();
    }
    note_bus();
}

Instruments::~Instruments() {
    try {
        close();
    } catch (const std::logic_error&) {
        close_all();  // destroyed from within a call: nothing left to wait for
    }
}

void Instruments::close() {
    if (holds_gate()) throw std::logic_error("closing the instruments from within a call on one of them");
    std::lock_guard one_at_a_time(reopen_mutex_);
    {
        std::unique_lock lock(gate_mutex_);
        if (closed_) return;
        reopen_waiting_ = true;
        gate_changed_.wait(lock, [&] { return calls_in_flight_ == 0; });
        reopen_waiting_ = false;
        closed_ = true;
        for (auto& slot : slots_) slot.index = -1;
    }
    close_all();
    gate_changed_.notify_all();
}

void Instruments::open_all() {
    const int zelto = std::max(libkavri_open_all_spectrometers(family_number_zelto, 0, -1), 0);
    const int ocean = std::max(libkavri_open_all_spectrometers(family_number_ocean, 0, -1), 0);
    for (int i = 0; i < std::min(zelto + ocean, most_instruments); ++i) {
        Slot slot;
        slot.family = i < zelto ? Family::zelto : Family::ocean;
        slot.index = i;
        slots_.push_back(std::move(slot));
    }
    count_.store(static_cast<int>(slots_.size()), std::memory_order_release);
}

void Instruments::close_all() {
    // Each family's close-all releases its own device list; the first one closes every
    // instrument of both families, the second then finds nothing more to close.
    libzelto_close_all_spectrometers(0);
    libbrevon_close_all_spectrometers(0);
}

Instruments::Identity Instruments::read_identity(int index, Family family, int number) {
    auto info = std::make_shared<InstrumentInfo>();
    info->index = number;
    info->family = family_name(family);
    const std::string who = "instrument " + std::to_string(number) + " (" + family_name(family) + ")";
    auto checked = [&](const char* operation, auto&& call) {
        int status = 0;
        const auto result = call(&status);
        if (status != 0) throw InstrumentError(number, who, operation, status_name(status), status);
        return result;
    };
    try {
        std::array<char, text_buffer_size> model{};
        checked("reading the model", [&](int* status) { return libkavri_get_model(index, status, model.data(), 64); });
        // Ocean-compatible instruments answer "MODEL~SERIAL"; zelto ones the model alone.
        const std::string model_text = printable(model.data(), model.size());
        const auto separator = model_text.find('~');
        info->model = model_text.substr(0, separator);

        std::array<char, text_buffer_size> serial_number{};
        checked("reading the serial number", [&](int* status) {
            return libkavri_get_serial_number(index, status, serial_number.data(), 64);
        });
        // Zelto serial numbers fill up to 16 bytes without a terminator; the buffer is
        // larger and zeroed, so the text ends in time.
        info->serial_number = serial_text_of(serial_number.data(), model_text);

        info->pixel_count = checked("reading the pixel count",
                                    [&](int* status) { return libkavri_get_raw_spectrum_length(index, status); });
        if (info->pixel_count <= 0) throw InstrumentError(number, who + " reports no pixels");

        info->wavelengths_nm.assign(static_cast<std::size_t>(info->pixel_count), 0.0);
        const int delivered = checked("reading the wavelength calibration", [&](int* status) {
            return libkavri_get_wavelengths(index, status, info->wavelengths_nm.data(), info->pixel_count);
        });
        if (delivered != info->pixel_count) {
            throw InstrumentError(number, who + ": the wavelength calibration gave " + std::to_string(delivered) +
                                              " of " + std::to_string(info->pixel_count) + " values");
        }
        // The library's table stands as it is; whether it can label spectra is judged
        // here, from the table and from the slot texts it was computed from.
        const SlotReader read_slot = [index](int slot, int max_length) -> std::optional<std::string> {
            std::vector<char> text(static_cast<std::size_t>(max_length) + 1, '\0');
            int status = 0;
            libkavri_read_eeprom_slot(index, &status, slot, text.data(), max_length);
            if (status != 0) return std::nullopt;
            return std::string(text.data());
        };
        info->calibration_problem = calibration_problem(family, info->wavelengths_nm, read_slot);
        if (family == Family::zelto) {
            const std::string fallback = pixel_count_fallback(read_slot);
            if (!fallback.empty()) info->notes.push_back(fallback);
        }
    } catch (const InstrumentError& failure) {
        // A transfer that failed says why in its status; a reply that made no sense is a
        // failed transfer of its own kind.
        return {nullptr, failure.what(),
                failure.status() != 0 ? reason_for_libusb_status(failure.status()) : Reason::transfer_failed,
                failure.status()};
    }
    return {std::move(info), "", std::nullopt, 0};
}

// --- what the instruments are -----------------------------------------------------------

const Instruments::Slot& Instruments::slot_at(int instrument) const {
    if (instrument < 0 || instrument >= count()) throw std::out_of_range("no instrument " + std::to_string(instrument));
    return slots_[static_cast<std::size_t>(instrument)];
}

Instruments::Slot& Instruments::slot_at(int instrument) {
    return const_cast<Slot&>(std::as_const(*this).slot_at(instrument));
}

Family Instruments::family(int instrument) const { return slot_at(instrument).family; }

// The identity fields change only in refresh_identity(), under the gate's mutex.
std::shared_ptr<const InstrumentInfo> Instruments::info(int instrument) const {
    const auto& slot = slot_at(instrument);
    std::lock_guard lock(gate_mutex_);
    return slot.info;
}

std::string Instruments::identity_error(int instrument) const {
    const auto& slot = slot_at(instrument);
    std::lock_guard lock(gate_mutex_);
    return slot.identity_error;
}

std::optional<Reason> Instruments::identity_reason(int instrument) const {
    const auto& slot = slot_at(instrument);
    std::lock_guard lock(gate_mutex_);
    return slot.identity_reason;
}

int Instruments::identity_status(int instrument) const {
    const auto& slot = slot_at(instrument);
    std::lock_guard lock(gate_mutex_);
    return slot.identity_status;
}

const InstrumentInfo& Instruments::require_info(int instrument) const {
    const auto identity = info(instrument);
    // The status goes along: it decides the failure's reason (not_connected for one unplugged).
    if (!identity) throw InstrumentError(instrument, identity_error(instrument), identity_status(instrument));
    return *identity;  // a replaced one is kept in retired_infos_
}

std::string Instruments::label(int instrument) const {
    const auto identity = info(instrument);
    std::string text = "instrument " + std::to_string(instrument) + " (";
    if (!identity) return text + family_name(family(instrument)) + ")";
    text += identity->model;
    if (!identity->serial_number.empty()) text += ", " + identity->serial_number;
    return text + ")";
}

std::optional<int> Instruments::find_serial(const std::string& serial, int ordinal) const {
    std::string wanted = serial;
    if (!wanted.empty() && wanted.front() == '~') wanted.erase(0, 1);
    if (wanted.empty() || ordinal < 0) return std::nullopt;
    int seen = 0;
    for (int n = 0; n < count(); ++n) {
        const auto identity = info(n);
        if (identity && identity->serial_number == wanted && seen++ == ordinal) return n;
    }
    return std::nullopt;
}

int Instruments::ordinal(int instrument) const {
    const auto identity = info(instrument);
    if (!identity) return 0;
    int before = 0;
    for (int n = 0; n < instrument; ++n) {
        const auto other = info(n);
        if (other && other->serial_number == identity->serial_number) ++before;
    }
    return before;
}

// --- settings -----------------------------------------------------------------------------

void Instruments::send_setting(int instrument, const char* operation, int value,
                               int (*send)(int, int*, int), std::optional<int> Settings::*remembered) {
    Settings one;
    one.*remembered = value;
    check_settings(instrument, one);
    // Sent and remembered under one turn: a read never sees one without the other.
    Hold turn(*this, instrument);
    call(instrument, operation, [&](int index, int* status) { return send(index, status, value); });
    std::lock_guard lock(gate_mutex_);
    slot_at(instrument).settings.*remembered = value;
}

void Instruments::set_integration_time_us(int instrument, int microseconds) {
    send_setting(instrument, "setting the integration time", microseconds,
                 libkavri_set_integration_time_microsec, &Settings::integration_time_us);
}

void Instruments::set_averages(int instrument, int averages) {
    send_setting(instrument, "setting the averages", averages, libkavri_set_average, &Settings::averages);
}

void Instruments::set_boxcar(int instrument, int boxcar) {
    send_setting(instrument, "setting the boxcar width", boxcar, libkavri_set_boxcar, &Settings::boxcar);
}

void Instruments::set_trigger_mode(int instrument, int mode) {
    send_setting(instrument, "setting the trigger mode", mode, libkavri_set_trigger_mode,
                 &Settings::trigger_mode);
}

void check_settings(const Settings& settings, Family family) {
    if (settings.integration_time_us) require_within("integration_time_us", family, *settings.integration_time_us);
    if (settings.averages) require_within("averages", family, *settings.averages);
    if (settings.boxcar) require_within("boxcar", family, *settings.boxcar);
    if (settings.trigger_mode) require_within("trigger_mode", family, *settings.trigger_mode);
}

void Instruments::check_settings(int instrument, const Settings& settings) const {
    acquisition::check_settings(settings, family(instrument));
    const auto& identity = info(instrument);
    if (!settings.boxcar || !identity) return;
    // The widest boxcar is a fact of the family (facts.json): below the pixel count.
    const int widest = widest_boxcar(family(instrument), identity->pixel_count);
    if (*settings.boxcar > widest) {
        throw OutOfRange("boxcar width " + std::to_string(*settings.boxcar) + " pixels is out of range for an instrument of " +
                         std::to_string(identity->pixel_count) + " pixels: 0 to " + std::to_string(widest) +
                         " (below its pixel count)");
    }
}

void Instruments::apply(int instrument, const Settings& settings) {
    // Check them all before sending any, so that a refusal leaves the instrument as it was.
    check_settings(instrument, settings);
    if (settings.integration_time_us) set_integration_time_us(instrument, *settings.integration_time_us);
    if (settings.averages) set_averages(instrument, *settings.averages);
    if (settings.boxcar) set_boxcar(instrument, *settings.boxcar);
    if (settings.trigger_mode) set_trigger_mode(instrument, *settings.trigger_mode);
}

Settings Instruments::settings(int instrument) const {
    std::lock_guard lock(gate_mutex_);
    return slot_at(instrument).settings;
}

bool Instruments::set_shutter_open(int instrument, bool open) {
    // The generic set moves zelto shutters only; Ocean-compatible instruments, opened
    // through the brevon set, have their own command.
    const int result = call(instrument, open ? "opening the shutter" : "closing the shutter",
                            [&](int index, int* status) {
                                return family(instrument) == Family::zelto
                                           ? libkavri_set_shutter_open(index, status, open ? 1 : 0)
                                           : libbrevon_set_shutter_open(index, status, open ? 1 : 0);
                            });
    return result != 0;
}

// --- spectra --------------------------------------------------------------------------------

Reading Instruments::read_spectrum(int instrument, SpectrumKind kind) {
    const auto identity = info(instrument);
    if (!identity) throw InstrumentError(instrument, identity_error(instrument));
    const InstrumentInfo& info = *identity;  // as it is now, should refresh_identity() replace it meanwhile
    const auto pixels = static_cast<std::size_t>(info.pixel_count);
    // Values the reply did not bring stay as they were: NaN marks them.
    std::vector<double> buffer(std::max<std::size_t>(static_cast<std::size_t>(most_pixels()), pixels),
                               std::numeric_limits<double>::quiet_NaN());
    Reading reading;
    Hold turn(*this, instrument);  // the settings stay those of this read
    reading.settings = settings(instrument);
    reading.started = WallClock::now();
    const int answered = call(instrument, std::string("reading a ") + kind_name(kind) + " spectrum",
                              [&](int index, int* status) {
                                  return spectrum_call(kind)(index, status, buffer.data(),
                                                             static_cast<int>(buffer.size()));
                              });
    reading.ended = WallClock::now();
    buffer.resize(pixels);
    const auto first_missing = std::find_if(buffer.begin(), buffer.end(), [](double v) { return std::isnan(v); });
    reading.delivered = static_cast<int>(first_missing - buffer.begin());
    reading.complete = answered >= info.pixel_count && reading.delivered == info.pixel_count;
    reading.values = std::move(buffer);
    return reading;
}

// --- losing and finding instruments -------------------------------------------------------

bool Instruments::connected(int instrument) const {
    std::lock_guard lock(gate_mutex_);
    return slot_at(instrument).index >= 0;
}

void Instruments::mark_lost(int instrument) {
    const int on_bus = count_on_bus(vendor_of(family(instrument)));
    std::lock_guard lock(gate_mutex_);
    auto& slot = slot_at(instrument);
    slot.index = -1;
    slot.lowest_on_bus = on_bus;
}

bool Instruments::came_back(int instrument) {
    const int on_bus = count_on_bus(vendor_of(family(instrument)));
    std::lock_guard lock(gate_mutex_);
    auto& slot = slot_at(instrument);
    if (slot.index >= 0) return true;
    // A device that unplugged itself may stay listed; one plugged in again is counted anew.
    if (slot.lowest_on_bus < 0 || on_bus < slot.lowest_on_bus) slot.lowest_on_bus = on_bus;
    return on_bus > slot.lowest_on_bus;
}

int Instruments::reopen() {
    if (holds_gate()) throw std::logic_error("re-opening the instruments from within a call on one of them");
    std::lock_guard one_at_a_time(reopen_mutex_);
    return reopen_locked();
}

bool Instruments::reopen_for(int instrument) {
    if (holds_gate()) throw std::logic_error("re-opening the instruments from within a call on one of them");
    std::lock_guard one_at_a_time(reopen_mutex_);
    // Another thread's reopen may have found it meanwhile.
    if (!connected(instrument)) reopen_locked();
    return connected(instrument);
}

int Instruments::reopen_locked() {
    {
        std::unique_lock lock(gate_mutex_);
        if (closed_) return 0;
        reopen_waiting_ = true;
        gate_changed_.wait(lock, [&] { return calls_in_flight_ == 0; });
        reopen_waiting_ = false;
        reopening_ = true;
    }
    close_all();
    const int zelto = std::max(libkavri_open_all_spectrometers(family_number_zelto, 0, -1), 0);
    const int ocean = std::max(libkavri_open_all_spectrometers(family_number_ocean, 0, -1), 0);

    // Each open instrument's family and serial number, in index order.
    std::map<std::pair<Family, std::string>, std::vector<int>> by_serial;
    for (int index = 0; index < zelto + ocean; ++index) {
        const Family f = index < zelto ? Family::zelto : Family::ocean;
        std::array<char, text_buffer_size> serial_number{};
        std::array<char, text_buffer_size> model{};
        int status = 0;
        libkavri_get_serial_number(index, &status, serial_number.data(), 64);
        if (f == Family::zelto) {
            // The reduced and processed reads are sized by the pixel count it learns.
            libkavri_get_raw_spectrum_length(index, &status);
        } else {
            libkavri_get_model(index, &status, model.data(), 64);
        }
        if (status != 0) continue;
        by_serial[{f, serial_text_of(serial_number.data(), printable(model.data(), model.size()))}].push_back(index);
    }

    int open = 0;
    std::vector<Opened> newcomers;  // opened, matching no slot
    {
        std::lock_guard lock(gate_mutex_);
        // Instruments of one family with the same serial number keep their order.
        for (auto& slot : slots_) {
            slot.index = -1;
            if (!slot.info && slot.adopted_serial.empty()) continue;
            auto& indices = by_serial[{slot.family, slot.info ? slot.info->serial_number : slot.adopted_serial}];
            if (indices.empty()) continue;
            slot.index = indices.front();
            indices.erase(indices.begin());
            slot.lowest_on_bus = -1;
            ++open;
        }
        for (const auto& [key, indices] : by_serial) {
            for (int index : indices) newcomers.push_back({key.first, key.second, index});
        }
    }
    // Still exclusive: every call waits while the newcomers' identities are read.
    std::sort(newcomers.begin(), newcomers.end(),
              [](const Opened& a, const Opened& b) { return a.index < b.index; });
    open += adopt(newcomers);
    note_bus();
    {
        std::lock_guard lock(gate_mutex_);
        reopening_ = false;
    }
    gate_changed_.notify_all();
    for (int n = 0; n < count(); ++n) {
        if (!connected(n)) continue;
        try {
            restore_settings(n);
        } catch (const InstrumentError&) {
            // It failed again at once; its next call reports that.
        }
    }
    return open;
}

int Instruments::adopt(const std::vector<Opened>& opened) {
    int adopted = 0;
    for (const auto& newcomer : opened) {
        const int number = count();
        if (number >= most_instruments) break;
        Identity identity = read_identity(newcomer.index, newcomer.family, number);
        // Nothing would bind one of no serial number and no identity: the next re-open
        // would adopt it once more.
        if (!identity.info && newcomer.serial.empty()) continue;
        Slot slot;
        slot.family = newcomer.family;
        slot.index = newcomer.index;
        slot.adopted_serial = newcomer.serial;
        slot.info = std::move(identity.info);
        slot.identity_error = std::move(identity.error);
        slot.identity_reason = identity.reason;
        slot.identity_status = identity.status;
        {
            std::lock_guard lock(gate_mutex_);
            slots_.push_back(std::move(slot));
            turns_.push_back(std::make_unique<Turn>());
        }
        count_.store(number + 1, std::memory_order_release);
        ++adopted;
    }
    return adopted;
}

void Instruments::note_bus() {
    const std::array<int, 2> on_bus{count_on_bus(zelto_vendor_id), count_on_bus(ocean_vendor_id)};
    std::lock_guard lock(gate_mutex_);
    bus_baseline_ = on_bus;
}

bool Instruments::bus_gained() {
    const std::array<int, 2> on_bus{count_on_bus(zelto_vendor_id), count_on_bus(ocean_vendor_id)};
    std::lock_guard lock(gate_mutex_);
    bool gained = false;
    for (std::size_t f = 0; f < on_bus.size(); ++f) {
        // One that left lowers the baseline, so that plugging it in again counts.
        if (bus_baseline_[f] < 0 || on_bus[f] < bus_baseline_[f]) bus_baseline_[f] = on_bus[f];
        gained = gained || on_bus[f] > bus_baseline_[f];
    }
    return gained;
}

void Instruments::refresh_identity(int instrument) {
    const std::string operation = "re-reading the identity";
    Pass pass(*this, instrument, operation);  // no reopen meanwhile: it would look for the old serial number
    Identity identity = read_identity(pass.index, family(instrument), instrument);
    if (!identity.info) {
        // "instrument 0 (zelto): reading the model failed: ..." names the instrument once more.
        const auto after_who = identity.error.find(": ");
        const std::string cause = after_who == std::string::npos ? identity.error : identity.error.substr(after_who + 2);
        throw InstrumentError(instrument, label(instrument), operation, cause, identity.status);
    }
    std::lock_guard lock(gate_mutex_);
    auto& slot = slot_at(instrument);
    if (slot.info) retired_infos_.push_back(std::move(slot.info));
    slot.info = std::move(identity.info);
    slot.identity_error.clear();
    slot.identity_reason.reset();
    slot.identity_status = 0;
}

void Instruments::restore_settings(int instrument) { apply(instrument, settings(instrument)); }

}  // namespace kavri::acquisition
