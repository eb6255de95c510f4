#pragma once

// The statistics of a set of latencies, and their report lines.

#include <cstddef>
#include <vector>

namespace touchlatency {

struct Figures {
    double p50 = 0, p99 = 0, max = 0; // microseconds
    std::size_t matched = 0, total = 0;
};

// p50, p99 and maximum of the latencies; `total` is the number of items they
// were measured for (those that matched nothing have no latency).
Figures summarise(std::vector<double> latenciesUs, std::size_t total);
void printFigures(const char* name, const Figures& f, const char* items = "frames");
// The same figures in JACK periods, on a line of their own.
void printInPeriods(const Figures& f, double periodUs);

} // namespace touchlatency
