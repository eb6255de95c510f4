/*
 * Supplies time stamps, a polling wait and CPU usage read from the Linux kernel. The CPU readings
 * are running totals, so a rate comes from the difference of two of them. Thread ids are the
 * kernel's throughout, which lets the current thread's id be looked up in the per-thread map.
 */
#include "touchlatency/Timing.h"

#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace touchlatency {

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    // Widened before multiplying, since 3000 ms already makes 3000000000 ns, too much for a 32-bit
    // int.
    const long long deadline = nowNs() + static_cast<long long>(timeoutMs) * 1000000;
    // The condition is tested before the deadline, so it runs at least once even with a timeout of
    // 0.
    while (!condition()) {
        if (nowNs() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) {
        return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::map<int, double> threadCpuByTid() {
    std::map<int, double> result;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return result;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream stat(std::string("/proc/self/task/") + entry->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // A thread name may itself contain spaces or parentheses, so fields are counted from the
        // last one. A thread that ended meanwhile leaves the line empty and is skipped.
        const auto close = line.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double utime = 0, stime = 0;
        // Counting starts at 3, the state field after the name. With 100 ticks per second, 150 and
        // 50 ticks give 2.0 s.
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::atof(field.c_str());
            if (i == 15)
                stime = std::atof(field.c_str());
        }
        result[std::atoi(entry->d_name)] = (utime + stime) / tick;
    }
    closedir(dir);
    return result;
}

std::set<int> threadIds() {
    std::set<int> ids;
    for (const auto& entry : threadCpuByTid())
        ids.insert(entry.first);
    return ids;
}

int currentThreadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

} // namespace touchlatency
