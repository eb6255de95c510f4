#pragma once

// Clocks of the touch latency bench: the steady clock every stamp is taken
// with, and the CPU time of threads and of the process.

#include <chrono>
#include <functional>
#include <map>
#include <set>

namespace touchlatency {

using Clock = std::chrono::steady_clock;

// The steady clock, in nanoseconds.
long long nowNs();
// Polls the condition every 2 ms; false when the timeout passed first.
bool waitFor(const std::function<bool()>& condition, int timeoutMs);

// CPU seconds of the calling thread, and of the whole process.
double threadCpuSeconds();
double processCpuSeconds();
// CPU seconds per thread id (utime + stime from /proc/self/task/*/stat).
std::map<int, double> threadCpuByTid();
std::set<int> threadIds();
int currentThreadId();

} // namespace touchlatency
