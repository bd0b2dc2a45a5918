// What the stand-in libusb adds to the bus contract (tests/bus): the list's own rules, a
// read without a time limit, the failure switches of libusb itself and the counters; and
// the library's opening and closing over it, which must leave nothing open behind.
#include "plain_instrument.h"
#include "raw_usb_test.h"
#include "standin.h"

#include "kavri.h"

#include <libusb.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kavri::test {
namespace {

using namespace std::chrono_literals;
using sim::Faults;
using sim::standin_counters;
using Clock = std::chrono::steady_clock;

// Tests use the context and handle that RawUsbTest keeps in `context_` and `handle_`. The context
// begins at the first call of `context()`, so instruments are plugged before it.
class Standin : public RawUsbTest {
protected:
    // The failure switches are set through free functions and so outlive the fixture. Clearing
    // them here covers a test that an ASSERT ended early, which would otherwise leave libusb
    // failing for the next one. The base then closes the handle before it exits the context.
    void TearDown() override {
        sim::standin_fail_init(false);
        sim::standin_fail_device_list(false);
        RawUsbTest::TearDown();
    }

    // Sends one frame to an echoing instrument, so one reply waits on 0x81.
    void send(std::vector<std::uint8_t> frame) {
        int n = 0;
        // An ASSERT in a helper returns from the helper only: the test goes on after a failed
        // send, and its later checks may fail as a consequence.
        ASSERT_EQ(bulk(0x01, frame, &n), 0);
        ASSERT_EQ(n, static_cast<int>(frame.size()));
    }
};

TEST_F(Standin, ListsInAttachOrderWithoutUnpluggedOrDetachedDevices) {
    std::vector<std::shared_ptr<PlainInstrument>> models;
    for (int product = 1; product <= 5; ++product)
        models.push_back(plug<PlainInstrument>(kZeltoVendor, product));
    Faults gone;
    gone.unplugged = true;
    // Indices run one behind the product ids: models[1] is product 2 and models[3] is product 4,
    // so 1, 3 and 5 remain. One device is hidden by a fault and the other is taken off the bus,
    // and both must vanish from the list.
    models[1]->set_faults(gone);
    bus().detach(*models[3]);
    EXPECT_EQ(listed_products(), (std::vector<int>{1, 3, 5}));
}

TEST_F(Standin, DescriptorCarriesTheModelsIds) {
    plug<PlainInstrument>(kOceanVendor, 0x1234);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(context(), &list), 1);
    libusb_device_descriptor d{};
    EXPECT_EQ(libusb_get_device_descriptor(list[0], &d), 0);
    // Opened into `handle_`, so TearDown closes it even if a later check fails. The open handle
    // keeps its own reference to the device, so the list can be freed while it is open.
    ASSERT_EQ(libusb_open(list[0], &handle_), 0);
    EXPECT_EQ(libusb_get_device(handle_), list[0]);
    EXPECT_EQ(d.idVendor, kOceanVendor);
    EXPECT_EQ(d.idProduct, 0x1234);
    EXPECT_EQ(d.bDescriptorType, LIBUSB_DT_DEVICE);
    EXPECT_EQ(d.bNumConfigurations, 1);
    EXPECT_EQ(list[1], nullptr);  // the list ends with a null entry
    libusb_free_device_list(list, 1);
}

TEST_F(Standin, KernelDriverQueryAnswersAsThePlatformsLibusb) {
    plug<PlainInstrument>(kZeltoVendor);
    ASSERT_EQ(open_first(), 0);
#ifdef _WIN32
    EXPECT_EQ(libusb_kernel_driver_active(handle_, 0), LIBUSB_ERROR_NOT_SUPPORTED);
#else
    EXPECT_EQ(libusb_kernel_driver_active(handle_, 0), 0);
#endif
}

TEST_F(Standin, ReadWithoutTimeoutWaitsUntilTheReplyIsReady) {
    auto model = plug<PlainInstrument>(kZeltoVendor);
    // The reply becomes ready 60 ms after the frame, so the read below starts while nothing is
    // waiting yet.
    model->set_echo(0x81, 60ms);
    open_and_claim();
    send({3});
    std::vector<std::uint8_t> reply(4);
    int n = 0;
    // The 0 replaces the helper's default limit of 1000 ms. The buffer holds four bytes and the
    // reply one, and such a short read is a success with n = 1.
    EXPECT_EQ(bulk(0x81, reply, &n, 0), 0);  // 0: no limit
    EXPECT_EQ(n, 1);
}

// Faults acting on one reply beyond the bus contract's (tests/bus): {name, faults, read
// buffer, result, bytes delivered, logged}.
struct ReplyFaultCase {
    const char* name;
    Faults faults;
    int buffer;
    int expected_result;
    int expected_bytes;
    // Result the model's log holds for the read, as a negative errno value and not a libusb code.
    // The value 1 marks a read that must leave no log entry at all.
    int logged_result;
};

Faults unplugged() { Faults f; f.unplugged = true; return f; }

class StandinReplyFaults : public Standin, public ::testing::WithParamInterface<ReplyFaultCase> {};

TEST_P(StandinReplyFaults, ReplyIsCutGrownOrRefused) {
    const ReplyFaultCase& c = GetParam();
    auto model = plug<PlainInstrument>(kZeltoVendor);
    model->set_echo(0x81);
    open_and_claim();
    send({1, 2, 3, 4, 5, 6, 7, 8});
    // Set only after the send, so the write succeeds and its reply is already queued when the
    // fault begins to act on the read.
    model->set_faults(c.faults);
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(c.buffer), 0);
    // Starts at -1 to show that the call stores a count even when it fails: the unplugged case
    // expects 0, not an untouched value.
    int n = -1;
    EXPECT_EQ(bulk(0x81, reply, &n, 100), c.expected_result);
    EXPECT_EQ(n, c.expected_bytes);
    // The frame was 1 to 8, so byte i must be i + 1. In the overflow case the first five bytes, 1
    // to 5, must still arrive.
    for (int i = 0; i < c.expected_bytes && i < 8; ++i) EXPECT_EQ(reply[i], i + 1);
    const auto log = model->transfers();
    // The write made by `send` is always the first entry, so a refused read leaves a log of one
    // and a read that reached the model makes it two.
    if (c.logged_result == 1) {
        EXPECT_EQ(log.size(), 1u);  // refused before it reached the device
    } else {
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[1].result, c.logged_result);
        EXPECT_EQ(log[1].data.size(), static_cast<std::size_t>(c.expected_bytes));
    }
}

// An 8-byte reply read into 5 bytes gives the overflow case; the unplugged case has ample room, so
// only the fault can make it fail.
INSTANTIATE_TEST_SUITE_P(
    Faults, StandinReplyFaults,
    ::testing::Values(
        ReplyFaultCase{"longer_than_asked", Faults{}, 5, LIBUSB_ERROR_OVERFLOW, 5, -EOVERFLOW},
        ReplyFaultCase{"unplugged", unplugged(), 64, LIBUSB_ERROR_NO_DEVICE, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A device unplugged between listing and opening (refused opens, busy interfaces and
// stalls are the bus contract's): {name, faults, open, claim, write}.
struct DeviceFaultCase {
    const char* name;
    Faults faults;
    int open_result;
    // This and the write result are looked at only when the open succeeds; in a case whose open
    // fails they are placeholders.
    int claim_result;
    int write_result;
};

// These two serve the library's open-all test further down, not the cases of the suite below.
Faults refusing() { Faults f; f.refuse_open = true; return f; }
Faults busy() { Faults f; f.interface_busy = true; return f; }

class StandinDeviceFaults : public Standin, public ::testing::WithParamInterface<DeviceFaultCase> {};

TEST_P(StandinDeviceFaults, OpenClaimAndWriteAnswerTheFault) {
    const DeviceFaultCase& c = GetParam();
    auto model = plug<PlainInstrument>(kZeltoVendor);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(context(), &list), 1);
    model->set_faults(c.faults);  // after listing: a device unplugged while being opened
    EXPECT_EQ(libusb_open(list[0], &handle_), c.open_result);
    libusb_free_device_list(list, 1);
    if (c.open_result != 0) {
        // A failed open must leave the handle null, because TearDown closes whatever is not.
        EXPECT_EQ(handle_, nullptr);
        return;
    }
    EXPECT_EQ(libusb_claim_interface(handle_, 0), c.claim_result);
    std::vector<std::uint8_t> frame{1};
    int n = -1;
    EXPECT_EQ(bulk(0x01, frame, &n), c.write_result);
    // The frame is a single byte, so the count is 1 on success and must be set to 0 on failure.
    EXPECT_EQ(n, c.write_result == 0 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StandinDeviceFaults,
    ::testing::Values(DeviceFaultCase{"none", Faults{}, 0, 0, 0},
                      DeviceFaultCase{"unplugged", unplugged(), LIBUSB_ERROR_NO_DEVICE, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Standin, ClaimingAnotherInterfaceFails) {
    plug<PlainInstrument>(kZeltoVendor);
    ASSERT_EQ(open_first(), 0);
    EXPECT_EQ(libusb_claim_interface(handle_, 1), LIBUSB_ERROR_NOT_FOUND);
}

TEST_F(Standin, HandleUsedAfterCloseIsRefusedAndCounted) {
    plug<PlainInstrument>(kZeltoVendor);
    ASSERT_EQ(open_first(), 0);
    libusb_device_handle* stale = handle_;
    libusb_close(handle_);
    // Cleared so that TearDown does not close the same handle again and add to the count.
    handle_ = nullptr;
    // The counter runs on across tests, so only its growth is compared: one for the second close
    // and one for the transfer, hence before + 2.
    const int before = standin_counters().invalid_handle_uses;
    libusb_close(stale);
    std::uint8_t byte = 0;
    int n = 0;
    // Called directly because the `bulk` helper would pass `handle_`, which is null by now. With
    // the real libusb, using a closed handle is undefined behaviour.
    EXPECT_EQ(libusb_bulk_transfer(stale, 0x01, &byte, 1, &n, 100), LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(standin_counters().invalid_handle_uses, before + 2);
}

TEST_F(Standin, InitAndDeviceListFailOnRequest) {
    plug<PlainInstrument>(kZeltoVendor);
    sim::standin_fail_init(true);
    // A separate pointer keeps the fixture's `context_` out of the failed init. The switch must be
    // off again before `context()` below begins the real one.
    libusb_context* failed = nullptr;
    EXPECT_EQ(libusb_init(&failed), LIBUSB_ERROR_OTHER);
    EXPECT_EQ(failed, nullptr);
    sim::standin_fail_init(false);
    sim::standin_fail_device_list(true);
    libusb_device** list = nullptr;
    EXPECT_EQ(libusb_get_device_list(context(), &list), LIBUSB_ERROR_NO_MEM);
    EXPECT_EQ(list, nullptr);
    sim::standin_fail_device_list(false);
    // Shows that the failure does not stick; 1 is the default product id of PlainInstrument.
    EXPECT_EQ(listed_products(), std::vector<int>{1});
}

std::string standin_log;

// Appends, so text from several calls adds up until a test clears it. LIBUSB_CALL gives the
// function the calling convention libusb expects on Windows.
void LIBUSB_CALL collect_log(libusb_context*, enum libusb_log_level, const char* text) { standin_log += text; }

void set_libusb_debug(const char* value) {  // "": unset
#ifdef _WIN32
    // On Windows an empty value removes the variable, so no separate branch is needed.
    _putenv_s("LIBUSB_DEBUG", value);
#else
    if (*value) setenv("LIBUSB_DEBUG", value, 1);
    else unsetenv("LIBUSB_DEBUG");
#endif
}

TEST_F(Standin, ExitWarnsAboutHandlesLeftOpenWhenWarningsAreOn) {
    plug<PlainInstrument>(kZeltoVendor);
    libusb_set_log_cb(nullptr, collect_log, LIBUSB_LOG_CB_GLOBAL);
    for (const char* level : {"", "2"}) {
        // Set before `open_first`, which begins a new context in each round because the previous
        // round left `context_` null.
        set_libusb_debug(level);
        standin_log.clear();
        ASSERT_EQ(open_first(), 0);
        // Exiting before closing is the point here, the reverse of TearDown's order. Both pointers
        // are cleared afterwards so that TearDown does not repeat the calls.
        libusb_exit(context_);  // the handle still open
        context_ = nullptr;
        libusb_close(handle_);
        handle_ = nullptr;
        if (*level)
            EXPECT_EQ(standin_log, "libusb: warning [libusb_exit] application left some devices open\n");
        else
            EXPECT_EQ(standin_log, "");
    }
    // The level is still "2" from the last round, so an empty log here comes from the timely close
    // and not from warnings being off.
    standin_log.clear();
    ASSERT_EQ(open_first(), 0);
    libusb_close(handle_);  // closed in time: no warning
    handle_ = nullptr;
    libusb_exit(context_);
    context_ = nullptr;
    EXPECT_EQ(standin_log, "");
    // The variable and the global callback belong to the whole process, so both are put back for
    // the tests that follow.
    set_libusb_debug("");
    libusb_set_log_cb(nullptr, nullptr, LIBUSB_LOG_CB_GLOBAL);
}

TEST_F(Standin, ErrorNamesAndTexts) {
    EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_TIMEOUT), "LIBUSB_ERROR_TIMEOUT");
    EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_OTHER), "LIBUSB_ERROR_OTHER");
    EXPECT_STREQ(libusb_strerror(LIBUSB_ERROR_PIPE), "Pipe error");
}

// --- the library over the stand-in: what it opens it closes ---

// The counters' open resources: contexts, device lists, handles and device references.
struct Open {
    int contexts, lists, handles, devices;
    bool operator==(const Open&) const = default;
};

// The first three counters only add up, so what is open is the difference: 3 contexts created and
// 2 exited leave 1. The device count is already a current value.
Open open_now() {
    const sim::StandinCounters c = standin_counters();
    return {c.contexts_created - c.contexts_exited, c.device_lists_got - c.device_lists_freed,
            c.handles_opened - c.handles_closed, c.devices_alive};
}

// GoogleTest finds this by argument-dependent lookup and uses it to print both sides of a failed
// comparison.
void PrintTo(const Open& o, std::ostream* os) {
    *os << "{contexts " << o.contexts << ", lists " << o.lists << ", handles " << o.handles
        << ", devices " << o.devices << "}";
}

TEST_F(Standin, LibraryOpenAllAndCloseAllLeaveNothingOpen) {
    const Open before = open_now();
    const int invalid_before = standin_counters().invalid_handle_uses;
    plug<PlainInstrument>(kZeltoVendor);
    plug<PlainInstrument>(kZeltoVendor);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    // While instruments are open the library holds one context and one device list for both, plus
    // a handle and a device reference for each.
    EXPECT_EQ(open_now(), (Open{before.contexts + 1, before.lists + 1, before.handles + 2,
                                before.devices + 2}));
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);  // a repeated open-all releases first
    // Two more handles than at the start, not four: the first pair was closed by the second
    // open-all.
    EXPECT_EQ(open_now().handles, before.handles + 2);
    EXPECT_EQ(open_now().contexts, before.contexts + 1);
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 2);
    EXPECT_EQ(open_now(), before);
    EXPECT_EQ(standin_counters().invalid_handle_uses, invalid_before);
}

TEST_F(Standin, LibraryOpenAllSkipsDevicesItCannotOpenOrClaim) {
    const Open before = open_now();
    auto refusing_model = plug<PlainInstrument>(kZeltoVendor, 1);
    auto busy_model = plug<PlainInstrument>(kZeltoVendor, 2);
    plug<PlainInstrument>(kZeltoVendor, 3);
    // Product 1 fails at the open and product 2 only at the claim, when its handle already exists.
    // Product 3 is the one that gets opened.
    refusing_model->set_faults(refusing());
    busy_model->set_faults(busy());
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    EXPECT_EQ(open_now().handles, before.handles + 1);  // the busy one's handle was closed
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 1);
    EXPECT_EQ(open_now(), before);
}

// libusb itself failing: open-all opens nothing and leaves nothing behind.
struct LibusbFailureCase {
    const char* name;
    bool fail_init;
    bool fail_device_list;
};

class StandinLibusbFailures : public Standin,
                              public ::testing::WithParamInterface<LibusbFailureCase> {};

TEST_P(StandinLibusbFailures, OpenAllAnswersNoneAndLeavesNothingOpen) {
    const LibusbFailureCase& c = GetParam();
    plug<PlainInstrument>(kZeltoVendor);
    // One instrument of each vendor is plugged, so an answer of 0 below comes from the failing
    // libusb and not from an empty bus.
    plug<PlainInstrument>(kOceanVendor);
    const Open before = open_now();
    sim::standin_fail_init(c.fail_init);
    sim::standin_fail_device_list(c.fail_device_list);
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 0);
    EXPECT_EQ(libbrevon_open_all_spectrometers(0, -1), 0);
    EXPECT_EQ(libkavri_open_all_spectrometers(1, 0, -1), 0);
    EXPECT_EQ(open_now(), before);
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 0);  // nothing was opened
    sim::standin_fail_init(false);
    sim::standin_fail_device_list(false);
    // The answer is 1 although two instruments are plugged, since this call opens one family only.
    EXPECT_EQ(libzelto_open_all_spectrometers(0, -1), 1);  // and the next open-all works
}

// Each case turns on exactly one switch. With "device_list" the init succeeds first, so the
// context begun by then has to be exited again.
INSTANTIATE_TEST_SUITE_P(Failures, StandinLibusbFailures,
                         ::testing::Values(LibusbFailureCase{"init", true, false},
                                           LibusbFailureCase{"device_list", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavri::test
