// Zelto spectrum reads: one command, no pause, pixel values from endpoint 0x82 into the
// instrument's own receive buffer.
#include "registry/frame.h"
#include "zelto_channel.h"
#include "zelto_operations.h"

#include <algorithm>

namespace kavri::zelto {

namespace {

static_assert(kSpectrumReplyCapacity >= 2 * kMaxPixelCount + 1);
static_assert(kSpectrumReplyCapacity >= kRawSpectrumLength);

int read_spectrum(DeviceRecord& device, int* status, const Command& command, double* spectrum,
                  int count) KAVRI_REQUIRES(device.mutex) {
    CallStatus call(status);

    int length = kRawSpectrumLength;
    if (command.reply == Reply::pixel_spectrum) {
        const int pixels = std::clamp(device.pixel_count, 0, kMaxPixelCount);
        length = 2 * pixels + 1;
    }
    // Only the bytes of this call are decoded.
    std::uint8_t* const received_bytes = device.spectrum_reply;
    const int received = transact(device, call, command, {},
                                  std::span(received_bytes, static_cast<std::size_t>(length)));
    if (received < 0) return 0;  // closed before or during the command
    if (received <= 2) return received / 2;

    // The reply after the pixel values of a reduced or processed spectrum is not decoded.
    const int values = command.reply == Reply::pixel_spectrum ? (received - 1) / 2 : received / 2;
    decode_pixels(received_bytes, values, spectrum, count);
    return received / 2;
}

}  // namespace

int get_raw_spectrum(DeviceRecord& device, int* status, double* spectrum, int count) {
    return read_spectrum(device, status, kGetRawSpectrum, spectrum, count);
}

int get_reduced_spectrum(DeviceRecord& device, int* status, double* spectrum, int count) {
    return read_spectrum(device, status, kGetReducedSpectrum, spectrum, count);
}

int get_processed_spectrum(DeviceRecord& device, int* status, double* spectrum, int count) {
    return read_spectrum(device, status, kGetProcessedSpectrum, spectrum, count);
}

}  // namespace kavri::zelto
