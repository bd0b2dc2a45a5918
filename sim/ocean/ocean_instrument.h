// A simulated Ocean-compatible spectrometer (USB vendor id 0x2F4B): answers every
// command of the family with its reply lengths, keeps its settings and its EEPROM
// slots, and delivers lamp-like spectra of 2 x pixels + 1 bytes (the last a trailing
// byte) at the wavelengths its coefficient slots describe.
#pragma once

#include "instrument.h"
#include "lamp.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kavri::sim {

// Everything the instrument remembers from the commands it received.
struct OceanSettings {
    std::uint32_t integration_us = 100000;
    std::uint16_t average = 1;
    std::uint16_t boxcar = 0;
    std::uint16_t trigger_mode = 0;
    std::array<std::uint32_t, 2> trigger_delay{};  // the two 32-bit values
    std::uint16_t trigger_delay_third = 0;
    std::uint8_t shutter_open = 1;
    std::int16_t tec_set_point_tenths = 250;    // 25.0 degrees
    std::int16_t tec_temperature_tenths = 250;  // follows the set point (a settled cooler)
    std::array<std::uint8_t, 256> gpio{};       // outputs set by number
    std::uint8_t laser_on = 0;
    std::uint32_t laser_power = 0;
    std::uint8_t low_pixel_position = 0;
    std::uint16_t usb_serial_protocol = 0;
    int pixel_count = 2048;                     // the spectra's length; set_pixel_count changes it
    std::array<std::uint8_t, 14> balance{};     // bytes 1-14 of the last 9214 balance record
};

class OceanInstrument : public Instrument {
public:
    static constexpr std::uint16_t kVendorId = 0x2F4B;
    static constexpr std::uint16_t kProductId = 0x4010;
    static constexpr const char* kDefaultIdentity = "AQS~S10432";  // 2048 pixels, QS2018
    static constexpr std::uint8_t kTrailingByte = 0xA5;
    static constexpr std::uint8_t kAck = 0x06;
    static constexpr int kMaxSlotBytes = 254;  // a slot reply is at most 256 bytes

    OceanInstrument() : OceanInstrument(kDefaultIdentity) {}
    // The slot-0 identity text, in the tilde form ("GQB~S12345": pixel code G, model
    // code B, serial ~S12345) or the plain-letter form ("F0001": pixel code F). The first
    // letter decides the detector's pixel count, as both entry-point sets read it.
    // An instrument with a tilde-form identity answers the laser switch with 3 bytes.
    explicit OceanInstrument(std::string identity, std::uint16_t vendor_id = kVendorId);

    OceanSettings settings() const;
    // The wavelength of each pixel as the optics place it (what the coefficient slots say).
    std::vector<double> wavelengths_nm() const override;
    void set_optics(std::vector<double> wavelength_nm) override;
    std::vector<LampLine> lamp_lines() const override;
    void set_lamp_lines(std::vector<LampLine> lines) override;

    // What the cooler read answers (tenths of a degree, signed 16-bit on the wire).
    void set_tec_temperature_tenths(std::int16_t tenths);
    // What the GPIO input read answers.
    void set_gpio_input(std::uint8_t value);
    // Whether the laser switch command is answered with 3 bytes.
    void set_laser_switch_answers(bool answers);

protected:
    void handle_frame(std::span<const std::uint8_t> frame) override;
    void power_on_locked() override;

private:
    void reply(Bytes data) { queue_reply(0x81, std::move(data)); }
    void reply_u16(unsigned value) { reply({std::uint8_t(value & 0xFF), std::uint8_t(value >> 8)}); }
    Bytes spectrum_locked();
    std::vector<double> wavelengths_locked() const;

    OceanSettings settings_;
    int detector_pixels_ = 0;  // what the pixel count is at power-on
    std::uint8_t gpio_input_ = 0;
    bool laser_switch_answers_ = false;
    LampSpectrum lamp_;
    std::vector<double> optics_;  // set_optics: the wavelengths the light follows, whatever the slots say
};

}  // namespace kavri::sim
