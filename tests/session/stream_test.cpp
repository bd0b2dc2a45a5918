// Streams of the session library: spectra with their sequence numbers and timestamps
// through a bounded queue, events with their reasons, a stop that drains what is queued,
// a bounded wait on an idle stream, and a free or a close while spectra are coming.
#include "session_fixture.h"

#include "zelto/zelto_instrument.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kavri::test {
namespace {

using sim::ZeltoInstrument;

constexpr int pixels = 2048;
constexpr int wait_ms = 60000;  // a bound for a machine under any load, not a time expected

struct Next {
    kavri_session_stream_item item{};
    kavri_session_record record{};
    std::vector<double> values = std::vector<double>(pixels);
    int answered = -1;
};

Next next(kavri_session_stream* stream, int timeout_ms = wait_ms) {
    Next n;
    n.answered = kavri_session_stream_next(stream, timeout_ms, &n.item, n.values.data(), pixels, &n.record);
    return n;
}

kavri_session_stream_plan plan_of(std::uint64_t count, double interval_s = 0.0) {
    kavri_session_stream_plan plan{};
    plan.count = count;
    plan.interval_s = interval_s;
    plan.kind = KAVRI_SESSION_RAW;
    plan.output = KAVRI_SESSION_COUNTS;
    return plan;
}

class StreamTest : public SessionTest {};

TEST_F(StreamTest, ACountedStreamHandsOnEverySpectrumInOrderThenEnds) {
    plug<ZeltoInstrument>("ZT24A0117");
    open();
    ASSERT_EQ(kavri_session_set(session_, 0, KAVRI_SESSION_INTEGRATION_TIME_US, 2000), 0);
    const auto plan = plan_of(5);
    kavri_session_stream* stream = nullptr;
    ASSERT_EQ(kavri_session_stream_start(session_, 0, &plan, &stream), 0) << last_failure().message;
    std::int64_t last_ended = 0;
    for (std::uint64_t k = 0; k < 5; ++k) {
        const Next n = next(stream);
        ASSERT_EQ(n.answered, 0);
        ASSERT_EQ(n.item.type, KAVRI_SESSION_SPECTRUM) << n.item.message;
        EXPECT_EQ(n.record.sequence, k);
        EXPECT_EQ(n.item.sequence, k);
        EXPECT_EQ(n.record.value_count, pixels);
        EXPECT_EQ(n.record.complete, 1);
        EXPECT_EQ(n.record.integration_time_us, 2000);
        EXPECT_STREQ(n.record.kind, "raw");
        EXPECT_LE(n.record.started_ns, n.record.ended_ns);
        EXPECT_GE(n.record.started_ns, last_ended);  // one after the other
        EXPECT_GT(n.values[100], 0.0);
        last_ended = n.record.ended_ns;
    }
    const Next end = next(stream);
    EXPECT_EQ(end.item.type, KAVRI_SESSION_END);
    EXPECT_STREQ(end.item.message, "instrument 0 (ZT-UVN-2048, ZT24A0117): done, 5 spectra");
    EXPECT_EQ(next(stream, 0).item.type, KAVRI_SESSION_END);  // and stays ended
    kavri_session_stream_free(stream);
}

TEST_F(StreamTest, AStoppedStreamHandsOnWhatIsQueuedThenEnds) {
    plug<ZeltoInstrument>("ZT24A0117");
    open();
    const auto plan = plan_of(0);
    kavri_session_stream* stream = nullptr;
    ASSERT_EQ(kavri_session_stream_start(session_, 0, &plan, &stream), 0);
    for (std::uint64_t k = 0; k < 3; ++k) ASSERT_EQ(next(stream).record.sequence, k);
    ASSERT_EQ(kavri_session_stream_stop(stream), 0);
    std::uint64_t expected = 3;
    for (;;) {
        const Next n = next(stream);
        ASSERT_EQ(n.answered, 0);
        ASSERT_NE(n.item.type, KAVRI_SESSION_NOTHING) << "nothing within " << wait_ms << " ms after the stop";
        if (n.item.type == KAVRI_SESSION_END) break;
        ASSERT_EQ(n.item.type, KAVRI_SESSION_SPECTRUM);
        EXPECT_EQ(n.record.sequence, expected++);  // none dropped
    }
    kavri_session_stream_free(stream);
}

TEST_F(StreamTest, NextOnAnIdleStreamAnswersNothingWithinItsTimeout) {
    plug<ZeltoInstrument>("ZT24A0117");
    open();
    const auto plan = plan_of(0, 3600.0);  // one spectrum, then an hour's rest
    kavri_session_stream* stream = nullptr;
    ASSERT_EQ(kavri_session_stream_start(session_, 0, &plan, &stream), 0);
    ASSERT_EQ(next(stream).item.type, KAVRI_SESSION_SPECTRUM);
    const Next idle = next(stream, 20);
    EXPECT_EQ(idle.answered, 0);
    EXPECT_EQ(idle.item.type, KAVRI_SESSION_NOTHING);
    // The stop ends its rest.
    ASSERT_EQ(kavri_session_stream_stop(stream), 0);
    EXPECT_EQ(next(stream).item.type, KAVRI_SESSION_END);
    kavri_session_stream_free(stream);
}

TEST_F(StreamTest, ASpectrumTooLargeForTheCallersArrayStaysQueued) {
    plug<ZeltoInstrument>("ZT24A0117");
    open();
    const auto plan = plan_of(1);
    kavri_session_stream* stream = nullptr;
    ASSERT_EQ(kavri_session_stream_start(session_, 0, &plan, &stream), 0);
    kavri_session_stream_item item{};
    kavri_session_record record{};
    std::vector<double> few(10, -1.0);
    int answered = 0;
    // Bounded: the spectrum is due within the wait bound.
    for (int k = 0; k < wait_ms / 10; ++k) {
        answered = kavri_session_stream_next(stream, 10, &item, few.data(), 10, &record);
        if (answered != 0 || item.type != KAVRI_SESSION_NOTHING) break;
    }
    EXPECT_EQ(answered, reason("out_of_range"));
    EXPECT_EQ(few[0], -1.0);
    const Next n = next(stream);
    EXPECT_EQ(n.item.type, KAVRI_SESSION_SPECTRUM);
    EXPECT_EQ(n.record.sequence, 0u);
    kavri_session_stream_free(stream);
}

TEST_F(StreamTest, AnUnplugIsAnEventWithItsReasonAndStatusThenTheEnd) {
    auto zelto = plug<ZeltoInstrument>("ZT24A0117");
    open();
    const auto plan = plan_of(0);
    kavri_session_stream* stream = nullptr;
    ASSERT_EQ(kavri_session_stream_start(session_, 0, &plan, &stream), 0);
    ASSERT_EQ(next(stream).item.type, KAVRI_SESSION_SPECTRUM);
    bus().detach(*zelto);
    Next n;
    do {
        n = next(stream);
        ASSERT_NE(n.item.type, KAVRI_SESSION_NOTHING);
        ASSERT_NE(n.item.type, KAVRI_SESSION_END) << "ended without saying why";
    } while (n.item.type == KAVRI_SESSION_SPECTRUM);
    EXPECT_STREQ(n.item.event_name, "failed");
    EXPECT_EQ(n.item.reason, reason("not_connected"));
    EXPECT_EQ(n.item.status, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_NE(std::string(n.item.message).find("instrument 0 (ZT-UVN-2048, ZT24A0117): reading raw spectrum"),
              std::string::npos)
        << n.item.message;
    EXPECT_EQ(next(stream).item.type, KAVRI_SESSION_END);
    kavri_session_instrument i{};
    ASSERT_EQ(kavri_session_instrument_info(session_, 0, &i), 0);
    EXPECT_EQ(i.connected, 0);
    kavri_session_stream_free(stream);
}

TEST_F(StreamTest, ADarkThatStopsFittingIsLeftOutAndSaidSo) {
    plug<ZeltoInstrument>("ZT24A0117");
    open();
    ASSERT_EQ(kavri_session_set(session_, 0, KAVRI_SESSION_INTEGRATION_TIME_US, 2000), 0);
    std::vector<double> dark(pixels);
    kavri_session_record record{};
    ASSERT_EQ(kavri_session_take_correction(session_, 0, KAVRI_SESSION_DARK, KAVRI_SESSION_RAW, dark.data(), pixels,
                                            &record),
              0);
    auto plan = plan_of(0);
    plan.subtract_dark = 1;
    // Checked before it starts: a dark of another kind does not hold.
    plan.kind = KAVRI_SESSION_REDUCED;
    kavri_session_stream* stream = nullptr;
    EXPECT_EQ(kavri_session_stream_start(session_, 0, &plan, &stream), reason("settings_mismatch"));
    EXPECT_EQ(stream, nullptr);
    plan.kind = KAVRI_SESSION_RAW;
    ASSERT_EQ(kavri_session_stream_start(session_, 0, &plan, &stream), 0) << last_failure().message;
    const Next first = next(stream);
    ASSERT_EQ(first.item.type, KAVRI_SESSION_SPECTRUM);
    EXPECT_STREQ(first.record.kind, "dark-corrected");

    // Another thread's setting, while the stream goes: the dark no longer holds.
    ASSERT_EQ(kavri_session_set(session_, 0, KAVRI_SESSION_INTEGRATION_TIME_US, 3000), 0);
    Next n;
    do {
        n = next(stream);
        ASSERT_NE(n.item.type, KAVRI_SESSION_NOTHING);
        ASSERT_NE(n.item.type, KAVRI_SESSION_END);
    } while (n.item.type == KAVRI_SESSION_SPECTRUM);
    EXPECT_STREQ(n.item.event_name, "correction_left_out");
    EXPECT_EQ(n.item.reason, reason("settings_mismatch"));
    const Next after = next(stream);
    ASSERT_EQ(after.item.type, KAVRI_SESSION_SPECTRUM);
    EXPECT_STREQ(after.record.kind, "raw");
    EXPECT_EQ(after.record.integration_time_us, 3000);
    EXPECT_NE(std::string(after.record.dark_left_out).find("integration time 2000 us, here 3000 us"), std::string::npos)
        << after.record.dark_left_out;
    kavri_session_stream_free(stream);
}

TEST_F(StreamTest, EverySpectrumSaysTheSettingsItWasTakenWithWhileAnotherThreadChangesThem) {
    plug<ZeltoInstrument>("ZT24A0117");
    open();
    ASSERT_EQ(kavri_session_set(session_, 0, KAVRI_SESSION_INTEGRATION_TIME_US, 2000), 0);
    const auto plan = plan_of(0);
    kavri_session_stream* stream = nullptr;
    ASSERT_EQ(kavri_session_stream_start(session_, 0, &plan, &stream), 0);
    std::atomic<bool> changing{true};
    std::thread changer([&] {
        for (int k = 0; k < 60; ++k) kavri_session_set(session_, 0, KAVRI_SESSION_INTEGRATION_TIME_US, k % 2 ? 2000 : 6000);
        changing = false;
    });
    // The lamp's brightest line grows with the integration time: about 300 counts per ms
    // over the raw offset of 800 (the simulator's lamp), so a spectrum labelled with the
    // other setting is off by a factor of 3.
    int checked = 0;
    while (changing || checked < 5) {
        const Next n = next(stream);
        ASSERT_EQ(n.item.type, KAVRI_SESSION_SPECTRUM) << n.item.message;
        const double peak = *std::max_element(n.values.begin(), n.values.end()) - 800.0;
        const double per_ms = peak / (n.record.integration_time_us / 1000.0);
        EXPECT_NEAR(per_ms, 300.0, 60.0) << "spectrum " << n.record.sequence << " labelled "
                                         << n.record.integration_time_us << " us";
        ++checked;
    }
    changer.join();
    kavri_session_stream_free(stream);
}

// Spectra the simulated instrument has been asked for.
std::size_t spectra_read(const sim::Instrument& instrument) {
    std::size_t n = 0;
    for (const auto& t : instrument.transfers()) n += t.endpoint == 0x82 ? 1 : 0;
    return n;
}

TEST_F(StreamTest, AFullQueueHoldsTheProducerAndAFreeOrACloseStillEndsIt) {
    auto zelto = plug<ZeltoInstrument>("ZT24A0117");
    open();
    ASSERT_EQ(kavri_session_set(session_, 0, KAVRI_SESSION_INTEGRATION_TIME_US, 1000), 0);
    const auto plan = plan_of(0);
    kavri_session_stream* full = nullptr;
    ASSERT_EQ(kavri_session_stream_start(session_, 0, &plan, &full), 0);
    // Nobody reads: the queue fills and the stream waits with one more spectrum in hand.
    const std::size_t before = spectra_read(*zelto);
    for (int k = 0; k < wait_ms / 10 && spectra_read(*zelto) < before + 65; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(spectra_read(*zelto), before + 65);
    // None was dropped while it waited: the queue hands them on from 0.
    for (std::uint64_t k = 0; k < 3; ++k) EXPECT_EQ(next(full).record.sequence, k);
    kavri_session_stream_free(full);  // joins its thread, which was waiting for room

    // A close ends a stream still producing; its queue is still read, then END, then free.
    kavri_session_stream* running = nullptr;
    ASSERT_EQ(kavri_session_stream_start(session_, 0, &plan, &running), 0);
    ASSERT_EQ(next(running).item.type, KAVRI_SESSION_SPECTRUM);
    kavri_session_close(session_);
    session_ = nullptr;
    Next n;
    do n = next(running);
    while (n.item.type == KAVRI_SESSION_SPECTRUM);
    EXPECT_EQ(n.item.type, KAVRI_SESSION_END);
    kavri_session_stream_free(running);
    // The process may open a session again.
    open();
}

}  // namespace
}  // namespace kavri::test
