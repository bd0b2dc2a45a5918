// Little-endian command frames. Values wider than their field are cut to it.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

namespace kavri {

// Width in bytes of one argument field of a command frame; none marks an unused slot.
enum class Field : std::uint8_t { none = 0, u8 = 1, u16 = 2, u32 = 4 };

class Frame {
public:
    static constexpr int kCapacity = 64;

    // An argument in a field of the given width, little-endian, cut to the field.
    Frame& field(Field width, std::uint32_t v) { return put(v, static_cast<int>(width)); }
    Frame& u8(std::uint32_t v) { return put(v, 1); }
    Frame& u16(std::uint32_t v) { return put(v, 2); }
    Frame& u32(std::uint32_t v) { return put(v, 4); }
    // Raw bytes; whatever does not fit the frame is dropped.
    Frame& bytes(const void* data, int length) {
        const int n = length <= 0 ? 0 : (length < kCapacity - size_ ? length : kCapacity - size_);
        if (n > 0) std::memcpy(bytes_.data() + size_, data, static_cast<std::size_t>(n));
        size_ += n;
        return *this;
    }

    const std::uint8_t* data() const { return bytes_.data(); }
    int size() const { return size_; }

private:
    Frame& put(std::uint32_t v, int width) {
        for (int i = 0; i < width && size_ < kCapacity; ++i) bytes_[size_++] = (v >> (8 * i)) & 0xFF;
        return *this;
    }

    std::array<std::uint8_t, kCapacity> bytes_{};
    int size_ = 0;
};

// Cooler temperature in tenths of a degree, as a 16-bit field. False when the value
// cannot be encoded (NaN, infinite, or tenths outside the signed 16-bit range):
// cutting it would set another temperature.
inline bool temperature_tenths(double celsius, std::int16_t* tenths) {
    const double scaled = celsius * 10.0;
    if (!(scaled > -32769.0 && scaled < 32768.0)) return false;  // also rejects NaN
    *tenths = static_cast<std::int16_t>(static_cast<std::int32_t>(scaled));
    return true;
}

// Two reply bytes as the signed 16-bit tenths the setter sends.
inline double tenths_to_celsius(const std::uint8_t* reply) {
    const auto raw = static_cast<std::uint16_t>(reply[0] | (reply[1] << 8));
    return static_cast<std::int16_t>(raw) / 10.0;
}

// Spectrum decoding shared by every family: `values` little-endian 16-bit pixel values
// from `bytes`, of which the first min(values, count) are written to `out`.
inline void decode_pixels(const std::uint8_t* bytes, int values, double* out, int count) {
    const int n = values < count ? values : count;
    for (int i = 0; i < n; ++i) out[i] = bytes[2 * i] | (bytes[2 * i + 1] << 8);
}

inline unsigned u16_at(const std::uint8_t* p) { return p[0] | (p[1] << 8u); }
inline std::uint32_t u32_at(const std::uint8_t* p) {
    return p[0] | (p[1] << 8u) | (p[2] << 16u) | (static_cast<std::uint32_t>(p[3]) << 24u);
}

}  // namespace kavri
