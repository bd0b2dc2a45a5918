// The contract every simulated bus keeps (sim/bus.h), as a caller of libusb sees it:
// enumeration, transfers with their timing rules, the fault switches, unplug and replug,
// and the transfer log. Built over the bus this build tests with, so it runs over the
// umockdev bus and over the stand-in libusb alike; what only one bus does is tested in
// tests/umockdev and tests/standin.
#include "plain_instrument.h"
#include "raw_usb_test.h"

#include <libusb.h>

#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

namespace kavri::test {
namespace {

using namespace std::chrono_literals;
using sim::Faults;

using BusContract = RawUsbTest;

TEST_F(BusContract, EnumeratesInAttachOrder) {
    for (int product = 1; product <= 12; ++product) plug<PlainInstrument>(kZeltoVendor, product);
    std::vector<int> expected;
    for (int product = 1; product <= 12; ++product) expected.push_back(product);
    EXPECT_EQ(listed_products(), expected);
}

TEST_F(BusContract, DetachedDevicesAreNotListed) {
    auto first = plug<PlainInstrument>(kZeltoVendor, 1);
    plug<PlainInstrument>(kZeltoVendor, 2);
    bus().detach(*first);
    EXPECT_EQ(listed_products(), std::vector<int>{2});
}

TEST_F(BusContract, OutFrameReachesTheModelAndTheReplyComesBack) {
    auto model = plug<PlainInstrument>(kZeltoVendor);
    model->set_echo(0x81);
    open_and_claim();
    std::vector<std::uint8_t> frame{0x15, 0x01, 0x02};
    int sent = 0;
    ASSERT_EQ(bulk(0x01, frame, &sent), 0);
    EXPECT_EQ(sent, 3);
    std::vector<std::uint8_t> reply(64, 0xEE);
    int got = 0;
    ASSERT_EQ(bulk(0x81, reply, &got), 0);
    ASSERT_EQ(got, 3);
    EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + 3), frame);
    ASSERT_EQ(model->frames().size(), 1u);
    EXPECT_EQ(model->frames()[0], frame);
}

TEST_F(BusContract, RepliesStayOnTheirEndpoint) {
    auto model = plug<PlainInstrument>(kZeltoVendor);
    model->set_echo(0x82);
    open_and_claim();
    std::vector<std::uint8_t> frame{0x42};
    int n = 0;
    ASSERT_EQ(bulk(0x01, frame, &n), 0);
    std::vector<std::uint8_t> reply(8);
    EXPECT_EQ(bulk(0x81, reply, &n, 50), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(bulk(0x82, reply, &n), 0);
    EXPECT_EQ(n, 1);
}

TEST_F(BusContract, LargeReplyArrivesWhole) {
    auto model = plug<PlainInstrument>(kZeltoVendor);
    model->set_echo(0x82);
    open_and_claim();
    std::vector<std::uint8_t> frame(8193);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 7);
    int n = 0;
    ASSERT_EQ(bulk(0x01, frame, &n), 0);
    std::vector<std::uint8_t> reply(8193);
    ASSERT_EQ(bulk(0x82, reply, &n), 0);
    EXPECT_EQ(n, 8193);
    EXPECT_EQ(reply, frame);
}

TEST_F(BusContract, DelayedReplyIsNotDeliveredEarly) {
    auto model = plug<PlainInstrument>(kZeltoVendor);
    model->set_echo(0x81, 300ms);
    open_and_claim();
    std::vector<std::uint8_t> frame{1};
    int n = 0;
    ASSERT_EQ(bulk(0x01, frame, &n), 0);
    std::vector<std::uint8_t> reply(4);
    EXPECT_EQ(bulk(0x81, reply, &n, 10), LIBUSB_ERROR_TIMEOUT);  // not ready yet
    EXPECT_EQ(bulk(0x81, reply, &n, 2000), 0);                    // then delivered
    EXPECT_EQ(n, 1);
    const auto log = model->transfers();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_GE(log[2].completed - log[0].completed, 300ms);
}

TEST_F(BusContract, SilentInstrumentTimesOutAfterTheWaitBound) {
    auto model = plug<PlainInstrument>(kZeltoVendor);
    model->set_echo(0x81);
    Faults f;
    f.silent = true;
    model->set_faults(f);
    open_and_claim();
    std::vector<std::uint8_t> frame{1};
    int n = 0;
    ASSERT_EQ(bulk(0x01, frame, &n), 0);
    std::vector<std::uint8_t> reply(4);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bulk(0x81, reply, &n, 200), LIBUSB_ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);  // never before the bound
    EXPECT_EQ(n, 0);
    const auto log = model->transfers();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].endpoint, 0x81);
    EXPECT_EQ(log[1].requested, 4);
    EXPECT_EQ(log[1].result, -ENOENT);  // cancelled by libusb
    EXPECT_TRUE(log[1].data.empty());
}

// Faults that change how a reply arrives: {fault, reply buffer, libusb result, bytes}.
struct ReplyFaultCase {
    const char* name;
    Faults faults;
    int buffer;
    int expected_result;
    int expected_bytes;
    int logged_result;
};

void PrintTo(const ReplyFaultCase& c, std::ostream* os) { *os << c.name; }

class ReplyFaults : public BusContract, public ::testing::WithParamInterface<ReplyFaultCase> {};

TEST_P(ReplyFaults, ReplyIsCutGrownOrRefused) {
    const ReplyFaultCase& c = GetParam();
    auto model = plug<PlainInstrument>(kZeltoVendor);
    model->set_echo(0x81);
    open_and_claim();
    std::vector<std::uint8_t> frame{1, 2, 3, 4, 5, 6, 7, 8};
    int n = 0;
    ASSERT_EQ(bulk(0x01, frame, &n), 0);
    model->set_faults(c.faults);  // acts on the queued reply as it is delivered
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(c.buffer), 0);
    n = -1;
    EXPECT_EQ(bulk(0x81, reply, &n, 100), c.expected_result);
    EXPECT_EQ(n, c.expected_bytes);
    const auto log = model->transfers();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().result, c.logged_result);
    EXPECT_EQ(log.back().data.size(), static_cast<std::size_t>(c.expected_bytes));
}

Faults short_reply(int bytes) { Faults f; f.short_reply = bytes; return f; }
Faults oversized(int bytes) { Faults f; f.oversized_reply = bytes; return f; }
Faults stalled() { Faults f; f.stall = true; return f; }

INSTANTIATE_TEST_SUITE_P(
    Faults, ReplyFaults,
    ::testing::Values(ReplyFaultCase{"short", short_reply(3), 64, 0, 3, 0},
                      ReplyFaultCase{"oversized_into_exact_buffer", oversized(4), 8,
                                     LIBUSB_ERROR_OVERFLOW, 8, -EOVERFLOW},
                      ReplyFaultCase{"oversized_into_large_buffer", oversized(4), 64, 0, 12, 0},
                      ReplyFaultCase{"stall", stalled(), 64, LIBUSB_ERROR_PIPE, 0, -EPIPE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BusContract, StallFailsTheOutTransfer) {
    auto model = plug<PlainInstrument>(kZeltoVendor);
    open_and_claim();
    model->set_faults(stalled());
    std::vector<std::uint8_t> frame{1};
    int n = -1;
    EXPECT_EQ(bulk(0x01, frame, &n), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(n, 0);
}

TEST_F(BusContract, RefusedOpenFailsAndCanBeLifted) {
    auto model = plug<PlainInstrument>(kZeltoVendor);
    Faults f;
    f.refuse_open = true;
    model->set_faults(f);
    EXPECT_LT(open_first(), 0);
    EXPECT_EQ(handle_, nullptr);
    model->set_faults(Faults{});
    EXPECT_EQ(open_first(), 0);
}

TEST_F(BusContract, BusyInterfaceCannotBeClaimed) {
    auto model = plug<PlainInstrument>(kZeltoVendor);
    Faults f;
    f.interface_busy = true;
    model->set_faults(f);
    ASSERT_EQ(open_first(), 0);
    EXPECT_EQ(libusb_claim_interface(handle_, 0), LIBUSB_ERROR_BUSY);
}

TEST_F(BusContract, UnplugFailsTheWaitingAndLaterTransfers) {
    auto model = plug<PlainInstrument>(kZeltoVendor);
    open_and_claim();
    int waiting_result = 0;
    std::thread reader([&] {
        std::vector<std::uint8_t> reply(4);
        int n = 0;
        waiting_result = bulk(0x81, reply, &n, 5000);
    });
    // The plug is pulled once the bus has the read waiting (the unplug ends the reader
    // either way, so it is joined before the check).
    const bool pending = wait_for_pending_read(*model);
    bus().detach(*model);
    reader.join();
    ASSERT_TRUE(pending) << "the read never reached the bus";
    EXPECT_EQ(bus().pending_reads(*model), 0);
    EXPECT_EQ(waiting_result, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_TRUE(model->faults().unplugged);
    std::vector<std::uint8_t> frame{1};
    int n = 0;
    EXPECT_EQ(bulk(0x01, frame, &n), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(BusContract, UnplugsItselfAfterCountedTransfers) {
    auto model = plug<PlainInstrument>(kZeltoVendor);
    model->set_echo(0x81);
    Faults f;
    f.unplug_after_transfers = 3;
    model->set_faults(f);
    open_and_claim();
    std::vector<std::uint8_t> frame{1};
    std::vector<std::uint8_t> reply(4);
    int n = 0;
    EXPECT_EQ(bulk(0x01, frame, &n), 0);  // 1
    EXPECT_EQ(bulk(0x81, reply, &n), 0);  // 2
    EXPECT_EQ(bulk(0x01, frame, &n), 0);  // 3: the last one
    EXPECT_EQ(bulk(0x81, reply, &n), LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(bulk(0x01, frame, &n), LIBUSB_ERROR_NO_DEVICE);
}

TEST_F(BusContract, ReplugClearsTheUnplugAndSilenceFaults) {
    auto model = plug<PlainInstrument>(kZeltoVendor);
    model->set_echo(0x81);
    Faults f;
    f.unplug_after_transfers = 1;
    f.silent = true;
    model->set_faults(f);
    open_and_claim();
    std::vector<std::uint8_t> frame{1};
    int n = 0;
    ASSERT_EQ(bulk(0x01, frame, &n), 0);  // taken, then gone
    EXPECT_EQ(bulk(0x01, frame, &n), LIBUSB_ERROR_NO_DEVICE);

    bus().replug(model);  // a self-unplugged device is still listed: it goes first
    libusb_close(handle_);
    handle_ = nullptr;
    libusb_exit(context_);
    context_ = nullptr;
    EXPECT_EQ(listed_products(), std::vector<int>{1});
    open_and_claim();
    for (int round = 0; round < 3; ++round) {  // past the old transfer count
        ASSERT_EQ(bulk(0x01, frame, &n), 0);
        std::vector<std::uint8_t> reply(4);
        EXPECT_EQ(bulk(0x81, reply, &n), 0) << round;
    }
}

TEST_F(BusContract, InTransfersAreLoggedWithTimesLengthsAndData) {
    auto model = plug<PlainInstrument>(kZeltoVendor);
    model->set_echo(0x81);
    open_and_claim();
    std::vector<std::uint8_t> frame{9, 8, 7};
    int n = 0;
    ASSERT_EQ(bulk(0x01, frame, &n), 0);
    std::vector<std::uint8_t> reply(16);
    ASSERT_EQ(bulk(0x81, reply, &n), 0);
    const auto log = model->transfers();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].endpoint, 0x01);
    EXPECT_EQ(log[0].data, frame);
    EXPECT_EQ(log[1].endpoint, 0x81);
    EXPECT_EQ(log[1].requested, 16);
    EXPECT_EQ(log[1].data, frame);
    EXPECT_EQ(log[1].result, 0);
    EXPECT_LE(log[0].submitted, log[0].completed);
    EXPECT_LE(log[0].completed, log[1].submitted);
    EXPECT_LE(log[1].submitted, log[1].completed);
}

}  // namespace
}  // namespace kavri::test
