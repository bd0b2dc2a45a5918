// Synthetic spectra that look like a calibration lamp: emission lines at known
// wavelengths on a baseline with noise, scaled by integration time and averaging,
// saturating at 65535. Shared by every instrument model.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kavri::sim {

// What the instrument puts into a spectrum.
enum class SpectrumKind {
    raw,        // detector counts: electronic offset + light + noise
    reduced,    // offset removed
    processed,  // offset and the saved dark spectrum removed
};

struct Exposure {
    double integration_us = 100000.0;
    int averages = 1;
    bool light_on = true;   // false: the shutter is closed or the lamp is off
};

// The strongest lines the lamp emits (nm); tests and examples look for them.
std::span<const double> lamp_lines_nm();

// One emission line: where, and its peak in counts per millisecond.
struct LampLine {
    double nm = 0.0;
    double strength = 0.0;
};

// The default lamp's lines (those of lamp_lines_nm()).
std::vector<LampLine> default_lamp_lines();

// A lamp's noise seed from an instrument's serial number, the same on every architecture
// (std::hash is 32 bits wide on 32-bit targets, 64 on others): the low 32 bits of the
// 64-bit string hash of GCC's standard library, written out, so the spectra stay what
// 64-bit builds always gave.
std::uint32_t noise_seed(std::string_view serial);

class LampSpectrum {
public:
    explicit LampSpectrum(std::uint32_t seed = 1) : rng_(seed ? seed : 1), lines_(default_lamp_lines()) {}
    // Another lamp: these lines instead of the default ones.
    void set_lines(std::vector<LampLine> lines) { lines_ = std::move(lines); }
    const std::vector<LampLine>& lines() const { return lines_; }
    // Fills one value per pixel; wavelength_nm[i] is pixel i's wavelength.
    void render(std::span<const double> wavelength_nm, const Exposure& exposure,
                SpectrumKind kind, std::span<std::uint16_t> out);

private:
    double noise();  // roughly standard normal
    std::uint32_t rng_;
    std::vector<LampLine> lines_;
};

}  // namespace kavri::sim
