// Memory per open instrument and what the registry's growth costs when many instruments
// are opened. Each record is made on the heap once, as open-all makes it; growth moves
// only the registry's pointers to the records, never a record.
#include "report.h"
#include "registry/device_registry.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <vector>

namespace {

using kavri::DeviceRecord;
using kavri::DeviceRegistry;

// Bytes the heap has handed out: from its arenas and as separate mappings.
std::size_t heap_bytes() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Appends n records the way open-all does and counts the records growth moves: a record
// whose address changed after a later append.
void BM_RegistryAppend(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    double records_moved = 0, storage = 0;
    std::vector<const DeviceRecord*> addresses;
    addresses.reserve(static_cast<std::size_t>(n));
    for (auto _ : state) {
        state.PauseTiming();
        const std::size_t held_before = heap_bytes();
        addresses.clear();
        records_moved = 0;
        state.ResumeTiming();
        {
            DeviceRegistry registry;
            for (int i = 0; i < n; ++i) {
                registry.append(std::make_shared<DeviceRecord>());
                addresses.push_back(&registry.at(i));
                if (&registry.at(0) != addresses.front()) ++records_moved;
            }
            state.PauseTiming();
            for (int i = 0; i < n; ++i)
                if (&registry.at(i) != addresses[static_cast<std::size_t>(i)]) ++records_moved;
            storage = static_cast<double>(heap_bytes() - held_before);
            state.ResumeTiming();
        }
    }
    state.counters["record_bytes"] = sizeof(DeviceRecord);
    state.counters["records_moved_by_growth"] = records_moved;
    state.counters["record_bytes_moved_by_growth"] = records_moved * sizeof(DeviceRecord);
    state.counters["storage_bytes"] = storage;
    state.counters["storage_per_record"] = storage / n;
}
BENCHMARK(BM_RegistryAppend)->Arg(1)->Arg(8)->Arg(64)->Arg(127)->Unit(benchmark::kMicrosecond);

// The floor for the same appends: the records made the same way, their pointers kept in
// storage reserved up front.
void BM_ReservedAppend(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::shared_ptr<DeviceRecord>> records;
        records.reserve(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) records.push_back(std::make_shared<DeviceRecord>());
        benchmark::DoNotOptimize(records.back()->family);
    }
}
BENCHMARK(BM_ReservedAppend)->Arg(1)->Arg(8)->Arg(64)->Arg(127)->Unit(benchmark::kMicrosecond);

// Closing the first of n instruments moves the n - 1 pointers behind it down one place.
void BM_RegistryRemoveFirst(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    DeviceRegistry registry;
    for (int i = 0; i < n; ++i) registry.append(std::make_shared<DeviceRecord>());
    for (auto _ : state) {
        std::shared_ptr<DeviceRecord> taken = registry.take(0);
        state.PauseTiming();
        taken->closed = false;
        registry.append(std::move(taken));
        state.ResumeTiming();
    }
    state.counters["bytes_moved"] = static_cast<double>(n - 1) * sizeof(std::shared_ptr<DeviceRecord>);
}
BENCHMARK(BM_RegistryRemoveFirst)->Arg(8)->Arg(64)->Unit(benchmark::kMicrosecond);

[[maybe_unused]] const bool registered = [] {
    using kavri::bench::add_counter;
    using kavri::bench::add_ratio;
    add_counter("sizeof(DeviceRecord)", "BM_RegistryAppend/1", "record_bytes", 0, "bytes");
    for (const char* n : {"1", "8", "64", "127"}) {
        const std::string g = std::string("BM_RegistryAppend/") + n;
        add_ratio(std::string("append ") + n + " records: registry / reserved", g,
                  std::string("BM_ReservedAppend/") + n);
        add_counter(std::string("  records moved by growth for ") + n, g, "records_moved_by_growth");
        add_counter(std::string("  record bytes moved by growth for ") + n, g,
                    "record_bytes_moved_by_growth", 0, "bytes");
        add_counter(std::string("  storage for ") + n, g, "storage_bytes", 0, "bytes");
    }
    return true;
}();

}  // namespace
