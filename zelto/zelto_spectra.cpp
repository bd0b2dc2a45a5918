// Zelto spectrum reads: one command, no pause, pixel values from endpoint 0x82.
#include "kavri.h"
#include "registry/frame.h"
#include "zelto_channel.h"

#include <algorithm>

namespace kz = kavri::zelto;
using kavri::CallStatus;

namespace {

// Shared by every zelto device and all three reads; only the bytes of the current call
// are decoded. Room for the largest reply: 2 x 4096 pixel values + 1.
std::uint8_t receive_buffer[2 * kz::kMaxPixelCount + 1];
static_assert(sizeof receive_buffer >= kz::kRawSpectrumLength);

int read_spectrum(int index, int* status, const kz::Command& command, double* spectrum,
                  int count) {
    kavri::DeviceRegistry& reg = kavri::registry();
    if (!reg.valid(index)) return 0;
    CallStatus call(status);

    int length = kz::kRawSpectrumLength;
    if (command.reply == kz::Reply::pixel_spectrum) {
        const int pixels = std::clamp(reg.at(index).pixel_count, 0, kz::kMaxPixelCount);
        length = 2 * pixels + 1;
    }
    const int received = kz::transact(index, call, command, {},
                                      std::span(receive_buffer, static_cast<std::size_t>(length)));
    if (received < 0) return 0;  // bad index, or the device left during the command
    if (received <= 2) return received / 2;

    // The reply after the pixel values of a reduced or processed spectrum is not decoded.
    const int values = command.reply == kz::Reply::pixel_spectrum ? (received - 1) / 2
                                                                   : received / 2;
    kavri::decode_pixels(receive_buffer, values, spectrum, count);
    return received / 2;
}

}  // namespace

extern "C" {

int libzelto_get_raw_spectrum(int index, int* status, double* spectrum, int count) {
    return read_spectrum(index, status, kz::kGetRawSpectrum, spectrum, count);
}

int libzelto_get_reduced_spectrum(int index, int* status, double* spectrum, int count) {
    return read_spectrum(index, status, kz::kGetReducedSpectrum, spectrum, count);
}

int libzelto_get_processed_spectrum(int index, int* status, double* spectrum, int count) {
    return read_spectrum(index, status, kz::kGetProcessedSpectrum, spectrum, count);
}

}  // extern "C"
