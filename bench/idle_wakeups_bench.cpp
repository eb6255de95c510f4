// What `sonatiles --headless` costs while nothing happens: no device, the
// default preferences (in a temporary home and configuration folder), no
// touch and no note.
//
//   idle_wakeups_bench [seconds per run] [--runs N] [--build-dir DIR]
//
// 10 s per run, 3 runs by default. Each run starts the program, lets it
// settle for a second, then measures over the same interval:
//  - the program: its wake-ups per second (voluntary and involuntary context
//    switches summed over /proc/PID/task/*/status) and its CPU time per
//    second (schedstat, summed over its threads), split per thread by name;
//  - the baseline, run beside it: a process of one thread that sleeps to a
//    100 Hz timer and does nothing else (this program with --tick), about
//    100 wake-ups per second and the least CPU a wake costs here.
// The figures are the program's against the baseline's, min/median/max over
// the runs. The goal for the program is fewer than 5 wake-ups a second (a
// ratio under 0.05) and under 0.1 % of a core.

#include "HeadlessProgram.h"
#include "ProcessStats.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <time.h>
#include <vector>

namespace {

// The baseline: a 100 Hz timer, until killed.
int tick() {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
        next.tv_nsec += 10000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            ++next.tv_sec;
        }
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
}

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: idle_wakeups_bench [seconds per run] [--runs N] [--build-dir DIR]\n");
    std::exit(2);
}

struct Run {
    bench::ProcessRates program, baseline;
    double seconds = 0;
};

bool measure(const std::string& sonatiles, double seconds, Run& run) {
    bench::HeadlessProgram program(sonatiles);
    std::string error;
    if (!program.start({}, error)) {
        std::fprintf(stderr, "sonatiles: %s\n", error.c_str());
        return false;
    }
    ChildProcess baseline({bench::ownProgram(), "--tick"});
    if (!baseline.started()) {
        std::fprintf(stderr, "could not start the baseline: %s\n", baseline.error().c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1)); // start-up work done
    const auto programBefore = bench::readProcessStats(program.pid());
    const auto baselineBefore = bench::readProcessStats(baseline.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto programAfter = bench::readProcessStats(program.pid());
    const auto baselineAfter = bench::readProcessStats(baseline.pid());
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    baseline.kill();
    const bool clean = program.stop();
    if (!programBefore.ok || !programAfter.ok || !baselineBefore.ok || !baselineAfter.ok) {
        std::fprintf(stderr, "could not read /proc of the processes\n");
        return false;
    }
    if (!clean)
        std::fprintf(stderr, "warning: sonatiles did not end cleanly on SIGINT:\n%s\n",
                     program.output().c_str());
    run.program = bench::ratesBetween(programBefore, programAfter, run.seconds);
    run.baseline = bench::ratesBetween(baselineBefore, baselineAfter, run.seconds);
    return true;
}

double ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10.0;
    int runs = 3;
    std::string buildDir;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--tick")
            return tick();
        if (arg == "--runs" && a + 1 < argc)
            runs = std::atoi(argv[++a]);
        else if (arg == "--build-dir" && a + 1 < argc)
            buildDir = argv[++a];
        else if (!arg.empty() && arg[0] != '-')
            seconds = std::atof(arg.c_str());
        else
            usage();
    }
    if (runs < 1 || !(seconds >= 1.0))
        usage();
    const std::string sonatiles = bench::buildFolder(buildDir) + "/sonatiles";
    if (access(sonatiles.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "%s is not built\n", sonatiles.c_str());
        return 1;
    }

    std::printf("idle: %s --headless, no device, default preferences; %.0f s per run, %d runs;\n"
                "baseline: one thread on a 100 Hz timer, measured beside it\n",
                sonatiles.c_str(), seconds, runs);
    std::vector<double> wakeRatio, cpuRatio, wakes, cpu, baseWakes, baseCpu;
    for (int r = 0; r < runs; ++r) {
        Run run;
        if (!measure(sonatiles, seconds, run))
            return 1;
        wakes.push_back(run.program.wakeups);
        cpu.push_back(run.program.cpu * 100.0);
        baseWakes.push_back(run.baseline.wakeups);
        baseCpu.push_back(run.baseline.cpu * 100.0);
        wakeRatio.push_back(ratio(run.program.wakeups, run.baseline.wakeups));
        cpuRatio.push_back(ratio(run.program.cpu, run.baseline.cpu));
        std::printf("\nrun %d: sonatiles %.1f wake-ups/s, %.4f %% of a core; baseline %.1f "
                    "wake-ups/s, %.4f %%; ratios %.3fx wake-ups, %.2fx CPU\n",
                    r + 1, run.program.wakeups, run.program.cpu * 100.0, run.baseline.wakeups,
                    run.baseline.cpu * 100.0, wakeRatio.back(), cpuRatio.back());
        std::printf("  %-8s %-16s %12s %12s\n", "thread", "name", "wake-ups/s", "% of a core");
        for (const auto& t : run.program.threads)
            std::printf("  %-8d %-16s %12.1f %12.4f\n", t.id, t.name.c_str(), t.wakeups,
                        t.cpu * 100.0);
    }
    std::printf("\nover %d runs:\n", runs);
    bench::printSpread("wake-ups, sonatiles / 100 Hz baseline", wakeRatio, "x (goal < 0.05)");
    bench::printSpread("CPU, sonatiles / 100 Hz baseline", cpuRatio, "x");
    bench::printSpread("sonatiles wake-ups per second", wakes, "/s (goal < 5)");
    bench::printSpread("sonatiles CPU", cpu, "% of a core (goal < 0.1)");
    bench::printSpread("baseline wake-ups per second", baseWakes, "/s");
    bench::printSpread("baseline CPU", baseCpu, "% of a core");
    return 0;
}
