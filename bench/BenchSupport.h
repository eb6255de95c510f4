#pragma once

// Shared pieces of the benchmarks: a global allocation counter and a reporter
// that prints every benchmark's time as a ratio against a baseline measured
// in the same run.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>

namespace bench {

// Number of calls to the global operator new since the program started. A
// benchmark program that wants the count defines the counting operator new
// and this function.
std::atomic<long long>& allocationCount();

class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(std::string baselineName) : baseline_(std::move(baselineName)) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred)
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        const auto base = times_.find(baseline_);
        if (base == times_.end() || base->second <= 0.0)
            return;
        std::printf("\nTime per item relative to %s (lower is better):\n", baseline_.c_str());
        for (const auto& [name, time] : times_)
            std::printf("  %-50s %8.2fx\n", name.c_str(), time / base->second);
    }

private:
    std::string baseline_;
    std::map<std::string, double> times_;
};

} // namespace bench
