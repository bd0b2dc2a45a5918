// Calls from several threads at once, through the public entry points.
#include "kavri.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"
#include "sim_test.h"

#include <libusb.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kavri::test {
namespace {

using namespace std::chrono_literals;
using sim::OceanInstrument;
using sim::ZeltoInstrument;
using Clock = std::chrono::steady_clock;

// The pixel values of every spectrum an instrument delivered on 0x82, in order.
std::vector<std::vector<double>> delivered_spectra(const sim::Instrument& model, int pixels) {
    std::vector<std::vector<double>> out;
    for (const sim::Transfer& t : model.transfers()) {
        if (t.endpoint != 0x82 || t.result != 0) continue;
        std::vector<double> values(static_cast<std::size_t>(pixels));
        for (int i = 0; i < pixels && 2 * i + 1 < static_cast<int>(t.data.size()); ++i)
            values[i] = t.data[2 * i] | (t.data[2 * i + 1] << 8);
        out.push_back(values);
    }
    return out;
}

// Waits until the model has received `frames` OUT frames (or a second has passed).
bool wait_for_frames(const sim::Instrument& model, std::size_t frames) {
    const auto deadline = Clock::now() + 1s;
    while (model.frames().size() < frames) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Threads : public SimTest {
protected:
    // Two zelto instruments at 0 and 1, two Ocean-compatible ones at 2 and 3, each with
    // a short acquisition.
    void open_four() {
        models_ = {plug<ZeltoInstrument>("ZT24A0117"), plug<ZeltoInstrument>("ZT24A0118"),
                   plug<OceanInstrument>("AQS~S10432"), plug<OceanInstrument>("AQS~S10433")};
        ASSERT_EQ(libkavri_open_all_spectrometers(0, 0, -1), 2);
        ASSERT_EQ(libkavri_open_all_spectrometers(2, 0, -1), 2);
        for (int i = 0; i < 4; ++i) {
            int status = 0;
            ASSERT_EQ(libkavri_set_integration_time_microsec(i, &status, 5000), 1);
            ASSERT_EQ(status, 0);
            models_[i]->clear_log();
        }
    }
    std::vector<std::shared_ptr<sim::Instrument>> models_;
};

constexpr int kZeltoRawValues = 4096;  // the raw readout: the whole sensor
constexpr int kOceanPixels = 2048;

TEST_F(Threads, FourInstrumentsReadFromFourThreadsGetEachItsOwnSpectra) {
    open_four();
    constexpr int kRounds = 12;
    std::vector<std::vector<std::vector<double>>> got(4);
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            const int values = i < 2 ? kZeltoRawValues : kOceanPixels;
            for (int round = 0; round < kRounds; ++round) {
                std::vector<double> spectrum(static_cast<std::size_t>(values), -1.0);
                int status = 1234;
                const int n = libkavri_get_raw_spectrum(i, &status, spectrum.data(), values);
                if (status != 0 || n != values) ++failures[i];
                got[i].push_back(spectrum);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE("instrument " + std::to_string(i));
        EXPECT_EQ(failures[i], 0);
        const auto sent = delivered_spectra(*models_[i], i < 2 ? kZeltoRawValues : kOceanPixels);
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(kRounds));
        for (int round = 0; round < kRounds; ++round)
            EXPECT_EQ(got[i][round], sent[round]) << "round " << round;
    }
}

// Calls on one instrument from two threads never interleave on the wire: every command
// frame is followed by its own reply before the next frame.
TEST_F(Threads, CallsOnOneInstrumentRunOneAtATime) {
    auto zelto = plug<ZeltoInstrument>();
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    zelto->clear_log();
    auto hammer = [](int slot) {
        for (int k = 0; k < 10; ++k) {
            int status = 0;
            char text[64] = {};
            libzelto_read_eeprom_slot(0, &status, slot, text, sizeof text);
        }
    };
    std::thread a(hammer, 0), b(hammer, 4);
    a.join();
    b.join();
    const std::vector<sim::Transfer> log = zelto->transfers();
    ASSERT_EQ(log.size(), 40u);
    for (std::size_t k = 0; k + 1 < log.size(); k += 2) {
        EXPECT_EQ(log[k].endpoint, 0x01) << k;
        EXPECT_EQ(log[k + 1].endpoint, 0x81) << k;
        // The reply is the slot the frame asked for.
        const int slot = log[k].data.size() >= 2 ? log[k].data[1] : -1;
        EXPECT_EQ(log[k + 1].data, zelto->slot(slot)) << k;
    }
}

// A thread whose stack is 64 KiB (or the platform's least, 128 KiB on 64-bit ARM) opens
// both families and reads from them.
TEST_F(Threads, OpenAllWorksFromASmallStack) {
    auto zelto = plug<ZeltoInstrument>();
    auto ocean = plug<OceanInstrument>();
    struct Results {
        int zelto_opened = -1, ocean_opened = -1, wavelengths = -1, pixels = -1, closed = -1;
        char model[64] = {};
    } results;
    std::function<void()> body = [&] {
        results.zelto_opened = libkavri_open_all_spectrometers(0, 0, -1);
        results.ocean_opened = libkavri_open_all_spectrometers(2, 0, -1);
        static double values[4096];
        int status = 0;
        results.wavelengths = libkavri_get_wavelengths(0, &status, values, 4096);
        results.pixels = libkavri_get_raw_spectrum(1, &status, values, 4096);
        libkavri_get_model(0, &status, results.model, sizeof results.model);
        results.closed = libkavri_close_all_spectrometers(0);
    };
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    // 64 KiB, or the platform's least where that is more (128 KiB on aarch64 Linux);
    // Windows' pthreads name no least.
#ifdef PTHREAD_STACK_MIN
    const std::size_t stack = std::max<std::size_t>(64 * 1024, PTHREAD_STACK_MIN);
#else
    const std::size_t stack = 64 * 1024;
#endif
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, stack), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* f) -> void* {
                      (*static_cast<std::function<void()>*>(f))();
                      return nullptr;
                  },
                  &body),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(results.zelto_opened, 1);
    EXPECT_EQ(results.ocean_opened, 1);
    EXPECT_EQ(results.wavelengths, zelto->pixels());
    EXPECT_EQ(results.pixels, kOceanPixels);
    EXPECT_STREQ(results.model, "ZT-UVN-2048");
    EXPECT_EQ(results.closed, 2);
}

// A close on another thread while a call waits on the instrument: the call returns within
// its bounds with a failure in status, the index is gone, the other instrument works.
TEST_F(Threads, CloseDuringACallFailsThatCallOnly) {
    auto silent = plug<ZeltoInstrument>("ZT24A0117");
    auto other = plug<ZeltoInstrument>("ZT24A0118");
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
    sim::Faults f;
    f.silent = true;
    silent->set_faults(f);
    silent->clear_log();
    other->clear_log();

    int status = 0;
    double celsius = -1;
    const auto start = Clock::now();
    std::thread caller([&] { celsius = libzelto_read_tec_set_point(0, &status); });
    ASSERT_TRUE(wait_for_frames(*silent, 1));
    EXPECT_EQ(libzelto_close_spectrometer(0, 0), 1);
    caller.join();
    const auto took = Clock::now() - start;
    // Closed during the pause: the reply is not read; during the read: it times out.
    EXPECT_TRUE(status == LIBUSB_ERROR_NO_DEVICE || status == LIBUSB_ERROR_TIMEOUT) << status;
    EXPECT_EQ(celsius, 0.0);
    EXPECT_LT(took, 2030ms + 1s);  // one control exchange's bound, with room for a loaded machine
    // The call did not turn to the instrument that moved into its index.
    EXPECT_TRUE(other->transfers().empty());

    // Index 0 is now the other instrument, and it answers.
    char serial[16] = {};
    status = 1;
    EXPECT_EQ(libzelto_get_serial_number(0, &status, serial, 16), 1);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(serial, "ZT24A0118");
    EXPECT_EQ(libzelto_close_spectrometer(1, 0), 0);
}

// Calls queued behind a call in flight on an instrument that is then closed answer as for
// a bad index: nothing more reaches the instrument.
TEST_F(Threads, CallsQueuedOnAClosedInstrumentAnswerAsForABadIndex) {
    auto zelto = plug<ZeltoInstrument>();
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    int status = 0;
    ASSERT_EQ(libzelto_set_integration_time_microsec(0, &status, 300000), 1);  // 300 ms
    zelto->clear_log();

    std::vector<double> spectrum(4096);
    int spectrum_status = 1234;
    std::thread reader([&] {
        libzelto_get_raw_spectrum(0, &spectrum_status, spectrum.data(), 4096);
    });
    ASSERT_TRUE(wait_for_frames(*zelto, 1));
    std::atomic<int> queued_results{0};
    std::vector<int> queued_status(4, 4321);
    std::vector<std::thread> queued;
    for (int k = 0; k < 4; ++k)
        queued.emplace_back(
            [&, k] { queued_results += libzelto_set_average(0, &queued_status[k], 2); });
    std::this_thread::sleep_for(20ms);  // the setters wait for the spectrum read
    EXPECT_EQ(libzelto_close_all_spectrometers(0), 1);
    reader.join();
    for (std::thread& t : queued) t.join();

    // The read in flight finished its exchange before the close went on.
    EXPECT_EQ(spectrum_status, 0);
    // Each setter either ran before the close or answered as for a bad index.
    const std::size_t frames = zelto->frames().size();
    EXPECT_EQ(static_cast<std::size_t>(queued_results.load()) + 1, frames);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(queued_status[k] == 0 || queued_status[k] == 4321);
}

// An instrument unplugged while a spectrum read waits for it: the read ends at once with
// LIBUSB_ERROR_NO_DEVICE; the other instrument keeps answering.
TEST_F(Threads, UnplugDuringASpectrumReadFailsThatReadOnly) {
    auto leaving = plug<OceanInstrument>("AQS~S10432");
    auto staying = plug<OceanInstrument>("AQS~S10433");
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 2);
    int status = 0;
    ASSERT_EQ(libbrevon_set_integration_time_microsec(0, &status, 2000000), 1);  // 2 s
    leaving->clear_log();

    std::vector<double> spectrum(kOceanPixels);
    int read_status = 1234;
    const auto start = Clock::now();
    std::thread reader([&] {
        libbrevon_get_formatted_spectrum(0, &read_status, spectrum.data(), kOceanPixels);
    });
    ASSERT_TRUE(wait_for_frames(*leaving, 1));
    bus().detach(*leaving);
    reader.join();
    EXPECT_EQ(read_status, LIBUSB_ERROR_NO_DEVICE);
    EXPECT_LT(Clock::now() - start, 1500ms);  // well before the 2 s acquisition ends

    status = 1;
    EXPECT_EQ(libbrevon_get_formatted_spectrum(1, &status, spectrum.data(), kOceanPixels),
              kOceanPixels);
    EXPECT_EQ(status, 0);
}

// Waits until `done()` holds, for at most 20 s (a loaded machine under ThreadSanitizer or
// wine included). Answers whether it held.
template <typename Predicate>
bool wait_until(Predicate done) {
    const auto deadline = Clock::now() + 20s;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Eight threads on one Ocean-compatible instrument, each making its own kind of call (a
// setter, three spectrum readers, EEPROM, wavelengths, model, cooler): every call gets
// what a lone caller gets, and calls take their turns in the order they asked. Counted
// without a clock: while one call waits and runs, the instrument can finish only the
// calls that asked before it, at most one per other thread. Twice that is allowed, for a
// thread held up between counting and asking; a lock without order lets the quick calls
// overtake a waiting one dozens of times.
TEST_F(Threads, CallsOnOneInstrumentTakeTurnsInTheOrderTheyAsked) {
    auto ocean = plug<OceanInstrument>("AQS~S10432");
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
    int status = 0;
    ASSERT_EQ(libbrevon_set_integration_time_microsec(0, &status, 5000), 1);
    char lone_model[64] = {};
    ASSERT_EQ(libbrevon_get_model(0, &status, lone_model, sizeof lone_model), 1);
    std::vector<double> lone_wavelengths(kOceanPixels);
    ASSERT_EQ(libbrevon_get_wavelengths(0, &status, lone_wavelengths.data(), kOceanPixels),
              kOceanPixels);
    ASSERT_EQ(status, 0);

    // Each kind answers whether its call got the lone caller's answer.
    const auto spectrum = [] {
        std::vector<double> values(kOceanPixels);
        int s = 1234;
        return libbrevon_get_formatted_spectrum(0, &s, values.data(), kOceanPixels) ==
                   kOceanPixels && s == 0;
    };
    const std::vector<std::pair<std::string, std::function<bool()>>> kinds = {
        {"setter", [] { int s = 1234; return libbrevon_set_average(0, &s, 1) == 1 && s == 0; }},
        {"spectrum 1", spectrum},
        {"spectrum 2", spectrum},
        {"spectrum 3", spectrum},
        {"EEPROM", [] {
             char text[64] = {};
             int s = 1234;
             return libbrevon_read_eeprom_slot(0, &s, 0, text, sizeof text) == 1 && s == 0 &&
                    std::strcmp(text, "AQS~S10432") == 0;
         }},
        {"wavelengths", [&] {
             std::vector<double> values(kOceanPixels);
             int s = 1234;
             return libbrevon_get_wavelengths(0, &s, values.data(), kOceanPixels) == kOceanPixels &&
                    s == 0 && values == lone_wavelengths;
         }},
        {"model", [&] {
             char text[64] = {};
             int s = 1234;
             return libbrevon_get_model(0, &s, text, sizeof text) == 1 && s == 0 &&
                    std::strcmp(text, lone_model) == 0;
         }},
        {"cooler", [] {
             int s = 1234;
             libbrevon_read_tec_temperature(0, &s);
             return s == 0;
         }},
    };
    const int threads_count = static_cast<int>(kinds.size());
    constexpr int kCallsEach = 4;

    std::atomic<int> ready{0}, completed{0};
    std::atomic<bool> go{false};
    std::vector<int> answered(kinds.size(), 0), most_overtaken(kinds.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        threads.emplace_back([&, k] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            for (int call = 0; call < kCallsEach; ++call) {
                const int before = completed.load();
                const bool right = kinds[k].second();
                const int overtaken = completed.fetch_add(1) - before;
                most_overtaken[k] = std::max(most_overtaken[k], overtaken);
                if (right) ++answered[k];
            }
        });
    }
    ASSERT_TRUE(wait_until([&] { return ready.load() == threads_count; }));
    go = true;
    for (std::thread& t : threads) t.join();

    for (std::size_t k = 0; k < kinds.size(); ++k) {
        SCOPED_TRACE(kinds[k].first);
        EXPECT_EQ(answered[k], kCallsEach);
        EXPECT_LE(most_overtaken[k], 2 * (threads_count - 1));
    }
}

// Open-all and close-all while four threads read spectra on the indices they empty and
// fill, over and over: a reader only ever gets a whole spectrum, the answer to a bad
// index (0, status untouched), or, for a call that a close overlapped, the failure the
// contract names for it; never LIBUSB_ERROR_OVERFLOW from an instrument whose pixel
// count was not yet known. A close-all waits only for the calls in flight: the readers
// get at most one more exchange each onto the wire once it has begun (two allowed, for a
// reader held up between counting and asking).
TEST_F(Threads, ReadersOnIndicesBeingOpenedAndClosedSeeOnlyWholeInstruments) {
    constexpr int kInstruments = 4;
    std::vector<std::shared_ptr<OceanInstrument>> models;
    for (int i = 0; i < kInstruments; ++i)
        models.push_back(plug<OceanInstrument>("AQS~S1043" + std::to_string(i)));
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), kInstruments);
    for (int i = 0; i < kInstruments; ++i) {
        int status = 0;
        ASSERT_EQ(libbrevon_set_integration_time_microsec(i, &status, 5000), 1);
    }

    struct Reader {
        std::atomic<int> whole{0}, bad_index{0}, cut_by_close{0}, wrong{0};
        std::atomic<int> wrong_status{0}, wrong_values{0};
    };
    std::vector<Reader> readers(kInstruments);
    std::atomic<bool> stop{false};
    std::atomic<int> closes_begun{0}, closes_ended{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kInstruments; ++i) {
        threads.emplace_back([&, i] {
            std::vector<double> values(kOceanPixels);
            while (!stop.load()) {
                const int closes_ended_before = closes_ended.load();
                int status = 1234;
                const int n = libbrevon_get_formatted_spectrum(i, &status, values.data(), kOceanPixels);
                const bool close_overlapped = closes_begun.load() > closes_ended_before;
                Reader& r = readers[static_cast<std::size_t>(i)];
                if (n == kOceanPixels && status == 0) {
                    ++r.whole;
                } else if (n == 0 && status == 1234) {
                    ++r.bad_index;
                } else if (status == LIBUSB_ERROR_NO_DEVICE && close_overlapped) {
                    ++r.cut_by_close;
                } else {
                    ++r.wrong;
                    r.wrong_status = status;
                    r.wrong_values = n;
                }
            }
        });
    }
    const auto frames_sent = [&] {
        std::size_t frames = 0;
        for (const auto& m : models) frames += m->frames().size();
        return frames;
    };
    // Until every reader has had a whole spectrum since `since` (its count then).
    const auto each_read_again = [&](const std::vector<int>& since) {
        return wait_until([&] {
            for (int i = 0; i < kInstruments; ++i)
                if (readers[static_cast<std::size_t>(i)].whole.load() <= since[static_cast<std::size_t>(i)])
                    return false;
            return true;
        });
    };
    const auto whole_counts = [&] {
        std::vector<int> counts;
        for (const Reader& r : readers) counts.push_back(r.whole.load());
        return counts;
    };

    constexpr int kReopens = 3;
    for (int round = 0; round < kReopens; ++round) {
        SCOPED_TRACE("reopen " + std::to_string(round));
        const std::vector<int> before = whole_counts();
        // A second open-all of the family closes every instrument, then opens them again.
        ++closes_begun;
        EXPECT_EQ(libbrevon_open_all_spectrometers(0, -1), kInstruments);
        ++closes_ended;
        EXPECT_TRUE(each_read_again(before));
    }

    ++closes_begun;
    const std::size_t frames_before_close = frames_sent();
    EXPECT_EQ(libbrevon_close_all_spectrometers(0), kInstruments);
    const std::size_t frames_during_close = frames_sent() - frames_before_close;
    ++closes_ended;
    EXPECT_LE(frames_during_close, static_cast<std::size_t>(2 * kInstruments));

    stop = true;
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kInstruments; ++i) {
        SCOPED_TRACE("reader " + std::to_string(i));
        const Reader& r = readers[static_cast<std::size_t>(i)];
        EXPECT_EQ(r.wrong.load(), 0) << "last status " << r.wrong_status << ", values " << r.wrong_values;
        EXPECT_GE(r.whole.load(), kReopens);
        EXPECT_GT(r.bad_index.load(), 0);  // it read on after the close-all
    }
}

}  // namespace
}  // namespace kavri::test
