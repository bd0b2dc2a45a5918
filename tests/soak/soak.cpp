// Soak: many open/close-all cycles across both families, then a long run of mixed calls,
// against simulated instruments behind the stand-in libusb. Afterwards every handle,
// device list and context the library took has been given back, and resident memory
// has stayed flat. Leaked bytes are for the tool it runs under (LeakSanitizer, valgrind).
//
//   kavri_soak [cycles] [calls]     (defaults: 10000 and 100000)
#include "kavri.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"
#include "standin.h"

#include <unistd.h>
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <fstream>
#include <functional>
#include <memory>
#include <vector>

namespace {

int failures = 0;

void expect(bool ok, const char* what, long long value) {
    if (ok) return;
    if (++failures <= 20) std::fprintf(stderr, "soak: %s (%lld)\n", what, value);
}

long resident_kb() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Two zelto instruments and two Ocean-compatible ones. (A device of vendor 0xFFFF, which
// both families open, would be asked the other family's commands and stay silent.)
constexpr int kZelto = 2;
constexpr int kOcean = 2;

// One open-all per family, in an order and through sets that change with the cycle;
// answers the number of records.
int open_both(int cycle) {
    int opened = 0;
    const bool zelto_first = cycle % 2 == 0;
    for (int step = 0; step < 2; ++step) {
        if ((step == 0) == zelto_first) {
            const int n = cycle % 3 == 0 ? libkavri_open_all_spectrometers(0, 0, -1)
                                         : libzelto_open_all_spectrometers(0, -1);
            expect(n == kZelto, "zelto open-all", n);
            opened += n;
        } else {
            int n = 0;
            switch (cycle % 3) {
                case 0: n = libbrevon_open_all_spectrometers(0, -1); break;
                case 1: n = liboceanoptics_open_all_spectrometers(0, -1); break;
                default: n = libkavri_open_all_spectrometers(2, 0, -1); break;
            }
            expect(n == kOcean, "Ocean-compatible open-all", n);
            opened += n;
        }
    }
    return opened;
}

// Closes everything; both lists end absent.
void close_both(int cycle, int records) {
    int closed = 0;
    switch (cycle % 4) {
        case 0: closed = libzelto_close_all_spectrometers(0) + libbrevon_close_all_spectrometers(0); break;
        case 1: closed = liboceanoptics_close_all_spectrometers(0) + libzelto_close_all_spectrometers(0); break;
        case 2:
            // One instrument at a time first, then the lists.
            for (int i = records - 1; i >= 0; --i) closed += libkavri_close_spectrometer(i, 0);
            expect(libzelto_close_all_spectrometers(0) == 0 && libbrevon_close_all_spectrometers(0) == 0,
                   "close-all after closing each", 0);
            break;
        default:
            closed = libkavri_close_all_spectrometers(0);
            closed += libzelto_close_all_spectrometers(0) + libbrevon_close_all_spectrometers(0);
            break;
    }
    expect(closed == records, "records closed", closed);
}

double values[4096];
char text[256];

enum class Family { zelto, ocean, generic };
struct MixedCall {
    Family family;
    std::function<void(int index, int* status)> run;
};

// The mixed calls, on every family and the generic set.
const std::vector<MixedCall> kCalls = {
    {Family::zelto, [](int i, int* s) { libzelto_get_raw_spectrum(i, s, values, 4096); }},
    {Family::zelto, [](int i, int* s) { libzelto_get_reduced_spectrum(i, s, values, 4096); }},
    {Family::zelto, [](int i, int* s) { libzelto_read_eeprom_slot(i, s, 4, text, 64); }},
    {Family::zelto, [](int i, int* s) { libzelto_get_wavelengths(i, s, values, 4096); }},
    {Family::zelto, [](int i, int* s) { libzelto_get_model(i, s, text, 64); }},
    {Family::zelto, [](int i, int* s) { libzelto_read_tec_set_point(i, s); }},
    {Family::zelto, [](int i, int* s) { libzelto_set_boxcar(i, s, 2); }},
    {Family::ocean, [](int i, int* s) { libbrevon_get_formatted_spectrum(i, s, values, 4096); }},
    {Family::ocean, [](int i, int* s) { libbrevon_read_eeprom_slot(i, s, 1, text, 64); }},
    {Family::ocean, [](int i, int* s) { libbrevon_get_wavelengths(i, s, values, 4096); }},
    {Family::ocean, [](int i, int* s) { libbrevon_get_serial_number(i, s, text, 64); }},
    {Family::ocean, [](int i, int* s) { liboceanoptics_get_model(i, s, text, 64); }},
    {Family::ocean, [](int i, int* s) { libbrevon_get_average(i, s); }},
    {Family::generic, [](int i, int* s) { libkavri_get_raw_spectrum(i, s, values, 4096); }},
    {Family::generic, [](int i, int* s) { libkavri_get_serial_number(i, s, text, 64); }},
    {Family::generic, [](int i, int* s) { libkavri_get_raw_spectrum_length(i, s); }},
    {Family::generic, [](int i, int* s) { libkavri_read_tec_current_temperature(i, s); }},
};

// The mixed calls run with the zelto instruments at 0 and 1 and the Ocean-compatible ones
// at 2 and 3 (zelto opened first); every seventh call goes past the end of the registry.
int index_for(Family family, long n) {
    if (n % 7 == 6) return kZelto + kOcean;
    const int which = static_cast<int>((n / 7) % 2);
    switch (family) {
        case Family::zelto: return which;
        case Family::ocean: return kZelto + which;
        default: return static_cast<int>((n / 7) % (kZelto + kOcean));
    }
}

// Short acquisitions keep the spectrum reads quick.
void short_acquisitions() {
    int status = 0;
    for (int i = 0; i < kZelto; ++i) {
        libzelto_set_integration_time_microsec(i, &status, 1000);
        libzelto_get_raw_spectrum_length(i, &status);  // the reduced spectrum needs it
    }
    for (int i = kZelto; i < kZelto + kOcean; ++i) libbrevon_set_integration_time_microsec(i, &status, 1000);
}

}  // namespace

int main(int argc, char** argv) {
    const long cycles = argc > 1 ? std::atol(argv[1]) : 10000;
    const long calls = argc > 2 ? std::atol(argv[2]) : 100000;

    std::vector<std::shared_ptr<kavri::sim::Instrument>> models;
    for (int k = 0; k < kZelto; ++k)
        models.push_back(std::make_shared<kavri::sim::ZeltoInstrument>("ZT-SOAK-" + std::to_string(k)));
    models.push_back(std::make_shared<kavri::sim::OceanInstrument>("RQR~SOAK0"));
    models.push_back(std::make_shared<kavri::sim::OceanInstrument>("BQB~SOAK1"));
    for (auto& m : models) kavri::sim::standin_attach(m);

    const kavri::sim::StandinCounters start = kavri::sim::standin_counters();
    long rss_warm = 0;
    const long rss_start = resident_kb();

    // Open/close-all cycles, one call on each instrument in between.
    for (long c = 0; c < cycles; ++c) {
        const int records = open_both(static_cast<int>(c));
        int status = 0;
        for (int i = 0; i < records; ++i) libkavri_get_raw_spectrum_length(i, &status);
        close_both(static_cast<int>(c), records);
        if (c % 100 == 99)
            for (auto& m : models) m->clear_log();
        if (c == cycles / 10) rss_warm = resident_kb();
    }
    const long rss_after_cycles = resident_kb();

    // Mixed calls; a close and reopen (zelto first: even cycles) now and then.
    int records = open_both(0);
    short_acquisitions();
    long rss_calls_warm = 0;
    for (long n = 0; n < calls; ++n) {
        const MixedCall& call = kCalls[static_cast<std::size_t>(n) % kCalls.size()];
        int status = 0;
        call.run(index_for(call.family, n), &status);
        expect(status == 0, "a call on a healthy instrument failed (call, status)",
               static_cast<long long>(n % kCalls.size()) * 1000 + status);
        if (n % 5000 == 4999) {
            const int cycle = static_cast<int>(2 * (n / 5000));
            close_both(cycle, records);
            records = open_both(cycle);
            short_acquisitions();
        }
        // The models log every transfer; their logs are not the library's memory.
        if (n % 100 == 99)
            for (auto& m : models) m->clear_log();
        if (n == calls / 10) rss_calls_warm = resident_kb();
    }
    close_both(0, records);
    const long rss_end = resident_kb();

    const kavri::sim::StandinCounters end = kavri::sim::standin_counters();
    const int opened = end.handles_opened - start.handles_opened;
    const int closed = end.handles_closed - start.handles_closed;
    const int created = end.contexts_created - start.contexts_created;
    const int exited = end.contexts_exited - start.contexts_exited;
    const int lists = end.device_lists_got - start.device_lists_got;
    const int freed = end.device_lists_freed - start.device_lists_freed;
    std::printf("soak: %ld open/close-all cycles, %ld mixed calls\n", cycles, calls);
    std::printf("soak: handles opened %d closed %d; contexts created %d exited %d; device lists %d freed %d; "
                "invalid handle uses %d\n",
                opened, closed, created, exited, lists, freed, end.invalid_handle_uses - start.invalid_handle_uses);
    std::printf("soak: resident kB at start %ld, after warm-up %ld, after cycles %ld, calls warm %ld, end %ld\n",
                rss_start, rss_warm, rss_after_cycles, rss_calls_warm, rss_end);
    expect(opened == closed, "handles left open", opened - closed);
    expect(created == exited, "contexts not exited", created - exited);
    expect(lists == freed, "device lists not freed", lists - freed);
    expect(end.invalid_handle_uses == start.invalid_handle_uses, "closed handles used", end.invalid_handle_uses);
    expect(end.devices_alive == start.devices_alive, "device references left", end.devices_alive);
    // Flat: no growth beyond a little allocator slack once warmed up. Under valgrind the
    // freed blocks it holds back make resident memory grow; it counts the bytes itself.
    const long growth = std::max(rss_after_cycles - rss_warm, rss_end - rss_calls_warm);
    if (!RUNNING_ON_VALGRIND) expect(growth < 2048, "resident memory grew (kB)", growth);

    kavri::sim::standin_detach_all();
    models.clear();
    if (failures) std::fprintf(stderr, "soak: %d failures\n", failures);
    return failures ? 1 : 0;
}
