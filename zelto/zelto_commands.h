// The zelto command set in one place: for every opcode its argument fields, the pause
// before the reply is read and what the reply is. Every zelto operation sends one of
// these through zelto::transact().
#pragma once

#include "registry/exchange.h"
#include "registry/frame.h"

#include <array>
#include <cstdint>

namespace kavri::zelto {

// What follows the command frame.
enum class Reply : std::uint8_t {
    discarded,       // a short acknowledgement on 0x81, read and dropped
    value,           // 2 bytes on 0x81 into a buffer the operation decodes
    into_buffer,     // bytes on 0x81 straight into the operation's buffer
    raw_spectrum,    // pixel values on 0x82, no pause
    pixel_spectrum,  // 2 x pixel count + 1 bytes on 0x82 (last byte not decoded), no pause
};

struct Command {
    std::uint8_t opcode;
    std::array<Field, 2> fields;  // in the order of the entry point's arguments
    int pause_ms;
    Reply reply;
    int reply_length;  // bytes asked for; 0: the operation's buffer decides
};

inline constexpr int kAckLength = 2;
inline constexpr int kVersionLength = 16;
inline constexpr int kSlotReplyLength = 256;
inline constexpr int kRawSpectrumLength = 8192;
inline constexpr int kMaxPixelCount = 4096;
inline constexpr int kSlotFrameHeader = 3;                               // opcode, slot (16-bit)
inline constexpr int kMaxSlotData = Frame::kCapacity - kSlotFrameHeader;  // 61

constexpr Command control(std::uint8_t opcode, Field a = Field::none, Field b = Field::none) {
    return {opcode, {a, b}, kControlPauseMs, Reply::discarded, kAckLength};
}

using F = Field;

// Acquisition settings and accessories: 30 ms pause, 2-byte reply dropped.
inline constexpr Command kSetIntegrationTime = control(0x1F, F::u32);
inline constexpr Command kSetTriggerMode = control(0x20, F::u16);
inline constexpr Command kSetAverage = control(0x21, F::u16);
inline constexpr Command kSetBoxcar = control(0x22, F::u16);
inline constexpr Command kSetLightMode = control(0x25, F::u16, F::u16);
inline constexpr Command kSetExternalTriggerParameter = control(0x26, F::u32, F::u32);
inline constexpr Command kSetExternalTriggerTimeout = control(0x27, F::u16);
inline constexpr Command kSetGpio = control(0x29, F::u16, F::u16);
inline constexpr Command kSetShutterOpen = control(0x2B, F::u16);
inline constexpr Command kSetWatchdog = control(0x2D, F::u16, F::u16);
inline constexpr Command kSetRunningMode = control(0x2F, F::u16);
inline constexpr Command kSetLaserPower = control(0x30, F::u16, F::u16);
inline constexpr Command kSetLaserSwitch = control(0x31, F::u16, F::u16);
inline constexpr Command kSetTecTemperature = control(0x37, F::u16);  // tenths of a degree
inline constexpr Command kSaveReference = control(0x61);
inline constexpr Command kSaveDark = control(0x62);

// Reads that answer a 16-bit value.
inline constexpr Command kReadGpioInput{0x2A, {F::u8}, kControlPauseMs, Reply::value, 2};
inline constexpr Command kReadTecSetPoint{0x36, {}, kControlPauseMs, Reply::value, 2};

// Firmware versions: 16 bytes straight into the caller's buffer.
inline constexpr Command kGetStm32Version{0x63, {}, kControlPauseMs, Reply::into_buffer,
                                          kVersionLength};
inline constexpr Command kGetFpgaVersion{0x66, {}, kControlPauseMs, Reply::into_buffer,
                                         kVersionLength};

// EEPROM: 10 ms pause. A slot write carries up to 61 data bytes after the slot number.
inline constexpr Command kWriteEepromSlot{0x5B, {F::u16}, kEepromPauseMs, Reply::discarded,
                                          kAckLength};
inline constexpr Command kReadEepromSlot{0x5C, {F::u16}, kEepromPauseMs, Reply::into_buffer,
                                         kSlotReplyLength};
inline constexpr Command kFlushEeprom{0x5F, {}, kEepromPauseMs, Reply::discarded, kAckLength};
inline constexpr Command kReadAllEeprom{0x60, {}, kEepromPauseMs, Reply::into_buffer, 0};

// Spectra: no pause between the command and the read.
inline constexpr Command kGetRawSpectrum{0x15, {}, 0, Reply::raw_spectrum, kRawSpectrumLength};
inline constexpr Command kGetReducedSpectrum{0x16, {}, 0, Reply::pixel_spectrum, 0};
inline constexpr Command kGetProcessedSpectrum{0x1A, {}, 0, Reply::pixel_spectrum, 0};

}  // namespace kavri::zelto
