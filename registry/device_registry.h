// The process-wide registry of open instruments. A device index is a position in it.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <vector>

namespace kavri {

// Protocol family stored in a record; the generic set routes on it.
using FamilyCode = std::int32_t;
inline constexpr FamilyCode kFamilyZelto = 0;
inline constexpr FamilyCode kFamilyOceanOptics = 1;
inline constexpr FamilyCode kFamilyBrevon = 2;

inline constexpr int kWavelengthCacheSize = 8192;  // twice the largest pixel count

// One open instrument. Plain data, copied by value; holds no pointer into itself.
struct DeviceRecord {
    std::int32_t open_order = 0;
    std::int32_t pixel_count = 0;  // 0: not yet known
    std::uint8_t unnamed_area[768] = {};
    std::int32_t interface_claimed = 0;
    libusb_device_handle* usb_handle = nullptr;  // owned
    libusb_device* usb_device = nullptr;         // owned by the family's device list
    double wavelength_cache[kWavelengthCacheSize] = {};  // empty while element 0 is 0.0
    std::int32_t unnamed_values[3] = {1, 0, 1000};
    FamilyCode family = kFamilyZelto;

    // Kept only to bound how long a spectrum read may wait: the acquisition time last
    // set through the library (-1: never set) and the last averaging count.
    std::int64_t last_integration_us = -1;
    std::int32_t last_average = 1;
};

class DeviceRegistry {
public:
    int count() const { return static_cast<int>(records_.size()); }
    bool valid(int index) const { return index >= 0 && index < count(); }
    DeviceRecord& at(int index) { return records_[static_cast<std::size_t>(index)]; }

    // May throw std::bad_alloc; the registry is then unchanged.
    void append(const DeviceRecord& record) { records_.push_back(record); }
    void remove(int index) { records_.erase(records_.begin() + index); }
    void empty() { records_.clear(); }  // keeps the storage for later appends

    template <typename F>
    void for_each(F&& f) {
        for (DeviceRecord& r : records_) f(r);
    }

private:
    std::vector<DeviceRecord> records_;
};

// The one registry shared by every family and entry-point set.
DeviceRegistry& registry();

}  // namespace kavri
