// Threads cancelled (pthread_cancel) or ended from a signal handler (pthread_exit) while
// they wait for a turn on an instrument, sit in a command's pause, or wait in a transfer,
// on both families; and late replies after a failed exchange. Afterwards every
// instrument answers its next calls within their bounds with the replies to those calls,
// and close-all and open-all work. Linked to the static core to see when a call queues.
#include "kavri.h"
#include "registry/device_registry.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"
#include "sim_test.h"

#include <libusb.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kavri::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kZelto = 0;  // indices once both families are open
constexpr int kOcean = 1;
const char* const kModelName[] = {"ZT24A0117", "AQS~S10432"};

template <typename Predicate>
bool wait_until(Predicate done, std::chrono::milliseconds bound = 20s) {
    const auto deadline = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

enum class Place { turn, pause, transfer };
enum class Ending { cancel, exit_from_handler };
struct Case {
    int index;
    Place place;
    Ending ending;
};
std::string name_of(const Case& c) {
    return std::string(c.index == kZelto ? "zelto_" : "ocean_") +
           (c.place == Place::turn ? "turn_" : c.place == Place::pause ? "pause_" : "transfer_") +
           (c.ending == Ending::cancel ? "cancelled" : "exited");
}

void end_this_thread(int) { pthread_exit(nullptr); }

// A thread of its own (pthread, so that it can be cancelled) that makes one call and then
// waits at cancellation points until it is ended.
class Victim {
public:
    explicit Victim(std::function<void()> call) : call_(std::move(call)) {
        pthread_create(&thread_, nullptr, &Victim::run, this);
    }
    pthread_t thread() const { return thread_; }
    bool call_returned() const { return returned_.load(); }
    // Joined within 20 s.
    bool join() {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 20;
        return pthread_timedjoin_np(thread_, nullptr, &deadline) == 0;
    }

private:
    static void* run(void* self) {
        auto* v = static_cast<Victim*>(self);
        v->call_();
        v->returned_ = true;
        for (;;) {
            pthread_testcancel();
            timespec nap{0, 1000000};
            nanosleep(&nap, nullptr);  // a cancellation point, and where the signal lands
        }
    }
    std::function<void()> call_;
    std::atomic<bool> returned_{false};
    pthread_t thread_{};
};

class Cancellation : public SimTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        SimTest::SetUp();
        models_ = {plug<sim::ZeltoInstrument>(kModelName[0]), plug<sim::OceanInstrument>(kModelName[1])};
        ASSERT_EQ(libkavri_open_all_spectrometers(0, 0, -1), 1);
        ASSERT_EQ(libkavri_open_all_spectrometers(2, 0, -1), 1);
        for (int i : {kZelto, kOcean}) {
            int status = 0;
            ASSERT_EQ(libkavri_set_integration_time_microsec(i, &status, 300000), 1);  // 300 ms
            ASSERT_EQ(status, 0);
            std::chrono::milliseconds took{};
            serials_[i] = serial(i, &status, &took);  // what a lone caller gets
            ASSERT_EQ(status, 0);
        }
        struct sigaction a {};
        a.sa_handler = end_this_thread;
        sigaction(SIGUSR1, &a, &old_action_);
    }
    void TearDown() override {
        sigaction(SIGUSR1, &old_action_, nullptr);
        SimTest::TearDown();
    }

    static std::string serial(int index, int* status, std::chrono::milliseconds* took) {
        char text[64] = {};
        const auto start = Clock::now();
        libkavri_get_serial_number(index, status, text, sizeof text);
        *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        return std::string(text, strnlen(text, 16));
    }

    // The next calls on both instruments: the right serial numbers and spectra, within
    // their bounds (an EEPROM exchange's 2010 ms, and the wait for a reply left by the
    // ended call, at most its own bound of 2030 ms); then close-all and open-all.
    void expect_instruments_answer_rightly() {
        for (int i : {kZelto, kOcean}) {
            SCOPED_TRACE(kModelName[i]);
            int status = 1234;
            std::chrono::milliseconds took{};
            for (int k = 0; k < 10; ++k) {
                EXPECT_EQ(serial(i, &status, &took), serials_[i]);
                EXPECT_EQ(status, 0);
                EXPECT_LT(took, 2010ms + 2030ms + 1000ms);
            }
            int spectrum_status = 1234;
            std::vector<double> values(4096, -1.0);
            EXPECT_GT(libkavri_get_raw_spectrum(i, &spectrum_status, values.data(), 4096), 0);
            EXPECT_EQ(spectrum_status, 0);
        }
        const auto start = Clock::now();
        EXPECT_EQ(libkavri_close_all_spectrometers(0), 2);
        EXPECT_LT(Clock::now() - start, 2s);
        EXPECT_EQ(libkavri_open_all_spectrometers(0, 0, -1), 1);
        EXPECT_EQ(libkavri_open_all_spectrometers(2, 0, -1), 1);
        int status = 1234;
        std::chrono::milliseconds took{};
        EXPECT_EQ(serial(kOcean, &status, &took), serials_[kOcean]);
        EXPECT_EQ(status, 0);
    }

    std::vector<std::shared_ptr<sim::Instrument>> models_;
    std::string serials_[2];
    struct sigaction old_action_ {};
};

TEST_P(Cancellation, TheInstrumentAnswersRightlyAfterwards) {
    const Case c = GetParam();
    sim::Instrument& model = *models_[c.index];
    model.clear_log();
    std::vector<double> spectrum(4096);
    std::thread holder;  // Place::turn: the call in flight the victim queues behind
    std::function<void()> call;
    std::size_t frames_before_strike = 1;
    if (c.place == Place::turn) {
        holder = std::thread([&, i = c.index] {
            int s = 0;
            libkavri_get_raw_spectrum(i, &s, spectrum.data(), 4096);
        });
        ASSERT_TRUE(wait_until([&] { return model.frames().size() == 1; }));
        call = [i = c.index] {
            char text[64];
            int s = 0;
            libkavri_get_serial_number(i, &s, text, sizeof text);
        };
    } else if (c.place == Place::pause) {
        call = [i = c.index] {
            int s = 0;
            libkavri_read_tec_current_temperature(i, &s);  // 30 ms pause before the reply
        };
    } else {
        call = [i = c.index] {
            std::vector<double> values(4096);
            int s = 0;
            libkavri_get_raw_spectrum(i, &s, values.data(), 4096);  // 300 ms in the read
        };
        frames_before_strike = 1;
    }
    Victim victim(call);
    if (c.place == Place::turn) {
        ASSERT_TRUE(wait_until([&] { return registry().at(c.index).mutex.queued() == 2; }));
    } else {
        ASSERT_TRUE(wait_until([&] { return model.frames().size() >= frames_before_strike; }));
    }
    if (c.ending == Ending::cancel) {
        pthread_cancel(victim.thread());
    } else {
        pthread_kill(victim.thread(), SIGUSR1);
    }
    ASSERT_TRUE(victim.join());
    if (holder.joinable()) holder.join();
    // Cancelled, the call ran to its end first; ended from a handler, it may not have.
    if (c.ending == Ending::cancel) {
        EXPECT_TRUE(victim.call_returned());
    }
    expect_instruments_answer_rightly();
}

std::vector<Case> all_cases() {
    std::vector<Case> cases;
    for (int index : {kZelto, kOcean})
        for (Place place : {Place::turn, Place::pause, Place::transfer})
            for (Ending ending : {Ending::cancel, Ending::exit_from_handler})
                cases.push_back({index, place, ending});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Both, Cancellation, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) { return name_of(info.param); });

class LateReplies : public SimTest {};

// The instrument takes longer than the library's bound (another program set 1.5 s behind
// the library's back): the read times out, and the spectrum that comes late answers no
// later call. Once the library sets the time again, the reads are right.
TEST_F(LateReplies, ASpectrumLaterThanItsBoundAnswersNoLaterCall) {
    auto zelto = plug<sim::ZeltoInstrument>();
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    int status = 0;
    ASSERT_EQ(libzelto_set_integration_time_microsec(0, &status, 100000), 1);  // bound 1200 ms
    // 1.5 s, behind the library's back (its acknowledgement taken off too).
    const std::uint8_t set_slow[] = {0x1F, 0x60, 0xE3, 0x16, 0x00};
    zelto->receive(set_slow, sim::Clock::now());
    ASSERT_TRUE(wait_until([&] { return zelto->take_reply(0x81).has_value(); }));
    zelto->clear_log();

    std::vector<double> values(4096);
    const auto read = [&] {
        status = 1234;
        libzelto_get_raw_spectrum(0, &status, values.data(), 4096);
        return status;
    };
    EXPECT_EQ(read(), LIBUSB_ERROR_TIMEOUT);
    EXPECT_EQ(read(), LIBUSB_ERROR_TIMEOUT);  // the late one dropped, its own late again
    ASSERT_EQ(libzelto_set_integration_time_microsec(0, &status, 100000), 1);
    EXPECT_EQ(status, 0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(read(), 0);
        // What the call got is what the instrument sent for its command: the last
        // spectrum on 0x82, taken 100 ms after the last frame.
        const auto log = zelto->transfers();
        const sim::Transfer* last_spectrum = nullptr;
        for (const auto& t : log)
            if (t.endpoint == 0x82 && t.result == 0) last_spectrum = &t;
        ASSERT_NE(last_spectrum, nullptr);
        for (int i = 0; i < 4096; i += 511)
            EXPECT_EQ(values[i], last_spectrum->data[2 * i] | (last_spectrum->data[2 * i + 1] << 8));
        EXPECT_LT(last_spectrum->completed - last_spectrum->submitted, 1000ms);
    }
}

// A setting lost while the instrument is silent keeps the longer wait bound: the reads
// after it wait for the spectra of the old, longer setting instead of timing out on them
// and taking each one as the next read's answer.
TEST_F(LateReplies, ASettingLostWhileSilentKeepsTheLongerBound) {
    auto zelto = plug<sim::ZeltoInstrument>();
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    int status = 0;
    ASSERT_EQ(libzelto_set_integration_time_microsec(0, &status, 700000), 1);  // 700 ms
    sim::Faults silent;
    silent.silent = true;
    zelto->set_faults(silent);
    ASSERT_EQ(libzelto_set_integration_time_microsec(0, &status, 10000), 1);  // lost
    EXPECT_EQ(status, LIBUSB_ERROR_TIMEOUT);
    zelto->set_faults({});
    std::vector<double> values(4096);
    for (int k = 0; k < 3; ++k) {
        status = 1234;
        const auto start = Clock::now();
        libzelto_get_raw_spectrum(0, &status, values.data(), 4096);
        EXPECT_EQ(status, 0);
        EXPECT_GE(Clock::now() - start, 690ms);  // its own 700 ms spectrum, not an old one
    }
}

class Fork : public SimTest {};

// Children forked while 8 threads make lookups and another opens and closes over and over:
// in each child the opening lock is free and no lookup of the parent's threads is still
// counted, so a close (which takes the opening lock) and a change of the registry (which
// waits for the lookups before it) return at once.
TEST_F(Fork, AChildForkedDuringLookupsAndOpeningsIsNotStuck) {
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 0);  // the family's list is held
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < 8; ++k)
        threads.emplace_back([&] {
            double wavelength = 0;
            int status = 0;
            while (!stop.load()) libzelto_get_wavelengths(7, &status, &wavelength, 1);
        });
    threads.emplace_back([&] {
        while (!stop.load()) libzelto_open_all_spectrometers(0, -1);  // closes all, opens none
    });
    constexpr int kChildren = 20;
    int stuck = 0;
    for (int c = 0; c < kChildren; ++c) {
        std::this_thread::sleep_for(2ms);
        const pid_t child = fork();
        if (child == 0) {
            const bool closed_nothing = libzelto_close_spectrometer(5, 0) == 0;
            registry().take_all();
            _exit(closed_nothing ? 0 : 3);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        const bool ended = wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, 10s);
        if (!ended) {
            ++stuck;
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(stuck, 0);
}

}  // namespace
}  // namespace kavri::test
