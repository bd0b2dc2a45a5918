// What the thread safety costs a call: resolving the index and pinning the instrument
// (no lock: a published snapshot), then holding the instrument's own fair lock, around an
// operation that itself takes next to no time; alone, and from 8 threads each on its own
// instrument, where nothing shared may be written by every call.
#include "report.h"
#include "kavri.h"
#include "registry/device_registry.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

// Every operator new of this program counted, the library's included (it is linked in
// statically): a call after opening must make none.
namespace {
std::atomic<long> g_heap_allocations{0};
}
void* operator new(std::size_t size) {
    g_heap_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// The matching deletes: gcc cannot see that the replaced new above takes from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using kavri::DeviceRecord;

int tiny_operation(DeviceRecord& device, int value) { return device.open_order + value; }

// Alternates batches of calls through by_index (as every entry point makes them) with
// batches of the bare operation on the same record, and reports the difference per call.
void BM_UncontendedLocking(benchmark::State& state) {
    using ns = std::chrono::duration<double, std::nano>;
    constexpr int kBatch = 1000;
    kavri::registry().append(std::make_shared<DeviceRecord>());
    DeviceRecord& device = kavri::registry().at(0);
    double locked = 0, bare = 0;
    long calls = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(kavri::by_index<tiny_operation>(0, i));
        auto middle = std::chrono::steady_clock::now();
        for (int i = 0; i < kBatch; ++i) {
            benchmark::DoNotOptimize(device);
            benchmark::DoNotOptimize(tiny_operation(device, i));
        }
        auto end = std::chrono::steady_clock::now();
        locked += ns(middle - start).count();
        bare += ns(end - middle).count();
        calls += kBatch;
    }
    kavri::registry().take(0);
    state.counters["locking_ns_per_call"] = (locked - bare) / static_cast<double>(calls);
}
BENCHMARK(BM_UncontendedLocking);

constexpr int kInstruments = 8;

// Eight zelto records whose wavelength table is cached (one pixel), appended by the first
// thread before any thread's loop and taken out after every loop (the benchmark library
// holds the threads at both points).
void add_instruments(benchmark::State& state) {
    if (state.thread_index() != 0) return;
    for (int i = 0; i < kInstruments; ++i) {
        auto record = std::make_shared<DeviceRecord>();
        record->pixel_count = 1;
        record->wavelength_cache[0] = 500.0;
        kavri::registry().append(std::move(record));
    }
}
void remove_instruments(benchmark::State& state) {
    if (state.thread_index() == 0) kavri::registry().take_all();
}

// A cheap entry point: the cached wavelength table, one value, on the thread's own
// instrument. Per call and thread: the same from 8 threads as from one when calls on
// different instruments share nothing.
void BM_CheapCall(benchmark::State& state) {
    add_instruments(state);
    const int index = state.thread_index() % kInstruments;
    int status = 0;
    double wavelength = 0;
    long allocations = 0;
    for (auto _ : state) {
        const long before = g_heap_allocations.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(libzelto_get_wavelengths(index, &status, &wavelength, 1));
        allocations += g_heap_allocations.load(std::memory_order_relaxed) - before;
    }
    if (wavelength != 500.0) state.SkipWithError("the cached table was not delivered");
    state.counters["heap_allocations_per_call"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    remove_instruments(state);
}
BENCHMARK(BM_CheapCall)->Threads(1)->Threads(8)->UseRealTime();

// The same entry point with an index that names no instrument.
void BM_BadIndexCall(benchmark::State& state) {
    add_instruments(state);
    int status = 0;
    double wavelength = 0;
    const int bad_index = kInstruments + 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(libzelto_get_wavelengths(bad_index, &status, &wavelength, 1));
    remove_instruments(state);
}
BENCHMARK(BM_BadIndexCall)->Threads(1)->Threads(8)->UseRealTime();

// Hand-offs: every thread on instrument 0, the cached table again. Each call takes the
// instrument's turn from the call before it, on another thread: the lock's hand-off is
// what is measured. calls_per_s counts the calls of every thread.
void BM_OneInstrumentCachedCall(benchmark::State& state) {
    add_instruments(state);
    int status = 0;
    double wavelength = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(libzelto_get_wavelengths(0, &status, &wavelength, 1));
    if (wavelength != 500.0) state.SkipWithError("the cached table was not delivered");
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    remove_instruments(state);
}
BENCHMARK(BM_OneInstrumentCachedCall)->Threads(1)->Threads(2)->Threads(8)->Threads(32)->UseRealTime();

// What any first-come first-served hand-off costs on this machine, without the library: a
// bare ticket lock (draw a number, spin until it is served, serve the next) around a read
// of one cached value, the waiters spinning on the one counter. With every thread wanting
// the lock again at once, each call hands it to another thread, and while one thread holds
// it the others spin: CPU per call is about the thread count times the time of one
// hand-off (the transfer of the counter's cache line between processors), whatever the
// lock. That holds while every thread has a processor to itself; with fewer, the bare
// lock collapses (a waiter taken off its processor holds up the line), and the library's
// yields and sleeps are what it lacks. The library's hand-off is measured against it in
// the same run.
void BM_BareTicketHandOff(benchmark::State& state) {
    struct alignas(128) Counter {
        std::atomic<std::uint32_t> value{0};
    };
    static Counter next_ticket, now_serving;
    static const double cached = 500.0;
    double wavelength = 0;
    for (auto _ : state) {
        const std::uint32_t ticket = next_ticket.value.fetch_add(1, std::memory_order_relaxed);
        while (now_serving.value.load(std::memory_order_acquire) != ticket) kavri::cpu_relax();
        wavelength = cached;
        benchmark::DoNotOptimize(wavelength);
        now_serving.value.store(ticket + 1, std::memory_order_release);
    }
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareTicketHandOff)->Threads(1)->Threads(8)->UseRealTime();

// A call that takes no instrument lock (a fixed answer of the generic set) on one record
// from many threads: nothing they write is shared.
void BM_NoLockCall(benchmark::State& state) {
    add_instruments(state);
    int status = 0;
    for (auto _ : state) benchmark::DoNotOptimize(libkavri_get_electric_dark_pixel_indices(0, &status));
    remove_instruments(state);
}
BENCHMARK(BM_NoLockCall)->Threads(1)->Threads(32)->UseRealTime();

[[maybe_unused]] const bool registered = [] {
    using kavri::bench::add_counter;
    using kavri::bench::add_cpu_ratio;
    using kavri::bench::add_ratio;
    add_counter("uncontended locking, per call", "BM_UncontendedLocking", "locking_ns_per_call",
                200, "ns");
    add_cpu_ratio("cheap call (cached wavelengths), CPU per call: 8 threads on 8 instruments / 1",
              "BM_CheapCall/threads:8", "BM_CheapCall/threads:1", 2.0);
    add_cpu_ratio("bad-index call, CPU per call: 8 threads / 1", "BM_BadIndexCall/threads:8",
              "BM_BadIndexCall/threads:1", 2.0);
    add_counter("heap allocations per cheap call", "BM_CheapCall/threads:1",
                "heap_allocations_per_call", 0, "");
    add_counter("cached calls on one instrument from 8 threads, calls/s in all (target >= 1e6)",
                "BM_OneInstrumentCachedCall/threads:8", "calls_per_s", 0, "/s");
    add_counter("cached calls on one instrument from 2 threads, calls/s in all",
                "BM_OneInstrumentCachedCall/threads:2", "calls_per_s", 0, "/s");
    add_counter("cached calls on one instrument from 32 threads, calls/s in all",
                "BM_OneInstrumentCachedCall/threads:32", "calls_per_s", 0, "/s");
    add_cpu_ratio("cached call on one instrument, CPU per call: 8 threads / 1",
                  "BM_OneInstrumentCachedCall/threads:8", "BM_OneInstrumentCachedCall/threads:1", 10.0);
    add_counter("bare ticket lock, no library, from 8 threads, calls/s in all",
                "BM_BareTicketHandOff/threads:8", "calls_per_s", 0, "/s");
    add_cpu_ratio("bare ticket lock, no library, CPU per call: 8 threads / 1 (the floor of the figure above)",
                  "BM_BareTicketHandOff/threads:8", "BM_BareTicketHandOff/threads:1", 0);
    add_cpu_ratio("cached call on one instrument against a bare ticket lock, CPU per call, 8 threads",
                  "BM_OneInstrumentCachedCall/threads:8", "BM_BareTicketHandOff/threads:8", 1.5);
    add_ratio("cached call on one instrument against a bare ticket lock, time per call, 8 threads",
              "BM_OneInstrumentCachedCall/threads:8", "BM_BareTicketHandOff/threads:8", 1.5);
    add_cpu_ratio("no-lock call on one record, CPU per call: 32 threads / 1",
                  "BM_NoLockCall/threads:32", "BM_NoLockCall/threads:1", 2.0);
    return true;
}();

}  // namespace
