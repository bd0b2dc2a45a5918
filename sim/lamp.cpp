#include "lamp.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kavri::sim {

namespace {

struct Line {
    double nm;
    double strength;  // counts per millisecond at the line's peak
};

// A mercury-argon style lamp.
constexpr Line kLines[] = {
    {253.65, 180}, {296.73, 40},  {302.15, 30},  {313.16, 70},  {334.15, 25},  {365.02, 120},
    {404.66, 150}, {435.83, 260}, {546.07, 300}, {576.96, 90},  {579.07, 95},  {696.54, 60},
    {706.72, 55},  {738.40, 45},  {750.39, 110}, {763.51, 200}, {772.38, 70},  {794.82, 50},
    {811.53, 160}, {826.45, 65},  {842.46, 80},  {912.30, 120}, {965.78, 70},
};
constexpr double kLineWidthNm = 1.2;   // Gaussian sigma
constexpr double kOffsetCounts = 800;  // electronic offset
constexpr double kDarkPerMs = 0.05;    // dark current
constexpr double kReadNoise = 12;

constexpr auto kLinesNm = [] {
    std::array<double, std::size(kLines)> nm{};
    for (std::size_t i = 0; i < nm.size(); ++i) nm[i] = kLines[i].nm;
    return nm;
}();

}  // namespace

std::span<const double> lamp_lines_nm() { return kLinesNm; }

std::uint32_t noise_seed(std::string_view serial) {
    constexpr std::uint64_t mul = (std::uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
    const auto shift_mix = [](std::uint64_t v) { return v ^ (v >> 47); };
    // Little-endian loads of up to 8 bytes, whatever the machine's byte order.
    const auto load = [&](std::size_t at, std::size_t count) {
        std::uint64_t v = 0;
        for (std::size_t i = count; i-- > 0;)
            v = (v << 8) | static_cast<unsigned char>(serial[at + i]);
        return v;
    };
    const std::size_t whole = serial.size() & ~std::size_t{7};
    std::uint64_t hash = 0xc70f6907u ^ (serial.size() * mul);
    for (std::size_t at = 0; at < whole; at += 8) {
        hash ^= shift_mix(load(at, 8) * mul) * mul;
        hash *= mul;
    }
    if (serial.size() > whole) {
        hash ^= load(whole, serial.size() - whole);
        hash *= mul;
    }
    hash = shift_mix(shift_mix(hash) * mul);
    return static_cast<std::uint32_t>(hash);
}

std::vector<LampLine> default_lamp_lines() {
    std::vector<LampLine> lines;
    for (const Line& line : kLines) lines.push_back({line.nm, line.strength});
    return lines;
}

double LampSpectrum::noise() {
    // Sum of uniforms: cheap, deterministic, close enough to normal.
    double sum = 0;
    for (int i = 0; i < 4; ++i) {
        rng_ ^= rng_ << 13;
        rng_ ^= rng_ >> 17;
        rng_ ^= rng_ << 5;
        sum += (rng_ & 0xFFFF) / 65536.0;
    }
    return (sum - 2.0) * 1.732;
}

void LampSpectrum::render(std::span<const double> wavelength_nm, const Exposure& exposure,
                          SpectrumKind kind, std::span<std::uint16_t> out) {
    const double ms = std::max(exposure.integration_us, 0.0) / 1000.0;
    const double noise_scale = kReadNoise / std::sqrt(std::max(exposure.averages, 1));
    const std::size_t n = std::min(wavelength_nm.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) {
        const double nm = wavelength_nm[i];
        double light = 0;
        if (exposure.light_on) {
            // A faint continuum under the lines.
            light = 3.0 * std::exp(-std::pow((nm - 650.0) / 300.0, 2));
            for (const LampLine& line : lines_) {
                const double d = (nm - line.nm) / kLineWidthNm;
                if (d > -6 && d < 6) light += line.strength * std::exp(-0.5 * d * d);
            }
        }
        const double dark = kDarkPerMs * ms;
        double value = (light + dark) * ms + noise() * noise_scale;
        if (kind == SpectrumKind::raw) value += kOffsetCounts;
        if (kind == SpectrumKind::processed) value -= dark * ms;
        // Clamped before rounding: a long exposure exceeds what a 32-bit long holds.
        out[i] = static_cast<std::uint16_t>(std::lround(std::clamp(value, 0.0, 65535.0)));
    }
}

}  // namespace kavri::sim
