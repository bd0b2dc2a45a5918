// The records open-all builds, read straight from the registry (this program links the
// library's static core, not the shared library, to see them).
#include "plain_instrument.h"
#include "sim_test.h"

#include "kavri.h"
#include "registry/device_registry.h"
#include "registry/opening.h"

#include <algorithm>

namespace kavri::test {
namespace {

class Records : public SimTest {
protected:
    void plug_instrument(std::uint16_t vendor, sim::Faults faults = {}) {
        auto model = plug<PlainInstrument>(vendor, next_product_++);
        model->set_echo(0x81);  // Ocean-compatible opening asks for the pixel count
        model->set_faults(faults);
    }
    std::vector<int> field(int DeviceRecord::*member) {
        std::vector<int> out;
        for (int i = 0; i < registry().count(); ++i) out.push_back(registry().at(i).*member);
        return out;
    }
    int next_product_ = 1;
};

TEST_F(Records, FreshRecordsHoldTheirInitialValues) {
    plug_instrument(kZeltoVendor);
    plug_instrument(kZeltoVendor);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    ASSERT_EQ(registry().count(), 2);
    const UsbDeviceList& list = zelto_device_list();
    for (int i = 0; i < 2; ++i) {
        const DeviceRecord& r = registry().at(i);
        EXPECT_EQ(r.open_order, i);
        EXPECT_EQ(r.pixel_count, 0);
        EXPECT_EQ(r.interface_claimed, 1);
        EXPECT_EQ(r.family, kFamilyZelto);
        EXPECT_TRUE(std::all_of(std::begin(r.unnamed_area), std::end(r.unnamed_area),
                                [](std::uint8_t b) { return b == 0; }));
        EXPECT_TRUE(std::all_of(std::begin(r.wavelength_cache), std::end(r.wavelength_cache),
                                [](double w) { return w == 0.0; }));
        EXPECT_EQ(r.unnamed_values[0], 1);
        EXPECT_EQ(r.unnamed_values[1], 0);
        EXPECT_EQ(r.unnamed_values[2], 1000);
        ASSERT_NE(r.usb_handle, nullptr);
        EXPECT_EQ(libusb_get_device(r.usb_handle), r.usb_device);
        bool listed = false;
        for (libusb_device** d = list.devices; *d; ++d) listed = listed || *d == r.usb_device;
        EXPECT_TRUE(listed) << "record " << i << " points outside the family's device list";
    }
}

TEST_F(Records, SkippedDevicesDoNotAdvanceTheOpenOrder) {
    sim::Faults busy;
    busy.interface_busy = true;
    sim::Faults refused;
    refused.refuse_open = true;
    plug_instrument(kZeltoVendor, refused);
    plug_instrument(kZeltoVendor);
    plug_instrument(kZeltoVendor, busy);
    plug_instrument(kZeltoVendor);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    EXPECT_EQ(field(&DeviceRecord::open_order), (std::vector<int>{0, 1}));
}

TEST_F(Records, OpenOrderCountsWithinOneCall) {
    plug_instrument(kOceanVendor);
    plug_instrument(kZeltoVendor);
    plug_instrument(kZeltoVendor);
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    EXPECT_EQ(field(&DeviceRecord::open_order), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(field(&DeviceRecord::family), (std::vector<int>{kFamilyBrevon, kFamilyZelto, kFamilyZelto}));
}

TEST_F(Records, SelectedInstrumentStartsTheOpenOrderAtZero) {
    plug_instrument(kZeltoVendor);
    plug_instrument(kZeltoVendor);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, 1), 1);
    EXPECT_EQ(field(&DeviceRecord::open_order), std::vector<int>{0});
}

// Every family stores family 0 for a device of vendor id 0xFFFF.
struct FamilyCase {
    const char* name;
    int (*open_all)(int, int);
    FamilyCode own_family;
};

class AnyVendorFamily : public Records, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(AnyVendorFamily, IsStoredAsZelto) {
    const FamilyCase& c = GetParam();
    const std::uint16_t own_vendor = c.own_family == kFamilyZelto ? kZeltoVendor : kOceanVendor;
    plug_instrument(own_vendor);
    plug_instrument(kAnyVendor);
    ASSERT_EQ(c.open_all(0, -1), 2);
    EXPECT_EQ(field(&DeviceRecord::family), (std::vector<int>{c.own_family, kFamilyZelto}));
}

INSTANTIATE_TEST_SUITE_P(
    Sets, AnyVendorFamily,
    ::testing::Values(FamilyCase{"zelto", libzelto_open_all_spectrometers, kFamilyZelto},
                      FamilyCase{"oceanoptics", liboceanoptics_open_all_spectrometers, kFamilyOceanOptics},
                      FamilyCase{"brevon", libbrevon_open_all_spectrometers, kFamilyBrevon}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Records, DeviceListIsPresentFromOpenAllToCloseAll) {
    EXPECT_FALSE(zelto_device_list().present());
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 0);
    EXPECT_TRUE(zelto_device_list().present());  // also with no device found
    EXPECT_NE(zelto_device_list().devices, nullptr);
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 0);
    EXPECT_FALSE(zelto_device_list().present());
    EXPECT_EQ(zelto_device_list().devices, nullptr);
}

TEST_F(Records, CloseOneLeavesTheListAndTheOtherRecords) {
    plug_instrument(kZeltoVendor);
    plug_instrument(kZeltoVendor);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    libusb_device_handle* second = registry().at(1).usb_handle;
    ASSERT_EQ(libzelto_close_spectrometer(0, 0), 1);
    ASSERT_EQ(registry().count(), 1);
    EXPECT_EQ(registry().at(0).usb_handle, second);
    EXPECT_EQ(registry().at(0).open_order, 1);  // the record moved, unchanged
    EXPECT_TRUE(zelto_device_list().present());
}

}  // namespace
}  // namespace kavri::test
