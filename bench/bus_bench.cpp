// End-to-end figures against simulated instruments on the umockdev bus: spectrum reads
// and control commands through the library, each next to its floor (the same frames
// and reads made with libusb directly on the same simulated device), and the zelto
// wavelength table computed and cached.
#include "bulk_probe.h"
#include "report.h"

#include "kavri.h"
#include "ocean/ocean_wavelength.h"
#include "sim/bus.h"
#include "sim/ocean/ocean_instrument.h"
#include "sim/zelto/zelto_instrument.h"

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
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
    explicit RawDevice(std::uint16_t vendor) {
        rig();
        close_everything();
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
    int write(std::vector<std::uint8_t> frame) {
        int n = 0;
        libusb_bulk_transfer(handle_, 0x01, frame.data(), static_cast<int>(frame.size()), &n, 1000);
        return n;
    }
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

// ---------------------------------------------------------------- spectrum reads

void BM_ZeltoRawSpectrum_Library(benchmark::State& state) {
    if (!open_zelto()) return state.SkipWithError("zelto instrument did not open");
    std::vector<double> spectrum(kPixels);
    int status = 0;
    for (auto _ : state) {
        if (libzelto_get_raw_spectrum(0, &status, spectrum.data(), kPixels) != kPixels)
            return state.SkipWithError("short spectrum");
        benchmark::DoNotOptimize(spectrum.data());
    }
    close_everything();
}

void BM_ZeltoRawSpectrum_RawLibusb(benchmark::State& state) {
    RawDevice usb(ZeltoInstrument::kVendorId);
    if (!usb.ok()) return state.SkipWithError("zelto instrument did not open with libusb");
    std::uint8_t frame[1] = {0x15};
    std::vector<std::uint8_t> bytes(8192);
    for (auto _ : state) {
        usb.write(frame, 1);
        if (usb.read(0x82, bytes.data(), 8192) != 8192) return state.SkipWithError("short spectrum");
        benchmark::DoNotOptimize(bytes.data());
    }
}

void BM_OceanSpectrum_Library(benchmark::State& state) {
    if (!open_ocean()) return state.SkipWithError("Ocean-compatible instrument did not open");
    std::vector<double> spectrum(kPixels);
    int status = 0;
    for (auto _ : state) {
        if (libbrevon_get_formatted_spectrum(0, &status, spectrum.data(), kPixels) != kPixels)
            return state.SkipWithError("short spectrum");
        benchmark::DoNotOptimize(spectrum.data());
    }
    close_everything();
}

void BM_OceanSpectrum_RawLibusb(benchmark::State& state) {
    RawDevice usb(OceanInstrument::kVendorId);
    if (!usb.ok()) return state.SkipWithError("Ocean-compatible instrument did not open with libusb");
    std::uint8_t frame[1] = {0x09};
    std::vector<std::uint8_t> bytes(2 * kPixels + 1);
    for (auto _ : state) {
        usb.write(frame, 1);
        if (usb.read(0x82, bytes.data(), 2 * kPixels + 1) != 2 * kPixels + 1)
            return state.SkipWithError("short spectrum");
        benchmark::DoNotOptimize(bytes.data());
    }
}

BENCHMARK(BM_ZeltoRawSpectrum_Library)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_ZeltoRawSpectrum_RawLibusb)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_OceanSpectrum_Library)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_OceanSpectrum_RawLibusb)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

// ---------------------------------------------------------------- control commands

// Times every call on its own and reports the median of (wall time - pause).
template <typename Call>
void overruns(benchmark::State& state, int pause_ms, Call call) {
    std::vector<double> over_us;
    over_us.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        const auto start = Clock::now();
        if (!call()) return state.SkipWithError("the command was not answered");
        const auto wall = Clock::now() - start;
        over_us.push_back(std::chrono::duration<double, std::micro>(wall).count() - pause_ms * 1000.0);
    }
    std::sort(over_us.begin(), over_us.end());
    if (!over_us.empty()) {
        state.counters["median_overrun_us"] = over_us[over_us.size() / 2];
        state.counters["max_overrun_us"] = over_us.back();
    }
}

void BM_ZeltoControl_Library(benchmark::State& state) {
    if (!open_zelto()) return state.SkipWithError("zelto instrument did not open");
    int status = 0;
    overruns(state, 30, [&] {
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
    overruns(state, pause ? 30 : 0, [&] {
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
    overruns(state, 10, [&] { return libzelto_read_eeprom_slot(0, &status, 4, text, 64) == 1 && text[0] == '4'; });
    close_everything();
}

// 5C + 16-bit slot number; the library asks for 256 reply bytes.
void BM_ZeltoEepromSlot_RawLibusb(benchmark::State& state) {
    RawDevice usb(ZeltoInstrument::kVendorId);
    if (!usb.ok()) return state.SkipWithError("no device");
    std::uint8_t reply[256];
    const bool pause = state.range(0) != 0;
    overruns(state, pause ? 10 : 0, [&] {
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
    overruns(state, 50, [&] { return libbrevon_read_gpio_input(0, &status, 0) == 0x5A; });
    close_everything();
}

// 72 alone; one reply byte.
void BM_OceanGpioInput_RawLibusb(benchmark::State& state) {
    RawDevice usb(OceanInstrument::kVendorId);
    if (!usb.ok()) return state.SkipWithError("no device");
    std::uint8_t reply[1];
    const bool pause = state.range(0) != 0;
    overruns(state, pause ? 50 : 0, [&] {
        std::uint8_t frame[1] = {0x72};
        usb.write(frame, 1);
        if (pause) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return usb.read(0x81, reply, 1) == 1;
    });
}

// What the operating system adds to the pause alone.
void BM_Sleep(benchmark::State& state) {
    const int ms = static_cast<int>(state.range(0));
    overruns(state, ms, [&] {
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
        const long before = kavri::bench::transfer_count();
        const int n = libzelto_get_wavelengths(0, &status, table.data(), kPixels);
        const auto end = Clock::now();
        if (n != kPixels || kavri::bench::transfer_count() - before != 12)
            return state.SkipWithError("the table was not computed from six slot reads");
        state.SetIterationTime(
            std::chrono::duration<double>(end - kavri::bench::last_transfer_return()).count());
    }
    if (std::memcmp(table.data(), expected.data(), kPixels * sizeof(double)) != 0)
        state.SkipWithError("the table differs from the instrument's calibration");
    close_everything();
}

void BM_ZeltoWavelengths_Cached(benchmark::State& state) {
    if (!open_zelto()) return state.SkipWithError("zelto instrument did not open");
    std::vector<double> table(kPixels);
    int status = 0;
    libzelto_get_wavelengths(0, &status, table.data(), kPixels);
    const long before = kavri::bench::transfer_count();
    for (auto _ : state) {
        if (libzelto_get_wavelengths(0, &status, table.data(), kPixels) != kPixels)
            return state.SkipWithError("short table");
        benchmark::DoNotOptimize(table.data());
    }
    if (kavri::bench::transfer_count() != before) state.SkipWithError("a cached call made a transfer");
    close_everything();
}

// The Ocean-compatible family's polynomial (the same evaluation order), called directly.
void BM_OceanPolynomial(benchmark::State& state) {
    kavri::ocean::Polynomial p;
    const auto c = ZeltoInstrument("ZTBENCH02", kPixels).calibration();
    std::copy(c.begin(), c.end(), p.c);
    p.fifth_order = true;
    std::vector<double> table(kPixels);
    for (auto _ : state) {
        for (int i = 0; i < kPixels; ++i) table[i] = kavri::ocean::wavelength_at(p, i);
        benchmark::DoNotOptimize(table.data());
        benchmark::ClobberMemory();
    }
}

// The same evaluation right after a 10 ms sleep, as the library's computed table comes
// right after the last slot exchange's pause: caches and clock have cooled down.
void BM_OceanPolynomial_AfterSleep(benchmark::State& state) {
    kavri::ocean::Polynomial p;
    const auto c = ZeltoInstrument("ZTBENCH03", kPixels).calibration();
    std::copy(c.begin(), c.end(), p.c);
    p.fifth_order = true;
    std::vector<double> table(kPixels);
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const auto start = Clock::now();
        for (int i = 0; i < kPixels; ++i) table[i] = kavri::ocean::wavelength_at(p, i);
        benchmark::DoNotOptimize(table.data());
        benchmark::ClobberMemory();
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    }
}

BENCHMARK(BM_ZeltoWavelengths_Computed)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ZeltoWavelengths_Cached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OceanPolynomial)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OceanPolynomial_AfterSleep)->UseManualTime()->Iterations(20)->Unit(benchmark::kMicrosecond);

[[maybe_unused]] const bool registered = [] {
    using kavri::bench::add_counter;
    using kavri::bench::add_ratio;
    add_ratio("zelto raw spectrum: library / raw libusb", "BM_ZeltoRawSpectrum_Library",
              "BM_ZeltoRawSpectrum_RawLibusb", 1.01);
    add_ratio("Ocean formatted spectrum: library / raw libusb", "BM_OceanSpectrum_Library",
              "BM_OceanSpectrum_RawLibusb", 1.01);
    add_counter("zelto control (30 ms): library overrun", "BM_ZeltoControl_Library", "median_overrun_us", 1000, "us");
    add_counter("  raw libusb + same sleep, overrun", "BM_ZeltoControl_RawLibusb/1", "median_overrun_us", 0, "us");
    add_counter("  raw libusb round trip, no pause", "BM_ZeltoControl_RawLibusb/0", "median_overrun_us", 0, "us");
    add_counter("  sleep_for(30 ms) alone, overrun", "BM_Sleep/30", "median_overrun_us", 0, "us");
    add_counter("zelto EEPROM slot (10 ms): library overrun", "BM_ZeltoEepromSlot_Library", "median_overrun_us", 1000, "us");
    add_counter("  raw libusb + same sleep, overrun", "BM_ZeltoEepromSlot_RawLibusb/1", "median_overrun_us", 0, "us");
    add_counter("  raw libusb round trip, no pause", "BM_ZeltoEepromSlot_RawLibusb/0", "median_overrun_us", 0, "us");
    add_counter("  sleep_for(10 ms) alone, overrun", "BM_Sleep/10", "median_overrun_us", 0, "us");
    add_counter("Ocean GPIO read (50 ms): library overrun", "BM_OceanGpioInput_Library", "median_overrun_us", 1000, "us");
    add_counter("  raw libusb + same sleep, overrun", "BM_OceanGpioInput_RawLibusb/1", "median_overrun_us", 0, "us");
    add_counter("  raw libusb round trip, no pause", "BM_OceanGpioInput_RawLibusb/0", "median_overrun_us", 0, "us");
    add_counter("  sleep_for(50 ms) alone, overrun", "BM_Sleep/50", "median_overrun_us", 0, "us");
    add_ratio("zelto control: library / raw libusb (wall)", "BM_ZeltoControl_Library", "BM_ZeltoControl_RawLibusb/1");
    add_ratio("zelto EEPROM slot: library / raw libusb (wall)", "BM_ZeltoEepromSlot_Library", "BM_ZeltoEepromSlot_RawLibusb/1");
    add_ratio("Ocean GPIO read: library / raw libusb (wall)", "BM_OceanGpioInput_Library", "BM_OceanGpioInput_RawLibusb/1");
    add_ratio("zelto wavelengths: computed part / cached call", "BM_ZeltoWavelengths_Computed", "BM_ZeltoWavelengths_Cached");
    add_ratio("Ocean polynomial after 10 ms sleep / hot", "BM_OceanPolynomial_AfterSleep", "BM_OceanPolynomial");
    add_ratio("Ocean polynomial 4096 / zelto cached call", "BM_OceanPolynomial", "BM_ZeltoWavelengths_Cached");
    return true;
}();

}  // namespace
