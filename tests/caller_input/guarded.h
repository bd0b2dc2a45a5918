// Caller buffers with guard zones on both sides: a test states the capacity it hands the
// library and afterwards checks that nothing was written outside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kavri::test {

inline constexpr std::size_t kGuardBytes = 256;
inline constexpr std::uint8_t kGuardByte = 0xA5;
inline constexpr std::uint8_t kFreshByte = 0xC3;  // what the usable part holds before a call

class GuardedBytes {
public:
    explicit GuardedBytes(int capacity)
        : capacity_(capacity > 0 ? static_cast<std::size_t>(capacity) : 0),
          bytes_(capacity_ + 2 * kGuardBytes, kGuardByte) {
        std::memset(bytes_.data() + kGuardBytes, kFreshByte, capacity_);
    }
    char* data() { return reinterpret_cast<char*>(bytes_.data() + kGuardBytes); }
    std::uint8_t at(std::size_t i) const { return bytes_[kGuardBytes + i]; }
    std::size_t capacity() const { return capacity_; }

    // Both guard zones still hold only the guard byte.
    bool guards_intact() const {
        for (std::size_t i = 0; i < kGuardBytes; ++i)
            if (bytes_[i] != kGuardByte || bytes_[kGuardBytes + capacity_ + i] != kGuardByte)
                return false;
        return true;
    }
    // The usable part is as it was before the call.
    bool untouched() const {
        for (std::size_t i = 0; i < capacity_; ++i)
            if (at(i) != kFreshByte) return false;
        return true;
    }

private:
    std::size_t capacity_;
    std::vector<std::uint8_t> bytes_;
};

inline constexpr std::size_t kGuardValues = 64;
inline constexpr double kGuardValue = -12345.25;  // no pixel or wavelength takes it
inline constexpr double kFreshValue = -777.5;

class GuardedDoubles {
public:
    explicit GuardedDoubles(int capacity)
        : capacity_(capacity > 0 ? static_cast<std::size_t>(capacity) : 0),
          values_(capacity_ + 2 * kGuardValues, kGuardValue) {
        for (std::size_t i = 0; i < capacity_; ++i) values_[kGuardValues + i] = kFreshValue;
    }
    double* data() { return values_.data() + kGuardValues; }
    double at(std::size_t i) const { return values_[kGuardValues + i]; }
    std::size_t capacity() const { return capacity_; }

    bool guards_intact() const {
        for (std::size_t i = 0; i < kGuardValues; ++i)
            if (values_[i] != kGuardValue || values_[kGuardValues + capacity_ + i] != kGuardValue)
                return false;
        return true;
    }
    // How many values from the start were written (differ from the fresh value).
    std::size_t written() const {
        std::size_t n = 0;
        while (n < capacity_ && at(n) != kFreshValue) ++n;
        return n;
    }
    bool untouched() const { return written() == 0; }

private:
    std::size_t capacity_;
    std::vector<double> values_;
};

}  // namespace kavri::test
