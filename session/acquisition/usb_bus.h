// The tools' own look at the USB bus, through libusb in a context of their own: which
// spectrometers are plugged in, and why one could not be opened. It never drives an
// instrument; the library does that.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavri::acquisition {

inline constexpr std::uint16_t zelto_vendor_id = 0x088D;
inline constexpr std::uint16_t ocean_vendor_id = 0x2F4B;
inline constexpr std::uint16_t any_family_vendor_id = 0xFFFF;  // every family's open takes it

struct BusDevice {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;

    bool operator==(const BusDevice&) const = default;
    std::string label() const;  // "zelto spectrometer 088d:5a10"
};

// The spectrometers (the families' vendor ids) on the bus now, in the order libusb
// lists them. Empty when libusb cannot be started or cannot list the bus.
std::vector<BusDevice> spectrometers_on_bus();

// How many of them carry this vendor id.
int count_on_bus(std::uint16_t vendor_id);

// A device that libusb would not let us use, and why.
struct OpenRefusal {
    BusDevice device;
    int error = 0;      // the libusb error code
    std::string cause;  // "permission denied", "busy: another program is using it", ...
};

// Tries to open each spectrometer on the bus and claim its interface 0, letting go at
// once; answers those that refused. Run it while this process holds none of them.
std::vector<OpenRefusal> refused_opens();

// One line per refusal, the udev hint after a permission refusal.
std::string describe_refusals(const std::vector<OpenRefusal>& refusals);

}  // namespace kavri::acquisition
