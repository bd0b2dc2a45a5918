// The fault matrix, through the real libusb: one instrument of three fails while a call
// runs (unplugged before, during or after it, stalled, silent, short or oversized
// replies). For each: the call returns within its wait bound, status names the error,
// the other instruments keep working, indices shift as on any close, and once the
// instrument is back a new open-all finds it.
#include "sim_test.h"

#include "kavri.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"

#include <libusb.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>

namespace kavri::test {
namespace {

constexpr int kUntouched = 4242;
constexpr double kMarginMs = 1500;  // generous, for a loaded machine

enum class Fault { unplug_before, unplug_during, unplug_after, stall, silent, short_reply, oversized_reply };

const char* name_of(Fault f) {
    switch (f) {
        case Fault::unplug_before: return "unplug_before";
        case Fault::unplug_during: return "unplug_during";
        case Fault::unplug_after: return "unplug_after";
        case Fault::stall: return "stall";
        case Fault::silent: return "silent";
        case Fault::short_reply: return "short_reply";
        case Fault::oversized_reply: return "oversized_reply";
    }
    return "?";
}

// The registry in every case: zelto A at 0, zelto C at 1, Ocean-compatible B at 2.
constexpr int kZeltoA = 0;
constexpr int kZeltoC = 1;
constexpr int kOceanB = 2;

double values[4096];
char text[256];

struct Call {
    const char* name;
    bool ocean;  // on B, else on A
    std::function<double(int index, int* status)> run;
    double wait_ms;     // pause plus the longest wait of its reply read
    double no_reply;    // its result when no reply arrives
};

// Spectrum reads wait twice the acquisition time (1 ms set below) plus 1000 ms.
const Call kCalls[] = {
    {"zelto_tec_set_point", false, [](int i, int* s) { return libzelto_read_tec_set_point(i, s); }, 1030, 0.0},
    {"zelto_slot_read", false, [](int i, int* s) { return libzelto_read_eeprom_slot(i, s, 0, text, 64); }, 1010, 1},
    {"zelto_raw_spectrum", false, [](int i, int* s) { return libzelto_get_raw_spectrum(i, s, values, 4096); }, 1002, 0},
    {"ocean_average", true, [](int i, int* s) { return libbrevon_get_average(i, s); }, 1030, 0},
    {"ocean_slot_read", true, [](int i, int* s) { return libbrevon_read_eeprom_slot(i, s, 0, text, 64); }, 1010, 1},
    {"ocean_spectrum", true, [](int i, int* s) { return libbrevon_get_formatted_spectrum(i, s, values, 4096); }, 1002, 0},
    {"generic_spectrum", true, [](int i, int* s) { return libkavri_get_raw_spectrum(i, s, values, 4096); }, 1002, 0},
};

struct Case {
    Fault fault;
    const Call* call;
};
void PrintTo(const Case& c, std::ostream* os) { *os << name_of(c.fault) << "/" << c.call->name; }

std::vector<Case> all_cases() {
    std::vector<Case> out;
    for (Fault f : {Fault::unplug_before, Fault::unplug_during, Fault::unplug_after, Fault::stall,
                    Fault::silent, Fault::short_reply, Fault::oversized_reply})
        for (const Call& c : kCalls) out.push_back({f, &c});
    return out;
}

// What status reports for the call under the fault.
int expected_status(Fault f) {
    switch (f) {
        case Fault::unplug_before:
        case Fault::unplug_during: return LIBUSB_ERROR_NO_DEVICE;
        case Fault::stall: return LIBUSB_ERROR_PIPE;
        case Fault::silent: return LIBUSB_ERROR_TIMEOUT;
        case Fault::oversized_reply: return LIBUSB_ERROR_OVERFLOW;
        default: return 0;
    }
}

double ms_since(sim::Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(sim::Clock::now() - start).count();
}

class FaultMatrix : public SimTest, public ::testing::WithParamInterface<Case> {
protected:
    void SetUp() override {
        SimTest::SetUp();
        a = plug<sim::ZeltoInstrument>("ZT-A-0001");
        b = plug<sim::OceanInstrument>("RQR~B0002");  // 1024 pixels
        c = plug<sim::ZeltoInstrument>("ZT-C-0003");
        ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
        ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
        short_acquisitions();
    }

    void short_acquisitions() {
        int status = 0;
        for (int i : {kZeltoA, kZeltoC}) ASSERT_EQ(libzelto_set_integration_time_microsec(i, &status, 1000), 1);
        ASSERT_EQ(libbrevon_set_integration_time_microsec(kOceanB, &status, 1000), 1);
        ASSERT_EQ(libzelto_get_raw_spectrum_length(kZeltoA, &status), 2048);
        ASSERT_EQ(status, 0);
    }

    // Serial number of the zelto instrument at `index`, read over the bus.
    static std::string zelto_serial(int index) {
        char serial[17] = {};
        int status = kUntouched;
        if (libzelto_get_serial_number(index, &status, serial, 16) != 1 || status != 0) return "(failed)";
        return serial;
    }

    // Every instrument in the registry but the faulted one answers as if nothing happened.
    void others_work(bool faulted_ocean) {
        int status = kUntouched;
        EXPECT_EQ(libzelto_get_raw_spectrum(kZeltoC, &status, values, 4096), 4096);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(zelto_serial(kZeltoC), "ZT-C-0003");
        if (faulted_ocean) {
            EXPECT_EQ(zelto_serial(kZeltoA), "ZT-A-0001");
        } else {
            status = kUntouched;
            EXPECT_EQ(libbrevon_get_formatted_spectrum(kOceanB, &status, values, 4096), 1024);
            EXPECT_EQ(status, 0);
        }
    }

    std::shared_ptr<sim::ZeltoInstrument> a, c;
    std::shared_ptr<sim::OceanInstrument> b;
};

TEST_P(FaultMatrix, CallReturnsInTimeAndTheRegistryStaysConsistent) {
    const Case& k = GetParam();
    const Call& call = *k.call;
    sim::Instrument& target = call.ocean ? static_cast<sim::Instrument&>(*b) : *a;
    const int index = call.ocean ? kOceanB : kZeltoA;

    sim::Faults f;
    switch (k.fault) {
        case Fault::unplug_before: bus().detach(target); break;
        case Fault::unplug_during: f.unplug_after_transfers = 1; break;  // after the command
        case Fault::stall: f.stall = true; break;
        case Fault::silent: f.silent = true; break;
        case Fault::short_reply: f.short_reply = 1; break;
        case Fault::oversized_reply: f.oversized_reply = 600; break;
        case Fault::unplug_after: break;
    }
    if (k.fault != Fault::unplug_before) target.set_faults(f);
    target.clear_log();

    int status = kUntouched;
    const auto start = sim::Clock::now();
    const double result = call.run(index, &status);
    const double elapsed = ms_since(start);
    EXPECT_EQ(status, expected_status(k.fault)) << libusb_error_name(status);
    EXPECT_LT(elapsed, call.wait_ms + kMarginMs);
    if (k.fault == Fault::silent) {
        EXPECT_GE(elapsed, call.wait_ms - 40);  // it did wait its bound
    }
    if (k.fault == Fault::unplug_before || k.fault == Fault::unplug_during || k.fault == Fault::stall ||
        k.fault == Fault::silent) {
        EXPECT_EQ(result, call.no_reply);
    }
    if (k.fault == Fault::unplug_during) {
        // The command went out; the reply read found the device gone.
        ASSERT_FALSE(target.frames().empty());
    }

    // Gone for good from here on in the unplug cases.
    const bool unplugged = k.fault == Fault::unplug_before || k.fault == Fault::unplug_during ||
                           k.fault == Fault::unplug_after;
    if (k.fault == Fault::unplug_during || k.fault == Fault::unplug_after) bus().detach(target);
    if (!unplugged) target.set_faults({});
    if (unplugged) {
        status = kUntouched;
        EXPECT_EQ(call.run(index, &status), call.no_reply);
        EXPECT_EQ(status, LIBUSB_ERROR_NO_DEVICE);
    }
    others_work(call.ocean);

    // Closing the failed instrument moves the later ones down one index.
    EXPECT_EQ(libkavri_close_spectrometer(index, 0), 1);
    if (!call.ocean) {
        EXPECT_EQ(zelto_serial(0), "ZT-C-0003");
        status = kUntouched;
        EXPECT_EQ(libbrevon_get_formatted_spectrum(1, &status, values, 4096), 1024);
        EXPECT_EQ(status, 0);
    } else {
        EXPECT_EQ(zelto_serial(kZeltoA), "ZT-A-0001");
        EXPECT_EQ(zelto_serial(kZeltoC), "ZT-C-0003");
    }
    status = kUntouched;
    EXPECT_EQ(libkavri_get_raw_spectrum_length(2, &status), 0);  // two instruments left
    EXPECT_EQ(status, kUntouched);

    // Back on the bus: the family's next open-all finds it again.
    if (unplugged) {
        target.set_faults({});
        if (call.ocean) {
            bus().attach(b);
        } else {
            bus().attach(a);
        }
    }
    if (call.ocean) {
        // The Ocean-compatible teardown closes the zelto instruments too.
        ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);
        status = kUntouched;
        EXPECT_EQ(libbrevon_get_average(0, &status), 1);
        EXPECT_EQ(status, 0);
    } else {
        // Enumeration follows the order of attaching: A plugged in again comes after C.
        ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 2);
        EXPECT_EQ(zelto_serial(unplugged ? 1 : 0), "ZT-A-0001");
        EXPECT_EQ(zelto_serial(unplugged ? 0 : 1), "ZT-C-0003");
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) {
                             return std::string(name_of(info.param.fault)) + "_" + info.param.call->name;
                         });

}  // namespace
}  // namespace kavri::test
