// After opening, no per-device entry point allocates heap memory of its own. libusb
// allocates inside every libusb_bulk_transfer (the transfer, and here the bus
// emulation's messages); those are counted apart by wrapping libusb_bulk_transfer, so
// what remains on the calling thread is the library's own.
#include "heap_hooks.h"

#include "kavri.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"
#include "sim_test.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace kavri::test {
namespace {

using sim::OceanInstrument;
using sim::ZeltoInstrument;

// Output buffers the calls write into; none of them is allocated while counting.
int g_status;
// Room to spare: the largest length passed with g_text is 2048, for read_all_eeprom, against 4096
// bytes here.
char g_text[4096];
// The array calls pass a capacity of 4096 values, half of what this holds. Static storage keeps
// the buffers themselves out of the heap counts.
double g_values[8192];
int g_int_a, g_int_b;
unsigned short g_short_a, g_short_b;
// Five characters and a terminator. The write_eeprom_slot entries pass a length of 5, so the
// terminator is not part of the data handed over.
const char g_slot_text[] = "bench";

// One table entry: a printable name for failure messages and the call itself. A plain function
// pointer is enough because the lambdas in KV_CALL capture nothing, so running an entry costs no
// heap memory that could be mistaken for the library's.
struct Call {
    const char* name;
    void (*run)(int index);
};

// Builds an entry from a name prefix and an operation. #P #op become two adjacent string literals
// that join into one name, and P##op becomes the function called. __VA_OPT__ drops the comma when
// there are no further arguments: KV_CALL(libzelto_, flush_all_eeprom) calls
// libzelto_flush_all_eeprom(i, &g_status), while set_boxcar with 0 calls it with (i, &g_status,
// 0). The result is cast away because this table serves to count allocations, not to check
// answers.
#define KV_CALL(P, op, ...) {#P #op, [](int i) { (void)P##op(i, &g_status __VA_OPT__(, ) __VA_ARGS__); }}

// The per-device names shared by the zelto and the generic set.
#define ZELTO_LIKE(P)                                                     \
    KV_CALL(P, set_integration_time_microsec, 10),                        \
    KV_CALL(P, set_trigger_mode, 0),                                      \
    KV_CALL(P, set_average, 1),                                           \
    KV_CALL(P, set_boxcar, 0),                                            \
    KV_CALL(P, set_light_mode, 1, 2),                                     \
    KV_CALL(P, set_external_trigger_parameter, 1, 2),                     \
    KV_CALL(P, set_external_trigger_timeout, 100),                        \
    KV_CALL(P, set_gpiox, 1, 0),                                          \
    KV_CALL(P, read_gpio_input, 1),                                       \
    KV_CALL(P, set_shutter_open, 1),                                      \
    KV_CALL(P, set_watchdog, 0, 0),                                       \
    KV_CALL(P, set_running_mode, 0),                                      \
    KV_CALL(P, set_laser_power, 0, 0),                                    \
    KV_CALL(P, set_laser_switch, 0, 0),                                   \
    KV_CALL(P, read_tec_set_point),                                       \
    KV_CALL(P, read_tec_current_temperature),                             \
    KV_CALL(P, set_tec_temperature, 20.5),                                \
    KV_CALL(P, save_as_reference_spectrum),                               \
    KV_CALL(P, save_as_dark_spectrum),                                    \
    KV_CALL(P, get_stm32_version, g_text, 16),                            \
    KV_CALL(P, get_fpga_version, g_text, 16),                             \
    KV_CALL(P, read_eeprom_slot, 4, g_text, 64),                          \
    KV_CALL(P, write_eeprom_slot, 30, g_slot_text, 5),                    \
    KV_CALL(P, read_all_eeprom, g_text, 2048),                            \
    KV_CALL(P, flush_all_eeprom),                                         \
    KV_CALL(P, get_model, g_text, 64),                                    \
    KV_CALL(P, get_serial_number, g_text, 64),                            \
    KV_CALL(P, get_raw_spectrum_length),                                  \
    KV_CALL(P, get_wavelengths, g_values, 4096),                          \
    KV_CALL(P, get_raw_spectrum, g_values, 4096),                         \
    KV_CALL(P, get_reduced_spectrum, g_values, 4096),                     \
    KV_CALL(P, get_processed_spectrum, g_values, 4096),                   \
    KV_CALL(P, get_electric_dark_pixel_indices),                          \
    KV_CALL(P, get_min_integration_time_microsec),                        \
    KV_CALL(P, set_auto_integration_time)

// The per-device names of the Ocean-compatible sets and the fixed-result sets.
#define OCEAN_LIKE(P)                                                     \
    KV_CALL(P, set_integration_time_microsec, 10),                        \
    KV_CALL(P, set_integration_time_microsec_with_confirm, 10),           \
    KV_CALL(P, set_trigger_mode, 0),                                      \
    KV_CALL(P, set_trigger_mode_with_confirm, 0),                         \
    KV_CALL(P, set_trigger_delay, 1, 2, 3),                               \
    KV_CALL(P, set_average, 1),                                           \
    KV_CALL(P, get_average),                                              \
    KV_CALL(P, set_boxcar, 0),                                            \
    KV_CALL(P, get_boxcar),                                               \
    KV_CALL(P, set_shutter_open, 1),                                      \
    KV_CALL(P, read_tec_temperature),                                     \
    KV_CALL(P, read_tec_set_point),                                       \
    KV_CALL(P, set_tec_temperature, 20.5),                                \
    KV_CALL(P, get_stm32_version, g_text, 16),                            \
    KV_CALL(P, get_fpga_version, g_text, 16),                             \
    KV_CALL(P, set_gpiox, 1, 0),                                          \
    KV_CALL(P, get_gpiox, 1),                                             \
    KV_CALL(P, read_gpio_input, 0),                                       \
    KV_CALL(P, set_laser_switch, 0),                                      \
    KV_CALL(P, set_laser_power, 0),                                       \
    KV_CALL(P, set_low_pixel_position, 0),                                \
    KV_CALL(P, get_low_pixel_position),                                   \
    KV_CALL(P, set_usb_serial_protocol, 0, 0),                            \
    KV_CALL(P, get_usb_serial_protocol, 0, &g_int_a),                     \
    KV_CALL(P, set_pixel_count, 2048),                                    \
    KV_CALL(P, set_9214_balance_command, 1, 2, 3, 4, 5),                  \
    KV_CALL(P, get_9214_balance_command, &g_int_a, &g_short_a, &g_short_b, &g_int_b), \
    KV_CALL(P, read_eeprom_slot, 0, g_text, 64),                          \
    KV_CALL(P, write_eeprom_slot, 30, g_slot_text, 5),                    \
    KV_CALL(P, get_serial_number, g_text, 64),                            \
    KV_CALL(P, get_model, g_text, 64),                                    \
    KV_CALL(P, get_formatted_spectrum_length),                            \
    KV_CALL(P, get_wavelengths, g_values, 4096),                          \
    KV_CALL(P, get_formatted_spectrum, g_values, 4096),                   \
    KV_CALL(P, get_electric_dark_pixel_indices),                          \
    KV_CALL(P, get_min_integration_time_microsec),                        \
    KV_CALL(P, set_auto_integration_time),                                \
    KV_CALL(P, set_external_trigger_parameter, 1, 2),                     \
    KV_CALL(P, get_laser_power),                                          \
    KV_CALL(P, get_laser_state),                                          \
    KV_CALL(P, get_laser_used_time)

// The zelto and generic tables hold 35 calls each, run from top to bottom. A per-device function
// added to these sets has to be added to ZELTO_LIKE as well, or it goes unmeasured.
const Call kZeltoCalls[] = {ZELTO_LIKE(libzelto_)};
const Call kGenericCalls[] = {ZELTO_LIKE(libkavri_)};
// The four tables from OCEAN_LIKE hold 41 calls each. They differ only in the prefix, so every set
// is called with the same arguments.
const Call kBrevonCalls[] = {OCEAN_LIKE(libbrevon_)};
const Call kOceanOpticsCalls[] = {OCEAN_LIKE(liboceanoptics_)};
const Call kAvantesCalls[] = {OCEAN_LIKE(libavantes_)};
const Call kBwtekCalls[] = {OCEAN_LIKE(libbwtek_)};

// One measured call. The pointer refers into the constant tables above, which outlive the test, so
// nothing is copied but the pointer, two integers and the counts.
struct Measured {
    const Call* call;
    int index;
    int pass;
    HeapCount count;
};

// Adds nothing to SimTest; it only gives the device tests a suite name of their own. The HeapHooks
// test below needs no instrument and does without the fixture.
class Allocations : public SimTest {};

// Runs every table entry against an open device, each inside its own counting window, and stores
// the result. Expectations are checked only after all calls are done, so the text and bookkeeping
// of a failing check never fall inside a window.
TEST_F(Allocations, PerDeviceEntryPointsAllocateNothingOfTheirOwn) {
    auto zelto = plug<ZeltoInstrument>("ZTALLOC01", 2048);
    auto ocean = plug<OceanInstrument>();
    // The order of the two opens matters: it fixes the indices 0 and 1 used in the groups below.
    // Each answers 1, so the second counts only what it opened itself, although two devices are
    // open by then.
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);   // device 0
    ASSERT_EQ(libbrevon_open_all_spectrometers(0, -1), 1);  // device 1

    // A half-open range of table entries, begin included and end not, and the device index they
    // are run with.
    struct Group {
        const Call* begin;
        const Call* end;
        int index;
    };
    // The generic set runs on both devices, the zelto set only on device 0 and the four
    // Ocean-compatible sets only on device 1. One pass is 3 * 35 + 4 * 41 = 269 calls.
    const Group groups[] = {
        {std::begin(kZeltoCalls), std::end(kZeltoCalls), 0},
        {std::begin(kGenericCalls), std::end(kGenericCalls), 0},
        {std::begin(kGenericCalls), std::end(kGenericCalls), 1},
        {std::begin(kBrevonCalls), std::end(kBrevonCalls), 1},
        {std::begin(kOceanOpticsCalls), std::end(kOceanOpticsCalls), 1},
        {std::begin(kAvantesCalls), std::end(kAvantesCalls), 1},
        {std::begin(kBwtekCalls), std::end(kBwtekCalls), 1},
    };
    std::vector<Measured> measured;
    // Two passes make 2 * 269 = 538 entries, so the vector does not grow during the loops. Raise
    // this if the tables grow past it.
    measured.reserve(1000);
    // Twice: the first pass also covers anything done once on a first call.
    for (int pass = 0; pass < 2; ++pass) {
        for (const Group& g : groups) {
            for (const Call* c = g.begin; c != g.end; ++c) {
                // Only the call itself may stand between start and stop. Anything else here that
                // allocates on this thread would be charged to the library.
                start_counting();
                c->run(g.index);
                const HeapCount n = stop_counting();
                // Stored after counting has stopped, so the vector's own memory could not enter
                // the counts even if it had to grow.
                measured.push_back({c, g.index, pass, n});
            }
        }
    }
    // One close answers 2: it also closes the device opened through libbrevon. It lies outside the
    // counting, as the opens do.
    ASSERT_EQ(libzelto_close_all_spectrometers(0), 2);

    long own = 0, usb = 0, transfers = 0;
    for (const Measured& m : measured) {
        // Checked per call and not only as a total, so a failure names the function, device and
        // pass. A count in pass 0 alone points to something done once; a count in both points to
        // an allocation on each call. Allocations inside libusb are printed but do not fail the
        // check.
        EXPECT_EQ(m.count.own, 0) << m.call->name << " on device " << m.index << ", pass "
                                  << m.pass << " (" << m.count.usb << " inside libusb)";
        own += m.count.own;
        usb += m.count.usb;
        transfers += m.count.transfers;
    }
    // The condition in the last argument avoids a division by zero when no transfer was made.
    std::printf("%zu calls, %ld bulk transfers: %ld allocations of the library's own, "
                "%ld inside libusb_bulk_transfer (%.2f per transfer)\n",
                measured.size(), transfers, own, usb, transfers ? double(usb) / transfers : 0.0);
    // The calls did reach the instruments, and libusb's allocations were seen: a zero
    // above is a measurement, not a blind counter.
    EXPECT_GT(transfers, 300);
    // Needs the instruments' traffic to pass through the wrapped function; if the wrapper were
    // bypassed, both this and the transfer count would stay at 0.
    EXPECT_GT(usb, 0);
    EXPECT_FALSE(zelto->frames().empty());
    EXPECT_FALSE(ocean->frames().empty());
}

// Kept in a volatile so the compiler cannot leave the allocations out.
void* volatile g_sink;

// Checks the counter itself with a known number of allocations, since the zeros expected elsewhere
// mean something only if it can count. No libusb call is made here, so everything has to land in
// own.
TEST(HeapHooks, CountAnAllocationOfTheCallingThread) {
    start_counting();
    std::vector<int>* v = new std::vector<int>(16);
    g_sink = v;
    g_sink = v->data();
    void* p = std::malloc(10);
    g_sink = p;
    const HeapCount n = stop_counting();
    // g_sink was last set to p, so this frees the malloc block. The vector and its storage are
    // released by the delete that follows.
    std::free(g_sink);
    delete v;
    EXPECT_EQ(n.own, 3);  // the vector object, its storage, the malloc
    EXPECT_EQ(n.usb, 0);
}

// A filled wavelength cache answers without any transfer (and without allocating).
TEST_F(Allocations, CachedWavelengthTableMakesNoTransfer) {
    // With 4096 pixels the table exactly fills the capacity passed in the calls below.
    auto zelto = plug<ZeltoInstrument>("ZTALLOC02", 4096);
    ASSERT_EQ(libzelto_open_all_spectrometers(0, -1), 1);
    ASSERT_NE(zelto->calibration()[0], 0.0);  // c0 != 0: the table is cached
    // Both buffers are allocated before counting starts. The second is filled with -1.0 so that
    // the final comparison can only succeed if the cached call really wrote the values.
    std::vector<double> first(4096), second(4096, -1.0);
    int status = 0;
    ASSERT_EQ(libzelto_get_wavelengths(0, &status, first.data(), 4096), 4096);
    EXPECT_EQ(zelto->frames().size(), 7u);  // slot 4, then slots 21-26
    // Compares 4096 * 8 = 32768 bytes, so the doubles must agree bit for bit, without any
    // tolerance.
    EXPECT_EQ(std::memcmp(first.data(), zelto->wavelengths_nm().data(), 4096 * sizeof(double)), 0);

    // Drops the frames of the first call; otherwise the check for an empty transfer log would see
    // the traffic that filled the cache.
    zelto->clear_log();
    // A marker value, neither the 0 set at the start nor anything the first call is expected to
    // leave, so a write to status by the cached call would show.
    status = 1234;
    start_counting();
    const int n = libzelto_get_wavelengths(0, &status, second.data(), 4096);
    const HeapCount count = stop_counting();
    EXPECT_EQ(n, 4096);
    // Seen from two sides: the instrument's log here and the wrapper's counter on the next line.
    EXPECT_TRUE(zelto->transfers().empty());
    EXPECT_EQ(count.transfers, 0);
    EXPECT_EQ(count.own, 0);
    EXPECT_EQ(status, 1234);  // no transfer, so status untouched
    EXPECT_EQ(std::memcmp(first.data(), second.data(), 4096 * sizeof(double)), 0);
}

}  // namespace
}  // namespace kavri::test
