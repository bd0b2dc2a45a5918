// Zelto EEPROM slots and the identity read from them: model, serial number, pixel count.
#include "zelto_eeprom.h"

#include "kavri.h"
#include "registry/text_numbers.h"
#include "zelto_channel.h"

#include <algorithm>
#include <cstring>

namespace kz = kavri::zelto;
using kavri::CallStatus;

namespace kavri::zelto {

namespace {

constexpr int kIdentityTextBytes = 16;  // taken from each serial and model slot
constexpr int kWorkBuffer = 64;
constexpr int kMaxModelText = 15;       // plus its NUL: 16 bytes at most in the caller's buffer
constexpr char kDefaultModel[] = "DEFAULT_DEV";
constexpr int kFallbackPixelCount = 2048;

bool accepted_pixel_count(int n) {
    return n == 256 || n == 512 || n == 1024 || n == 2048 || n == 4096;
}

// Appends `part` up to its first zero byte, keeping `text` within kMaxModelText.
void append_part(char* text, int& length, const char* part) {
    for (const char* p = part; *p != '\0' && length < kMaxModelText; ++p) text[length++] = *p;
}

}  // namespace

int read_slot(int index, CallStatus& status, int slot, char* out, int max_length) {
    std::uint8_t work[kSlotReplyLength] = {};
    const int received = transact(index, status, kReadEepromSlot, {slot}, work);
    if (received == kBadIndex) return 0;
    const int n = std::min(received, max_length);
    if (n > 0) std::memcpy(out, work, static_cast<std::size_t>(n));
    return 1;
}

int read_pixel_count(int index, CallStatus& status) {
    char text[kWorkBuffer] = {};
    if (!read_slot(index, status, kPixelCountSlot, text, kWorkBuffer)) return 0;
    int pixels = kFallbackPixelCount;
    if (static_cast<unsigned char>(text[0]) != kErased) {
        const std::optional<int> n = parse_int(text, sizeof text);
        if (n && accepted_pixel_count(*n)) pixels = *n;
    }
    if (registry().valid(index)) registry().at(index).pixel_count = pixels;
    return pixels;
}

}  // namespace kavri::zelto

extern "C" {

int libzelto_read_eeprom_slot(int index, int* status, int slot, char* buffer, int max_length) {
    CallStatus call(status);
    return kz::read_slot(index, call, slot, buffer, max_length);
}

int libzelto_write_eeprom_slot(int index, int* status, int slot, const char* data, int length) {
    // The frame holds 61 data bytes after the opcode and slot number.
    if (length < 0 || length > kz::kMaxSlotData) return 0;
    CallStatus call(status);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data),
                                              static_cast<std::size_t>(length));
    return kz::transact(index, call, kz::kWriteEepromSlot, {slot}, {}, bytes) == kavri::kBadIndex
               ? 0
               : 1;
}

int libzelto_read_all_eeprom(int index, int* status, char* buffer, int length) {
    // With no room for the answer the command is not sent: an answer left unread would be
    // taken by the next command's reply read, and every later reply would lag one behind.
    if (length <= 0) return kavri::registry().valid(index) ? 1 : 0;
    CallStatus call(status);
    const std::span<std::uint8_t> reply(reinterpret_cast<std::uint8_t*>(buffer),
                                        static_cast<std::size_t>(length));
    return kz::transact(index, call, kz::kReadAllEeprom, {}, reply) == kavri::kBadIndex ? 0 : 1;
}

int libzelto_flush_all_eeprom(int index, int* status) {
    CallStatus call(status);
    return kz::transact(index, call, kz::kFlushEeprom) == kavri::kBadIndex ? 0 : 1;
}

int libzelto_get_model(int index, int* status, char* buffer, int length) {
    if (!kavri::registry().valid(index)) return 0;
    CallStatus call(status);
    char parts[3][kz::kWorkBuffer] = {};
    for (int i = 0; i < 3; ++i)
        kz::read_slot(index, call, kz::kModelSlots[i], parts[i], kz::kIdentityTextBytes);

    if (length > 0) std::memset(buffer, 0, static_cast<std::size_t>(length));
    char text[kz::kMaxModelText + 1] = {};
    int text_length = 0;
    if (static_cast<unsigned char>(parts[0][0]) == kz::kErased) {
        kz::append_part(text, text_length, kz::kDefaultModel);
    } else {
        for (const char* part : parts)
            if (part == parts[0] || static_cast<unsigned char>(part[0]) != kz::kErased)
                kz::append_part(text, text_length, part);
    }
    std::memcpy(buffer, text, static_cast<std::size_t>(text_length) + 1);
    return 1;
}

int libzelto_get_serial_number(int index, int* status, char* buffer, int length) {
    if (!kavri::registry().valid(index)) return 0;
    CallStatus call(status);
    char work[kz::kWorkBuffer] = {};
    kz::read_slot(index, call, kz::kSerialSlot, work, std::min(length, kz::kWorkBuffer));
    std::memcpy(buffer, work, kz::kIdentityTextBytes);
    return 1;
}

int libzelto_get_raw_spectrum_length(int index, int* status) {
    CallStatus call(status);
    return kz::read_pixel_count(index, call);
}

}  // extern "C"
