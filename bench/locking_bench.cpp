// What the thread safety costs a call when no other thread is in its way: resolving the
// index and pinning the instrument under the registry's lock, then holding the
// instrument's own lock, around an operation that itself takes next to no time.
#include "report.h"
#include "registry/device_registry.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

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

[[maybe_unused]] const bool registered = [] {
    kavri::bench::add_counter("uncontended locking, per call", "BM_UncontendedLocking",
                              "locking_ns_per_call", 200, "ns");
    return true;
}();

}  // namespace
