// N worker threads over the instruments of both families, mixing spectrum reads, setters,
// EEPROM reads and wavelength reads through the generic set, while a chaos thread closes
// single instruments, cycles close-all and open-all, and unplugs instruments (plugging a
// fresh one in their place). Every call must end cleanly (its result, or a bad-index
// answer, or a failure in status), and every spectrum a call delivered must be one that
// an instrument sent, none twice: a spectrum landing in another call's buffer, two reads
// sharing one, or a stale reply taken for a new one would be found.
#include "kavri.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"
#include "sim_test.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kavri::test {
namespace {

using namespace std::chrono_literals;
using sim::OceanInstrument;
using sim::ZeltoInstrument;
using Clock = std::chrono::steady_clock;

constexpr int kZeltoInstruments = 3;
constexpr int kOceanInstruments = 3;
constexpr int kWorkers = 6;
constexpr int kIndices = kZeltoInstruments + kOceanInstruments + 1;  // one past them too
constexpr int kZeltoValues = 4096;  // the raw readout
constexpr int kOceanValues = 2048;
constexpr int kUntouched = 0x5EED;  // status before a call
constexpr auto kCallBound = 10s;   // far above any call's wait bounds: a hang, not a slow call

double seconds_to_run() {
    const char* text = std::getenv("KAVRI_STRESS_SECONDS");
    const double s = text ? std::atof(text) : 0.0;
    return s > 0 ? s : 2.0;
}

// FNV-1a over 16-bit values: a spectrum as delivered, or as decoded.
std::uint64_t hash_values(const std::uint8_t* bytes, int values) {
    std::uint64_t h = 14695981039346656037ull;
    for (int i = 0; i < 2 * values; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
    return h;
}
std::uint64_t hash_values(const double* values, int n) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(2 * n));
    for (int i = 0; i < n; ++i) {
        const auto v = static_cast<std::uint16_t>(values[i]);
        bytes[2 * i] = v & 0xFF;
        bytes[2 * i + 1] = v >> 8;
    }
    return hash_values(bytes.data(), n);
}

// What the whole run found; filled by every thread, judged on the main thread.
struct Findings {
    std::mutex mutex;
    std::multiset<std::uint64_t> spectra;  // hashes of the spectra calls delivered
    std::map<std::string, int> faults;     // what went wrong, counted
    std::map<std::string, int> calls;      // what ran, counted (to see the run did work)

    void fault(const std::string& what) {
        std::lock_guard lock(mutex);
        ++faults[what];
    }
    void ran(const std::string& what) {
        std::lock_guard lock(mutex);
        ++calls[what];
    }
    void spectrum(std::uint64_t hash) {
        std::lock_guard lock(mutex);
        spectra.insert(hash);
    }
};

// What a call may answer besides success: a bad index (nothing done, status untouched) or
// a failure in status (the instrument was closed or unplugged during the call).
bool failed_cleanly(int result, int status) {
    return (result == 0 && status == kUntouched) || status == LIBUSB_ERROR_NO_DEVICE;
}

// Serial numbers of the instruments plugged in turn (n = 0, 1, ...), as the models hold
// them and as libkavri_get_serial_number delivers them.
constexpr int kMaxInstruments = 400;  // the first six, then one per unplug
std::string zelto_serial(int n) { return "ZT24S" + std::to_string(1000 + n); }
std::string ocean_serial(int n) { return "~S" + std::to_string(20000 + n); }

struct Reference {
    std::set<std::string> serials;  // every serial any instrument of the run may have
    std::vector<double> zelto_wavelengths, ocean_wavelengths;
};

class Stress : public SimTest {
protected:
    // Only the chaos thread (and the set-up before it) plugs and unplugs.
    void plug_zelto() {
        auto model = plug<ZeltoInstrument>(zelto_serial(plugged_++));
        std::lock_guard lock(models_mutex_);
        zelto_.push_back(model);
        every_.push_back(model);
    }
    void plug_ocean() {
        auto model = plug<OceanInstrument>("AQS" + ocean_serial(plugged_++));
        std::lock_guard lock(models_mutex_);
        ocean_.push_back(model);
        every_.push_back(model);
    }

    // Opens both families (the first one first, then the other) and sets a short
    // acquisition everywhere. Answers false when an open did not find what is plugged.
    bool open_both(bool zelto_first) {
        std::size_t zelto = 0, ocean = 0;
        {
            std::lock_guard lock(models_mutex_);
            zelto = zelto_.size();
            ocean = ocean_.size();
        }
        for (int step = 0; step < 2; ++step) {
            const bool is_zelto = (step == 0) == zelto_first;
            const int opened = libkavri_open_all_spectrometers(is_zelto ? 0 : 2, 0, -1);
            if (opened != static_cast<int>(is_zelto ? zelto : ocean)) return false;
        }
        for (int i = 0; i < kZeltoInstruments + kOceanInstruments; ++i) {
            int status = kUntouched;
            libkavri_set_integration_time_microsec(i, &status, 2000);
        }
        return true;
    }

    // Unplugs one plugged instrument and plugs a fresh one of its family in.
    void unplug_one(std::mt19937& random) {
        if (plugged_ >= kMaxInstruments) return;
        std::shared_ptr<sim::Instrument> leaving;
        bool zelto = false;
        {
            std::lock_guard lock(models_mutex_);
            zelto = random() % 2 == 0;
            auto& plugged = zelto ? zelto_ : ocean_;
            const std::size_t k = random() % plugged.size();
            leaving = plugged[k];
            plugged.erase(plugged.begin() + static_cast<long>(k));
        }
        bus().detach(*leaving);
        if (zelto)
            plug_zelto();
        else
            plug_ocean();
    }

    // The chaos thread: every few tens of milliseconds one of a close of a single index, a
    // close-all and open-all cycle (either family first; twice as often), or an unplug.
    void disturb(unsigned seed, const std::atomic<bool>& stop, Findings& findings) {
        std::mt19937 random(seed);
        while (!stop.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10 + random() % 40));
            const unsigned what = random() % 4;
            if (what == 0) {
                const int index = static_cast<int>(random() % kIndices);
                const int r = libkavri_close_spectrometer(index, 0);
                if (r != 0 && r != 1) findings.fault("close answered " + std::to_string(r));
                findings.ran("close");
            } else if (what < 3) {
                const int closed = libkavri_close_all_spectrometers(0);
                if (closed < 0 || closed > kZeltoInstruments + kOceanInstruments)
                    findings.fault("close-all answered " + std::to_string(closed));
                if (!open_both(random() % 2 == 0)) findings.fault("open-all missed instruments");
                findings.ran("close-all and open-all");
            } else {
                unplug_one(random);
                findings.ran("unplug");
            }
        }
    }

    std::mutex models_mutex_;
    std::vector<std::shared_ptr<sim::Instrument>> zelto_, ocean_;  // plugged now
    std::vector<std::shared_ptr<sim::Instrument>> every_;          // ever plugged
    int plugged_ = 0;
};

// One worker's call: its name, and whether it succeeded. A call that neither succeeded
// nor failed cleanly, or delivered data no instrument holds, is a fault.
struct Outcome {
    const char* name;
    bool ok;
};

Outcome read_spectrum(int index, std::vector<double>& values, Findings& findings) {
    int status = kUntouched;
    const int n = libkavri_get_raw_spectrum(index, &status, values.data(), kZeltoValues);
    const bool ok = status == 0 && (n == kZeltoValues || n == kOceanValues);
    if (ok)
        findings.spectrum(hash_values(values.data(), n));
    else if (!failed_cleanly(n, status))
        findings.fault("spectrum: " + std::to_string(n) + " values, status " +
                       std::to_string(status));
    return {"spectrum", ok};
}

Outcome set_something(int index, std::mt19937& random, Findings& findings) {
    int status = kUntouched;
    const int microsec = 1000 + static_cast<int>(random() % 3000);
    const int r = random() % 2 ? libkavri_set_integration_time_microsec(index, &status, microsec)
                               : libkavri_set_average(index, &status, 1);
    const bool ok = r == 1 && status == 0;
    if (!ok && !failed_cleanly(r, status))
        findings.fault("setter: " + std::to_string(r) + ", status " + std::to_string(status));
    return {"setter", ok};
}

Outcome read_serial(int index, const Reference& reference, Findings& findings) {
    int status = kUntouched;
    char text[64] = {};
    const int r = libkavri_get_serial_number(index, &status, text, sizeof text);
    const std::string serial(text, strnlen(text, 16));
    const bool ok = r == 1 && status == 0;
    if (ok && !reference.serials.count(serial))
        findings.fault("serial '" + serial + "'");
    else if (!ok && !failed_cleanly(r, status))
        findings.fault("serial: " + std::to_string(r) + ", status " + std::to_string(status));
    return {"serial", ok};
}

Outcome read_wavelengths(int index, std::vector<double>& values, const Reference& reference,
                         Findings& findings) {
    int status = kUntouched;
    std::fill(values.begin(), values.end(), -1.0);
    const int n = libkavri_get_wavelengths(index, &status, values.data(), kZeltoValues);
    // A cached zelto table is delivered without a transfer: status untouched.
    const bool ok = n > 0 && (status == 0 || status == kUntouched);
    const std::vector<double> got(values.begin(), values.begin() + std::max(n, 0));
    if (ok && got != reference.zelto_wavelengths && got != reference.ocean_wavelengths)
        findings.fault("wavelength table of " + std::to_string(n) + " values, status " +
                       std::to_string(status));
    else if (!ok && !failed_cleanly(n, status))
        findings.fault("wavelengths: " + std::to_string(n) + ", status " + std::to_string(status));
    return {"wavelengths", ok};
}

// One worker: random calls on random indices (one past the instruments too) until `stop`.
void work(unsigned seed, const Reference& reference, const std::atomic<bool>& stop,
          Findings& findings) {
    std::mt19937 random(seed);
    std::vector<double> values(kZeltoValues);
    while (!stop.load()) {
        const int index = static_cast<int>(random() % kIndices);
        const auto start = Clock::now();
        const unsigned what = random() % 10;
        const Outcome outcome = what < 5   ? read_spectrum(index, values, findings)
                                : what < 7 ? set_something(index, random, findings)
                                : what < 8 ? read_serial(index, reference, findings)
                                           : read_wavelengths(index, values, reference, findings);
        if (Clock::now() - start > kCallBound) findings.fault(std::string(outcome.name) + " hung");
        findings.ran(std::string(outcome.name) + (outcome.ok ? " ok" : " failed cleanly"));
        if (!outcome.ok) std::this_thread::sleep_for(1ms);  // as a caller would, not spinning
    }
}

TEST_F(Stress, WorkersAcquireWhileInstrumentsAreClosedReopenedAndUnplugged) {
    for (int i = 0; i < kZeltoInstruments; ++i) plug_zelto();
    for (int i = 0; i < kOceanInstruments; ++i) plug_ocean();
    ASSERT_TRUE(open_both(true));
    Reference reference;
    for (int n = 0; n < kMaxInstruments; ++n) {
        reference.serials.insert(zelto_serial(n));
        reference.serials.insert(ocean_serial(n));
    }
    // The tables every wavelength read must deliver, read before the threads start.
    for (auto [index, table] : {std::pair{0, &reference.zelto_wavelengths},
                                std::pair{kZeltoInstruments, &reference.ocean_wavelengths}}) {
        std::vector<double> values(kZeltoValues);
        int status = 0;
        const int n = libkavri_get_wavelengths(index, &status, values.data(), kZeltoValues);
        ASSERT_GT(n, 0);
        table->assign(values.begin(), values.begin() + n);
    }

    Findings findings;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w)
        threads.emplace_back(work, 1000u + w, std::cref(reference), std::cref(stop),
                             std::ref(findings));
    threads.emplace_back([&] { disturb(7, stop, findings); });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds_to_run()));
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_GE(libkavri_close_all_spectrometers(0), 0);

    for (const auto& [what, count] : findings.faults) ADD_FAILURE() << count << " x " << what;
    for (const auto& [what, count] : findings.calls) std::printf("%8d %s\n", count, what.c_str());
    EXPECT_GT(findings.calls["spectrum ok"], 0);
    EXPECT_GT(findings.calls["close-all and open-all"] + findings.calls["close"], 0);

    // Every spectrum a call delivered is one an instrument sent, each at most once.
    std::multiset<std::uint64_t> sent;
    for (const auto& model : every_) {
        const bool zelto = model->vendor_id() == ZeltoInstrument::kVendorId;
        for (const sim::Transfer& t : model->transfers())
            if (t.endpoint == 0x82 && t.result == 0)
                sent.insert(hash_values(t.data.data(), zelto ? kZeltoValues : kOceanValues));
    }
    // (Not every spectrum sent was delivered: a call whose instrument was closed after its
    // command still takes the spectrum off the instrument, and reports the close instead.)
    std::vector<std::uint64_t> unsent;
    std::set_difference(findings.spectra.begin(), findings.spectra.end(), sent.begin(), sent.end(),
                        std::back_inserter(unsent));
    EXPECT_EQ(unsent.size(), 0u) << "spectra delivered that no instrument sent (or twice)";
    std::printf("%8zu spectra delivered, each one an instrument sent\n", findings.spectra.size());
}

}  // namespace
}  // namespace kavri::test
