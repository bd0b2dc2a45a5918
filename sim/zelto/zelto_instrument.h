// A simulated zelto spectrometer (USB vendor id 0x088D): answers every opcode of the
// zelto command set, keeps its settings and an EEPROM image, and delivers lamp-like
// spectra at the wavelengths its calibration slots describe.
#pragma once

#include "instrument.h"
#include "lamp.h"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kavri::sim {

// Everything the instrument remembers from the commands it received.
struct ZeltoSettings {
    std::uint32_t integration_us = 10000;
    std::uint16_t averages = 1;
    std::uint16_t boxcar = 0;
    std::uint16_t trigger_mode = 0;
    std::array<std::uint32_t, 2> external_trigger_parameter{};
    std::uint16_t external_trigger_timeout = 0;
    std::array<std::uint16_t, 2> light_mode{};
    std::array<std::uint16_t, 2> gpio_output{};
    std::uint16_t shutter_open = 1;
    std::array<std::uint16_t, 2> watchdog{};
    std::uint16_t running_mode = 0;
    std::array<std::uint16_t, 2> laser_power{};
    std::array<std::uint16_t, 2> laser_switch{};
    std::int16_t tec_set_point_tenths = 250;  // 25.0 degrees
    bool reference_saved = false;
    bool dark_saved = false;
    int eeprom_flushes = 0;
};

class ZeltoInstrument : public Instrument {
public:
    static constexpr std::uint16_t kVendorId = 0x088D;
    static constexpr std::uint16_t kProductId = 0x5A10;
    static constexpr int kSlotSize = 64;      // an erased slot answers 64 bytes of 0xFF
    static constexpr int kImageSlots = 32;    // slots in the whole-EEPROM image
    static constexpr int kRawBytes = 8192;    // the raw readout: 4096 sensor values

    // Pixel count 256, 512, 1024, 2048 or 4096; the calibration spans about 200-1100 nm.
    explicit ZeltoInstrument(std::string serial = "ZT24A0117", int pixels = 2048);

    int pixels() const { return pixels_; }
    ZeltoSettings settings() const;
    // The wavelength of each pixel as the optics place it (what the EEPROM texts say).
    std::vector<double> wavelengths_nm() const override;
    void set_optics(std::vector<double> wavelength_nm) override;
    std::vector<LampLine> lamp_lines() const override;
    void set_lamp_lines(std::vector<LampLine> lines) override;
    // The coefficients c0..c5 written to slots 21-26.
    std::array<double, 6> calibration() const { return calibration_; }

    // What the GPIO input read answers for a selector (0 unless set).
    void set_gpio_input(std::uint8_t selector, std::uint16_t value);
    // Answers `opcode` with exactly these bytes from now on (settings still change);
    // for spectra on 0x82, otherwise on 0x81.
    void set_reply_override(std::uint8_t opcode, Bytes reply);
    void clear_reply_overrides();

protected:
    void handle_frame(std::span<const std::uint8_t> frame) override;
    void power_on_locked() override;

private:
    Bytes ack(std::uint8_t opcode) const;
    Bytes spectrum_locked(SpectrumKind kind);
    Exposure exposure_locked() const;
    Bytes eeprom_image_locked();

    int pixels_;
    std::array<double, 6> calibration_{};
    std::vector<double> wavelengths_;
    ZeltoSettings settings_;
    std::vector<std::uint16_t> dark_;  // saved by the dark-capture command
    std::map<std::uint8_t, std::uint16_t> gpio_inputs_;
    std::map<std::uint8_t, Bytes> overrides_;
    LampSpectrum lamp_;
};

}  // namespace kavri::sim
