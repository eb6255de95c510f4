#pragma once

// What another process has used so far, read from /proc: per thread, the CPU
// time (schedstat: nanoseconds, where stat counts 10 ms ticks) and the
// context switches (voluntary and involuntary: each one is a wake-up of that
// thread or a preemption of it). The difference of two snapshots is what the
// process did in between.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace bench {

struct ThreadStats {
    std::string name;
    double cpuSeconds = 0;
    long long switches = 0; // voluntary + involuntary
};

struct ProcessStats {
    bool ok = false;
    double cpuSeconds = 0;     // the threads now running, from schedstat
    double tickCpuSeconds = 0; // the whole process, ended threads included (stat)
    std::map<int, ThreadStats> threads;

    long long switches() const {
        long long n = 0;
        for (const auto& entry : threads)
            n += entry.second.switches;
        return n;
    }
};

namespace detail {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// utime + stime of a /proc stat line, in seconds; < 0 when unreadable.
inline double statCpuSeconds(const std::string& line) {
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 > line.size())
        return -1.0;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

inline long long statusValue(const std::string& status, const char* key) {
    const auto at = status.find(key);
    return at == std::string::npos ? 0 : std::atoll(status.c_str() + at + std::string(key).size());
}

} // namespace detail

inline ProcessStats readProcessStats(pid_t pid) {
    ProcessStats stats;
    const std::string root = "/proc/" + std::to_string(pid);
    stats.tickCpuSeconds = detail::statCpuSeconds(detail::readFile(root + "/stat"));
    if (stats.tickCpuSeconds < 0)
        return stats;
    DIR* dir = opendir((root + "/task").c_str());
    if (dir == nullptr)
        return stats;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string task = root + "/task/" + entry->d_name;
        const std::string status = detail::readFile(task + "/status");
        if (status.empty())
            continue; // ended meanwhile
        ThreadStats thread;
        thread.name = detail::readFile(task + "/comm");
        thread.name.erase(std::remove(thread.name.begin(), thread.name.end(), '\n'),
                          thread.name.end());
        thread.cpuSeconds = std::atof(detail::readFile(task + "/schedstat").c_str()) * 1e-9;
        stats.cpuSeconds += thread.cpuSeconds;
        thread.switches = detail::statusValue(status, "\nvoluntary_ctxt_switches:") +
                          detail::statusValue(status, "\nnonvoluntary_ctxt_switches:");
        stats.threads[std::atoi(entry->d_name)] = thread;
    }
    closedir(dir);
    stats.ok = true;
    return stats;
}

// What happened between two snapshots of one process, per second of the
// interval. Threads that started in between count from zero; threads that
// ended in between are missing from the split (their CPU is in the total).
struct ProcessRates {
    double cpu = 0;     // CPU seconds per second: 1.0 is one core
    double wakeups = 0; // context switches per second, all threads
    struct Thread {
        int id = 0;
        std::string name;
        double cpu = 0, wakeups = 0;
    };
    std::vector<Thread> threads; // busiest first
};

inline ProcessRates ratesBetween(const ProcessStats& before, const ProcessStats& after,
                                 double seconds) {
    ProcessRates rates;
    if (seconds <= 0)
        return rates;
    rates.cpu = (after.cpuSeconds - before.cpuSeconds) / seconds;
    long long switches = 0;
    for (const auto& [id, thread] : after.threads) {
        const auto old = before.threads.find(id);
        const long long n =
            thread.switches - (old != before.threads.end() ? old->second.switches : 0);
        const double cpu =
            thread.cpuSeconds - (old != before.threads.end() ? old->second.cpuSeconds : 0.0);
        switches += n;
        rates.threads.push_back({id, thread.name, cpu / seconds, static_cast<double>(n) / seconds});
    }
    rates.wakeups = static_cast<double>(switches) / seconds;
    std::sort(rates.threads.begin(), rates.threads.end(), [](const auto& a, const auto& b) {
        return a.wakeups != b.wakeups ? a.wakeups > b.wakeups : a.cpu > b.cpu;
    });
    return rates;
}

// Minimum, median and maximum of a few figures.
struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread spreadOf(std::vector<double> values) {
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    s.min = values.front();
    s.max = values.back();
    const std::size_t n = values.size();
    s.median = n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
    return s;
}

inline void printSpread(const char* label, const std::vector<double>& values, const char* unit) {
    const Spread s = spreadOf(values);
    std::printf("  %-44s min %9.4f  median %9.4f  max %9.4f %s\n", label, s.min, s.median, s.max,
                unit);
}

} // namespace bench
