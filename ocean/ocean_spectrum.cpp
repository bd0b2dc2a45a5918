// The wavelength table, computed from coefficient texts in the EEPROM, and the
// formatted spectrum.
#include "ocean/ocean_channel.h"
#include "ocean/ocean_family.h"
#include "ocean/ocean_operations.h"
#include "registry/wavelength_polynomial.h"
#include "registry/frame.h"
#include "registry/text_numbers.h"

#include <algorithm>
#include <cstdint>

namespace kavri::ocean {

namespace {

// Coefficients c0 .. c5 come from these slots, in this order.
constexpr int kCoefficientSlots[kCoefficientCount] = {1, 2, 3, 4, 19, 20};
constexpr int kFifthOrderSlot = 5;  // position of slot 20: a non-empty text selects order 5

static_assert(kSpectrumReplyCapacity >= kSpectrumBufferSize);

}  // namespace

int get_wavelengths(DeviceRecord& device, int* status, double* wavelengths, int count) {
    // A table the zelto wavelength operation left in the cache is copied as it stands
    // (a NaN first value counts as filled).
    if (!(device.wavelength_cache[0] == 0.0)) {
        const int n = std::clamp(std::min(count, device.pixel_count), 0, kWavelengthCacheSize);
        std::copy_n(device.wavelength_cache, n, wavelengths);
        return n;
    }

    CallStatus call_status(status);
    char texts[kCoefficientCount][kCoefficientTextSize] = {};
    for (int i = 0; i < kCoefficientCount; ++i)
        read_slot(device, call_status, kCoefficientSlots[i], texts[i], kCoefficientTextSize);

    Polynomial p;
    for (int i = 0; i < kCoefficientCount; ++i)
        p.c[i] = texts[i][0] != '\0' ? parse_double(texts[i], kCoefficientTextSize) : 0.0;
    p.fifth_order = texts[kFifthOrderSlot][0] != '\0';

    if (call_status.was_cut_short()) return 0;  // closed by another thread
    const int pixels = device.pixel_count;
    if (pixels <= 0 || count <= 0) return 0;
    const int n = std::min(count, pixels);
    for (int i = 0; i < n; ++i) wavelengths[i] = wavelength_at(p, i);
    return n;
}

// Answers half the bytes received; the last byte received is the trailing byte and is
// not decoded.
int get_formatted_spectrum(DeviceRecord& device, int* status, double* spectrum, int count) {
    // A pixel count stored by another family's operation may exceed what this family
    // reports; the request never exceeds the receive buffer.
    const int pixels = std::clamp(device.pixel_count, 0, kMaxPixelCount);

    CallStatus call_status(status);
    const int received = run(cmd::get_formatted_spectrum, device, call_status,
                             {.reply = device.spectrum_reply,
                              .reply_length = 2 * pixels + 1,
                              .reply_timeout_ms = spectrum_timeout_ms(device)});
    if (received <= 0) return 0;
    decode_pixels(device.spectrum_reply, (received - 1) / 2, spectrum, count);
    return received / 2;
}

}  // namespace kavri::ocean
