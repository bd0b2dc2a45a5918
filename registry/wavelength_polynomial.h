// The pixel-to-wavelength polynomial both families use. The evaluation order below is
// part of the result: each power term is built by multiplying x by its coefficient first,
// every operation is rounded on its own (no Horner scheme; the build forbids fused
// multiply-add), so callers comparing tables bit for bit get the same doubles on every
// platform, as the instruments' calibrations were fitted.
#pragma once

namespace kavri {

inline constexpr int kCoefficientCount = 6;

struct Polynomial {
    double c[kCoefficientCount] = {};  // c0 (constant) .. c5
    bool fifth_order = false;          // order 4 otherwise; c4 always takes part
};

inline double wavelength_at(const Polynomial& p, int pixel) {
    const double x = pixel;
    double s = x * p.c[1] + p.c[0];
    s = s + (x * p.c[2]) * x;
    s = s + ((x * p.c[3]) * x) * x;
    s = s + (((x * p.c[4]) * x) * x) * x;
    if (p.fifth_order) s = s + ((((x * p.c[5]) * x) * x) * x) * x;
    return s;
}

}  // namespace kavri
