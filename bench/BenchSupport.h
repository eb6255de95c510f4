#pragma once

// A reporter that prints every benchmark's time as a ratio against a baseline
// measured in the same run. Allocation counting is in CountingAllocator.h.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace bench {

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
