/*
 * Sorts a set of latencies to read its percentiles, and prints them in microseconds or as
 * multiples of a JACK period.
 */
#include "touchlatency/Figures.h"

#include <algorithm>
#include <cstdio>

namespace touchlatency {

Figures summarise(std::vector<double> latenciesUs, std::size_t total) {
    Figures f;
    f.total = total;
    f.matched = latenciesUs.size();
    // With no samples the percentiles stay zero; size() - 1 below would wrap around.
    if (latenciesUs.empty())
        return f;
    std::sort(latenciesUs.begin(), latenciesUs.end());
    auto at = [&](double q) {
        // The rank is rounded down, without interpolation: for 1000 latencies p99 takes 0.99 * 999
        // = 989.01, so index 989.
        const auto i = static_cast<std::size_t>(q * static_cast<double>(latenciesUs.size() - 1));
        return latenciesUs[i];
    };
    f.p50 = at(0.50);
    f.p99 = at(0.99);
    f.max = latenciesUs.back();
    return f;
}

void printFigures(const char* name, const Figures& f, const char* items) {
    std::printf("%-28s p50 %8.1f us   p99 %8.1f us   max %8.1f us   (%zu of %zu %s)\n", name, f.p50,
                f.p99, f.max, f.matched, f.total, items);
}

void printInPeriods(const Figures& f, double periodUs) {
    std::printf("%-28s p50 %8.2f      p99 %8.2f      max %8.2f      JACK periods\n", "",
                f.p50 / periodUs, f.p99 / periodUs, f.max / periodUs);
}

} // namespace touchlatency
