#include "session.h"

#include <kavri.h>
#include <libusb.h>

#include <array>
#include <cstring>

namespace kavri::cli {
namespace {

constexpr int family_number_zelto = 0;
constexpr int family_number_ocean = 2;  // the brevon set: model names from the identity text
constexpr int text_buffer_size = 80;    // room for every identity text the library writes

// Instrument texts come from EEPROM: keep them printable so they cannot steer a terminal.
std::string printable(const char* text, std::size_t max_length) {
    std::string result;
    for (std::size_t i = 0; i < max_length && text[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        result += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    return result;
}

}  // namespace

std::string describe_status(int status) {
    return std::string(libusb_error_name(status)) + " (" + std::to_string(status) + ")";
}

const char* family_name(Family family) {
    return family == Family::zelto ? "zelto" : "ocean";
}

std::string Identity::label() const {
    return serial_number.empty() ? model : model + " (" + serial_number + ")";
}

Session::Session() {
    const int zelto_count = libkavri_open_all_spectrometers(family_number_zelto, 0, -1);
    const int ocean_count = libkavri_open_all_spectrometers(family_number_ocean, 0, -1);
    families_.insert(families_.end(), static_cast<std::size_t>(std::max(zelto_count, 0)), Family::zelto);
    families_.insert(families_.end(), static_cast<std::size_t>(std::max(ocean_count, 0)), Family::ocean);
    identities_.resize(families_.size());
}

Session::~Session() {
    // Each family's close-all releases its own device list; the first one closes every
    // instrument of both families.
    libzelto_close_all_spectrometers(0);
    libbrevon_close_all_spectrometers(0);
}

Family Session::family(int index) const {
    require(index);
    return families_[static_cast<std::size_t>(index)];
}

void Session::require(int index) const {
    if (index >= 0 && index < count()) return;
    if (count() == 0) throw Failure("no instrument found", exit_no_instrument);
    throw Failure("no instrument at index " + std::to_string(index) + " (" +
                      std::to_string(count()) + " found: indices 0 to " +
                      std::to_string(count() - 1) + ")",
                  exit_no_instrument);
}

const Identity& Session::identity(int index) {
    require(index);
    auto& slot = identities_[static_cast<std::size_t>(index)];
    if (slot) return *slot;

    Identity identity;
    identity.index = index;
    identity.family = families_[static_cast<std::size_t>(index)];

    std::array<char, text_buffer_size> model{};
    checked(index, "reading the model", [&](int* status) {
        return libkavri_get_model(index, status, model.data(), 64);
    });
    // Ocean-compatible instruments answer "MODEL~SERIAL"; zelto ones the model alone.
    const std::string model_text = printable(model.data(), model.size());
    const auto separator = model_text.find('~');
    identity.model = model_text.substr(0, separator);

    std::array<char, text_buffer_size> serial{};
    checked(index, "reading the serial number", [&](int* status) {
        return libkavri_get_serial_number(index, status, serial.data(), 64);
    });
    // Zelto serial numbers fill up to 16 bytes without a terminator; the buffer is
    // larger and zeroed, so the text ends in time.
    std::string serial_text = printable(serial.data(), serial.size());
    if (!serial_text.empty() && serial_text.front() == '~') serial_text.erase(0, 1);
    if (serial_text.empty() && separator != std::string::npos) serial_text = model_text.substr(separator + 1);
    identity.serial_number = serial_text;

    identity.pixel_count = checked(index, "reading the pixel count", [&](int* status) {
        return libkavri_get_raw_spectrum_length(index, status);
    });
    if (identity.pixel_count <= 0) {
        throw Failure("instrument " + std::to_string(index) + " reports no pixels");
    }

    identity.wavelengths_nm.assign(static_cast<std::size_t>(identity.pixel_count), 0.0);
    const int delivered = checked(index, "reading the wavelength calibration", [&](int* status) {
        return libkavri_get_wavelengths(index, status, identity.wavelengths_nm.data(),
                                        identity.pixel_count);
    });
    if (delivered != identity.pixel_count) {
        throw Failure("instrument " + std::to_string(index) + ": the wavelength calibration gave " +
                      std::to_string(delivered) + " of " + std::to_string(identity.pixel_count) +
                      " values");
    }

    slot = std::move(identity);
    return *slot;
}

}  // namespace kavri::cli
