// Zelto EEPROM slot reads shared by the identity, wavelength and spectrum operations.
#pragma once

#include "registry/device_registry.h"
#include "registry/exchange.h"

namespace kavri::zelto {

// The library's own slots.
inline constexpr int kSerialSlot = 0;
inline constexpr int kModelSlots[] = {1, 2, 3};
inline constexpr int kPixelCountSlot = 4;
inline constexpr int kCoefficientSlots[] = {21, 22, 23, 24, 25, 26};  // c0 .. c5
inline constexpr unsigned char kErased = 0xFF;  // first byte of an erased slot

// Reads one slot and copies the first min(bytes received, max_length) bytes to `out`.
// 0 when the instrument was closed before the read, otherwise 1 (also when nothing
// arrived).
int read_slot(DeviceRecord& device, CallStatus& status, int slot, char* out, int max_length)
    KAVRI_REQUIRES(device.mutex);

// Reads the pixel count from its slot (2048 unless it holds 256, 512, 1024, 2048 or
// 4096) and stores it in the device's record. 0 when the instrument was closed first.
int read_pixel_count(DeviceRecord& device, CallStatus& status) KAVRI_REQUIRES(device.mutex);

}  // namespace kavri::zelto
