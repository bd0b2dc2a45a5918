// The Ocean-compatible command set, all in one place: for each command the bytes its
// frame starts with (opcode, then any fixed sub-command bytes), the widths of the
// argument fields that follow, the pause before the reply, and the reply read.
//
// Several opcodes serve more than one command and are told apart only by the frame:
//   0x50  alone is the boxcar query; 15 bytes long it is the 9214 balance write;
//   0x72  alone reads the GPIO input; 72 01 00 / 72 02 00 read the cooler;
//   0x6C / 0x6D carry their sub-command in byte 2 after a zero byte, and the pixel-count
//         setter uses 6D (the query opcode of its neighbours).
#pragma once

#include "registry/exchange.h"
#include "registry/frame.h"

#include <array>
#include <cstdint>
#include <initializer_list>

namespace kavri::ocean {

// A reply length fixed by the caller (the spectrum's follows the pixel count).
inline constexpr int kReplyLengthByCaller = -1;

struct Command {
    std::array<std::uint8_t, 3> head{};  // opcode, then fixed sub-command bytes
    int head_length = 0;
    std::array<Field, 5> fields{};       // argument fields, in the order of the arguments
    int field_count = 0;
    int pause_ms = 0;
    int reply_length = 0;                // bytes read after the pause; 0: no reply is read
    unsigned char reply_endpoint = kEndpointReply;

    constexpr Command(std::initializer_list<std::uint8_t> head_bytes,
                      std::initializer_list<Field> argument_fields, int pause, int reply,
                      unsigned char endpoint = kEndpointReply)
        : head_length(static_cast<int>(head_bytes.size())),
          field_count(static_cast<int>(argument_fields.size())),
          pause_ms(pause),
          reply_length(reply),
          reply_endpoint(endpoint) {
        int i = 0;
        for (std::uint8_t b : head_bytes) head[i++] = b;
        i = 0;
        for (Field f : argument_fields) fields[i++] = f;
    }

    // Frame length without any raw data bytes.
    constexpr int frame_length() const {
        int n = head_length;
        for (int i = 0; i < field_count; ++i) n += static_cast<int>(fields[i]);
        return n;
    }
};

namespace cmd {

using enum Field;
inline constexpr int kControl = kControlPauseMs;  // 30 ms
inline constexpr int kEeprom = kEepromPauseMs;    // 10 ms
inline constexpr int kGpioIn = kGpioReadPauseMs;  // 50 ms

// Replies of the confirming setters and of the brevon laser switch are read and discarded.
inline constexpr int kConfirmReply = 1;
inline constexpr int kLaserSwitchReply = 3;
inline constexpr int kVersionReply = 16;
inline constexpr int kBalanceReply = 15;
inline constexpr int kSlotReply = 256;     // 2-byte header, then the slot content
inline constexpr int kSlotReplyHeader = 2;

//                                                     head              fields            pause     reply
inline constexpr Command set_integration_time        {{0x02},           {u32},            kControl, 0};
inline constexpr Command set_integration_time_confirm{{0x17},           {u32},            kControl, kConfirmReply};
inline constexpr Command set_trigger_mode            {{0x0A},           {u16},            kControl, 0};
inline constexpr Command set_trigger_mode_confirm    {{0x18},           {u16},            kControl, kConfirmReply};
inline constexpr Command set_trigger_delay           {{0x16},           {u32, u32, u16},  kControl, 0};
inline constexpr Command set_average                 {{0x14},           {u16},            kControl, 0};
inline constexpr Command get_average                 {{0x15},           {},               kControl, 2};
inline constexpr Command set_boxcar                  {{0x45},           {u16},            kControl, 0};
inline constexpr Command get_boxcar                  {{0x50},           {},               kControl, 2};
inline constexpr Command set_shutter_open            {{0x49},           {u8},             kControl, 0};
inline constexpr Command read_tec_temperature        {{0x72, 0x01, 0x00}, {},             kControl, 2};
inline constexpr Command read_tec_set_point          {{0x72, 0x02, 0x00}, {},             kControl, 2};
inline constexpr Command set_tec_temperature         {{0x73},           {u16},            kControl, 0};
inline constexpr Command get_stm32_version           {{0x40, 0x01},     {},               kControl, kVersionReply};
inline constexpr Command get_fpga_version            {{0x40, 0x02},     {},               kControl, kVersionReply};
inline constexpr Command set_gpiox                   {{0x19},           {u8, u8},         kControl, 0};
inline constexpr Command get_gpiox                   {{0x1A},           {u8},             kControl, 2};
inline constexpr Command read_gpio_input             {{0x72},           {},               kGpioIn,  1};
inline constexpr Command set_laser_switch            {{0x11},           {u8},             kControl, 0};
inline constexpr Command set_laser_switch_answered   {{0x11},           {u8},             kControl, kLaserSwitchReply};
inline constexpr Command set_laser_power             {{0x0F},           {u32},            kControl, 0};
inline constexpr Command set_low_pixel_position      {{0x6C, 0x00, 0x01}, {u8},           kControl, 0};
inline constexpr Command set_usb_serial_protocol     {{0x6C, 0x00, 0x02}, {u16},          kControl, 0};
inline constexpr Command get_low_pixel_position      {{0x6D, 0x00, 0x01}, {},             kControl, 1};
inline constexpr Command get_usb_serial_protocol     {{0x6D, 0x00, 0x02}, {},             kControl, 2};
inline constexpr Command set_pixel_count             {{0x6D, 0x00, 0x03}, {u16},          kControl, 0};
inline constexpr Command set_9214_balance            {{0x50},           {u16, u16, u16, u32, u32}, kControl, 0};
inline constexpr Command get_9214_balance            {{0x51},           {},               kControl, kBalanceReply};
inline constexpr Command read_eeprom_slot            {{0x05},           {u8},             kEeprom,  kSlotReply};
inline constexpr Command write_eeprom_slot           {{0x06},           {u8},             kEeprom,  0};  // then the data
// No pause: the read follows at once and waits for the acquisition.
inline constexpr Command get_formatted_spectrum      {{0x09},           {},               0,        kReplyLengthByCaller, kEndpointSpectrum};

}  // namespace cmd

// The EEPROM write frame holds at most 64 bytes: opcode, slot, then the data.
inline constexpr int kMaxSlotWriteLength = 62;

// A spectrum: 2 bytes per pixel and one trailing byte. The receive buffer holds the
// largest, 4096 pixels.
inline constexpr int kMaxPixelCount = 4096;
inline constexpr int kSpectrumBufferSize = 2 * kMaxPixelCount + 1;

}  // namespace kavri::ocean
