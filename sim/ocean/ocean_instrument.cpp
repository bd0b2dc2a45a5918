#include "ocean_instrument.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

namespace kavri::sim {

namespace {

// The detector behind a pixel-count code letter.
int detector_pixels(char code) {
    switch (code) {
        case 'B': case 'I': case 'U': case 'V': return 512;
        case 'F': return 256;
        case 'G': return 4096;
        case 'R': return 1024;
        default: return 2048;
    }
}

// Slots holding the coefficients c0..c5 of the wavelength polynomial.
constexpr int kCoefficientSlots[6] = {1, 2, 3, 4, 19, 20};

// A calibration over about 190-1035 nm, whatever the pixel count: in u = pixel /
// (pixels - 1) it is 190 + 880 u - 45 u^2 + 12 u^3 - 3 u^4 + 0.8 u^5.
constexpr double kShapeNm[6] = {190.0, 880.0, -45.0, 12.0, -3.0, 0.8};

std::string coefficient_text(double value) {
    char text[32];
    auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 10);
    return ec == std::errc{} ? std::string(text, end) : std::string("0");
}

double parse_text(const Bytes& slot) {
    const char* begin = reinterpret_cast<const char*>(slot.data());
    const char* end = begin + slot.size();
    end = std::find(begin, end, '\0');
    while (begin < end && *begin == ' ') ++begin;
    if (begin < end && *begin == '+') ++begin;
    double value = 0.0;
    std::from_chars(begin, end, value);
    return value;
}

bool is(std::span<const std::uint8_t> f, std::initializer_list<std::uint8_t> head, std::size_t length) {
    return f.size() == length && std::equal(head.begin(), head.end(), f.begin());
}

std::uint16_t u16(std::span<const std::uint8_t> f, std::size_t at) {
    return static_cast<std::uint16_t>(f[at] | (f[at + 1] << 8));
}

std::uint32_t u32(std::span<const std::uint8_t> f, std::size_t at) {
    return f[at] | (f[at + 1] << 8u) | (f[at + 2] << 16u) | (std::uint32_t(f[at + 3]) << 24u);
}

// Each instrument its own noise, the same on every run.
std::uint32_t noise_seed(const std::string& identity) {
    std::uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : identity) h = (h ^ c) * 16777619u;
    return h;
}

Bytes version_reply(const char* text) {
    Bytes out(16, 0);
    std::memcpy(out.data(), text, std::min<std::size_t>(std::strlen(text), 16));
    return out;
}

}  // namespace

OceanInstrument::OceanInstrument(std::string identity, std::uint16_t vendor_id)
    : Instrument(vendor_id, kProductId, "OCN-" + identity), lamp_(noise_seed(identity)) {
    detector_pixels_ = detector_pixels(identity.empty() ? '\0' : identity[0]);
    settings_.pixel_count = detector_pixels_;
    laser_switch_answers_ = identity.find('~') == 3;
    set_slot_text(0, identity);
    const double last_pixel = settings_.pixel_count - 1;
    double scale = 1.0;
    for (int k = 0; k < 6; ++k) {
        set_slot_text(kCoefficientSlots[k], coefficient_text(kShapeNm[k] / scale));
        scale *= last_pixel;
    }
}

void OceanInstrument::power_on_locked() {
    settings_ = OceanSettings{};
    settings_.pixel_count = detector_pixels_;
}

OceanSettings OceanInstrument::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

void OceanInstrument::set_tec_temperature_tenths(std::int16_t tenths) {
    std::lock_guard lock(mutex_);
    settings_.tec_temperature_tenths = tenths;
}

void OceanInstrument::set_gpio_input(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    gpio_input_ = value;
}

void OceanInstrument::set_laser_switch_answers(bool answers) {
    std::lock_guard lock(mutex_);
    laser_switch_answers_ = answers;
}

std::vector<double> OceanInstrument::wavelengths_nm() const {
    std::lock_guard lock(mutex_);
    return wavelengths_locked();
}

void OceanInstrument::set_optics(std::vector<double> wavelength_nm) {
    std::lock_guard lock(mutex_);
    optics_ = std::move(wavelength_nm);
}

std::vector<LampLine> OceanInstrument::lamp_lines() const {
    std::lock_guard lock(mutex_);
    return lamp_.lines();
}

void OceanInstrument::set_lamp_lines(std::vector<LampLine> lines) {
    std::lock_guard lock(mutex_);
    lamp_.set_lines(std::move(lines));
}

std::vector<double> OceanInstrument::wavelengths_locked() const {
    if (!optics_.empty()) {
        std::vector<double> nm = optics_;
        nm.resize(static_cast<std::size_t>(settings_.pixel_count), optics_.back());
        return nm;
    }
    // The base class hands out its slots only for changing them.
    const std::map<int, Bytes>& eeprom = const_cast<OceanInstrument*>(this)->eeprom_locked();
    double c[6] = {};
    for (int k = 0; k < 6; ++k) {
        auto it = eeprom.find(kCoefficientSlots[k]);
        if (it != eeprom.end()) c[k] = parse_text(it->second);
    }
    std::vector<double> nm(static_cast<std::size_t>(settings_.pixel_count));
    for (std::size_t i = 0; i < nm.size(); ++i) {
        const double x = static_cast<double>(i);
        nm[i] = c[0] + x * (c[1] + x * (c[2] + x * (c[3] + x * (c[4] + x * c[5]))));
    }
    return nm;
}

Bytes OceanInstrument::spectrum_locked() {
    const std::vector<double> nm = wavelengths_locked();
    std::vector<std::uint16_t> counts(nm.size());
    Exposure exposure;
    exposure.integration_us = settings_.integration_us;
    exposure.averages = std::max<int>(settings_.average, 1);
    exposure.light_on = settings_.shutter_open != 0;
    lamp_.render(nm, exposure, SpectrumKind::raw, counts);

    Bytes out;
    out.reserve(2 * counts.size() + 1);
    for (std::uint16_t v : counts) {
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    out.push_back(kTrailingByte);
    return out;
}

void OceanInstrument::handle_frame(std::span<const std::uint8_t> f) {
    if (f.empty()) return;
    OceanSettings& s = settings_;
    const std::size_t n = f.size();
    switch (f[0]) {
        case 0x02: if (n == 5) s.integration_us = u32(f, 1); break;
        case 0x17: if (n == 5) { s.integration_us = u32(f, 1); reply({kAck}); } break;
        case 0x0A: if (n == 3) s.trigger_mode = u16(f, 1); break;
        case 0x18: if (n == 3) { s.trigger_mode = u16(f, 1); reply({kAck}); } break;
        case 0x16:
            if (n == 11) {
                s.trigger_delay = {u32(f, 1), u32(f, 5)};
                s.trigger_delay_third = u16(f, 9);
            }
            break;
        case 0x14: if (n == 3) s.average = u16(f, 1); break;
        case 0x15: if (n == 1) reply_u16(s.average); break;
        case 0x45: if (n == 3) s.boxcar = u16(f, 1); break;
        case 0x50:  // alone: boxcar query; 15 bytes: balance record
            if (n == 1) reply_u16(s.boxcar);
            if (n == 15) std::copy(f.begin() + 1, f.end(), s.balance.begin());
            break;
        case 0x51:
            if (n == 1) {
                Bytes r{0x51};
                r.insert(r.end(), s.balance.begin(), s.balance.end());
                reply(std::move(r));
            }
            break;
        case 0x49: if (n == 2) s.shutter_open = f[1]; break;
        case 0x72:  // alone: GPIO input; 01 00 / 02 00: cooler
            if (n == 1) reply({gpio_input_});
            if (is(f, {0x72, 0x01, 0x00}, 3)) reply_u16(static_cast<std::uint16_t>(s.tec_temperature_tenths));
            if (is(f, {0x72, 0x02, 0x00}, 3)) reply_u16(static_cast<std::uint16_t>(s.tec_set_point_tenths));
            break;
        case 0x73:
            if (n == 3) s.tec_set_point_tenths = s.tec_temperature_tenths = static_cast<std::int16_t>(u16(f, 1));
            break;
        case 0x40:
            if (is(f, {0x40, 0x01}, 2)) reply(version_reply("STM32 V1.4.2"));
            if (is(f, {0x40, 0x02}, 2)) reply(version_reply("FPGA V2.0.1"));
            break;
        case 0x19: if (n == 3) s.gpio[f[1]] = f[2]; break;
        case 0x1A: if (n == 2) reply_u16(s.gpio[f[1]]); break;
        case 0x11:
            if (n == 2) {
                s.laser_on = f[1];
                if (laser_switch_answers_) reply({0x11, f[1], kAck});
            }
            break;
        case 0x0F: if (n == 5) s.laser_power = u32(f, 1); break;
        case 0x6C:
            if (is(f, {0x6C, 0x00, 0x01}, 4)) s.low_pixel_position = f[3];
            if (is(f, {0x6C, 0x00, 0x02}, 5)) s.usb_serial_protocol = u16(f, 3);
            break;
        case 0x6D:
            if (is(f, {0x6D, 0x00, 0x01}, 3)) reply({s.low_pixel_position});
            if (is(f, {0x6D, 0x00, 0x02}, 3)) reply_u16(s.usb_serial_protocol);
            if (is(f, {0x6D, 0x00, 0x03}, 5)) s.pixel_count = std::clamp<int>(u16(f, 3), 1, 4096);
            break;
        case 0x05:  // slot read: a 2-byte header, then the slot's bytes
            if (n == 2) {
                Bytes r{0x05, f[1]};
                auto it = eeprom_locked().find(f[1]);
                if (it != eeprom_locked().end())
                    r.insert(r.end(), it->second.begin(),
                             it->second.begin() + std::min<std::size_t>(it->second.size(), kMaxSlotBytes));
                reply(std::move(r));
            }
            break;
        case 0x06:  // slot write: the bytes after the slot number, as sent
            if (slot_write_cut_off_locked()) return;
            if (n >= 2 && !faults_locked().eeprom_read_only) slot_locked(f[1]) = Bytes(f.begin() + 2, f.end());
            break;
        case 0x09:  // the spectrum is ready once the acquisition is over
            if (n == 1) {
                const auto acquisition = std::chrono::microseconds(
                    std::int64_t(s.integration_us) * std::max<int>(s.average, 1));
                queue_reply(0x82, spectrum_locked(), acquisition);
            }
            break;
        default: break;  // unknown commands are ignored
    }
}

}  // namespace kavri::sim
