// The simulated lamp: what a detector reads at the ends of its range.
#include "lamp.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using kavri::sim::Exposure;
using kavri::sim::LampSpectrum;
using kavri::sim::SpectrumKind;

std::vector<std::uint16_t> render(double integration_us, SpectrumKind kind, bool light_on = true) {
    std::vector<double> nm(2048);
    for (std::size_t i = 0; i < nm.size(); ++i) nm[i] = 200.0 + 0.44 * static_cast<double>(i);
    std::vector<std::uint16_t> counts(nm.size());
    LampSpectrum lamp;
    lamp.render(nm, Exposure{integration_us, 1, light_on}, kind, counts);
    return counts;
}

// Far beyond full scale (the dark current alone grows with the square of the exposure,
// past what a 32-bit long holds after about 200 s) every pixel saturates.
TEST(Lamp, LongExposuresSaturateEveryPixel) {
    for (double seconds : {300.0, 4294.0}) {
        for (SpectrumKind kind : {SpectrumKind::raw, SpectrumKind::reduced}) {
            const auto counts = render(seconds * 1e6, kind);
            EXPECT_EQ(std::count(counts.begin(), counts.end(), 65535), std::ssize(counts))
                << seconds << " s, kind " << static_cast<int>(kind);
        }
    }
}

// A dark, instant exposure with the offset removed is noise around zero: cut at 0, never
// wrapped to the top of the range.
TEST(Lamp, NegativeValuesReadZero) {
    const auto counts = render(0.0, SpectrumKind::reduced, false);
    EXPECT_GT(std::count(counts.begin(), counts.end(), 0), 0);
    EXPECT_LT(*std::max_element(counts.begin(), counts.end()), 100);
}

}  // namespace

// The noise seed is the same number on 32- and 64-bit builds (this suite also runs in the
// 32-bit Windows build): the values the 64-bit builds always seeded the lamps with, for
// every length class of the hash (empty, a tail only, whole 8-byte blocks, both).
TEST(Lamp, NoiseSeedIsTheSameOnEveryArchitecture) {
    const struct {
        const char* serial;
        std::uint32_t seed;
    } cases[] = {
        {"", 507914862u},          {"Z", 168171853u},         {"S10432", 3843326130u},
        {"ZT24A011", 3572311668u}, {"ZT24A0117", 3476133638u}, {"ZT24A0118", 334654760u},
        {"0123456789abcdefXY", 167169089u},
    };
    for (const auto& c : cases) EXPECT_EQ(kavri::sim::noise_seed(c.serial), c.seed) << c.serial;
}
