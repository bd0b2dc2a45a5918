// Opening and closing zelto instruments.
#include "kavri.h"
#include "registry/opening.h"

namespace {

constexpr std::uint16_t kZeltoVendorId = 0x088D;

const kavri::FamilyParams kZeltoFamily{
    &kavri::zelto_device_list(), kZeltoVendorId, kavri::kFamilyZelto,
    nullptr,  // the pixel count stays 0 until libzelto_get_raw_spectrum_length runs
};

}  // namespace

extern "C" {

int libzelto_open_all_spectrometers(int /*ignored*/, int index) {
    return kavri::open_all(kZeltoFamily, index);
}

int libzelto_open_spectrometer(int index, int ignored) {
    return libzelto_open_all_spectrometers(ignored, index);
}

int libzelto_close_spectrometer(int index, int /*ignored*/) {
    return kavri::close_one(kavri::zelto_device_list(), index);
}

int libzelto_close_all_spectrometers(int /*ignored*/) {
    return kavri::close_all(kavri::zelto_device_list());
}

}
