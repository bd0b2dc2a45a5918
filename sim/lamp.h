// Synthetic spectra that look like a calibration lamp: emission lines at known
// wavelengths on a baseline with noise, scaled by integration time and averaging,
// saturating at 65535. Shared by every instrument model.
#pragma once

#include <cstdint>
#include <span>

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

class LampSpectrum {
public:
    explicit LampSpectrum(std::uint32_t seed = 1) : rng_(seed ? seed : 1) {}
    // Fills one value per pixel; wavelength_nm[i] is pixel i's wavelength.
    void render(std::span<const double> wavelength_nm, const Exposure& exposure,
                SpectrumKind kind, std::span<std::uint16_t> out);

private:
    double noise();  // roughly standard normal
    std::uint32_t rng_;
};

}  // namespace kavri::sim
