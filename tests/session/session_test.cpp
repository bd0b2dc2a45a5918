// The session library's C interface over simulated instruments: opening, identities and
// duplicate serial numbers, settings refused alike, an unplug while open and the re-open
// that restores settings, calls into libkavri between enter and leave, corrections and
// their settings, the measured numbers against what the simulator puts in, and many
// threads at once.
#include "session_fixture.h"

#include "lamp.h"
#include "ocean/ocean_instrument.h"
#include "zelto/zelto_instrument.h"

#include <kavri.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace kavri::test {
namespace {

using sim::OceanInstrument;
using sim::ZeltoInstrument;

// The pixel count that both simulated families have in these tests. It sizes the buffers, and a
// boxcar width has to stay below it.
constexpr int pixels = 2048;

// Counts the logged transfers on endpoint 0x82, which in USB numbering is endpoint 2 towards the
// host. Tests compare the count before and after a call, to show whether the call fetched a
// spectrum.
std::size_t spectra_read(const sim::Instrument& instrument) {
    const auto log = instrument.transfers();
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [](const sim::Transfer& t) { return t.endpoint == 0x82; }));
}

// The start value is 0.0 and not 0, because accumulate sums in the type of its start value and an
// int would drop the fractions. The values must not be empty, since the sum is divided by their
// number.
double mean(const std::vector<double>& values) {
    return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

TEST_F(SessionTest, OpensListsAndFindsInstrumentsTellingDuplicatesApartByOrder) {
    // The session numbers the instruments in the order they are plugged in here: the two of the
    // same serial number become 0 and 1, the ocean one 2.
    auto first = plug<ZeltoInstrument>("ZT24A0117");
    plug<ZeltoInstrument>("ZT24A0117");
    auto ocean = plug<OceanInstrument>();
    open();
    int count = 0;
    ASSERT_EQ(kavri_session_instrument_count(session_, &count), 0);
    ASSERT_EQ(count, 3);

    const auto zelto0 = info(0);
    const auto zelto1 = info(1);
    const auto brevon = info(2);
    EXPECT_EQ(zelto0.family, KAVRI_SESSION_ZELTO);
    EXPECT_STREQ(zelto0.family_name, "zelto");
    EXPECT_STREQ(zelto0.serial_number, "ZT24A0117");
    EXPECT_EQ(zelto0.pixel_count, pixels);
    EXPECT_EQ(zelto0.connected, 1);
    EXPECT_EQ(zelto0.identity_reason, 0);
    // The ordinal counts among instruments of one serial number, not over the whole session: the
    // twins have 0 and 1, while the ocean instrument, number 2, starts again at 0.
    EXPECT_EQ(zelto0.ordinal, 0);
    EXPECT_EQ(zelto1.ordinal, 1);
    EXPECT_EQ(brevon.family, KAVRI_SESSION_OCEAN);
    EXPECT_STREQ(brevon.label, "instrument 2 (QS2018, S10432)");
    EXPECT_STREQ(brevon.serial_number, "S10432");
    EXPECT_EQ(brevon.ordinal, 0);

    int found = -1;
    ASSERT_EQ(kavri_session_find_serial(session_, "ZT24A0117", 0, &found), 0);
    EXPECT_EQ(found, 0);
    ASSERT_EQ(kavri_session_find_serial(session_, "ZT24A0117", 1, &found), 0);
    EXPECT_EQ(found, 1);
    // The serial number is also found with a tilde in front, although the identity reports it
    // without one.
    ASSERT_EQ(kavri_session_find_serial(session_, "~S10432", 0, &found), 0);
    EXPECT_EQ(found, 2);
    // Set back to -1, so that the check after the refused search shows that a failure leaves the
    // output as it was.
    found = -1;
    EXPECT_EQ(kavri_session_find_serial(session_, "ZT24A0117", 2, &found), reason("no_such_instrument"));
    EXPECT_EQ(last_failure().message, "no instrument with serial number ZT24A0117 and ordinal 2");
    EXPECT_EQ(found, -1);

    // The wavelength table is the instrument's own; room for too few is refused unwritten.
    std::vector<double> nm(pixels, -1.0);
    // One value short of the 2048 needed. The table was filled with -1, so even a partly written
    // answer would show.
    EXPECT_EQ(kavri_session_wavelengths(session_, 2, nm.data(), pixels - 1), reason("out_of_range"));
    EXPECT_TRUE(std::all_of(nm.begin(), nm.end(), [](double v) { return v == -1.0; }));
    ASSERT_EQ(kavri_session_wavelengths(session_, 2, nm.data(), pixels), 0);
    const auto truth = ocean->wavelengths_nm();
    ASSERT_EQ(truth.size(), nm.size());
    // A step of 97 samples 22 pixels from 0 to 2037, spread over the whole table, without a check
    // for each of the 2048.
    for (std::size_t i = 0; i < nm.size(); i += 97) EXPECT_NEAR(nm[i], truth[i], 1e-6) << i;

    // Starts as a non-empty text, so the empty answer below must have been written by the call.
    char problems[64] = "x";
    ASSERT_EQ(kavri_session_opening_problems(session_, problems, sizeof problems), 0);
    EXPECT_STREQ(problems, "");

    // One session per process.
    kavri_session* second = nullptr;
    EXPECT_EQ(kavri_session_open(&second), reason("busy"));
    EXPECT_EQ(second, nullptr);
    (void)first;
}

TEST_F(SessionTest, SaysWhySpectrometersOnTheBusWereNotOpenedCutToTheRoomGiven) {
    plug<ZeltoInstrument>("ZT24A0117");
    auto busy = plug<ZeltoInstrument>("ZT24A0118");
    // The faults are a copy: they have an effect once handed back with set_faults, and that has to
    // happen before open(), which is when the interface is claimed.
    auto faults = busy->faults();
    faults.interface_busy = true;
    busy->set_faults(faults);
    open();
    int count = 0;
    ASSERT_EQ(kavri_session_instrument_count(session_, &count), 0);
    // An instrument that cannot be opened does not make the open fail. It is left out of the
    // count, and its reason is kept for kavri_session_opening_problems.
    EXPECT_EQ(count, 1);
    char text[1024];
    ASSERT_EQ(kavri_session_opening_problems(session_, text, sizeof text), 0);
    EXPECT_NE(std::string(text).find("cannot open the zelto spectrometer 088d:5a10: busy"), std::string::npos) << text;
    char cut[8];
    // Filled with x, so a missing terminator would show in the comparison. Of the 8 bytes, 7 take
    // text and the last one the null, hence the substr of 7.
    std::memset(cut, 'x', sizeof cut);
    ASSERT_EQ(kavri_session_opening_problems(session_, cut, sizeof cut), 0);
    EXPECT_EQ(std::string(cut), std::string(text).substr(0, 7));
    // With no room at all not even the terminator fits, so this is refused, whereas a text that is
    // too long is cut and still answered with 0.
    EXPECT_EQ(kavri_session_opening_problems(session_, cut, 0), reason("out_of_range"));
}

TEST_F(SessionTest, RefusesNullsBadNumbersAndValuesWithTheirReasons) {
    plug<ZeltoInstrument>("ZT24A0117");
    open();
    kavri_session_instrument i{};
    int value = 0;
    int known = 0;
    double values[pixels];
    kavri_session_record record{};
    struct Case {
        const char* what;
        int answered;
        const char* word;
    };
    // The calls run while this table is being built, in row order, and the loop below merely
    // compares their stored answers. A row's last failure is therefore gone by the time the loop
    // looks at it.
    const Case cases[] = {
        {"null session", kavri_session_instrument_info(nullptr, 0, &i), "usage"},
        {"null info", kavri_session_instrument_info(session_, 0, nullptr), "usage"},
        {"instrument 1 of 1", kavri_session_instrument_info(session_, 1, &i), "no_such_instrument"},
        {"instrument -1", kavri_session_set(session_, -1, KAVRI_SESSION_AVERAGES, 2), "no_such_instrument"},
        {"null serial", kavri_session_find_serial(session_, nullptr, 0, &value), "usage"},
        {"negative ordinal", kavri_session_find_serial(session_, "ZT24A0117", -1, &value), "invalid_value"},
        {"setting 9", kavri_session_set(session_, 0, 9, 1), "invalid_value"},
        {"get into null", kavri_session_get(session_, 0, KAVRI_SESSION_AVERAGES, nullptr, &known), "usage"},
        {"kind 7", kavri_session_read_spectrum(session_, 0, 7, 0, values, pixels, &record), "invalid_value"},
        {"short capacity", kavri_session_read_spectrum(session_, 0, KAVRI_SESSION_RAW, 0, values, 10, &record),
         "out_of_range"},
        {"null record", kavri_session_read_spectrum(session_, 0, KAVRI_SESSION_RAW, 0, values, pixels, nullptr), "usage"},
        {"correction 5", kavri_session_clear_correction(session_, 0, 5), "invalid_value"},
        {"output 3", kavri_session_check_corrections(session_, 0, KAVRI_SESSION_RAW, 0, 3), "invalid_value"},
        {"leave unentered", kavri_session_leave(session_, 0, "x", 0), "wrong_state"},
        {"stream null plan", kavri_session_stream_start(session_, 0, nullptr, nullptr), "usage"},
        {"next of null", kavri_session_stream_next(nullptr, 0, nullptr, values, pixels, &record), "usage"},
    };
    for (const auto& c : cases) {
        // The expected number is looked up by its word, so the table does not depend on how the
        // library numbers its reasons. A word the library lacks gives -1 and a failure of its own.
        EXPECT_EQ(c.answered, reason(c.word)) << c.what;
        EXPECT_FALSE(std::string(kavri_session_reason_word(c.answered)).empty()) << c.what;
    }
    // Called once more, because the last failure is by now that of a later row. With one
    // instrument held, 0 is the only valid number and 1 is the first beyond the end.
    EXPECT_EQ(kavri_session_instrument_info(session_, 1, &i), reason("no_such_instrument"));
    EXPECT_EQ(last_failure().message, "no instrument 1 (the session holds 1 instrument)");
}

TEST_F(SessionTest, SettingsRefusedUnsentAcceptedRememberedAndLeftAsFoundByANewSession) {
    auto zelto = plug<ZeltoInstrument>("ZT24A0117");
    open();
    // Taken from the simulator and not from the session, so comparing it after the refusals shows
    // what really reached the instrument.
    const auto before = zelto->settings();
    struct Case {
        int setting;
        int value;
        const char* says;
    };
    // A boxcar has two limits. The family's own rule refuses -1, while 2048 and 60000 are refused
    // by this instrument's pixel count, where the widest is 2048 - 1 = 2047. The messages differ
    // accordingly.
    const Case refused[] = {
        {KAVRI_SESSION_BOXCAR, pixels, "boxcar width 2048 pixels is out of range for an instrument of 2048 pixels: 0 to 2047"},
        {KAVRI_SESSION_BOXCAR, 60000, "0 to 2047"},
        {KAVRI_SESSION_BOXCAR, -1, "boxcar width -1 pixels is out of range for zelto instruments"},
        {KAVRI_SESSION_INTEGRATION_TIME_US, 0, "integration time 0 us is out of range for zelto instruments"},
        {KAVRI_SESSION_AVERAGES, 70000, "averages 70000 is out of range for zelto instruments: 1 to 65535"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(kavri_session_set(session_, 0, c.setting, c.value), reason("out_of_range")) << c.value;
        const Failure f = last_failure();
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // message begins with the instrument's label.
        EXPECT_EQ(f.message.rfind("instrument 0 (ZT-UVN-2048, ZT24A0117): ", 0), 0u) << f.message;
        EXPECT_NE(f.message.find(c.says), std::string::npos) << f.message;
        EXPECT_NE(f.message.find("nothing was sent"), std::string::npos) << f.message;
        // Two marks that the library would not give: known has to be overwritten with 0, while
        // value has to stay at -5, because a setting that is not known is not written.
        int value = -5;
        int known = -5;
        ASSERT_EQ(kavri_session_get(session_, 0, c.setting, &value, &known), 0);
        EXPECT_EQ(known, 0);  // as found: nothing set through the session
        EXPECT_EQ(value, -5);
    }
    const auto after = zelto->settings();
    EXPECT_EQ(after.boxcar, before.boxcar);
    EXPECT_EQ(after.integration_us, before.integration_us);
    EXPECT_EQ(after.averages, before.averages);

    // The widest boxcar it can take goes through and is remembered.
    ASSERT_EQ(kavri_session_set(session_, 0, KAVRI_SESSION_BOXCAR, pixels - 1), 0) << last_failure().message;
    EXPECT_EQ(zelto->settings().boxcar, pixels - 1);
    int value = 0;
    int known = 0;
    ASSERT_EQ(kavri_session_get(session_, 0, KAVRI_SESSION_BOXCAR, &value, &known), 0);
    EXPECT_EQ(known, 1);
    EXPECT_EQ(value, pixels - 1);

    // A new session leaves the instrument as it finds it, and knows no setting of it.
    ASSERT_EQ(kavri_session_set(session_, 0, KAVRI_SESSION_INTEGRATION_TIME_US, 3000), 0);
    // The old session must be closed before the next open, as a second one would be refused as
    // busy. open() then puts the new session into session_, where TearDown finds it.
    kavri_session_close(session_);
    open();
    EXPECT_EQ(zelto->settings().integration_us, 3000u);
    EXPECT_EQ(zelto->settings().boxcar, pixels - 1);
    // The instrument still runs at 3000 us, but what a session knows is what was set through it,
    // and this one has set nothing yet.
    ASSERT_EQ(kavri_session_get(session_, 0, KAVRI_SESSION_INTEGRATION_TIME_US, &value, &known), 0);
    EXPECT_EQ(known, 0);
    double values[pixels];
    kavri_session_record record{};
    ASSERT_EQ(kavri_session_read_spectrum(session_, 0, KAVRI_SESSION_RAW, 0, values, pixels, &record), 0);
    // Zero here means that the session does not know the time, not that the instrument measured
    // for 0 us.
    EXPECT_EQ(record.integration_time_us, 0);  // as the instrument had it
}

TEST_F(SessionTest, AnIdentityThatCouldNotBeReadKeepsItsStatusAndReason) {
    auto zelto = plug<ZeltoInstrument>("ZT24A0117");
    plug<OceanInstrument>();
    // Answers its opening, then falls silent: every identity read times out.
    auto faults = zelto->faults();
    // Set before open(), since the identity is read during the opening. The open still succeeds
    // and the silent instrument keeps its number, so the ocean one stays number 1.
    faults.silent = true;
    zelto->set_faults(faults);
    open();
    int count = 0;
    ASSERT_EQ(kavri_session_instrument_count(session_, &count), 0);
    ASSERT_EQ(count, 2);
    const auto silent = info(0);
    EXPECT_EQ(silent.identity_reason, reason("transfer_failed"));
    EXPECT_EQ(silent.identity_status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_NE(std::string(silent.identity_error).find("LIBUSB_ERROR_TIMEOUT"), std::string::npos) << silent.identity_error;
    // Without an identity there is no pixel count, and the label falls back to the family name in
    // place of model and serial number.
    EXPECT_EQ(silent.pixel_count, 0);
    EXPECT_STREQ(silent.label, "instrument 0 (zelto)");
    EXPECT_EQ(info(1).identity_reason, 0);

    // Its spectra are refused with the same reason and status.
    double values[pixels];
    kavri_session_record record{};
    // The pixel count is unknown, so no spectrum can be sized. The call answers with the failure
    // kept from the opening, and its message is that text unchanged, without a label or an action
    // put in front.
    EXPECT_EQ(kavri_session_read_spectrum(session_, 0, KAVRI_SESSION_RAW, 0, values, pixels, &record),
              reason("transfer_failed"));
    EXPECT_EQ(last_failure().status, LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(last_failure().message, silent.identity_error);
}

TEST_F(SessionTest, AnUnpluggedInstrumentIsNotConnectedUntilARe_openRestoresItsSettings) {
    auto zelto = plug<ZeltoInstrument>("ZT24A0117");
    auto ocean = plug<OceanInstrument>();
    open();
    // Both settings go through the session, which remembers them. That memory is what the re-open
    // further down sends to the instrument that comes back.
    ASSERT_EQ(kavri_session_set(session_, 1, KAVRI_SESSION_INTEGRATION_TIME_US, 3000), 0);
    ASSERT_EQ(kavri_session_set(session_, 1, KAVRI_SESSION_BOXCAR, 3), 0);
    int came_back = -1;
    ASSERT_EQ(kavri_session_came_back(session_, 1, &came_back), 0);
    EXPECT_EQ(came_back, 1);  // open: nothing to wait for

    // Detaching tells the session nothing by itself. The read that follows meets the loss, and
    // from then on the instrument counts as not connected.
    bus().detach(*ocean);
    double values[pixels];
    kavri_session_record record{};
    EXPECT_EQ(kavri_session_read_spectrum(session_, 1, KAVRI_SESSION_RAW, 0, values, pixels, &record),
              reason("not_connected"));
    const Failure f = last_failure();
    EXPECT_EQ(f.status, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(f.message, "instrument 1 (QS2018, S10432): reading a raw spectrum failed: LIBUSB_ERROR_NO_DEVICE (-4)");
    EXPECT_EQ(info(1).connected, 0);
    EXPECT_EQ(info(0).connected, 1);
    int index = -1;
    // Once the loss is known, entering is refused too, so no device index is handed out and there
    // is nothing to leave.
    EXPECT_EQ(kavri_session_enter(session_, 1, &index), reason("not_connected"));
    EXPECT_EQ(kavri_session_set(session_, 1, KAVRI_SESSION_AVERAGES, 2), reason("not_connected"));
    ASSERT_EQ(kavri_session_came_back(session_, 1, &came_back), 0);
    EXPECT_EQ(came_back, 0);

    // A new simulated instrument with the same default serial number, by which the session
    // recognises it. It has its own settings, so the 3000 us and the boxcar of 3 found in it later
    // can only have come from the re-open.
    auto again = plug<OceanInstrument>();
    ASSERT_EQ(kavri_session_came_back(session_, 1, &came_back), 0);
    // This says that the instrument is on the bus again, not that it is usable: the re-open is
    // still needed to connect it.
    EXPECT_EQ(came_back, 1);
    int connected = 0;
    ASSERT_EQ(kavri_session_reopen_for(session_, 1, &connected), 0) << last_failure().message;
    EXPECT_EQ(connected, 1);
    EXPECT_EQ(again->settings().integration_us, 3000u);
    EXPECT_EQ(again->settings().boxcar, 3u);
    ASSERT_EQ(kavri_session_read_spectrum(session_, 1, KAVRI_SESSION_RAW, 0, values, pixels, &record), 0)
        << last_failure().message;
    EXPECT_EQ(record.integration_time_us, 3000);
    EXPECT_EQ(record.boxcar, 3);
    EXPECT_EQ(info(1).connected, 1);
    (void)zelto;
}

TEST_F(SessionTest, ARe_openAdoptsInstrumentsPluggedInSinceAndNumbersThemAfterTheOthers) {
    plug<ZeltoInstrument>("ZT24A0117");
    auto ocean = plug<OceanInstrument>();
    open();
    // Starts at -1, so that the 0 expected next must have been written by the call.
    int gained = -1;
    ASSERT_EQ(kavri_session_bus_gained(session_, &gained), 0);
    EXPECT_EQ(gained, 0);

    // A new one, and a second of a serial number the session holds: both adopted, after
    // the two it had, in device order; the duplicate is told apart by its ordinal.
    auto late = plug<ZeltoInstrument>("ZT24A0118");
    auto twin = plug<ZeltoInstrument>("ZT24A0117");
    ASSERT_EQ(kavri_session_bus_gained(session_, &gained), 0);
    // A yes or no and not a number: two instruments were added and the answer is still 1.
    EXPECT_EQ(gained, 1);
    int open_count = 0;
    ASSERT_EQ(kavri_session_reopen(session_, &open_count), 0) << last_failure().message;
    EXPECT_EQ(open_count, 4);
    int count = 0;
    ASSERT_EQ(kavri_session_instrument_count(session_, &count), 0);
    ASSERT_EQ(count, 4);
    EXPECT_STREQ(info(0).serial_number, "ZT24A0117");
    EXPECT_STREQ(info(1).serial_number, "S10432");
    EXPECT_STREQ(info(2).serial_number, "ZT24A0118");
    EXPECT_STREQ(info(3).serial_number, "ZT24A0117");
    // Instrument 0 has the same serial number and came first, so it keeps ordinal 0 and the
    // newcomer gets 1.
    EXPECT_EQ(info(3).ordinal, 1);
    EXPECT_EQ(info(2).pixel_count, pixels);
    EXPECT_EQ(info(2).connected, 1);
    ASSERT_EQ(kavri_session_bus_gained(session_, &gained), 0);
    EXPECT_EQ(gained, 0);  // the re-open took them in

    // An adopted number reaches its own instrument, with its own wavelengths.
    ASSERT_EQ(kavri_session_set(session_, 2, KAVRI_SESSION_INTEGRATION_TIME_US, 5000), 0) << last_failure().message;
    // The two newcomers have neighbouring numbers, 2 and 3. Looking at both shows that the setting
    // reached the right one and was not sent to its neighbour.
    EXPECT_EQ(late->settings().integration_us, 5000u);
    EXPECT_NE(twin->settings().integration_us, 5000u);
    std::vector<double> nm(pixels);
    ASSERT_EQ(kavri_session_wavelengths(session_, 2, nm.data(), pixels), 0);
    const auto truth = late->wavelengths_nm();
    EXPECT_NEAR(nm.front(), truth.front(), 0.01);
    EXPECT_NEAR(nm.back(), truth.back(), 0.01);
    double values[pixels];
    kavri_session_record record{};
    ASSERT_EQ(kavri_session_read_spectrum(session_, 2, KAVRI_SESSION_RAW, 0, values, pixels, &record), 0)
        << last_failure().message;
    EXPECT_EQ(record.integration_time_us, 5000);

    // One that was lost and comes back takes its old number again: no fifth instrument.
    bus().detach(*ocean);
    // This failed read is how the session learns of the loss, before the bus is asked about gains.
    EXPECT_EQ(kavri_session_read_spectrum(session_, 1, KAVRI_SESSION_RAW, 0, values, pixels, &record),
              reason("not_connected"));
    ASSERT_EQ(kavri_session_bus_gained(session_, &gained), 0);
    EXPECT_EQ(gained, 0);  // one fewer is no gain
    plug<OceanInstrument>();
    ASSERT_EQ(kavri_session_bus_gained(session_, &gained), 0);
    // Four instruments are on the bus, as many as at the last re-open, and yet it is a gain,
    // because one had been lost in between.
    EXPECT_EQ(gained, 1);
    ASSERT_EQ(kavri_session_reopen(session_, &open_count), 0) << last_failure().message;
    EXPECT_EQ(open_count, 4);
    ASSERT_EQ(kavri_session_instrument_count(session_, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(info(1).connected, 1);
    EXPECT_STREQ(info(1).serial_number, "S10432");
}

TEST_F(SessionTest, AnAdoptingRe_openLeavesTheCallsOfAnotherThreadWhole) {
    plug<ZeltoInstrument>("ZT24A0117");
    open();
    // Reads on instrument 0 and looks at every number the session holds, while the main
    // thread plugs instruments in and re-opens: slots are added under a reader.
    std::atomic<bool> done{false};
    // Counted in atomics, as the reader thread writes them while the main thread looks on. They
    // are declared before the thread, which holds references to them, and it is joined before they
    // go.
    std::atomic<int> reads{0};
    std::atomic<int> failures{0};
    std::thread reader([&] {
        std::vector<double> values(pixels);
        // The limit ends the reader even if done were never set, so the join cannot hang for ever.
        for (int i = 0; i < 100000 && !done; ++i) {
            kavri_session_record record{};
            if (kavri_session_read_spectrum(session_, 0, KAVRI_SESSION_RAW, 0, values.data(), pixels, &record) != 0) {
                ++failures;
            }
            int count = 0;
            kavri_session_instrument_count(session_, &count);
            for (int n = 0; n < count; ++n) {
                kavri_session_instrument i{};
                // An empty label would mean that a slot was visible to this thread before its
                // identity had been filled in, so it counts as a failure even when the call
                // succeeds.
                if (kavri_session_instrument_info(session_, n, &i) != 0 || i.label[0] == '\0') ++failures;
            }
            ++reads;
        }
    });
    // Waits until the reader has finished the given number of passes: at most 1000 naps of 5 ms,
    // then false.
    const auto seen = [&](int at_least) {
        for (int i = 0; i < 1000 && reads < at_least; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return reads >= at_least;  // within 5 s
    };
    // Makes sure the reader is running before the first re-open. EXPECT is used while the thread
    // lives, because a failed ASSERT would return at once, and destroying a thread that was not
    // joined ends the whole program.
    EXPECT_TRUE(seen(1));
    const std::vector<std::string> newcomers{"ZT24A0118", "ZT24A0119", "ZT24A0120"};
    for (int round = 1; round <= 3; ++round) {
        plug<ZeltoInstrument>(newcomers[static_cast<std::size_t>(round - 1)]);
        int open_count = 0;
        EXPECT_EQ(kavri_session_reopen(session_, &open_count), 0) << last_failure().message;
        // One instrument from the start plus one for each round so far: 2, 3 and then 4.
        EXPECT_EQ(open_count, 1 + round);
        // The count is taken after the re-open, so one more pass must end from here on. A reader
        // left blocked by the re-open would fail this.
        EXPECT_TRUE(seen(reads + 1));
    }
    // Has to come before the join, which would otherwise wait for the reader's full 100000 passes.
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    int count = 0;
    ASSERT_EQ(kavri_session_instrument_count(session_, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_STREQ(info(3).serial_number, "ZT24A0120");
}

TEST_F(SessionTest, AnIdentityIsReadAgainAfterItsSerialNumberWasWritten) {
    auto zelto = plug<ZeltoInstrument>("ZT24A0117");
    auto other = plug<ZeltoInstrument>("ZT24A0118");
    open();
    // Writes through libkavri with the index that enter gives, and hands the status to leave,
    // which turns a failed write into a session failure. An ASSERT in here ends the lambda, not
    // the test.
    const auto write_serial = [&](int instrument, const std::string& serial) {
        int index = -1;
        ASSERT_EQ(kavri_session_enter(session_, instrument, &index), 0) << last_failure().message;
        int status = 0;
        // The length includes the terminating null: the 9 characters of ZT99X0001 are written as
        // 10 bytes.
        libkavri_write_eeprom_slot(index, &status, 0, serial.c_str(), static_cast<int>(serial.size()) + 1);
        ASSERT_EQ(kavri_session_leave(session_, instrument, "writing slot 0", status), 0) << last_failure().message;
    };
    write_serial(0, "ZT99X0001");
    EXPECT_STREQ(info(0).serial_number, "ZT24A0117");  // kept until read again
    ASSERT_EQ(kavri_session_refresh_identity(session_, 0), 0) << last_failure().message;
    EXPECT_STREQ(info(0).serial_number, "ZT99X0001");
    EXPECT_STREQ(info(0).label, "instrument 0 (ZT-UVN-2048, ZT99X0001)");
    EXPECT_EQ(info(0).pixel_count, pixels);
    int found = -1;
    ASSERT_EQ(kavri_session_find_serial(session_, "ZT99X0001", 0, &found), 0);
    EXPECT_EQ(found, 0);
    // The search goes by the identity as last read, so the old serial number stops matching once
    // the new one is in.
    EXPECT_EQ(kavri_session_find_serial(session_, "ZT24A0117", 0, &found), reason("no_such_instrument"));

    // A re-open finds it by the new serial number: the same number, not a newcomer.
    ASSERT_EQ(kavri_session_set(session_, 0, KAVRI_SESSION_AVERAGES, 3), 0);
    int open_count = 0;
    ASSERT_EQ(kavri_session_reopen(session_, &open_count), 0) << last_failure().message;
    // Still two. Had the session gone on looking for the old serial number, this instrument would
    // have been missed and taken in as a third.
    EXPECT_EQ(open_count, 2);
    int count = 0;
    ASSERT_EQ(kavri_session_instrument_count(session_, &count), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(info(0).connected, 1);
    EXPECT_EQ(zelto->settings().averages, 3u);

    // Refused alike: from between enter and leave, a number the session does not hold,
    // one that left the bus (its identity stays as it was).
    int index = -1;
    ASSERT_EQ(kavri_session_enter(session_, 1, &index), 0);
    // The refusal depends on the thread being between enter and leave, not on which instrument it
    // entered: it holds 1 and asks about 0.
    EXPECT_EQ(kavri_session_refresh_identity(session_, 0), reason("wrong_state"));
    ASSERT_EQ(kavri_session_leave(session_, 1, "nothing", 0), 0);
    EXPECT_EQ(kavri_session_refresh_identity(session_, 2), reason("no_such_instrument"));
    EXPECT_EQ(kavri_session_refresh_identity(nullptr, 0), reason("usage"));
    bus().detach(*other);
    // Here the refresh itself is the first call to meet the loss. It marks the instrument as not
    // connected but keeps the identity it had, as the checks below show.
    EXPECT_EQ(kavri_session_refresh_identity(session_, 1), reason("not_connected"));
    EXPECT_EQ(info(1).connected, 0);
    EXPECT_STREQ(info(1).serial_number, "ZT24A0118");
}

TEST_F(SessionTest, EnterHoldsTheDeviceIndexForARealLibraryCallAndLeaveNamesItsFailure) {
    plug<ZeltoInstrument>("ZT24A0117");
    auto gone = plug<ZeltoInstrument>("ZT24A0118");
    open();
    int index = -1;
    ASSERT_EQ(kavri_session_enter(session_, 1, &index), 0) << last_failure().message;
    // Zeroed and longer than the 64 passed to the call, so the text is terminated even if all 64
    // are used.
    char serial[80] = {};
    int status = 0;
    libkavri_get_serial_number(index, &status, serial, 64);
    // A status of 0 makes leave a plain release. The text is used in the message when the status
    // is a failure.
    ASSERT_EQ(kavri_session_leave(session_, 1, "reading the serial number", status), 0);
    EXPECT_STREQ(serial, "ZT24A0118");

    // A re-open from between the two would wait for itself: refused.
    ASSERT_EQ(kavri_session_enter(session_, 0, &index), 0);
    int open_count = 0;
    EXPECT_EQ(kavri_session_reopen(session_, &open_count), reason("wrong_state"));
    // A thread can be inside one instrument at a time, so a second enter is refused even for
    // another number. The leave below still has to match the first enter, instrument 0.
    EXPECT_EQ(kavri_session_enter(session_, 1, &index), reason("wrong_state"));
    ASSERT_EQ(kavri_session_leave(session_, 0, "nothing", 0), 0);

    bus().detach(*gone);
    // Succeeds although the instrument is gone, since no call has met the loss yet. It is the
    // libkavri call that fails, and leave is where the session hears of it.
    ASSERT_EQ(kavri_session_enter(session_, 1, &index), 0);
    char model[80] = {};
    status = 0;
    libkavri_get_model(index, &status, model, 64);
    ASSERT_EQ(status, LIBUSB_ERROR_NO_DEVICE);
    // The message is put together from the label, the text given here and the status. A leave that
    // reports a failure has still left: the re-open further down would otherwise be refused as
    // wrong_state.
    EXPECT_EQ(kavri_session_leave(session_, 1, "reading the model", status), reason("not_connected"));
    const Failure f = last_failure();
    EXPECT_EQ(f.message, "instrument 1 (ZT-UVN-2048, ZT24A0118): reading the model failed: LIBUSB_ERROR_NO_DEVICE (-4)");
    EXPECT_EQ(f.status, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_EQ(info(1).connected, 0);
    // Left: the others are reachable, and a re-open is allowed again.
    ASSERT_EQ(kavri_session_reopen(session_, &open_count), 0) << last_failure().message;
    // The session holds two instruments, but the count given back covers those that are open, and
    // the detached one is not.
    EXPECT_EQ(open_count, 1);

    // A close from between enter and leave ends that call instead of waiting for itself.
    ASSERT_EQ(kavri_session_enter(session_, 0, &index), 0);
    kavri_session_close(session_);
    // Cleared because the session is gone. The enter and leave on the next session show that the
    // unfinished call did not carry over to it.
    session_ = nullptr;
    open();
    ASSERT_EQ(kavri_session_enter(session_, 0, &index), 0) << last_failure().message;
    ASSERT_EQ(kavri_session_leave(session_, 0, "nothing", 0), 0);
}

TEST_F(SessionTest, ACorrectionHoldsOnlyForTheSettingsItWasTakenWith) {
    auto zelto = plug<ZeltoInstrument>("ZT24A0117");
    open();
    std::vector<double> values(pixels);
    kavri_session_record record{};
    // The fifth argument asks for the dark to be subtracted, and none has been taken. A
    // transmittance needs a reference in the same way, even when no dark is asked for.
    EXPECT_EQ(kavri_session_check_corrections(session_, 0, KAVRI_SESSION_RAW, 1, KAVRI_SESSION_COUNTS),
              reason("wrong_state"));
    EXPECT_EQ(kavri_session_check_corrections(session_, 0, KAVRI_SESSION_RAW, 0, KAVRI_SESSION_TRANSMITTANCE),
              reason("wrong_state"));

    // Set through the session before the dark is taken, so that the dark is stored with a known
    // time, 10000 us, to compare later settings with.
    ASSERT_EQ(kavri_session_set(session_, 0, KAVRI_SESSION_INTEGRATION_TIME_US, 10000), 0);
    ASSERT_EQ(kavri_session_take_correction(session_, 0, KAVRI_SESSION_DARK, KAVRI_SESSION_RAW, values.data(), pixels,
                                            &record),
              0)
        << last_failure().message;
    EXPECT_EQ(kavri_session_check_corrections(session_, 0, KAVRI_SESSION_RAW, 1, KAVRI_SESSION_COUNTS), 0);
    // Another kind, or other settings: the dark does not hold, and nothing is acquired.
    EXPECT_EQ(kavri_session_check_corrections(session_, 0, KAVRI_SESSION_REDUCED, 1, KAVRI_SESSION_COUNTS),
              reason("settings_mismatch"));
    ASSERT_EQ(kavri_session_set(session_, 0, KAVRI_SESSION_INTEGRATION_TIME_US, 20000), 0);
    // Counted here and not at the start of the test, because taking the dark has itself read
    // spectra.
    const std::size_t read_before = spectra_read(*zelto);
    EXPECT_EQ(kavri_session_measure(session_, 0, KAVRI_SESSION_RAW, 1, KAVRI_SESSION_COUNTS, 0, values.data(), pixels,
                                    &record),
              reason("settings_mismatch"));
    EXPECT_NE(last_failure().message.find("integration time 10000 us, here 20000 us"), std::string::npos)
        << last_failure().message;
    // No new transfer: the settings are compared before anything is acquired, so a mismatch costs
    // no exposure.
    EXPECT_EQ(spectra_read(*zelto), read_before);
    // Without the dark asked for, the same measure goes through.
    EXPECT_EQ(kavri_session_measure(session_, 0, KAVRI_SESSION_RAW, 0, KAVRI_SESSION_COUNTS, 0, values.data(), pixels,
                                    &record),
              0);
    EXPECT_STREQ(record.kind, "raw");

    // The time is still 20000 us, so a dark that had stayed would answer settings_mismatch. The
    // wrong_state below therefore shows that it is gone.
    ASSERT_EQ(kavri_session_clear_correction(session_, 0, KAVRI_SESSION_DARK), 0);
    EXPECT_EQ(kavri_session_check_corrections(session_, 0, KAVRI_SESSION_RAW, 1, KAVRI_SESSION_COUNTS),
              reason("wrong_state"));
}

// What the simulator's lamp puts on each pixel, as raw counts (with noise of its own).
std::vector<double> rendered(const ZeltoInstrument& zelto, std::vector<sim::LampLine> lines, bool light, double us) {
    // A lamp separate from the instrument's, so its noise differs from what was measured. Results
    // can be compared within a tolerance, never for equality.
    sim::LampSpectrum lamp(7);
    lamp.set_lines(std::move(lines));
    sim::Exposure exposure;
    exposure.integration_us = us;
    exposure.light_on = light;
    // One place for each pixel of the instrument, in 16 bits as the raw counts are, so no value
    // can exceed 65535.
    std::vector<std::uint16_t> counts(static_cast<std::size_t>(zelto.pixels()));
    const auto nm = zelto.wavelengths_nm();
    lamp.render(nm, exposure, sim::SpectrumKind::raw, counts);
    // Builds the vector from the range between the two iterators and turns the counts into
    // doubles, which the means and ratios of the test need.
    return {counts.begin(), counts.end()};
}

TEST_F(SessionTest, MeasuredDarkAndTransmittanceAreWhatTheSimulatorPutIn) {
    auto zelto = plug<ZeltoInstrument>("ZT24A0117");
    open();
    // Kept as a double for the simulator's exposure and cast to int for the session, so both work
    // with the same 50000 us.
    constexpr double us = 50000;
    ASSERT_EQ(kavri_session_set(session_, 0, KAVRI_SESSION_INTEGRATION_TIME_US, static_cast<int>(us)), 0);
    std::vector<double> dark(pixels);
    kavri_session_record record{};
    ASSERT_EQ(kavri_session_take_correction(session_, 0, KAVRI_SESSION_DARK, KAVRI_SESSION_RAW, dark.data(), pixels,
                                            &record),
              0)
        << last_failure().message;
    EXPECT_EQ(zelto->settings().shutter_open, 1u);  // open again after the dark
    // The dark level: offset and dark current with the shutter closed (noise averages out
    // over 2048 pixels to well under a count).
    const auto lines = sim::default_lamp_lines();
    // The same lines are rendered with the light off. Comparing means and not single pixels lets
    // the two different noises cancel out.
    EXPECT_NEAR(mean(dark), mean(rendered(*zelto, lines, false, us)), 1.5);
    EXPECT_LT(*std::max_element(dark.begin(), dark.end()), mean(dark) + 100);  // no lamp line came through

    std::vector<double> reference(pixels);
    // The reference has to be taken while the lamp is at full strength, before the lines are
    // dimmed below. The other way round, sample and reference would be equal and the transmittance
    // about 1.
    ASSERT_EQ(kavri_session_take_correction(session_, 0, KAVRI_SESSION_REFERENCE, KAVRI_SESSION_RAW, reference.data(),
                                            pixels, &record),
              0);
    // A sample that lets through 40% of every line.
    auto dimmed = lines;
    for (auto& line : dimmed) line.strength *= 0.4;
    zelto->set_lamp_lines(dimmed);

    std::vector<double> t(pixels);
    // With the dark asked for, it is taken off both the sample and the reference before they are
    // divided, as in the comparison below. For example, a dark of 1000, a reference of 11000 and a
    // sample of 5000 give 4000 / 10000 = 0.4.
    ASSERT_EQ(kavri_session_measure(session_, 0, KAVRI_SESSION_RAW, 1, KAVRI_SESSION_TRANSMITTANCE, 0, t.data(), pixels,
                                    &record),
              0)
        << last_failure().message;
    EXPECT_STREQ(record.kind, "transmittance");
    EXPECT_STREQ(record.dark_left_out, "");
    const auto full = rendered(*zelto, lines, true, us);
    const auto part = rendered(*zelto, dimmed, true, us);
    const auto none = rendered(*zelto, lines, false, us);
    int compared = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double light = full[i] - none[i];
        // Between the lines both differences are close to zero and their ratio is mostly noise,
        // while near the top of the 16-bit range counts are clipped and the ratio no longer
        // follows the light.
        if (light < 3000 || full[i] > 60000) continue;  // where noise is under half a percent, unsaturated
        EXPECT_NEAR(t[i], (part[i] - none[i]) / light, 0.02) << "pixel " << i;
        ++compared;
    }
    // Without this the test would pass if the limits above had skipped all pixels.
    EXPECT_GT(compared, 20);

    std::vector<double> a(pixels);
    ASSERT_EQ(kavri_session_measure(session_, 0, KAVRI_SESSION_RAW, 1, KAVRI_SESSION_ABSORBANCE, 0, a.data(), pixels,
                                    &record),
              0);
    EXPECT_STREQ(record.kind, "absorbance");
    // The brightest rendered pixel, where noise matters least. The absorbance is minus the decimal
    // logarithm of the same ratio, so a transmittance of 0.4 would come out as about 0.398.
    const auto peak = static_cast<std::size_t>(std::max_element(full.begin(), full.end()) - full.begin());
    EXPECT_NEAR(a[peak], -std::log10((part[peak] - none[peak]) / (full[peak] - none[peak])), 0.02);
}

TEST_F(SessionTest, ManyThreadsOnOneAndOnSeveralInstrumentsWithAReopenAmongThem) {
    plug<ZeltoInstrument>("ZT24A0117");
    plug<ZeltoInstrument>("ZT24A0118");
    plug<OceanInstrument>();
    open();
    std::atomic<int> failures{0};
    std::atomic<int> reads{0};
    // One pass sets, reads a spectrum and then calls libkavri between enter and leave. Failures
    // are counted and not asserted, because an ASSERT would merely return from this lambda and
    // leave the test running.
    auto worker = [&](int instrument, int averages) {
        std::vector<double> values(pixels);
        kavri_session_record record{};
        for (int k = 0; k < 8; ++k) {
            if (kavri_session_set(session_, instrument, KAVRI_SESSION_AVERAGES, averages) != 0) ++failures;
            // Setting and reading are two separate calls, and the other threads on this instrument
            // may change the averages in between. Any of the three values is therefore right, but
            // nothing else is.
            if (kavri_session_read_spectrum(session_, instrument, KAVRI_SESSION_RAW, 0, values.data(), pixels, &record) != 0 ||
                record.value_count != pixels || !(record.averages == 1 || record.averages == 2 || record.averages == 3)) {
                ++failures;
            }
            // Counted before the enter, so a pass that is cut short below still counts and the
            // total at the end stays exact.
            ++reads;
            int index = -1;
            if (kavri_session_enter(session_, instrument, &index) != 0) {
                ++failures;
                // Nothing was entered, so there is nothing to leave: a leave here would be refused
                // as wrong_state and count as a second failure.
                continue;
            }
            char serial[80] = {};
            int status = 0;
            libkavri_get_serial_number(index, &status, serial, 64);
            kavri_session_instrument i{};
            // Asking for an identity is allowed between enter and leave, unlike a re-open or a
            // refresh, which would be refused there.
            kavri_session_instrument_info(session_, instrument, &i);
            // The index held stays the instrument's own, whatever a re-open does meanwhile.
            if (std::string(serial).find(i.serial_number) == std::string::npos) ++failures;
            // Has to be reached in each pass that entered, whatever the status is: the re-opening
            // thread waits for calls in flight, and a missing leave would block it.
            if (kavri_session_leave(session_, instrument, "reading the serial number", status) != 0) ++failures;
        }
    };
    std::vector<std::thread> threads;
    for (int instrument = 0; instrument < 3; ++instrument) {
        // Three threads share each instrument and differ in the averages they set, so there is
        // contention within an instrument as well as between instruments: 9 workers in all.
        for (int averages = 1; averages <= 3; ++averages) threads.emplace_back(worker, instrument, averages);
    }
    // Re-opens while the others call: each waits for the calls in flight.
    threads.emplace_back([&] {
        for (int k = 0; k < 3; ++k) {
            int open_count = 0;
            // No instrument leaves the bus in this test, so each re-open has to find all three. A
            // lower count would mean that one was lost to the calls around it.
            if (kavri_session_reopen(session_, &open_count) != 0 || open_count != 3) ++failures;
        }
    });
    // The threads use the counters and session_ by reference, so all of them must have ended
    // before the totals are read and the test returns.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0) << last_failure().message;
    // 3 instruments, 3 threads on each and 8 passes in each thread make 72. A lower number would
    // mean that a worker ended early.
    EXPECT_EQ(reads.load(), 3 * 3 * 8);
}

}  // namespace
}  // namespace kavri::test
