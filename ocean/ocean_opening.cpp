// Opening and closing Ocean-compatible instruments. The two sets share one device list:
// whatever one set opens, the other's close operations close too. They differ in the
// family code they store and in how they learn the pixel count of a new instrument.
#include "kavri.h"
#include "ocean/ocean_operations.h"
#include "registry/opening.h"

namespace {

constexpr std::uint16_t kOceanVendorId = 0x2F4B;

const kavri::FamilyParams kBrevonFamily{
    &kavri::ocean_device_list(), kOceanVendorId, kavri::kFamilyBrevon,
    kavri::ocean::get_formatted_spectrum_length,
};

const kavri::FamilyParams kOceanOpticsFamily{
    &kavri::ocean_device_list(), kOceanVendorId, kavri::kFamilyOceanOptics,
    kavri::ocean::oceanoptics_get_formatted_spectrum_length,
};

}  // namespace

extern "C" {

int libbrevon_open_all_spectrometers(int /*ignored*/, int index) {
    return kavri::open_all(kBrevonFamily, index);
}

int liboceanoptics_open_all_spectrometers(int /*ignored*/, int index) {
    return kavri::open_all(kOceanOpticsFamily, index);
}

// Answers the number opened, so that a caller can tell that nothing was found.
int libbrevon_open_spectrometer(int index, int ignored) {
    return libbrevon_open_all_spectrometers(ignored, index);
}

int liboceanoptics_open_spectrometer(int index, int ignored) {
    return liboceanoptics_open_all_spectrometers(ignored, index);
}

// Also exported as liboceanoptics_close_spectrometer.
int libbrevon_close_spectrometer(int index, int /*ignored*/) {
    return kavri::close_one(kavri::ocean_device_list(), index);
}

int libbrevon_close_all_spectrometers(int /*ignored*/) {
    return kavri::close_all(kavri::ocean_device_list());
}

int liboceanoptics_close_all_spectrometers(int /*ignored*/) {
    return kavri::close_all(kavri::ocean_device_list());
}

}  // extern "C"
