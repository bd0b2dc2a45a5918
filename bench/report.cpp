#include "report.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

namespace kavri::bench {

namespace {

struct Ratio {
    std::string label, numerator, denominator;
    double target;
};
struct Counter {
    std::string label, benchmark, counter, unit;
    double target;
};

std::vector<Ratio>& ratios() {
    static std::vector<Ratio> r;
    return r;
}
std::vector<Counter>& counters() {
    static std::vector<Counter> c;
    return c;
}

double to_ns(double value, benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond: return value;
        case benchmark::kMicrosecond: return value * 1e3;
        case benchmark::kMillisecond: return value * 1e6;
        case benchmark::kSecond: return value * 1e9;
    }
    return value;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Prints as the console reporter does and keeps every repetition's real time and
// counters, keyed by the benchmark's name without its repetition suffix.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
            times_[key].push_back(to_ns(run.GetAdjustedRealTime(), run.time_unit));
            for (const auto& [name, counter] : run.counters) values_[key][name].push_back(counter.value);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\nFigures (medians over repetitions, measured in this run)\n");
        for (const Ratio& r : ratios()) {
            const auto n = times_.find(r.numerator);
            const auto d = times_.find(r.denominator);
            if (n == times_.end() || d == times_.end()) continue;  // not selected by the filter
            const double num = median(n->second), den = median(d->second);
            const double ratio = den > 0 ? num / den : 0.0;
            std::printf("  %-52s %12.1f ns / %12.1f ns = %8.4f", r.label.c_str(), num, den, ratio);
            if (r.target > 0) std::printf("  (target <= %g: %s)", r.target, ratio <= r.target ? "met" : "MISSED");
            std::printf("   [%zu reps]\n", std::min(n->second.size(), d->second.size()));
        }
        for (const Counter& c : counters()) {
            const auto b = values_.find(c.benchmark);
            if (b == values_.end()) continue;
            const auto v = b->second.find(c.counter);
            if (v == b->second.end()) continue;
            const double m = median(v->second);
            std::printf("  %-52s %12.3f %s", c.label.c_str(), m, c.unit.c_str());
            if (c.target > 0) std::printf("  (target <= %g: %s)", c.target, m <= c.target ? "met" : "MISSED");
            std::printf("   [%zu reps]\n", v->second.size());
        }
        std::fflush(stdout);
    }

private:
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, std::map<std::string, std::vector<double>>> values_;
};

}  // namespace

void add_ratio(std::string label, std::string numerator, std::string denominator, double target) {
    ratios().push_back({std::move(label), std::move(numerator), std::move(denominator), target});
}

void add_counter(std::string label, std::string benchmark, std::string counter, double target,
                 std::string unit) {
    counters().push_back(
        {std::move(label), std::move(benchmark), std::move(counter), std::move(unit), target});
}

int run(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    benchmark::Shutdown();
    return 0;
}

}  // namespace kavri::bench
