// Zelto EEPROM slots and the identity read from them: model, serial number, pixel count.
#include "zelto_eeprom.h"

#include "registry/text_numbers.h"
#include "zelto_channel.h"
#include "zelto_operations.h"

#include <algorithm>
#include <cstring>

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

int read_slot(DeviceRecord& device, CallStatus& status, int slot, char* out, int max_length) {
    std::uint8_t work[kSlotReplyLength] = {};
    const int received = transact(device, status, kReadEepromSlot, {slot}, work);
    if (received == kBadIndex) return 0;
    const int n = std::min(received, max_length);
    if (n > 0) std::memcpy(out, work, static_cast<std::size_t>(n));
    return 1;
}

int read_pixel_count(DeviceRecord& device, CallStatus& status) {
    char text[kWorkBuffer] = {};
    if (!read_slot(device, status, kPixelCountSlot, text, kWorkBuffer)) return 0;
    int pixels = kFallbackPixelCount;
    if (static_cast<unsigned char>(text[0]) != kErased) {
        const std::optional<int> n = parse_int(text, sizeof text);
        if (n && accepted_pixel_count(*n)) pixels = *n;
    }
    device.pixel_count = pixels;
    return pixels;
}

int read_eeprom_slot(DeviceRecord& device, int* status, int slot, char* buffer, int max_length) {
    CallStatus call(status);
    return read_slot(device, call, slot, buffer, max_length);
}

int write_eeprom_slot(DeviceRecord& device, int* status, int slot, const char* data, int length) {
    // The frame holds 61 data bytes after the opcode and slot number.
    if (length < 0 || length > kMaxSlotData) return 0;
    CallStatus call(status);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(data),
                                              static_cast<std::size_t>(length));
    return transact(device, call, kWriteEepromSlot, {slot}, {}, bytes) == kBadIndex ? 0 : 1;
}

int read_all_eeprom(DeviceRecord& device, int* status, char* buffer, int length) {
    // With no room for the answer the command is not sent: an answer left unread would be
    // taken by the next command's reply read, and every later reply would lag one behind.
    if (length <= 0) return 1;
    CallStatus call(status);
    const std::span<std::uint8_t> reply(reinterpret_cast<std::uint8_t*>(buffer),
                                        static_cast<std::size_t>(length));
    return transact(device, call, kReadAllEeprom, {}, reply) == kBadIndex ? 0 : 1;
}

int flush_all_eeprom(DeviceRecord& device, int* status) {
    CallStatus call(status);
    return transact(device, call, kFlushEeprom) == kBadIndex ? 0 : 1;
}

int get_model(DeviceRecord& device, int* status, char* buffer, int length) {
    CallStatus call(status);
    char parts[3][kWorkBuffer] = {};
    for (int i = 0; i < 3; ++i)
        read_slot(device, call, kModelSlots[i], parts[i], kIdentityTextBytes);

    if (length > 0) std::memset(buffer, 0, static_cast<std::size_t>(length));
    char text[kMaxModelText + 1] = {};
    int text_length = 0;
    if (static_cast<unsigned char>(parts[0][0]) == kErased) {
        append_part(text, text_length, kDefaultModel);
    } else {
        for (const char* part : parts)
            if (part == parts[0] || static_cast<unsigned char>(part[0]) != kErased)
                append_part(text, text_length, part);
    }
    std::memcpy(buffer, text, static_cast<std::size_t>(text_length) + 1);
    return 1;
}

int get_serial_number(DeviceRecord& device, int* status, char* buffer, int length) {
    CallStatus call(status);
    char work[kWorkBuffer] = {};
    read_slot(device, call, kSerialSlot, work, std::min(length, kWorkBuffer));
    std::memcpy(buffer, work, kIdentityTextBytes);
    return 1;
}

int get_raw_spectrum_length(DeviceRecord& device, int* status) {
    CallStatus call(status);
    return read_pixel_count(device, call);
}

}  // namespace kavri::zelto
