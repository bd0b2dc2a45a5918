// End-to-end figures against simulated instruments on the umockdev bus: spectrum reads
// and control commands through the library, each next to its floor (the same frames
// and reads made with libusb directly on the same simulated device), and the zelto
// wavelength table computed and cached.
#include "bulk_probe.h"
#include "report.h"

#include "kavri.h"
#include "registry/wavelength_polynomial.h"
#include "sim/bus.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"

#include "registry/device_registry.h"

#include <benchmark/benchmark.h>
#include <libusb.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using kavri::bench::Clock;
using kavri::sim::OceanInstrument;
using kavri::sim::ZeltoInstrument;

constexpr int kPixels = 4096;
constexpr int kShortIntegrationUs = 10;  // so the simulated acquisition adds almost nothing

struct Rig {
    std::unique_ptr<kavri::sim::Bus> bus;
    std::shared_ptr<ZeltoInstrument> zelto;
    std::shared_ptr<OceanInstrument> ocean;
};

void close_everything() {
    libzelto_close_all_spectrometers(0);
    libbrevon_close_all_spectrometers(0);
}

// One zelto and one Ocean-compatible instrument, both with 4096 pixels and a short
// integration time (set once through the library; the instruments keep it).
Rig& rig() {
    static Rig r = [] {
        Rig rig;
        rig.bus = kavri::sim::make_bus();
        rig.zelto = std::make_shared<ZeltoInstrument>("ZTBENCH01", kPixels);
        rig.ocean = std::make_shared<OceanInstrument>("GQB~S12345");  // G: 4096 pixels
        rig.bus->attach(rig.zelto);
        rig.bus->attach(rig.ocean);
        int status = 0;
        libzelto_open_all_spectrometers(0, -1);
        libzelto_set_integration_time_microsec(0, &status, kShortIntegrationUs);
        close_everything();
        libbrevon_open_all_spectrometers(0, -1);
        libbrevon_set_integration_time_microsec(0, &status, kShortIntegrationUs);
        close_everything();
        return rig;
    }();
    return r;
}

// Opens the family's one instrument through the library as device 0.
bool open_zelto() {
    rig();
    close_everything();
    return libzelto_open_all_spectrometers(0, -1) == 1;
}
bool open_ocean() {
    rig();
    close_everything();
    return libbrevon_open_all_spectrometers(0, -1) == 1;
}

// The same simulated device opened with libusb directly, as a program without the
// library would: the floor every library call is compared with.
class RawDevice {
public:
    // Closes the library's instruments first unless told to open beside them.
    explicit RawDevice(std::uint16_t vendor, bool alone = true) {
        rig();
        if (alone) close_everything();
        if (libusb_init(&context_) != 0) return;
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context_, &list);
        for (ssize_t i = 0; i < n; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor != vendor) continue;
            if (libusb_open(list[i], &handle_) != 0) handle_ = nullptr;
            break;
        }
        if (list) libusb_free_device_list(list, 1);
        if (handle_ && libusb_claim_interface(handle_, 0) != 0) {
            libusb_close(handle_);
            handle_ = nullptr;
        }
    }
    ~RawDevice() {
        if (handle_) {
            libusb_release_interface(handle_, 0);
            libusb_close(handle_);
        }
        if (context_) libusb_exit(context_);
    }
    RawDevice(const RawDevice&) = delete;
    RawDevice& operator=(const RawDevice&) = delete;

    bool ok() const { return handle_ != nullptr; }
    int write(std::uint8_t* frame, int length) {
        int n = 0;
        libusb_bulk_transfer(handle_, 0x01, frame, length, &n, 1000);
        return n;
    }
    int read(unsigned char endpoint, std::uint8_t* buffer, int length) {
        int n = 0;
        libusb_bulk_transfer(handle_, endpoint, buffer, length, &n, 10000);
        return n;
    }

private:
    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
};

// One call's wall time split into its parts, in microseconds.
struct Split {
    double wall = 0, transfers = 0, asleep = 0;
    double own() const { return wall - transfers - asleep; }
};

template <typename Call>
Split timed(Call&& call, bool& ok) {
    using us = std::chrono::duration<double, std::micro>;
    const kavri::bench::ProbeTotals before = kavri::bench::probe_totals();
    const auto start = Clock::now();
    ok = call();
    const auto end = Clock::now();
    const kavri::bench::ProbeTotals after = kavri::bench::probe_totals();
    return {us(end - start).count(), us(after.in_transfers - before.in_transfers).count(),
            us(after.asleep - before.asleep).count()};
}

double median_of(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Runs `call` once per iteration and reports the medians of the parts of its wall time:
// what it spent beyond `pause_ms`, inside bulk transfers, asleep beyond `pause_ms`, and
// the rest (the caller's own code).
template <typename Call>
void split_calls(benchmark::State& state, int pause_ms, Call call) {
    std::vector<double> over, transfers, sleep_over, own, ratio;
    for (auto* v : {&over, &transfers, &sleep_over, &own, &ratio})
        v->reserve(static_cast<std::size_t>(std::min<benchmark::IterationCount>(state.max_iterations, 1 << 16)));
    for (auto _ : state) {
        bool ok = false;
        const Split s = timed(call, ok);
        if (!ok) return state.SkipWithError("the call was not answered as expected");
        over.push_back(s.wall - pause_ms * 1000.0);
        transfers.push_back(s.transfers);
        sleep_over.push_back(s.asleep - pause_ms * 1000.0);
        own.push_back(s.own());
        if (s.transfers > 0) ratio.push_back(s.wall / s.transfers);
    }
    state.counters["median_overrun_us"] = median_of(over);
    state.counters["median_transfers_us"] = median_of(transfers);
    state.counters["median_sleep_overrun_us"] = pause_ms ? median_of(sleep_over) : 0.0;
    state.counters["median_own_us"] = median_of(own);
    if (!ratio.empty()) state.counters["median_wall_over_transfers"] = median_of(ratio);
}

// ---------------------------------------------------------------- spectrum reads

void BM_ZeltoRawSpectrum_Library(benchmark::State& state) {
    if (!open_zelto()) return state.SkipWithError("zelto instrument did not open");
    std::vector<double> spectrum(kPixels);
    int status = 0;
    split_calls(state, 0, [&] {
        return libzelto_get_raw_spectrum(0, &status, spectrum.data(), kPixels) == kPixels;
    });
    close_everything();
}

void BM_ZeltoRawSpectrum_RawLibusb(benchmark::State& state) {
    RawDevice usb(ZeltoInstrument::kVendorId);
    if (!usb.ok()) return state.SkipWithError("zelto instrument did not open with libusb");
    std::uint8_t frame[1] = {0x15};
    std::vector<std::uint8_t> bytes(8192);
    split_calls(state, 0, [&] {
        usb.write(frame, 1);
        return usb.read(0x82, bytes.data(), 8192) == 8192;
    });
}

void BM_OceanSpectrum_Library(benchmark::State& state) {
    if (!open_ocean()) return state.SkipWithError("Ocean-compatible instrument did not open");
    std::vector<double> spectrum(kPixels);
    int status = 0;
    split_calls(state, 0, [&] {
        return libbrevon_get_formatted_spectrum(0, &status, spectrum.data(), kPixels) == kPixels;
    });
    close_everything();
}

void BM_OceanSpectrum_RawLibusb(benchmark::State& state) {
    RawDevice usb(OceanInstrument::kVendorId);
    if (!usb.ok()) return state.SkipWithError("Ocean-compatible instrument did not open with libusb");
    std::uint8_t frame[1] = {0x09};
    std::vector<std::uint8_t> bytes(2 * kPixels + 1);
    split_calls(state, 0, [&] {
        usb.write(frame, 1);
        return usb.read(0x82, bytes.data(), 2 * kPixels + 1) == 2 * kPixels + 1;
    });
}

// Both at once, alternating call by call on the same simulated device (the library's
// handle and a raw libusb handle open side by side), so drift and load between
// benchmarks cannot enter the ratio.
template <typename LibraryCall>
void paired(benchmark::State& state, RawDevice& usb, std::uint8_t opcode, int length,
            LibraryCall library_call) {
    if (!usb.ok()) return state.SkipWithError("no raw libusb handle beside the library's");
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    std::vector<double> library_us, raw_us;
    library_us.reserve(1 << 16);
    raw_us.reserve(1 << 16);
    auto raw_call = [&] {
        std::uint8_t frame[1] = {opcode};
        usb.write(frame, 1);
        return usb.read(0x82, bytes.data(), length) == length;
    };
    bool library_first = true;  // swapped every iteration, so order cannot favour either
    for (auto _ : state) {
        bool lib_ok = false, raw_ok = false;
        Split lib, raw;
        if (library_first) {
            lib = timed(library_call, lib_ok);
            raw = timed(raw_call, raw_ok);
        } else {
            raw = timed(raw_call, raw_ok);
            lib = timed(library_call, lib_ok);
        }
        library_first = !library_first;
        if (!lib_ok) return state.SkipWithError("short spectrum through the library");
        if (!raw_ok) return state.SkipWithError("short spectrum through raw libusb");
        library_us.push_back(lib.wall);
        raw_us.push_back(raw.wall);
    }
    double lib_sum = 0, raw_sum = 0;
    for (double v : library_us) lib_sum += v;
    for (double v : raw_us) raw_sum += v;
    state.counters["library_over_raw"] = raw_sum > 0 ? lib_sum / raw_sum : 0.0;
    state.counters["median_library_over_median_raw"] = median_of(library_us) / median_of(raw_us);
}

void BM_ZeltoRawSpectrum_Paired(benchmark::State& state) {
    if (!open_zelto()) return state.SkipWithError("zelto instrument did not open");
    RawDevice usb(ZeltoInstrument::kVendorId, false);
    std::vector<double> spectrum(kPixels);
    int status = 0;
    paired(state, usb, 0x15, 8192, [&] {
        return libzelto_get_raw_spectrum(0, &status, spectrum.data(), kPixels) == kPixels;
    });
    close_everything();
}

void BM_OceanSpectrum_Paired(benchmark::State& state) {
    if (!open_ocean()) return state.SkipWithError("Ocean-compatible instrument did not open");
    RawDevice usb(OceanInstrument::kVendorId, false);
    std::vector<double> spectrum(kPixels);
    int status = 0;
    paired(state, usb, 0x09, 2 * kPixels + 1, [&] {
        return libbrevon_get_formatted_spectrum(0, &status, spectrum.data(), kPixels) == kPixels;
    });
    close_everything();
}

BENCHMARK(BM_ZeltoRawSpectrum_Paired)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_OceanSpectrum_Paired)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_ZeltoRawSpectrum_Library)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_ZeltoRawSpectrum_RawLibusb)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_OceanSpectrum_Library)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_OceanSpectrum_RawLibusb)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// ---------------------------------------------------------------- control commands

void BM_ZeltoControl_Library(benchmark::State& state) {
    if (!open_zelto()) return state.SkipWithError("zelto instrument did not open");
    int status = 0;
    split_calls(state, 30, [&] {
        return libzelto_set_integration_time_microsec(0, &status, kShortIntegrationUs) == 1 && status == 0;
    });
    close_everything();
}

// The frames as the instrument expects them: 1F + 32-bit integration time, 2-byte ack.
void BM_ZeltoControl_RawLibusb(benchmark::State& state) {
    RawDevice usb(ZeltoInstrument::kVendorId);
    if (!usb.ok()) return state.SkipWithError("no device");
    std::uint8_t reply[2];
    const bool pause = state.range(0) != 0;
    split_calls(state, pause ? 30 : 0, [&] {
        std::uint8_t frame[5] = {0x1F, kShortIntegrationUs, 0, 0, 0};
        usb.write(frame, 5);
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return usb.read(0x81, reply, 2) == 2;
    });
}

void BM_ZeltoEepromSlot_Library(benchmark::State& state) {
    if (!open_zelto()) return state.SkipWithError("zelto instrument did not open");
    int status = 0;
    char text[64];
    split_calls(state, 10, [&] { return libzelto_read_eeprom_slot(0, &status, 4, text, 64) == 1 && text[0] == '4'; });
    close_everything();
}

// 5C + 16-bit slot number; the library asks for 256 reply bytes.
void BM_ZeltoEepromSlot_RawLibusb(benchmark::State& state) {
    RawDevice usb(ZeltoInstrument::kVendorId);
    if (!usb.ok()) return state.SkipWithError("no device");
    std::uint8_t reply[256];
    const bool pause = state.range(0) != 0;
    split_calls(state, pause ? 10 : 0, [&] {
        std::uint8_t frame[3] = {0x5C, 4, 0};
        usb.write(frame, 3);
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return usb.read(0x81, reply, 256) > 0;
    });
}

void BM_OceanGpioInput_Library(benchmark::State& state) {
    if (!open_ocean()) return state.SkipWithError("Ocean-compatible instrument did not open");
    int status = 0;
    rig().ocean->set_gpio_input(0x5A);
    split_calls(state, 50, [&] { return libbrevon_read_gpio_input(0, &status, 0) == 0x5A; });
    close_everything();
}

// 72 alone; one reply byte.
void BM_OceanGpioInput_RawLibusb(benchmark::State& state) {
    RawDevice usb(OceanInstrument::kVendorId);
    if (!usb.ok()) return state.SkipWithError("no device");
    std::uint8_t reply[1];
    const bool pause = state.range(0) != 0;
    split_calls(state, pause ? 50 : 0, [&] {
        std::uint8_t frame[1] = {0x72};
        usb.write(frame, 1);
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return usb.read(0x81, reply, 1) == 1;
    });
}

// What the operating system adds to the pause alone.
void BM_Sleep(benchmark::State& state) {
    const int ms = static_cast<int>(state.range(0));
    split_calls(state, ms, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return true;
    });
}

BENCHMARK(BM_ZeltoControl_Library)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZeltoControl_RawLibusb)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZeltoControl_RawLibusb)->Arg(0)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZeltoEepromSlot_Library)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZeltoEepromSlot_RawLibusb)->Arg(1)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZeltoEepromSlot_RawLibusb)->Arg(0)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OceanGpioInput_Library)->Iterations(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OceanGpioInput_RawLibusb)->Arg(1)->Iterations(12)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OceanGpioInput_RawLibusb)->Arg(0)->Iterations(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Sleep)->Arg(10)->Iterations(40)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sleep)->Arg(30)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Sleep)->Arg(50)->Iterations(12)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- many instruments

// Heap held per open instrument, its record included: opens the rig's zelto instrument
// and n - 1 more through the library and reports what the heap grew by per instrument
// (the record, libusb's context, device list and handles).
void BM_OpenMany(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    Rig& r = rig();
    close_everything();
    std::vector<std::shared_ptr<ZeltoInstrument>> extra;
    for (int i = 1; i < n; ++i) {
        extra.push_back(std::make_shared<ZeltoInstrument>("ZTMANY" + std::to_string(i), 2048));
        r.bus->attach(extra.back());
    }
    double per_instrument = 0;
    for (auto _ : state) {
        const struct mallinfo2 before = mallinfo2();
        const int opened = libzelto_open_all_spectrometers(0, -1);
        const struct mallinfo2 after = mallinfo2();
        state.PauseTiming();
        if (opened != n) {
            state.SkipWithError("not every instrument opened");
            break;
        }
        per_instrument = (static_cast<double>(after.uordblks + after.hblkhd) -
                          static_cast<double>(before.uordblks + before.hblkhd)) / n;
        close_everything();
        state.ResumeTiming();
    }
    for (auto& m : extra) r.bus->detach(*m);
    state.counters["heap_per_instrument"] = per_instrument;
    state.counters["record_bytes"] = sizeof(kavri::DeviceRecord);
}
BENCHMARK(BM_OpenMany)->Arg(1)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- many threads

constexpr int kParallelIntegrationUs = 200000;

// Runs read(k) for k = 0 .. n - 1, each on a thread of its own, all let go together;
// answers the wall time from the start to the last return, or a negative time when a
// read answered false.
template <typename Read>
double parallel_seconds(int n, Read read) {
    std::atomic<int> ready{0}, complete{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < n; ++k) {
        threads.emplace_back([&, k] {
            ++ready;
            while (!go.load()) std::this_thread::yield();
            if (read(k)) ++complete;
        });
    }
    while (ready.load() < n) std::this_thread::yield();
    const auto start = Clock::now();
    go = true;
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return complete.load() == n ? seconds : -1.0;
}

// n instruments, about half of each family (the rig's two and n - 2 more), plugged for
// the length of one benchmark; every one set to a 200 ms acquisition through the library.
class ParallelRig {
public:
    explicit ParallelRig(int n) : zelto_count_((n + 1) / 2) {
        Rig& r = rig();
        close_everything();
        for (int i = 1; i < zelto_count_; ++i)
            extra_.push_back(std::make_shared<ZeltoInstrument>("ZTPAR" + std::to_string(i), kPixels));
        for (int i = 1; i < n - zelto_count_; ++i)
            extra_.push_back(std::make_shared<OceanInstrument>("GQB~S2" + std::to_string(1000 + i)));
        for (auto& m : extra_) r.bus->attach(m);
        total_ = 2 + static_cast<int>(extra_.size());
        ok_ = libzelto_open_all_spectrometers(0, -1) + libbrevon_open_all_spectrometers(0, -1) == total_;
        set_integration(kParallelIntegrationUs);
    }
    // The rig's instruments get back the short integration time the other benchmarks
    // expect of them (opened again for that: the raw libusb benchmark closes them).
    ~ParallelRig() {
        close_everything();
        libzelto_open_all_spectrometers(0, -1);
        libbrevon_open_all_spectrometers(0, -1);
        set_integration(kShortIntegrationUs);
        close_everything();
        for (auto& m : extra_) rig().bus->detach(*m);
    }
    bool ok() const { return ok_; }
    // Instrument k is device k: the zelto instruments come first (n = 1 takes one), then
    // the Ocean-compatible ones. `nth` is its place among its family's devices.
    std::uint16_t vendor(int k) const {
        return k < zelto_count_ ? ZeltoInstrument::kVendorId : OceanInstrument::kVendorId;
    }
    int nth(int k) const { return k < zelto_count_ ? k : k - zelto_count_; }

private:
    void set_integration(int microsec) {
        int status = 0;
        for (int i = 0; i < total_; ++i) libkavri_set_integration_time_microsec(i, &status, microsec);
    }
    int zelto_count_, total_ = 0;
    bool ok_ = false;
    std::vector<std::shared_ptr<kavri::sim::Instrument>> extra_;
};

// One 200 ms acquisition on each of n instruments through the library, a thread each.
// Against n = 1 it shows what instruments on other threads cost one another.
void BM_ParallelAcquisition(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    ParallelRig instruments(n);
    if (!instruments.ok()) return state.SkipWithError("not every instrument opened");
    std::vector<std::vector<double>> spectra(static_cast<std::size_t>(n), std::vector<double>(kPixels));
    for (auto _ : state) {
        const double seconds = parallel_seconds(n, [&](int k) {
            int status = 0;
            return libkavri_get_raw_spectrum(k, &status, spectra[k].data(), kPixels) > 0 && status == 0;
        });
        if (seconds < 0) return state.SkipWithError("a spectrum did not arrive");
        state.SetIterationTime(seconds);
    }
}

// The same acquisitions with libusb directly, one context for all handles and the same
// frames and reads: what the simulated bus itself allows n threads at once.
void BM_ParallelAcquisition_RawLibusb(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    ParallelRig instruments(n);
    if (!instruments.ok()) return state.SkipWithError("not every instrument opened");
    close_everything();  // the instruments keep their 200 ms acquisition
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return state.SkipWithError("no libusb context");
    std::vector<libusb_device_handle*> handles;
    libusb_device** list = nullptr;
    const ssize_t listed = libusb_get_device_list(context, &list);
    for (int k = 0; k < n; ++k) {
        int seen = 0;  // devices of its family before it, in list order as the library counts
        for (ssize_t i = 0; i < listed; ++i) {
            libusb_device_descriptor d{};
            libusb_get_device_descriptor(list[i], &d);
            if (d.idVendor != instruments.vendor(k) || seen++ != instruments.nth(k)) continue;
            libusb_device_handle* h = nullptr;
            if (libusb_open(list[i], &h) == 0 && libusb_claim_interface(h, 0) == 0) handles.push_back(h);
            break;
        }
    }
    libusb_free_device_list(list, 1);
    std::vector<std::vector<std::uint8_t>> bytes(static_cast<std::size_t>(n), std::vector<std::uint8_t>(2 * kPixels + 1));
    for (auto _ : state) {
        if (static_cast<int>(handles.size()) != n) {
            state.SkipWithError("not every instrument opened with libusb");
            break;
        }
        const double seconds = parallel_seconds(n, [&](int k) {
            const bool zelto = instruments.vendor(k) == ZeltoInstrument::kVendorId;
            std::uint8_t frame[1] = {static_cast<std::uint8_t>(zelto ? 0x15 : 0x09)};
            const int length = zelto ? 8192 : 2 * kPixels + 1;
            int written = 0, got = 0;
            libusb_bulk_transfer(handles[k], 0x01, frame, 1, &written, 1000);
            libusb_bulk_transfer(handles[k], 0x82, bytes[k].data(), length, &got, 10000);
            return got == length;
        });
        if (seconds < 0) {
            state.SkipWithError("a spectrum did not arrive");
            break;
        }
        state.SetIterationTime(seconds);
    }
    for (libusb_device_handle* h : handles) {
        libusb_release_interface(h, 0);
        libusb_close(h);
    }
    libusb_exit(context);
}
BENCHMARK(BM_ParallelAcquisition)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParallelAcquisition_RawLibusb)->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- many threads, one instrument

// Eight threads on the rig's zelto instrument, each making its own kind of call over and
// over. Each kind is first timed alone; then every call's wall time with all eight at
// once, its wait for the others included. With turns taken in order, no call waits for
// more than the calls that asked before it, one per other thread: the worst call stays
// under threads x the longest call.
void BM_OneInstrumentEightThreads(benchmark::State& state) {
    using ms = std::chrono::duration<double, std::milli>;
    if (!open_zelto()) return state.SkipWithError("zelto instrument did not open");
    const auto spectrum = [] {
        static thread_local std::vector<double> values(kPixels);
        int status = 0;
        return libzelto_get_raw_spectrum(0, &status, values.data(), kPixels) == kPixels && status == 0;
    };
    const std::vector<std::function<bool()>> kinds = {
        [] { int s = 0; return libzelto_set_integration_time_microsec(0, &s, kShortIntegrationUs) == 1 && s == 0; },
        spectrum, spectrum, spectrum,
        [] { char t[64]; int s = 0; return libzelto_read_eeprom_slot(0, &s, 4, t, 64) == 1 && s == 0; },
        [] { char t[64]; int s = 0; return libzelto_get_model(0, &s, t, 64) == 1 && s == 0; },
        [] { int s = 0; libzelto_read_tec_set_point(0, &s); return s == 0; },
        [] { char t[16]; int s = 0; return libzelto_get_serial_number(0, &s, t, 16) == 1 && s == 0; },
    };
    const int threads_count = static_cast<int>(kinds.size());
    constexpr int kCallsEach = 6;

    double longest_alone = 0;
    for (const auto& call : kinds)
        for (int k = 0; k < 3; ++k) {
            const auto start = Clock::now();
            if (!call()) return state.SkipWithError("a call alone failed");
            longest_alone = std::max(longest_alone, ms(Clock::now() - start).count());
        }

    double worst = 0;
    std::atomic<int> failed{0};
    for (auto _ : state) {
        std::atomic<int> ready{0};
        std::atomic<bool> go{false};
        std::vector<double> worst_of(kinds.size(), 0.0);
        std::vector<std::thread> threads;
        for (int k = 0; k < threads_count; ++k) {
            threads.emplace_back([&, k] {
                ++ready;
                while (!go.load()) std::this_thread::yield();
                for (int c = 0; c < kCallsEach; ++c) {
                    const auto start = Clock::now();
                    if (!kinds[k]()) ++failed;
                    worst_of[k] = std::max(worst_of[k], ms(Clock::now() - start).count());
                }
            });
        }
        while (ready.load() < threads_count) std::this_thread::yield();
        go = true;
        for (std::thread& t : threads) t.join();
        worst = std::max(worst, *std::max_element(worst_of.begin(), worst_of.end()));
    }
    close_everything();
    if (failed.load()) return state.SkipWithError("a call among eight threads failed");
    state.counters["longest_call_alone_ms"] = longest_alone;
    state.counters["worst_call_ms"] = worst;
    state.counters["worst_over_threads_x_longest"] = worst / (threads_count * longest_alone);
}
BENCHMARK(BM_OneInstrumentEightThreads)->Iterations(3)->Unit(benchmark::kMillisecond);

// An open-all of four Ocean-compatible instruments (the family's second: it closes the
// four first, then opens them again) while four threads read spectra at 50 ms integration
// on their indices. The opening waits only for the reads in flight when it closes; it
// publishes each instrument whole and never waits for a reader after that.
void BM_OpenAllUnderReaders(benchmark::State& state) {
    using ms = std::chrono::duration<double, std::milli>;
    constexpr int kInstruments = 4;
    constexpr int kIntegrationUs = 50000;
    Rig& r = rig();
    close_everything();
    std::vector<std::shared_ptr<OceanInstrument>> extra;
    for (int i = 1; i < kInstruments; ++i) {
        extra.push_back(std::make_shared<OceanInstrument>("GQB~S3" + std::to_string(1000 + i)));
        r.bus->attach(extra.back());
    }
    const auto set_integration = [](int microsec) {
        for (int i = 0; i < kInstruments; ++i) {
            int status = 0;
            libbrevon_set_integration_time_microsec(i, &status, microsec);
        }
    };
    bool ok = libbrevon_open_all_spectrometers(0, -1) == kInstruments;
    set_integration(kIntegrationUs);

    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, wrong{0};
    std::vector<std::thread> readers;
    for (int i = 0; ok && i < kInstruments; ++i) {
        readers.emplace_back([&, i] {
            std::vector<double> values(kPixels);
            while (!stop.load()) {
                int status = 1234;
                const int n = libbrevon_get_formatted_spectrum(i, &status, values.data(), kPixels);
                if (n == kPixels && status == 0) ++reads;
                else if (!(n == 0 && (status == 1234 || status == LIBUSB_ERROR_NO_DEVICE))) ++wrong;
            }
        });
    }
    double slowest_open = 0;
    for (auto _ : state) {
        if (!ok) break;
        const int before = reads.load();
        while (reads.load() < before + kInstruments) std::this_thread::yield();
        const auto start = Clock::now();
        ok = libbrevon_open_all_spectrometers(0, -1) == kInstruments;
        slowest_open = std::max(slowest_open, ms(Clock::now() - start).count());
    }
    stop = true;
    for (std::thread& t : readers) t.join();

    // The rig's instrument gets its short integration time back; the others go.
    close_everything();
    for (auto& m : extra) r.bus->detach(*m);
    libbrevon_open_all_spectrometers(0, -1);
    int status = 0;
    libbrevon_set_integration_time_microsec(0, &status, kShortIntegrationUs);
    close_everything();

    if (!ok) return state.SkipWithError("not every instrument opened");
    if (wrong.load()) return state.SkipWithError("a reader got an answer a lone caller would not");
    // A reader's wait bound at this integration time: twice the acquisition plus 1000 ms.
    const double reader_bound_ms = 2.0 * kIntegrationUs / 1000.0 + 1000.0;
    state.counters["slowest_open_all_ms"] = slowest_open;
    state.counters["open_all_over_reader_bound"] = slowest_open / reader_bound_ms;
}
BENCHMARK(BM_OpenAllUnderReaders)->Iterations(5)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------- wavelength table

// A computed table through the library: a fresh open each time (the cache is then
// empty), six slot exchanges, then parsing and 4096 fifth-order evaluations. Only the
// part after the last transfer returned is timed: the library's own work.
void BM_ZeltoWavelengths_Computed(benchmark::State& state) {
    const std::vector<double> expected = [] { rig(); return rig().zelto->wavelengths_nm(); }();
    std::vector<double> table(kPixels);
    int status = 0;
    for (auto _ : state) {
        if (!open_zelto()) return state.SkipWithError("zelto instrument did not open");
        libzelto_get_raw_spectrum_length(0, &status);  // pixel count known beforehand
        const long before = kavri::bench::probe_totals().transfers;
        const int n = libzelto_get_wavelengths(0, &status, table.data(), kPixels);
        const auto end = Clock::now();
        if (n != kPixels || kavri::bench::probe_totals().transfers - before != 12)
            return state.SkipWithError("the table was not computed from six slot reads");
        state.SetIterationTime(
            std::chrono::duration<double>(end - kavri::bench::last_transfer_return()).count());
    }
    if (std::memcmp(table.data(), expected.data(), kPixels * sizeof(double)) != 0)
        state.SkipWithError("the table differs from the instrument's calibration");
    close_everything();
}

// Tables that never count as cached, so every call reads the six slots and computes
// again with no reopening in between: a constant term of 0 (slot 21 holds "0"), or slot
// 26 erased (the pixel index table: the same parsing and stores, no polynomial). The
// difference of the two is the polynomial's arithmetic.
void recomputed(benchmark::State& state, int slot, const kavri::sim::Bytes& content) {
    Rig& r = rig();
    const kavri::sim::Bytes saved = r.zelto->slot(slot);
    r.zelto->set_slot(slot, content);
    std::vector<double> table(kPixels);
    int status = 0;
    if (!open_zelto()) return state.SkipWithError("zelto instrument did not open");
    libzelto_get_raw_spectrum_length(0, &status);
    for (auto _ : state) {
        const long before = kavri::bench::probe_totals().transfers;
        const int n = libzelto_get_wavelengths(0, &status, table.data(), kPixels);
        const auto end = Clock::now();
        if (n != kPixels || kavri::bench::probe_totals().transfers - before != 12) {
            state.SkipWithError("the table was not computed from six slot reads");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(end - kavri::bench::last_transfer_return()).count());
    }
    if (table[kPixels - 1] == 0.0) state.SkipWithError("no table");
    close_everything();
    r.zelto->set_slot(slot, saved);
}

void BM_ZeltoWavelengths_Recomputed(benchmark::State& state) {
    recomputed(state, 21, {'0', 0});
}
void BM_ZeltoWavelengths_PixelIndex(benchmark::State& state) {
    recomputed(state, 26, kavri::sim::Bytes(64, 0xFF));
}

void BM_ZeltoWavelengths_Cached(benchmark::State& state) {
    if (!open_zelto()) return state.SkipWithError("zelto instrument did not open");
    std::vector<double> table(kPixels);
    int status = 0;
    libzelto_get_wavelengths(0, &status, table.data(), kPixels);
    const long before = kavri::bench::probe_totals().transfers;
    for (auto _ : state) {
        if (libzelto_get_wavelengths(0, &status, table.data(), kPixels) != kPixels)
            return state.SkipWithError("short table");
        benchmark::DoNotOptimize(table.data());
    }
    if (kavri::bench::probe_totals().transfers != before) state.SkipWithError("a cached call made a transfer");
    close_everything();
}

// The Ocean-compatible family's polynomial (the same evaluation order), called directly.
void BM_OceanPolynomial(benchmark::State& state) {
    kavri::Polynomial p;
    const auto c = ZeltoInstrument("ZTBENCH02", kPixels).calibration();
    std::copy(c.begin(), c.end(), p.c);
    p.fifth_order = true;
    std::vector<double> table(kPixels);
    for (auto _ : state) {
        for (int i = 0; i < kPixels; ++i) table[i] = kavri::wavelength_at(p, i);
        benchmark::DoNotOptimize(table.data());
        benchmark::ClobberMemory();
    }
}

// The same evaluation right after a 10 ms sleep, as the library's computed table comes
// right after the last slot exchange's pause: caches and clock have cooled down.
void BM_OceanPolynomial_AfterSleep(benchmark::State& state) {
    kavri::Polynomial p;
    const auto c = ZeltoInstrument("ZTBENCH03", kPixels).calibration();
    std::copy(c.begin(), c.end(), p.c);
    p.fifth_order = true;
    std::vector<double> table(kPixels);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto start = Clock::now();
        for (int i = 0; i < kPixels; ++i) table[i] = kavri::wavelength_at(p, i);
        benchmark::DoNotOptimize(table.data());
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

BENCHMARK(BM_ZeltoWavelengths_Computed)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZeltoWavelengths_Recomputed)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZeltoWavelengths_PixelIndex)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZeltoWavelengths_Cached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OceanPolynomial)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OceanPolynomial_AfterSleep)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

[[maybe_unused]] const bool registered = [] {
    using kavri::bench::add_counter;
    using kavri::bench::add_ratio;
    add_ratio("zelto raw spectrum: library / raw libusb (separate benchmarks)",
              "BM_ZeltoRawSpectrum_Library", "BM_ZeltoRawSpectrum_RawLibusb");
    add_counter("  alternating call by call: library / raw libusb", "BM_ZeltoRawSpectrum_Paired",
                "library_over_raw", 1.01);
    add_counter("  library call / its own transfers (per call)", "BM_ZeltoRawSpectrum_Library",
                "median_wall_over_transfers", 1.01);
    add_counter("  library's own time per call", "BM_ZeltoRawSpectrum_Library", "median_own_us", 0, "us");
    add_counter("  raw libusb: bench code per call", "BM_ZeltoRawSpectrum_RawLibusb", "median_own_us", 0, "us");
    add_ratio("Ocean formatted spectrum: library / raw libusb (separate benchmarks)",
              "BM_OceanSpectrum_Library", "BM_OceanSpectrum_RawLibusb");
    add_counter("  alternating call by call: library / raw libusb", "BM_OceanSpectrum_Paired",
                "library_over_raw", 1.01);
    add_counter("  library call / its own transfers (per call)", "BM_OceanSpectrum_Library",
                "median_wall_over_transfers", 1.01);
    add_counter("  library's own time per call", "BM_OceanSpectrum_Library", "median_own_us", 0, "us");
    add_counter("  raw libusb: bench code per call", "BM_OceanSpectrum_RawLibusb", "median_own_us", 0, "us");

    struct Control {
        const char* label;
        const char* library;
        const char* raw;
        const char* trip;
        const char* sleep;
    };
    const Control controls[] = {
        {"zelto control (30 ms)", "BM_ZeltoControl_Library", "BM_ZeltoControl_RawLibusb/1",
         "BM_ZeltoControl_RawLibusb/0", "BM_Sleep/30"},
        {"zelto EEPROM slot (10 ms)", "BM_ZeltoEepromSlot_Library", "BM_ZeltoEepromSlot_RawLibusb/1",
         "BM_ZeltoEepromSlot_RawLibusb/0", "BM_Sleep/10"},
        {"Ocean GPIO read (50 ms)", "BM_OceanGpioInput_Library", "BM_OceanGpioInput_RawLibusb/1",
         "BM_OceanGpioInput_RawLibusb/0", "BM_Sleep/50"},
    };
    for (const Control& c : controls) {
        const std::string l = c.label;
        add_counter(l + ": library, median overrun", c.library, "median_overrun_us", 1000, "us");
        add_counter("  of which in the two transfers", c.library, "median_transfers_us", 0, "us");
        add_counter("  of which sleeping past the pause", c.library, "median_sleep_overrun_us", 0, "us");
        add_counter("  of which the library's own code", c.library, "median_own_us", 0, "us");
        add_counter("  raw libusb + same sleep, overrun", c.raw, "median_overrun_us", 0, "us");
        add_counter("  raw libusb, the two transfers alone", c.trip, "median_overrun_us", 0, "us");
        add_counter("  sleep_for alone, overrun", c.sleep, "median_overrun_us", 0, "us");
        add_ratio("  library / raw libusb + sleep (wall)", c.library, c.raw);
    }

    add_counter("heap per open instrument, its record included, 1 open", "BM_OpenMany/1", "heap_per_instrument", 0, "bytes");
    add_counter("heap per open instrument, its record included, 16 open", "BM_OpenMany/16", "heap_per_instrument", 0, "bytes");
    add_counter("  of which the record (sizeof DeviceRecord)", "BM_OpenMany/16", "record_bytes", 0, "bytes");
    add_ratio("open-all time: 16 instruments / 1", "BM_OpenMany/16", "BM_OpenMany/1");
    for (const char* n : {"4", "16"}) {
        const std::string many = std::string("BM_ParallelAcquisition/") + n;
        const std::string raw = std::string("BM_ParallelAcquisition_RawLibusb/") + n;
        add_ratio(std::string("one 200 ms acquisition on each of ") + n +
                      " instruments, a thread each / on 1", many, "BM_ParallelAcquisition/1", 1.10);
        add_ratio("  raw libusb, the same / on 1 (what the simulated bus allows)", raw,
                  "BM_ParallelAcquisition_RawLibusb/1");
        add_ratio("  library / raw libusb, on " + std::string(n), many, raw);
    }
    add_counter("8 threads on one instrument: worst call / (threads x longest call alone)",
                "BM_OneInstrumentEightThreads", "worst_over_threads_x_longest", 1.5);
    add_counter("  worst call among 8 threads", "BM_OneInstrumentEightThreads", "worst_call_ms", 0, "ms");
    add_counter("  longest call alone", "BM_OneInstrumentEightThreads", "longest_call_alone_ms", 0, "ms");
    add_counter("open-all of 4 under 4 readers at 50 ms / a reader's wait bound",
                "BM_OpenAllUnderReaders", "open_all_over_reader_bound", 2.0);
    add_counter("  slowest open-all", "BM_OpenAllUnderReaders", "slowest_open_all_ms", 0, "ms");
    using kavri::bench::add_time;
    add_time("zelto wavelengths: computed, after the last transfer", "BM_ZeltoWavelengths_Computed", 10000);
    add_time("zelto wavelengths: recomputed (c0 = 0), after the last transfer",
             "BM_ZeltoWavelengths_Recomputed", 10000);
    add_time("zelto wavelengths: pixel index table, after the last transfer",
             "BM_ZeltoWavelengths_PixelIndex");
    add_time("zelto wavelengths: cached call", "BM_ZeltoWavelengths_Cached");
    add_time("Ocean polynomial, 4096 pixels, fifth order (direct)", "BM_OceanPolynomial", 10000);
    add_ratio("zelto wavelengths: computed part / cached call", "BM_ZeltoWavelengths_Computed",
              "BM_ZeltoWavelengths_Cached");
    add_ratio("zelto wavelengths: recomputed part / cached call", "BM_ZeltoWavelengths_Recomputed",
              "BM_ZeltoWavelengths_Cached");
    add_ratio("Ocean polynomial 4096 / zelto cached call", "BM_OceanPolynomial", "BM_ZeltoWavelengths_Cached");
    add_ratio("Ocean polynomial after 10 ms sleep / hot", "BM_OceanPolynomial_AfterSleep", "BM_OceanPolynomial");
    return true;
}();

}  // namespace
