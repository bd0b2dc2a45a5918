// Spectrum decoding (16-bit little-endian to doubles) against a memcpy of the same bytes.
#include "report.h"
#include "registry/frame.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace {

constexpr int kPixels = 4096;

std::vector<std::uint8_t> sample_bytes() {
    std::vector<std::uint8_t> bytes(2 * kPixels);
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

void BM_DecodePixels(benchmark::State& state) {
    const auto bytes = sample_bytes();
    std::vector<double> out(kPixels);
    for (auto _ : state) {
        kavri::decode_pixels(bytes.data(), kPixels, out.data(), kPixels);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    // The decode is checked, so a broken one cannot look fast.
    for (int i = 0; i < kPixels; ++i) {
        if (out[i] != bytes[2 * i] + 256.0 * bytes[2 * i + 1]) {
            state.SkipWithError("decode_pixels gave a wrong value");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * 2 * kPixels);
}
BENCHMARK(BM_DecodePixels);

void BM_MemcpyInput(benchmark::State& state) {
    const auto bytes = sample_bytes();
    std::vector<std::uint8_t> out(bytes.size());
    for (auto _ : state) {
        std::memcpy(out.data(), bytes.data(), bytes.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * 2 * kPixels);
}
BENCHMARK(BM_MemcpyInput);

// The decode writes four times the bytes it reads: a memcpy of the 32 KiB of doubles it
// produces is the other floor it is compared with.
void BM_MemcpyOutput(benchmark::State& state) {
    const std::vector<double> in(kPixels, 1.0);
    std::vector<double> out(kPixels);
    for (auto _ : state) {
        std::memcpy(out.data(), in.data(), kPixels * sizeof(double));
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_MemcpyOutput);

[[maybe_unused]] const bool registered = [] {
    kavri::bench::add_time("decode 4096 pixels", "BM_DecodePixels", 2000);
    kavri::bench::add_ratio("decode 4096 pixels / memcpy 8192 bytes", "BM_DecodePixels",
                            "BM_MemcpyInput");
    kavri::bench::add_ratio("decode 4096 pixels / memcpy 32 KiB of doubles", "BM_DecodePixels",
                            "BM_MemcpyOutput");
    return true;
}();

}  // namespace
