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

// --- the gate between calls and reopen -------------------------------------------------

void Instruments::enter_shared() {
    std::unique_lock lock(gate_mutex_);
    gate_changed_.wait(lock, [&] { return !reopen_waiting_ && !reopening_; });
    ++calls_in_flight_;
}

void Instruments::leave_shared() {
    std::lock_guard lock(gate_mutex_);
    if (--calls_in_flight_ == 0) gate_changed_.notify_all();
}

Instruments::Pass::Pass(Instruments& owner, int instrument, const std::string& operation) : owner_(owner) {
    owner_.enter_shared();
    {
        std::lock_guard lock(owner_.gate_mutex_);
        index = owner_.slots_.at(static_cast<std::size_t>(instrument)).index;
    }
    if (index < 0) {
        owner_.leave_shared();
        throw InstrumentError(instrument, owner_.label(instrument), operation, "the instrument is not connected");
    }
}

Instruments::Pass::~Pass() { owner_.leave_shared(); }

InstrumentError Instruments::transfer_failed(int instrument, const std::string& operation, int status) const {
    return InstrumentError(instrument, label(instrument), operation, status_name(status), status);
}

// --- opening ----------------------------------------------------------------------------

Instruments::Instruments() {
    open_all();
    // Read the identities in parallel: a silent instrument costs its wait bounds once.
    using Identity = std::pair<std::shared_ptr<InstrumentInfo>, std::optional<InstrumentError>>;
    std::vector<std::future<Identity>> identities;
    for (int n = 0; n < count(); ++n) {
        identities.push_back(std::async(std::launch::async, [this, n] {
            std::optional<InstrumentError> failure;
            auto info = read_identity(slots_[static_cast<std::size_t>(n)].index, family(n), n, failure);
            return Identity(std::move(info), std::move(failure));
        }));
    }
    for (int n = 0; n < count(); ++n) {
        auto [info, failure] = identities[static_cast<std::size_t>(n)].get();
        auto& slot = slots_[static_cast<std::size_t>(n)];
        slot.info = std::move(info);
        if (failure) slot.identity_error = failure->what();
        slot.identity_failure = std::move(failure);
    }

    // Spectrometers on the bus that the open-all did not take: find out why while this
    // process holds none of them (a held one would itself look busy), then open again.
    int expected = 0;
    for (const auto& device : spectrometers_on_bus()) {
        if (device.vendor_id == zelto_vendor_id || device.vendor_id == ocean_vendor_id) ++expected;
    }
    if (expected > count()) {
        close_all();
        opening_refusals_ = refused_opens();
        opening_problems_ = describe_refusals(opening_refusals_);
        std::lock_guard one_at_a_time(reopen_mutex_);
        reopen_locked();
    }
}

Instruments::~Instruments() { close_all(); }

void Instruments::open_all() {
    const int zelto = std::max(libkavri_open_all_spectrometers(family_number_zelto, 0, -1), 0);
    const int ocean = std::max(libkavri_open_all_spectrometers(family_number_ocean, 0, -1), 0);
    for (int i = 0; i < zelto + ocean; ++i) {
        Slot slot;
        slot.family = i < zelto ? Family::zelto : Family::ocean;
        slot.index = i;
        slots_.push_back(std::move(slot));
    }
}

void Instruments::close_all() {
    // Each family's close-all releases its own device list; the first one closes every
    // instrument of both families, the second then finds nothing more to close.
    libzelto_close_all_spectrometers(0);
    libbrevon_close_all_spectrometers(0);
}

std::shared_ptr<InstrumentInfo> Instruments::read_identity(int index, Family family, int number,
                                                           std::optional<InstrumentError>& failure_out) {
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
        failure_out = failure;  // with its libusb status, which decides its reason
        return nullptr;
    }
    return info;
}

// --- what the instruments are -----------------------------------------------------------

Family Instruments::family(int instrument) const { return slots_.at(static_cast<std::size_t>(instrument)).family; }

std::shared_ptr<const InstrumentInfo> Instruments::info(int instrument) const {
    return slots_.at(static_cast<std::size_t>(instrument)).info;
}

const std::string& Instruments::identity_error(int instrument) const {
    return slots_.at(static_cast<std::size_t>(instrument)).identity_error;
}

int Instruments::identity_status(int instrument) const {
    const auto& failure = slots_.at(static_cast<std::size_t>(instrument)).identity_failure;
    return failure ? failure->status() : 0;
}

const InstrumentInfo& Instruments::require_info(int instrument) const {
    const auto& slot = slots_.at(static_cast<std::size_t>(instrument));
    if (!slot.info) {
        if (slot.identity_failure) throw *slot.identity_failure;
        throw InstrumentError(instrument, slot.identity_error);
    }
    return *slot.info;
}

std::string Instruments::label(int instrument) const {
    const auto& slot = slots_.at(static_cast<std::size_t>(instrument));
    std::string text = "instrument " + std::to_string(instrument) + " (";
    if (!slot.info) return text + family_name(slot.family) + ")";
    text += slot.info->model;
    if (!slot.info->serial_number.empty()) text += ", " + slot.info->serial_number;
    return text + ")";
}

std::optional<int> Instruments::find_serial(const std::string& serial) const {
    std::string wanted = serial;
    if (!wanted.empty() && wanted.front() == '~') wanted.erase(0, 1);
    for (int n = 0; n < count(); ++n) {
        const auto& info = slots_[static_cast<std::size_t>(n)].info;
        if (info && info->serial_number == wanted) return n;
    }
    return std::nullopt;
}

// --- settings -----------------------------------------------------------------------------

void Instruments::send_setting(int instrument, const char* field, const char* operation, int value,
                               int (*send)(int, int*, int), std::optional<int> Settings::*remembered) {
    require_within(field, family(instrument), value);
    call(instrument, operation, [&](int index, int* status) { return send(index, status, value); });
    std::lock_guard lock(gate_mutex_);
    slots_[static_cast<std::size_t>(instrument)].settings.*remembered = value;
}

void Instruments::set_integration_time_us(int instrument, int microseconds) {
    send_setting(instrument, "integration_time_us", "setting the integration time", microseconds,
                 libkavri_set_integration_time_microsec, &Settings::integration_time_us);
}

void Instruments::set_averages(int instrument, int averages) {
    send_setting(instrument, "averages", "setting the averages", averages, libkavri_set_average, &Settings::averages);
}

void Instruments::set_boxcar(int instrument, int boxcar) {
    send_setting(instrument, "boxcar", "setting the boxcar width", boxcar, libkavri_set_boxcar, &Settings::boxcar);
}

void Instruments::set_trigger_mode(int instrument, int mode) {
    send_setting(instrument, "trigger_mode", "setting the trigger mode", mode, libkavri_set_trigger_mode,
                 &Settings::trigger_mode);
}

void check_settings(const Settings& settings, Family family) {
    if (settings.integration_time_us) require_within("integration_time_us", family, *settings.integration_time_us);
    if (settings.averages) require_within("averages", family, *settings.averages);
    if (settings.boxcar) require_within("boxcar", family, *settings.boxcar);
    if (settings.trigger_mode) require_within("trigger_mode", family, *settings.trigger_mode);
}

void Instruments::apply(int instrument, const Settings& settings) {
    // Check them all before sending any, so that a refusal leaves the instrument as it was.
    check_settings(settings, family(instrument));
    if (settings.integration_time_us) set_integration_time_us(instrument, *settings.integration_time_us);
    if (settings.averages) set_averages(instrument, *settings.averages);
    if (settings.boxcar) set_boxcar(instrument, *settings.boxcar);
    if (settings.trigger_mode) set_trigger_mode(instrument, *settings.trigger_mode);
}

Settings Instruments::settings(int instrument) const {
    std::lock_guard lock(gate_mutex_);
    return slots_.at(static_cast<std::size_t>(instrument)).settings;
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
    const auto& info = require_info(instrument);
    const auto pixels = static_cast<std::size_t>(info.pixel_count);
    // Values the reply did not bring stay as they were: NaN marks them.
    std::vector<double> buffer(std::max<std::size_t>(static_cast<std::size_t>(most_pixels()), pixels),
                               std::numeric_limits<double>::quiet_NaN());
    Reading reading;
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
    return slots_.at(static_cast<std::size_t>(instrument)).index >= 0;
}

void Instruments::mark_lost(int instrument) {
    const int on_bus = count_on_bus(vendor_of(family(instrument)));
    std::lock_guard lock(gate_mutex_);
    auto& slot = slots_.at(static_cast<std::size_t>(instrument));
    slot.index = -1;
    slot.lowest_on_bus = on_bus;
}

bool Instruments::came_back(int instrument) {
    const int on_bus = count_on_bus(vendor_of(family(instrument)));
    std::lock_guard lock(gate_mutex_);
    auto& slot = slots_.at(static_cast<std::size_t>(instrument));
    if (slot.index >= 0) return true;
    // A device that unplugged itself may stay listed; one plugged in again is counted anew.
    if (slot.lowest_on_bus < 0 || on_bus < slot.lowest_on_bus) slot.lowest_on_bus = on_bus;
    return on_bus > slot.lowest_on_bus;
}

int Instruments::reopen() {
    std::lock_guard one_at_a_time(reopen_mutex_);
    return reopen_locked();
}

bool Instruments::reopen_for(int instrument) {
    std::lock_guard one_at_a_time(reopen_mutex_);
    // Another thread's reopen may have found it meanwhile.
    if (!connected(instrument)) reopen_locked();
    return connected(instrument);
}

int Instruments::reopen_locked() {
    {
        std::unique_lock lock(gate_mutex_);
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
    {
        std::lock_guard lock(gate_mutex_);
        // Instruments of one family with the same serial number keep their order.
        for (auto& slot : slots_) {
            slot.index = -1;
            if (!slot.info) continue;
            auto& indices = by_serial[{slot.family, slot.info->serial_number}];
            if (indices.empty()) continue;
            slot.index = indices.front();
            indices.erase(indices.begin());
            slot.lowest_on_bus = -1;
            ++open;
        }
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

void Instruments::restore_settings(int instrument) { apply(instrument, settings(instrument)); }

}  // namespace kavri::acquisition
