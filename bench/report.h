// Figures as ratios of two benchmarks measured in the same run: machines here are
// shared and noisy, so only ratios (and medians of repetitions) carry meaning.
#pragma once

#include <string>

namespace kavri::bench {

// Reports median(numerator) / median(denominator) of the named benchmarks' real times
// (named function/arguments, then /threads:N where the benchmark names a thread count).
// A target of 0 means "report only".
void add_ratio(std::string label, std::string numerator, std::string denominator,
               double target = 0.0);

// The same for CPU time per iteration: for benchmarks run on several threads at once, the
// CPU time each call costs its thread (real time there is divided by the thread count).
void add_cpu_ratio(std::string label, std::string numerator, std::string denominator,
                   double target = 0.0);

// Reports the median real time of one benchmark, in ns. Target 0: report only.
void add_time(std::string label, std::string benchmark, double target_ns = 0.0);

// Reports the median of a user counter of one benchmark. Target 0: report only.
void add_counter(std::string label, std::string benchmark, std::string counter,
                 double target = 0.0, std::string unit = "");

// Runs the benchmarks selected on the command line and prints the figures. Answers the
// process exit code (always 0 unless the command line is bad: a missed target is a
// finding, not a crash).
int run(int argc, char** argv);

}  // namespace kavri::bench
