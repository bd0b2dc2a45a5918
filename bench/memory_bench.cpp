// Memory per open instrument and what the registry's growth costs when many
// instruments are opened: every reallocation copies all records so far.
#include "report.h"
#include "registry/device_registry.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <vector>

namespace {

using kavri::DeviceRecord;
using kavri::DeviceRegistry;

// Bytes the heap has handed out: from its arenas and as separate mappings.
std::size_t heap_bytes() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Appends n records the way open-all does and counts the moves growth makes.
void BM_RegistryAppend(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const DeviceRecord prepared{};
    double reallocations = 0, bytes_moved = 0, storage = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const std::size_t held_before = heap_bytes();
        state.ResumeTiming();
        {
            DeviceRegistry registry;
            const DeviceRecord* first = nullptr;
            reallocations = bytes_moved = 0;
            for (int i = 0; i < n; ++i) {
                registry.append(prepared);
                if (&registry.at(0) != first) {
                    if (first != nullptr) {
                        ++reallocations;
                        bytes_moved += static_cast<double>(i) * sizeof(DeviceRecord);
                    }
                    first = &registry.at(0);
                }
            }
            benchmark::DoNotOptimize(registry.at(n - 1).family);
            state.PauseTiming();
            storage = static_cast<double>(heap_bytes() - held_before);
            state.ResumeTiming();
        }
    }
    state.counters["record_bytes"] = sizeof(DeviceRecord);
    state.counters["reallocations"] = reallocations;
    state.counters["bytes_moved_by_growth"] = bytes_moved;
    state.counters["storage_bytes"] = storage;
    state.counters["storage_per_record"] = storage / n;
}
BENCHMARK(BM_RegistryAppend)->Arg(1)->Arg(8)->Arg(64)->Arg(127)->Unit(benchmark::kMicrosecond);

// The floor for the same appends: each record copied once into storage reserved up front.
void BM_ReservedAppend(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const DeviceRecord prepared{};
    for (auto _ : state) {
        std::vector<DeviceRecord> records;
        records.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) records.push_back(prepared);
        benchmark::DoNotOptimize(records.back().family);
    }
}
BENCHMARK(BM_ReservedAppend)->Arg(1)->Arg(8)->Arg(64)->Arg(127)->Unit(benchmark::kMicrosecond);

// Closing the first of n instruments moves the n - 1 records behind it down one place.
void BM_RegistryRemoveFirst(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    DeviceRegistry registry;
    for (int i = 0; i < n; ++i) registry.append(DeviceRecord{});
    for (auto _ : state) {
        registry.remove(0);
        state.PauseTiming();
        registry.append(DeviceRecord{});
        state.ResumeTiming();
    }
    state.counters["bytes_moved"] = static_cast<double>(n - 1) * sizeof(DeviceRecord);
}
BENCHMARK(BM_RegistryRemoveFirst)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

[[maybe_unused]] const bool registered = [] {
    using kavri::bench::add_counter;
    using kavri::bench::add_ratio;
    add_counter("sizeof(DeviceRecord)", "BM_RegistryAppend/1", "record_bytes", 0, "bytes");
    for (const char* n : {"1", "8", "64", "127"}) {
        const std::string g = std::string("BM_RegistryAppend/") + n;
        add_ratio(std::string("append ") + n + " records: growing / reserved", g,
                  std::string("BM_ReservedAppend/") + n);
        add_counter(std::string("  reallocations for ") + n, g, "reallocations");
        add_counter(std::string("  bytes moved by growth for ") + n, g, "bytes_moved_by_growth", 0, "bytes");
        add_counter(std::string("  storage for ") + n, g, "storage_bytes", 0, "bytes");
    }
    return true;
}();

}  // namespace
