// Acquisition runs over simulated instruments: every spectrum handed on with its
// instrument, sequence and settings; one instrument's failure isolated; short spectra
// flagged; an unplugged instrument re-opened with its settings when it comes back.
#include "acquisition/acquisition.h"
#include "acquisition/platform.h"

#include "ocean/ocean_instrument.h"
#include "sim_test.h"
#include "zelto/zelto_instrument.h"

#include <libusb.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace kavri::test {
namespace {

using namespace kavri::acquisition;
using sim::OceanInstrument;
using sim::ZeltoInstrument;

// What a run handed on, gathered from its threads; a test waits for what it expects
// to be handed on (bounded, and signalled by each arrival), never for time to pass.
struct Collected {
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<int, std::vector<SpectrumRecord>> records;  // by instrument
    std::vector<RunEvent> events;

    void attach(AcquisitionRun& run) {
        run.on_spectrum = [this](const SpectrumRecord& r) {
            std::lock_guard lock(mutex);
            records[r.instrument->index].push_back(r);
            arrived.notify_all();
        };
        run.on_event = [this](const RunEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
            arrived.notify_all();
        };
    }
    // Waits until `done` (called with the mutex held) answers true; false after 60 s, a
    // bound for a machine under any load, not a time the run is expected to take.
    template <class Done>
    bool wait_until(Done&& done) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(60), [&] { return done(); });
    }
    std::size_t count_locked(RunEvent::Type type) const {
        std::size_t n = 0;
        for (const auto& e : events) n += e.type == type ? 1 : 0;
        return n;
    }
    std::vector<RunEvent> of(RunEvent::Type type) {
        std::lock_guard lock(mutex);
        std::vector<RunEvent> found;
        for (const auto& e : events) {
            if (e.type == type) found.push_back(e);
        }
        return found;
    }
    std::size_t count(int instrument) {
        std::lock_guard lock(mutex);
        return records[instrument].size();
    }
};

// Runs to its end, gathering what it hands on; answers whether it failed.
bool run_to_end(Instruments& instruments, std::vector<Channel> channels, const Plan& plan, Collected& got) {
    AcquisitionRun run(instruments, std::move(channels), plan);
    got.attach(run);
    run.start();
    run.wait();
    EXPECT_TRUE(run.finished());
    return run.failed();
}

class RunTest : public SimTest {};

TEST_F(RunTest, EveryInstrumentHandsOnItsSpectraInOrder) {
    plug<ZeltoInstrument>("ZT24A0117");
    plug<OceanInstrument>();
    Instruments instruments;
    ASSERT_EQ(instruments.count(), 2);
    EXPECT_EQ(instruments.label(1), "instrument 1 (QS2018, S10432)");
    EXPECT_EQ(instruments.find_serial("~S10432"), 1);

    Plan plan;
    plan.count = 3;
    Channel zelto(0);
    zelto.settings.integration_time_us = 20000;
    zelto.settings.averages = 2;
    Channel ocean(1);
    ocean.kind = SpectrumKind::processed;
    Collected got;
    EXPECT_FALSE(run_to_end(instruments, {zelto, ocean}, plan, got));
    for (int n : {0, 1}) {
        ASSERT_EQ(got.records[n].size(), 3u) << n;
        for (std::uint64_t k = 0; k < 3; ++k) {
            const auto& r = got.records[n][k];
            EXPECT_EQ(r.sequence, k);
            EXPECT_TRUE(r.complete);
            EXPECT_EQ(r.values.size(), 2048u);
            EXPECT_LE(r.started, r.ended);
        }
    }
    EXPECT_EQ(got.records[0][0].integration_time_us, 20000);
    EXPECT_EQ(got.records[0][0].averages, 2);
    EXPECT_EQ(got.records[0][0].instrument->serial_number, "ZT24A0117");
    EXPECT_EQ(got.records[1][0].kind, "processed");
    EXPECT_EQ(got.of(RunEvent::Type::done).size(), 2u);
}

TEST_F(RunTest, ABoxcarNotBelowThePixelCountIsRefusedBeforeAnythingIsSent) {
    auto zelto = plug<ZeltoInstrument>("ZT24A0117");
    plug<ZeltoInstrument>("ZT24A0117");
    Instruments instruments;
    // Two of one serial number: told apart by the order they were opened in.
    EXPECT_EQ(instruments.find_serial("ZT24A0117", 1), 1);
    EXPECT_EQ(instruments.ordinal(1), 1);
    EXPECT_EQ(instruments.find_serial("ZT24A0117", 2), std::nullopt);

    const std::uint16_t before = zelto->settings().boxcar;
    EXPECT_THROW(instruments.set_boxcar(0, 2048), OutOfRange);
    EXPECT_THROW(instruments.check_settings(0, Settings{{}, {}, 2048, {}}), OutOfRange);
    Channel wide(0);
    wide.settings.boxcar = 2048;
    EXPECT_THROW(AcquisitionRun(instruments, {wide}, Plan{}), OutOfRange);
    EXPECT_EQ(zelto->settings().boxcar, before);
    instruments.set_boxcar(0, 2047);
    EXPECT_EQ(zelto->settings().boxcar, 2047u);
}

TEST_F(RunTest, AShortReplyIsAnIncompleteSpectrum) {
    auto zelto = plug<ZeltoInstrument>("ZT24A0117");
    Instruments instruments;
    // Every pixel but without the trailer: the library answers 2048 and fills 2047.
    auto faults = zelto->faults();
    faults.short_reply = 4096;
    zelto->set_faults(faults);

    const Reading reading = instruments.read_spectrum(0, SpectrumKind::reduced);
    EXPECT_FALSE(reading.complete);
    EXPECT_EQ(reading.delivered, 2047);
    EXPECT_TRUE(std::isnan(reading.values.back()));

    Plan plan;
    plan.count = 2;
    Channel channel(0);
    channel.kind = SpectrumKind::reduced;
    {
        Collected got;
        EXPECT_TRUE(run_to_end(instruments, {channel}, plan, got));
        EXPECT_EQ(got.count(0), 0u);  // never handed on as whole
        const auto failed = got.of(RunEvent::Type::failed);
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].message,
                  "instrument 0 (ZT-UVN-2048, ZT24A0117): spectrum 0 is incomplete: 2047 of 2048 values arrived "
                  "(a short reply)");
        EXPECT_EQ(failed[0].reason, Reason::incomplete_spectrum);
    }
    plan.keep_incomplete = true;
    Collected got;
    EXPECT_FALSE(run_to_end(instruments, {channel}, plan, got));
    ASSERT_EQ(got.count(0), 2u);
    EXPECT_FALSE(got.records[0][0].complete);
    const auto incomplete = got.of(RunEvent::Type::incomplete);
    ASSERT_EQ(incomplete.size(), 2u);
    EXPECT_EQ(incomplete[0].reason, Reason::incomplete_spectrum);
    EXPECT_FALSE(got.of(RunEvent::Type::done)[0].reason.has_value());  // no failure: no reason
}

TEST_F(RunTest, AnUnpluggedInstrumentFailsAloneAndNamesItsSpectrum) {
    plug<ZeltoInstrument>("ZT24A0117");
    auto gone = plug<ZeltoInstrument>("ZT24A0118");
    plug<OceanInstrument>();
    Instruments instruments;
    ASSERT_EQ(instruments.count(), 3);
    auto faults = gone->faults();
    // Counted are the transfers that completed (the opening's reads that found nothing are not).
    const auto log = gone->transfers();
    const auto completed = std::count_if(log.begin(), log.end(), [](const sim::Transfer& t) { return t.result == 0; });
    faults.unplug_after_transfers = static_cast<int>(completed) + 6;  // three spectra
    gone->set_faults(faults);

    Plan plan;
    plan.count = 8;
    Collected got;
    EXPECT_TRUE(run_to_end(instruments, {Channel(0), Channel(1), Channel(2)}, plan, got));
    EXPECT_EQ(got.count(0), 8u);
    EXPECT_EQ(got.count(2), 8u);
    EXPECT_EQ(got.count(1), 3u);
    const auto failed = got.of(RunEvent::Type::failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].instrument, 1);
    EXPECT_EQ(failed[0].status, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(failed[0].reason, Reason::not_connected);
    EXPECT_EQ(failed[0].message,
              "instrument 1 (ZT-UVN-2048, ZT24A0118): reading raw spectrum 3 failed: LIBUSB_ERROR_NO_DEVICE (-4)");
    EXPECT_FALSE(instruments.connected(1));
}

TEST_F(RunTest, ALostInstrumentIsReopenedWithItsSettingsWhenItComesBack) {
    plug<ZeltoInstrument>("ZT24A0117");
    auto ocean = plug<OceanInstrument>();
    Instruments instruments;
    Plan plan;
    plan.count.reset();
    plan.recover = true;
    plan.interval = Seconds(0.02);
    Channel zelto(0);
    Channel brevon(1);
    brevon.settings.integration_time_us = 3000;
    brevon.settings.boxcar = 3;
    AcquisitionRun run(instruments, {zelto, brevon}, plan);
    Collected got;
    got.attach(run);
    run.start();

    ASSERT_TRUE(got.wait_until([&] { return got.records[1].size() >= 2; }));
    bus().detach(*ocean);
    ASSERT_TRUE(got.wait_until([&] { return got.count_locked(RunEvent::Type::lost) > 0; }));
    const std::size_t before = got.count(1);

    // The same instrument plugged in again: a new device with the same identity.
    auto again = plug<OceanInstrument>();
    ASSERT_TRUE(got.wait_until([&] { return got.count_locked(RunEvent::Type::back) > 0; }));
    // Spectra after the return, and the zelto instrument's going on throughout: counted,
    // not timed.
    ASSERT_TRUE(got.wait_until([&] { return got.records[1].size() >= before + 2 && got.records[0].size() > 4; }));
    run.stop();
    run.wait();

    EXPECT_FALSE(run.failed());  // it came back: nothing lost for good
    EXPECT_EQ(again->settings().integration_us, 3000u);
    EXPECT_EQ(again->settings().boxcar, 3u);
    EXPECT_EQ(got.of(RunEvent::Type::lost)[0].instrument, 1);
    EXPECT_EQ(got.of(RunEvent::Type::lost)[0].reason, Reason::not_connected);
    // The zelto instrument went on throughout; numbering went on where it stopped.
    EXPECT_GT(got.count(0), 4u);
    std::lock_guard lock(got.mutex);
    for (std::size_t k = 0; k < got.records[1].size(); ++k) EXPECT_EQ(got.records[1][k].sequence, k);
}

TEST_F(RunTest, ChangesAndStopsActWhileItRuns) {
    auto zelto = plug<ZeltoInstrument>("ZT24A0117");
    Instruments instruments;
    Plan plan;
    plan.count.reset();
    plan.interval = Seconds(0.01);
    AcquisitionRun run(instruments, {Channel(0)}, plan);
    Collected got;
    got.attach(run);
    run.start();
    ASSERT_TRUE(got.wait_until([&] { return got.records[0].size() >= 2; }));
    EXPECT_THROW(run.change(0, Settings{0, {}, {}, {}}), OutOfRange);
    run.change(0, Settings{5000, 4, {}, {}});
    ASSERT_TRUE(got.wait_until([&] { return got.records[0].back().averages == 4; }));

    // Paused: the thread says so, and no spectrum taken after the pause began until the
    // resume asked for comes in. Shown by the spectra's own start times, not by waiting
    // to see nothing.
    run.pause(0, true);
    for (int i = 0; i < 6000 && run.state(0).phase != ChannelState::Phase::paused; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(run.state(0).phase, ChannelState::Phase::paused);
    const std::size_t paused_at = got.count(0);  // the last one in flight has arrived
    const auto resumed = WallClock::now();
    run.pause(0, false);
    ASSERT_TRUE(got.wait_until([&] { return got.records[0].size() >= paused_at + 2; }));
    {
        std::lock_guard lock(got.mutex);
        for (std::size_t k = paused_at; k < got.records[0].size(); ++k) {
            EXPECT_GE(got.records[0][k].started, resumed) << "spectrum " << k << " was taken while paused";
            EXPECT_EQ(got.records[0][k].sequence, k);
        }
    }
    run.stop();
    run.wait();
    EXPECT_TRUE(run.finished());
    EXPECT_EQ(zelto->settings().integration_us, 5000u);
    EXPECT_EQ(zelto->settings().averages, 4u);
    std::lock_guard lock(got.mutex);
    EXPECT_EQ(got.records[0].back().integration_time_us, 5000);
}

TEST_F(RunTest, AnInstrumentThatStopsAnsweringIsSaidOnceAndAgainWhenItAnswers) {
    plug<ZeltoInstrument>("ZT24A0117");
    auto ocean = plug<OceanInstrument>();
    Instruments instruments;
    Plan plan;
    plan.count.reset();
    plan.recover = true;
    plan.interval = Seconds(0.01);
    Channel zelto(0);
    zelto.settings.integration_time_us = 2000;
    Channel brevon(1);
    brevon.settings.integration_time_us = 2000;
    AcquisitionRun run(instruments, {zelto, brevon}, plan);
    Collected got;
    got.attach(run);
    run.start();

    ASSERT_TRUE(got.wait_until([&] { return got.records[1].size() >= 2; }));
    auto faults = ocean->faults();
    faults.silent = true;
    ocean->set_faults(faults);
    ASSERT_TRUE(got.wait_until([&] { return got.count_locked(RunEvent::Type::silent) > 0; }));
    EXPECT_EQ(run.state(1).phase, ChannelState::Phase::silent);
    faults.silent = false;
    ocean->set_faults(faults);
    ASSERT_TRUE(got.wait_until([&] { return got.count_locked(RunEvent::Type::answering) > 0; }));
    const std::size_t answered_at = got.count(1);
    ASSERT_TRUE(got.wait_until([&] { return got.records[1].size() >= answered_at + 2; }));
    run.stop();
    run.wait();

    EXPECT_FALSE(run.failed());  // it answered again: nothing failed for good
    EXPECT_TRUE(got.of(RunEvent::Type::failed).empty());
    const auto silent = got.of(RunEvent::Type::silent);
    const auto answering = got.of(RunEvent::Type::answering);
    ASSERT_EQ(silent.size(), 1u);
    ASSERT_EQ(answering.size(), 1u);
    EXPECT_EQ(silent[0].instrument, 1);
    EXPECT_EQ(silent[0].status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(silent[0].reason, Reason::transfer_failed);
    EXPECT_FALSE(answering[0].reason.has_value());
    EXPECT_EQ(answering[0].sequence, silent[0].sequence);  // no spectrum number skipped
    // The gap as the spectra's own timestamps show it, between the numbers around it.
    const std::string around = "s between spectrum " + std::to_string(silent[0].sequence - 1) + " (ended ";
    EXPECT_NE(answering[0].message.find("answers again: "), std::string::npos) << answering[0].message;
    EXPECT_NE(answering[0].message.find(around), std::string::npos) << answering[0].message;
    EXPECT_NE(answering[0].message.find(") and spectrum " + std::to_string(silent[0].sequence) + " (started "),
              std::string::npos)
        << answering[0].message;
    std::lock_guard lock(got.mutex);
    for (std::size_t k = 0; k < got.records[1].size(); ++k) EXPECT_EQ(got.records[1][k].sequence, k);
}

TEST_F(RunTest, AnInstrumentStillSilentWhenTheRunEndsHasFailed) {
    auto zelto = plug<ZeltoInstrument>("ZT24A0117");
    Instruments instruments;
    Plan plan;
    plan.count.reset();
    plan.recover = true;
    Channel channel(0);
    channel.settings.integration_time_us = 2000;
    AcquisitionRun run(instruments, {channel}, plan);
    Collected got;
    got.attach(run);
    run.start();
    ASSERT_TRUE(got.wait_until([&] { return got.records[0].size() >= 1; }));
    auto faults = zelto->faults();
    faults.silent = true;
    zelto->set_faults(faults);
    ASSERT_TRUE(got.wait_until([&] { return got.count_locked(RunEvent::Type::silent) > 0; }));
    run.stop();
    run.wait();
    EXPECT_TRUE(run.failed());
    const auto failed = got.of(RunEvent::Type::failed);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].message.find("was still not answering when the run ended"), std::string::npos)
        << failed[0].message;
    EXPECT_EQ(failed[0].reason, Reason::transfer_failed);  // the silence's own reason
    EXPECT_TRUE(run.state(0).failed);
    EXPECT_EQ(run.state(0).last_error_reason, Reason::transfer_failed);
}

TEST_F(RunTest, ADarkTakenWithTheShutterClosedIsSubtracted) {
    auto zelto = plug<ZeltoInstrument>("ZT24A0117");
    Instruments instruments;
    Plan plan;
    plan.count = 1;
    Channel channel(0);
    channel.take_dark_first = true;
    Collected got;
    EXPECT_FALSE(run_to_end(instruments, {channel}, plan, got));
    ASSERT_EQ(got.count(0), 1u);
    EXPECT_EQ(got.of(RunEvent::Type::dark_taken).size(), 1u);
    EXPECT_EQ(zelto->settings().shutter_open, 1);  // open again afterwards
    const auto& r = got.records[0][0];
    EXPECT_EQ(r.kind, "dark-corrected");
    // Dark removed: the baseline is near 0 and the lines stand out.
    std::vector<double> sorted = r.values;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_LT(std::abs(sorted[sorted.size() / 2]), 50.0);
    EXPECT_GT(sorted.back(), 1000.0);
}

TEST_F(RunTest, AWriterThatFailsStopsTheRun) {
    plug<ZeltoInstrument>("ZT24A0117");
    Instruments instruments;
    Plan plan;
    plan.count = 50;
    AcquisitionRun run(instruments, {Channel(0)}, plan);
    int written = 0;
    run.on_spectrum = [&](const SpectrumRecord&) {
        if (++written == 3) throw std::runtime_error("cannot write x.csv: No space left on device");
    };
    std::vector<RunEvent> writer_failures;
    run.on_event = [&](const RunEvent& e) {
        if (e.type == RunEvent::Type::writer_failed) writer_failures.push_back(e);
    };
    run.start();
    run.wait();
    EXPECT_TRUE(run.failed());
    EXPECT_EQ(run.writer_error(), "cannot write x.csv: No space left on device");
    EXPECT_EQ(written, 3);
    ASSERT_EQ(writer_failures.size(), 1u);
    EXPECT_EQ(writer_failures[0].reason, Reason::file_failed);
}

// The reason an instrument's failure is reported with, whatever front end reports it;
// each failure thrown and caught as the run catches it.
TEST(RunEventReason, FollowsTheFailure) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        Reason reason;
    };
    const auto failed = [](int status) {
        return [status] { throw InstrumentError(0, "instrument 0", "reading", "cause", status); };
    };
    const Case cases[] = {
        {"gone", failed(LIBUSB_ERROR_NO_DEVICE), Reason::not_connected},
        {"refused by the system", failed(LIBUSB_ERROR_ACCESS), Reason::permission_denied},
        {"taken", failed(LIBUSB_ERROR_BUSY), Reason::busy},
        {"timed out", failed(LIBUSB_ERROR_TIMEOUT), Reason::transfer_failed},
        {"not open", failed(0), Reason::not_connected},
        {"identity not read whole", [] { throw InstrumentError(0, "instrument 0 (zelto) reports no pixels"); },
         Reason::transfer_failed},
        {"a short dark",
         [] { throw IncompleteSpectrum(0, "instrument 0", "taking a dark spectrum", "2047 of 2048 values"); },
         Reason::incomplete_spectrum},
    };
    for (const auto& c : cases) {
        try {
            c.fail();
            ADD_FAILURE() << c.what << ": nothing thrown";
        } catch (const InstrumentError& error) {
            EXPECT_EQ(reason_of(error), c.reason) << c.what;
        }
    }
}

TEST_F(RunTest, SpectrometersThatCouldNotBeOpenedAreNamedWithTheCause) {
    plug<ZeltoInstrument>("ZT24A0117");
    auto refused = plug<OceanInstrument>();
    auto busy = plug<ZeltoInstrument>("ZT24A0118");
    auto faults = refused->faults();
    faults.refuse_open = true;
    refused->set_faults(faults);
    faults = busy->faults();
    faults.refuse_open = false;
    faults.interface_busy = true;
    busy->set_faults(faults);

    Instruments instruments;
    EXPECT_EQ(instruments.count(), 1);
    const std::string problems = instruments.opening_problems();
    EXPECT_NE(problems.find("cannot open the Ocean-compatible spectrometer 2f4b:"), std::string::npos) << problems;
    EXPECT_NE(problems.find("cannot open the zelto spectrometer 088d:5a10: busy: another program (or a kernel "
                            "driver) is using it (LIBUSB_ERROR_BUSY)"),
              std::string::npos)
        << problems;
    // The system's hint comes with a refused permission, and only then: the udev rules
    // elsewhere; on Windows (WinUSB: one program at a time) the other program, never udev.
    const bool access = problems.find("LIBUSB_ERROR_ACCESS") != std::string::npos;
    if constexpr (kavri::platform::windows) {
        EXPECT_EQ(problems.find("udev"), std::string::npos) << problems;
        EXPECT_EQ(access, problems.find("another program has it open") != std::string::npos) << problems;
    } else {
        EXPECT_EQ(access, problems.find("udev") != std::string::npos) << problems;
    }
}

}  // namespace
}  // namespace kavri::test
