#include "report.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kavri::bench {

namespace {

// One line of the figures, printed in the order they were added.
struct Figure {
    enum Kind { time, ratio, cpu_ratio, counter } kind;
    std::string label, benchmark, other;  // other: denominator or counter name
    double target;
    std::string unit;
};

std::vector<Figure>& figures() {
    static std::vector<Figure> f;
    return f;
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

void verdict(double value, double target) {
    if (target > 0) std::printf("  (target <= %g: %s)", target, value <= target ? "met" : "MISSED");
}

// Prints as the console reporter does and keeps every repetition's real time and
// counters (or, when only aggregates are reported, their median), keyed by the
// benchmark's name and arguments, and "threads:N" where it names a thread count.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            std::string key = run.run_name.function_name;
            if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
            if (!run.run_name.threads.empty()) key += "/" + run.run_name.threads;
            const bool aggregate = run.run_type == Run::RT_Aggregate;
            if (aggregate && run.aggregate_name != "median") continue;
            Samples& s = aggregate ? medians_[key] : runs_[key];
            s.times.push_back(to_ns(run.GetAdjustedRealTime(), run.time_unit));
            s.cpu_times.push_back(to_ns(run.GetAdjustedCPUTime(), run.time_unit));
            for (const auto& [name, c] : run.counters) s.counters[name].push_back(c.value);
            s.repetitions = aggregate ? run.repetitions : static_cast<std::int64_t>(s.times.size());
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        for (auto& [key, s] : medians_)
            if (!runs_.count(key)) runs_[key] = s;
        std::printf("\nFigures (medians over repetitions, measured in this run)\n");
        // The same figures once more as "figure:" lines, which scripts/bench.sh gathers; an
        // indented label is named after the figure above it (up to its colon).
        std::vector<std::string> lines;
        std::string name, context;
        const auto line = [&lines, &name](const Figure& f, double value, const char* unit) {
            char text[512];
            // Four significant digits, but whole numbers from 1000 up (no exponents).
            std::snprintf(text, sizeof text, std::fabs(value) >= 1000 ? "figure: %s = %.0f%s" : "figure: %s = %.4g%s",
                          name.c_str(), value, unit);
            lines.push_back(text);
            if (f.target > 0) {
                std::snprintf(text, sizeof text, " (target <= %g%s)", f.target, unit);
                lines.back() += text;
            }
        };
        for (const Figure& f : figures()) {
            const std::size_t start = f.label.find_first_not_of(' ');
            if (start == 0) context = f.label.substr(0, f.label.find(':'));
            name = start == 0 || start == std::string::npos ? f.label : context + ": " + f.label.substr(start);
            const auto b = runs_.find(f.benchmark);
            if (b == runs_.end()) continue;  // not run (filtered out, or failed)
            const Samples& s = b->second;
            switch (f.kind) {
                case Figure::time: {
                    const double m = median(s.times);
                    std::printf("  %-60s %12.1f ns", f.label.c_str(), m);
                    verdict(m, f.target);
                    line(f, m, " ns");
                    break;
                }
                case Figure::ratio:
                case Figure::cpu_ratio: {
                    const auto d = runs_.find(f.other);
                    if (d == runs_.end()) continue;
                    const bool cpu = f.kind == Figure::cpu_ratio;
                    const double num = median(cpu ? s.cpu_times : s.times);
                    const double den = median(cpu ? d->second.cpu_times : d->second.times);
                    const double r = den > 0 ? num / den : 0.0;
                    std::printf("  %-60s %12.1f ns / %12.1f ns = %7.4f", f.label.c_str(), num, den, r);
                    verdict(r, f.target);
                    line(f, r, "");
                    break;
                }
                case Figure::counter: {
                    const auto c = s.counters.find(f.other);
                    if (c == s.counters.end()) continue;
                    const double m = median(c->second);
                    std::printf("  %-60s %12.3f %s", f.label.c_str(), m, f.unit.c_str());
                    verdict(m, f.target);
                    line(f, m, f.unit.empty() ? "" : (" " + f.unit).c_str());
                    break;
                }
            }
            std::printf("   [%lld reps]\n", static_cast<long long>(s.repetitions));
        }
        for (const std::string& l : lines) std::printf("%s\n", l.c_str());
        std::fflush(stdout);
    }

private:
    struct Samples {
        std::vector<double> times, cpu_times;
        std::map<std::string, std::vector<double>> counters;
        std::int64_t repetitions = 0;
    };
    std::map<std::string, Samples> runs_, medians_;
};

}  // namespace

void add_time(std::string label, std::string benchmark, double target_ns) {
    figures().push_back({Figure::time, std::move(label), std::move(benchmark), "", target_ns, "ns"});
}

void add_ratio(std::string label, std::string numerator, std::string denominator, double target) {
    figures().push_back({Figure::ratio, std::move(label), std::move(numerator), std::move(denominator), target, ""});
}

void add_cpu_ratio(std::string label, std::string numerator, std::string denominator,
                   double target) {
    figures().push_back({Figure::cpu_ratio, std::move(label), std::move(numerator), std::move(denominator), target, ""});
}

void add_counter(std::string label, std::string benchmark, std::string counter, double target,
                 std::string unit) {
    figures().push_back({Figure::counter, std::move(label), std::move(benchmark), std::move(counter), target,
                         std::move(unit)});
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
