// What the tools say after a refused open, in the words of the system they run on: the
// udev rules after a refused permission on Linux; on Windows the WinUSB binding after
// LIBUSB_ERROR_NOT_SUPPORTED (no driver bound), and never udev.
#include "acquisition/platform.h"
#include "acquisition/usb_bus.h"

#include <libusb.h>

#include <gtest/gtest.h>

#include <string>

namespace kavri::acquisition {
namespace {

bool has(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

TEST(UsbBusHints, FollowTheRefusalAndTheSystem) {
    const BusDevice zelto{zelto_vendor_id, 0x5A10};
    const struct {
        int error;
        bool udev;    // the udev hint follows (Linux)
        bool winusb;  // the WinUSB hint follows (Windows)
    } cases[] = {
        {LIBUSB_ERROR_ACCESS, !platform::windows, false},
        {LIBUSB_ERROR_NOT_SUPPORTED, false, platform::windows},
        {LIBUSB_ERROR_BUSY, false, false},
    };
    for (const auto& c : cases) {
        const std::string text = describe_refusals({{zelto, c.error, "the cause"}});
        EXPECT_TRUE(has(text, "cannot open the zelto spectrometer 088d:5a10: the cause")) << text;
        EXPECT_EQ(has(text, "sudo udevadm"), c.udev) << text;
        EXPECT_EQ(has(text, "bind WinUSB (see README-windows.txt)"), c.winusb) << text;
        if (platform::windows) {
            EXPECT_FALSE(has(text, "udev")) << text;
        }
    }
}

}  // namespace
}  // namespace kavri::acquisition
