#include "zelto_instrument.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kavri::sim {

namespace {

// The instrument's command set, as its firmware knows it.
enum Opcode : std::uint8_t {
    kRawSpectrum = 0x15,
    kReducedSpectrum = 0x16,
    kProcessedSpectrum = 0x1A,
    kIntegrationTime = 0x1F,
    kTriggerMode = 0x20,
    kAverage = 0x21,
    kBoxcar = 0x22,
    kLightMode = 0x25,
    kExternalTriggerParameter = 0x26,
    kExternalTriggerTimeout = 0x27,
    kGpioOutput = 0x29,
    kGpioInput = 0x2A,
    kShutter = 0x2B,
    kWatchdog = 0x2D,
    kRunningMode = 0x2F,
    kLaserPower = 0x30,
    kLaserSwitch = 0x31,
    kTecReadSetPoint = 0x36,
    kTecSetPoint = 0x37,
    kWriteSlot = 0x5B,
    kReadSlot = 0x5C,
    kFlushEeprom = 0x5F,
    kReadEeprom = 0x60,
    kSaveReference = 0x61,
    kSaveDark = 0x62,
    kStm32Version = 0x63,
    kFpgaVersion = 0x66,
};

constexpr std::uint8_t kReplyEndpoint = 0x81;
constexpr std::uint8_t kSpectrumEndpoint = 0x82;
constexpr int kMaxSlotReply = 256;
constexpr int kSensorValues = 4096;

// A 2048-pixel instrument's dispersion, about 200 nm to 1100 nm.
constexpr std::array<double, 6> kCalibration2048 = {199.8643, 0.4642151, -1.187e-05,
                                                    2.35e-10, -1.2e-14,  2.0e-18};

// Little-endian argument fields; bytes that did not arrive read as 0.
std::uint32_t field(std::span<const std::uint8_t> frame, std::size_t at, int width) {
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i)
        if (at + i < frame.size()) v |= static_cast<std::uint32_t>(frame[at + i]) << (8 * i);
    return v;
}
std::uint16_t u16(std::span<const std::uint8_t> frame, std::size_t at) {
    return static_cast<std::uint16_t>(field(frame, at, 2));
}

// Shortest text that reads back as the same double, whatever the locale.
std::string number_text(double v) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, v).ptr;
    return std::string(text, end);
}

Bytes text16(const char* text) {
    Bytes b(16, 0);
    for (std::size_t i = 0; i < b.size() && text[i] != '\0'; ++i) b[i] = text[i];
    return b;
}

void put_values(const std::vector<std::uint16_t>& values, Bytes& out) {
    for (std::uint16_t v : values) {
        out.push_back(v & 0xFF);
        out.push_back(v >> 8);
    }
}

}  // namespace

ZeltoInstrument::ZeltoInstrument(std::string serial, int pixels)
    : Instrument(kVendorId, kProductId, serial),
      pixels_(std::clamp(pixels, 1, kSensorValues)),
      lamp_(noise_seed(serial)) {
    // The same optics spread over another pixel count: x2048 = x * 2048 / pixels.
    const double scale = 2048.0 / pixels_;
    double factor = 1.0;
    for (std::size_t k = 0; k < calibration_.size(); ++k, factor *= scale)
        calibration_[k] = kCalibration2048[k] * factor;
    for (int i = 0; i < pixels_; ++i) {
        const double x = i;
        double s = (x * calibration_[1]) + calibration_[0];
        s = ((x * calibration_[2]) * x) + s;
        s = s + (((x * calibration_[3]) * x) * x);
        s = s + ((((x * calibration_[4]) * x) * x) * x);
        s = s + (((((x * calibration_[5]) * x) * x) * x) * x);
        wavelengths_.push_back(s);
    }

    const std::string model = "ZT-UVN-" + std::to_string(pixels_);
    set_slot_text(0, serial);
    set_slot_text(1, model.substr(0, 3));  // "ZT-"
    set_slot_text(2, model.substr(3, 4));  // "UVN-"
    set_slot_text(3, model.substr(7));     // the pixel count
    set_slot_text(4, std::to_string(pixels_));
    for (int k = 0; k < 6; ++k) set_slot_text(21 + k, number_text(calibration_[k]));
}

void ZeltoInstrument::power_on_locked() {
    const int flushes = settings_.eeprom_flushes;  // what reached the EEPROM stays there
    settings_ = ZeltoSettings{};
    settings_.eeprom_flushes = flushes;
    dark_.clear();
}

ZeltoSettings ZeltoInstrument::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

std::vector<double> ZeltoInstrument::wavelengths_nm() const {
    std::lock_guard lock(mutex_);
    return wavelengths_;
}

void ZeltoInstrument::set_optics(std::vector<double> wavelength_nm) {
    std::lock_guard lock(mutex_);
    wavelength_nm.resize(wavelengths_.size(), wavelength_nm.empty() ? 0.0 : wavelength_nm.back());
    wavelengths_ = std::move(wavelength_nm);
}

std::vector<LampLine> ZeltoInstrument::lamp_lines() const {
    std::lock_guard lock(mutex_);
    return lamp_.lines();
}

void ZeltoInstrument::set_lamp_lines(std::vector<LampLine> lines) {
    std::lock_guard lock(mutex_);
    lamp_.set_lines(std::move(lines));
}

void ZeltoInstrument::set_gpio_input(std::uint8_t selector, std::uint16_t value) {
    std::lock_guard lock(mutex_);
    gpio_inputs_[selector] = value;
}

void ZeltoInstrument::set_reply_override(std::uint8_t opcode, Bytes reply) {
    std::lock_guard lock(mutex_);
    overrides_[opcode] = std::move(reply);
}

void ZeltoInstrument::clear_reply_overrides() {
    std::lock_guard lock(mutex_);
    overrides_.clear();
}

Bytes ZeltoInstrument::ack(std::uint8_t opcode) const { return Bytes{opcode, 0x00}; }

Exposure ZeltoInstrument::exposure_locked() const {
    Exposure e;
    e.integration_us = settings_.integration_us;
    e.averages = std::max<int>(settings_.averages, 1);
    e.light_on = settings_.shutter_open != 0;
    return e;
}

Bytes ZeltoInstrument::spectrum_locked(SpectrumKind kind) {
    std::vector<std::uint16_t> values(static_cast<std::size_t>(pixels_));
    const Exposure exposure = exposure_locked();
    if (kind == SpectrumKind::processed) {
        // Offset removed, then the saved dark spectrum subtracted.
        lamp_.render(wavelengths_, exposure, SpectrumKind::reduced, values);
        for (std::size_t i = 0; i < values.size() && i < dark_.size(); ++i)
            values[i] = values[i] > dark_[i] ? values[i] - dark_[i] : 0;
    } else {
        lamp_.render(wavelengths_, exposure, kind, values);
    }
    Bytes out;
    put_values(values, out);
    if (kind == SpectrumKind::raw) {
        // The raw readout covers the whole sensor; cells past the pixel count are dark.
        std::vector<std::uint16_t> rest(static_cast<std::size_t>(kSensorValues - pixels_));
        std::vector<double> beyond(rest.size(), 0.0);
        Exposure dark = exposure;
        dark.light_on = false;
        lamp_.render(beyond, dark, SpectrumKind::raw, rest);
        put_values(rest, out);
    } else {
        out.push_back(0x00);  // end-of-spectrum byte after the pixel values
    }
    return out;
}

Bytes ZeltoInstrument::eeprom_image_locked() {
    Bytes image;
    for (int slot = 0; slot < kImageSlots; ++slot) {
        Bytes content(kSlotSize, 0xFF);
        auto it = eeprom_locked().find(slot);
        if (it != eeprom_locked().end())
            std::copy_n(it->second.begin(), std::min<std::size_t>(it->second.size(), kSlotSize),
                        content.begin());
        image.insert(image.end(), content.begin(), content.end());
    }
    return image;
}

void ZeltoInstrument::handle_frame(std::span<const std::uint8_t> frame) {
    if (frame.empty()) return;
    const std::uint8_t op = frame[0];
    ZeltoSettings& s = settings_;
    Bytes reply;
    std::uint8_t endpoint = kReplyEndpoint;
    std::chrono::microseconds delay{0};

    switch (op) {
        case kIntegrationTime: s.integration_us = field(frame, 1, 4); reply = ack(op); break;
        case kTriggerMode: s.trigger_mode = u16(frame, 1); reply = ack(op); break;
        case kAverage: s.averages = u16(frame, 1); reply = ack(op); break;
        case kBoxcar: s.boxcar = u16(frame, 1); reply = ack(op); break;
        case kLightMode: s.light_mode = {u16(frame, 1), u16(frame, 3)}; reply = ack(op); break;
        case kExternalTriggerParameter:
            s.external_trigger_parameter = {field(frame, 1, 4), field(frame, 5, 4)};
            reply = ack(op);
            break;
        case kExternalTriggerTimeout: s.external_trigger_timeout = u16(frame, 1); reply = ack(op); break;
        case kGpioOutput: s.gpio_output = {u16(frame, 1), u16(frame, 3)}; reply = ack(op); break;
        case kGpioInput: {
            const std::uint16_t v = gpio_inputs_[static_cast<std::uint8_t>(field(frame, 1, 1))];
            reply = Bytes{static_cast<std::uint8_t>(v & 0xFF), static_cast<std::uint8_t>(v >> 8)};
            break;
        }
        case kShutter: s.shutter_open = u16(frame, 1); reply = ack(op); break;
        case kWatchdog: s.watchdog = {u16(frame, 1), u16(frame, 3)}; reply = ack(op); break;
        case kRunningMode: s.running_mode = u16(frame, 1); reply = ack(op); break;
        case kLaserPower: s.laser_power = {u16(frame, 1), u16(frame, 3)}; reply = ack(op); break;
        case kLaserSwitch: s.laser_switch = {u16(frame, 1), u16(frame, 3)}; reply = ack(op); break;
        case kTecReadSetPoint: {
            const auto t = static_cast<std::uint16_t>(s.tec_set_point_tenths);
            reply = Bytes{static_cast<std::uint8_t>(t & 0xFF), static_cast<std::uint8_t>(t >> 8)};
            break;
        }
        case kTecSetPoint:
            s.tec_set_point_tenths = static_cast<std::int16_t>(u16(frame, 1));
            reply = ack(op);
            break;
        case kSaveReference: s.reference_saved = true; reply = ack(op); break;
        case kSaveDark: {
            Exposure dark = exposure_locked();
            dark.light_on = false;
            dark_.assign(static_cast<std::size_t>(pixels_), 0);
            lamp_.render(wavelengths_, dark, SpectrumKind::reduced, dark_);
            s.dark_saved = true;
            reply = ack(op);
            break;
        }
        case kStm32Version: reply = text16("ZT-STM32 2.4.1"); break;
        case kFpgaVersion: reply = text16("ZT-FPGA 1.7"); break;
        case kWriteSlot:
            if (slot_write_cut_off_locked()) return;
            if (!faults_locked().eeprom_read_only)
                slot_locked(u16(frame, 1)).assign(frame.begin() + std::min<std::size_t>(3, frame.size()),
                                                  frame.end());
            reply = ack(op);
            break;
        case kReadSlot: {
            auto& eeprom = eeprom_locked();
            auto it = eeprom.find(u16(frame, 1));
            reply = it == eeprom.end() ? Bytes(kSlotSize, 0xFF) : it->second;
            if (reply.size() > kMaxSlotReply) reply.resize(kMaxSlotReply);
            break;
        }
        case kFlushEeprom: ++s.eeprom_flushes; reply = ack(op); break;
        case kReadEeprom: reply = eeprom_image_locked(); break;
        case kRawSpectrum:
        case kReducedSpectrum:
        case kProcessedSpectrum: {
            const SpectrumKind kind = op == kRawSpectrum       ? SpectrumKind::raw
                                      : op == kReducedSpectrum ? SpectrumKind::reduced
                                                               : SpectrumKind::processed;
            reply = spectrum_locked(kind);
            endpoint = kSpectrumEndpoint;
            // The detector integrates before the spectrum is ready.
            delay = std::chrono::microseconds(std::int64_t{s.integration_us} *
                                              std::max<int>(s.averages, 1));
            break;
        }
        default:
            return;  // unknown commands are ignored, as the firmware does
    }
    if (auto it = overrides_.find(op); it != overrides_.end()) reply = it->second;
    queue_reply(endpoint, std::move(reply), delay);
}

}  // namespace kavri::sim
