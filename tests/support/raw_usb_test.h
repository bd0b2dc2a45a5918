// A test that drives a simulated bus through libusb directly, as a caller of libusb sees
// it: one context, begun after the test plugged its instruments, and one open handle.
#pragma once

#include "sim_test.h"

#include <libusb.h>

#include <cstdint>
#include <vector>

namespace kavri::test {

// One libusb context over the bus, with helpers to open a simulated device.
class RawUsbTest : public SimTest {
protected:
    void TearDown() override {
        if (handle_) libusb_close(handle_);
        if (context_) libusb_exit(context_);
        SimTest::TearDown();
    }

    // Begun on first use, after the test plugged its instruments, as the library does.
    libusb_context* context() {
        if (!context_) {
            EXPECT_EQ(libusb_init(&context_), 0);
        }
        return context_;
    }

    // Product ids of the listed devices, in libusb's order.
    std::vector<int> listed_products() {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context(), &list);
        std::vector<int> products;
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            products.push_back(d.idProduct);
        }
        libusb_free_device_list(list, 1);
        return products;
    }

    // Opens the first listed device; answers libusb_open's result.
    int open_first() {
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context(), &list);
        int rc = LIBUSB_ERROR_NOT_FOUND;
        if (n > 0) rc = libusb_open(list[0], &handle_);
        libusb_free_device_list(list, 1);
        return rc;
    }

    void open_and_claim() {
        ASSERT_EQ(open_first(), 0);
        ASSERT_EQ(libusb_claim_interface(handle_, 0), 0);
    }

    int bulk(unsigned char endpoint, std::vector<std::uint8_t>& data, int* transferred,
             unsigned timeout_ms = 1000) {
        return libusb_bulk_transfer(handle_, endpoint, data.data(), static_cast<int>(data.size()),
                                    transferred, timeout_ms);
    }

    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

}  // namespace kavri::test
