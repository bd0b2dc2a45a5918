// What the umockdev bus adds to the bus contract (tests/bus): the descriptors and strings
// of its emulated kernel devices, and a replugged device's new address.
#include "plain_instrument.h"
#include "raw_usb_test.h"

#include <libusb.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kavri::test {
namespace {

using namespace std::chrono_literals;
using BusTest = RawUsbTest;

TEST_F(BusTest, DescriptorsDescribeInterfaceZeroWithThreeBulkEndpoints) {
    plug<PlainInstrument>(kOceanVendor, 0x1234);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(context(), &list), 1);
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(list[0], &d), 0);
    EXPECT_EQ(d.idVendor, kOceanVendor);
    EXPECT_EQ(d.idProduct, 0x1234);
    EXPECT_EQ(libusb_get_device_speed(list[0]), LIBUSB_SPEED_HIGH);
    libusb_config_descriptor* config = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(list[0], &config), 0);
    ASSERT_EQ(config->bNumInterfaces, 1);
    const libusb_interface_descriptor& alt = config->interface[0].altsetting[0];
    EXPECT_EQ(alt.bInterfaceNumber, 0);
    ASSERT_EQ(alt.bNumEndpoints, 3);
    const unsigned char addresses[] = {0x01, 0x81, 0x82};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(alt.endpoint[i].bEndpointAddress, addresses[i]);
        EXPECT_EQ(alt.endpoint[i].bmAttributes & 3, LIBUSB_TRANSFER_TYPE_BULK);
        EXPECT_EQ(alt.endpoint[i].wMaxPacketSize, 512);
    }
    libusb_free_config_descriptor(config);
    libusb_free_device_list(list, 1);
}

TEST_F(BusTest, SerialNumberStringIsTheModelName) {
    plug<PlainInstrument>(kZeltoVendor, 1, "ZS000042");
    open_and_claim();
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(handle_), &d), 0);
    unsigned char text[64] = {};
    ASSERT_EQ(libusb_get_string_descriptor_ascii(handle_, d.iSerialNumber, text, sizeof text), 8);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "ZS000042");
}

// Where libusb finds the first listed device, and its serial string.
struct Listing {
    int bus = -1;
    int address = -1;
    std::string serial;
};

Listing first_listed(libusb_context* context) {
    Listing out;
    libusb_device** list = nullptr;
    if (libusb_get_device_list(context, &list) > 0) {
        out.bus = libusb_get_bus_number(list[0]);
        out.address = libusb_get_device_address(list[0]);
        libusb_device_handle* handle = nullptr;
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[0], &d) == 0 && libusb_open(list[0], &handle) == 0) {
            unsigned char text[64] = {};
            if (libusb_get_string_descriptor_ascii(handle, d.iSerialNumber, text, sizeof text) > 0)
                out.serial = reinterpret_cast<char*>(text);
            libusb_close(handle);
        }
    }
    libusb_free_device_list(list, 1);
    return out;
}

TEST_F(BusTest, ReplugComesBackAsANewDeviceWithItsIdentity) {
    auto model = plug<PlainInstrument>(kZeltoVendor, 1, "ZS000042");
    model->set_echo(0x81);
    open_and_claim();
    const Listing before = first_listed(context());
    bus().replug(model);

    // The handle opened before stays dead, as after an unplug.
    std::vector<std::uint8_t> frame{1};
    int n = 0;
    EXPECT_EQ(bulk(0x01, frame, &n), LIBUSB_ERROR_NO_DEVICE);

    // The context that was there hears of the removal and of the new device by hotplug.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (listed_products().size() != 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(listed_products(), std::vector<int>{1});

    // A new enumeration finds it at a new address, with the same serial string, and it
    // answers.
    libusb_context* fresh = nullptr;
    ASSERT_EQ(libusb_init(&fresh), 0);
    const Listing after = first_listed(fresh);
    EXPECT_EQ(after.serial, "ZS000042");
    EXPECT_NE(std::make_pair(after.bus, after.address), std::make_pair(before.bus, before.address));
    libusb_close(handle_);
    handle_ = nullptr;
    libusb_exit(context_);
    context_ = fresh;
    open_and_claim();
    ASSERT_EQ(bulk(0x01, frame, &n), 0);
    std::vector<std::uint8_t> reply(4);
    EXPECT_EQ(bulk(0x81, reply, &n), 0);
    EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace kavri::test
