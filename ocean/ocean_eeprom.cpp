// EEPROM slots and the identity read from slot 0: serial number, model name, pixel count.
#include "ocean/ocean_channel.h"
#include "ocean/ocean_family.h"
#include "ocean/ocean_identity.h"
#include "ocean/ocean_operations.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kavri::ocean {

int read_slot(DeviceRecord& device, CallStatus& status, int slot, char* buffer, int length) {
    std::uint8_t reply[cmd::kSlotReply] = {};
    const int received =
        run(cmd::read_eeprom_slot, device, status, {.args = {slot}, .reply = reply});
    if (received == kBadIndex) return 0;
    // The 2-byte header is not delivered; received is negative when the device was closed.
    const int end = std::min(received, length);
    for (int j = cmd::kSlotReplyHeader; j < end; ++j) buffer[j - cmd::kSlotReplyHeader] = static_cast<char>(reply[j]);
    return 1;
}

int read_identity_raw(DeviceRecord& device, CallStatus& status, char* buffer, int length) {
    return read_slot(device, status, 0, buffer, length);
}

int read_eeprom_slot(DeviceRecord& device, int* status, int slot, char* buffer, int length) {
    CallStatus call_status(status);
    return read_slot(device, call_status, slot, buffer, length);
}

int write_eeprom_slot(DeviceRecord& device, int* status, int slot, const void* data, int length) {
    if (length < 0 || length > kMaxSlotWriteLength) return 0;  // the frame could not hold it
    CallStatus call_status(status);
    const int sent = run(cmd::write_eeprom_slot, device, call_status,
                         {.args = {slot}, .data = data, .data_length = length});
    return sent == kBadIndex ? 0 : 1;
}

// The serial number is the text from the last "~" on, the "~" included.
int get_serial_number(DeviceRecord& device, int* status, char* buffer, int length) {
    CallStatus call_status(status);
    char text[kIdentityTextSize] = {};
    const int limit = std::min(length, kIdentityTextSize);
    read_slot(device, call_status, 0, text, limit);
    if (length <= 0) return 0;

    int last_tilde = -1;
    for (int p = 0; p < limit; ++p)
        if (text[p] == '~') last_tilde = p;
    if (last_tilde < 0) return 0;
    // At most limit - 2 bytes were copied, so the text from the "~" and its NUL fit.
    const std::size_t n = std::strlen(text + last_tilde) + 1;
    std::memcpy(buffer, text + last_tilde, n);
    return 1;
}

// "<model name>~<rest>" from a tilde-form identity, "SPECTROMETER~<text>" otherwise;
// cut to fit the smaller of length and 64 bytes with its NUL.
int get_model(DeviceRecord& device, int* status, char* buffer, int length) {
    CallStatus call_status(status);
    char text[kIdentityTextSize] = {};
    read_slot(device, call_status, 0, text, kIdentityTextSize);

    const std::string_view identity(text);  // up to the first NUL
    std::string_view name = kGenericModelName;
    std::string_view tail = identity;
    if (has_tilde_form(identity)) {
        name = model_name_for_code(static_cast<unsigned char>(identity[kModelCodePosition]));
        tail = identity.substr(kTildePosition + 1);
    }
    if (length <= 0) return 1;

    std::memset(buffer, 0, static_cast<std::size_t>(length));
    std::size_t room = static_cast<std::size_t>(std::min(length, kIdentityTextSize)) - 1;
    char* out = buffer;
    for (std::string_view part : {name, std::string_view("~"), tail}) {
        const std::size_t n = std::min(part.size(), room);
        std::memcpy(out, part.data(), n);
        out += n;
        room -= n;
    }
    return 1;
}

// The raw identity text, neither cleared nor terminated here.
int oceanoptics_get_model(DeviceRecord& device, int* status, char* buffer, int length) {
    CallStatus call_status(status);
    return read_identity_raw(device, call_status, buffer, length);
}

int get_formatted_spectrum_length(DeviceRecord& device, int* status) {
    CallStatus call_status(status);
    char text[kIdentityTextSize] = {};
    read_slot(device, call_status, 0, text, kIdentityTextSize);
    if (!has_tilde_form(text)) return kDefaultPixelCount;
    return pixel_count_for_code(static_cast<unsigned char>(text[kPixelCodePosition]));
}

// The first byte of the raw identity decides; no separator is looked for.
int oceanoptics_get_formatted_spectrum_length(DeviceRecord& device, int* status) {
    CallStatus call_status(status);
    char text[kRawIdentityProbeSize] = {};
    read_identity_raw(device, call_status, text, kRawIdentityProbeSize);
    return pixel_count_for_code(static_cast<unsigned char>(text[0]));
}

}  // namespace kavri::ocean
