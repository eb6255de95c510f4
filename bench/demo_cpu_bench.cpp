// What the demo costs: the device simulator at 1,000 scans per second
// (every scan one burst of one frame per board, the demo gesture playing)
// feeding `sonatiles --headless` on its pty, against a bare reader of the
// same stream, in the same run.
//
//   demo_cpu_bench [seconds per run] [--runs N] [--boards N,N,...]
//                  [--rate HZ] [--no-mappings] [--build-dir DIR]
//
// 10 s per run, 3 runs, 4 and 16 boards, 1000 scans/s by default. Each run,
// for each board count, starts side by side:
//  - a simulator that streams between the program's start and stop commands,
//    and the program with default preferences (in a temporary home and
//    configuration folder) but for the device, which it opens at start-up as
//    `--demo` does, and the built-in vibrato and pitch-bend preset, so that
//    the touched keys' mappings run (--no-mappings: no preset);
//  - a second, identical simulator streaming at once, and the reader: a
//    process of one thread (this program with --read-pty) that only read()s
//    that pty, blocking, in chunks of the program's read size.
// After a settling second both processes' CPU time (schedstat, summed over
// their threads) and wake-ups (context switches) are measured over the same
// interval. The figure is the program's CPU over the reader's, min/median/max
// over the runs; the goal is at most 2. The frames each side received are
// printed too, so that a stalled stream does not pass for a cheap one.

#include "HeadlessProgram.h"
#include "ProcessStats.h"

#include "device/SonatileDevice.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <sstream>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t readerStop = 0;
extern "C" void onReaderStop(int) {
    readerStop = 1;
}

// The reader: reads the pty until SIGTERM, then prints the bytes it read.
int readPty(const char* path) {
    struct sigaction action {};
    action.sa_handler = onReaderStop; // no SA_RESTART: the read returns EINTR
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    const int fd = open(path, O_RDWR | O_NOCTTY);
    if (fd < 0) {
        std::perror(path);
        return 1;
    }
    termios settings{};
    if (tcgetattr(fd, &settings) == 0) {
        cfmakeraw(&settings);
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
        tcsetattr(fd, TCSANOW, &settings);
    }
    std::uint8_t buffer[SonatileDevice::kReadChunk];
    unsigned long long bytes = 0;
    while (readerStop == 0) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            bytes += static_cast<unsigned long long>(n);
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            break;
    }
    std::printf("bytes %llu\n", bytes);
    return 0;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: demo_cpu_bench [seconds per run] [--runs N] [--boards N,N,...] "
                         "[--rate HZ] [--no-mappings] [--build-dir DIR]\n");
    std::exit(2);
}

// A simulator on a pty of its own; its first output line is the pty's path.
class Simulator {
public:
    Simulator(const std::string& program, int boards, int rate, bool streamAtOnce)
        : countFile_(folder_.path() + "/counts.txt") {
        ChildProcess::Options options;
        options.output = ChildProcess::Stream::pipe();
        options.searchPath = false;
        process_.start({program, "--octaves", std::to_string(boards), "--rate",
                        std::to_string(rate), "--gesture", "demo",
                        streamAtOnce ? "--scan-on-start" : "--no-scan-on-start", "--count-file",
                        countFile_},
                       options);
        if (process_.readLine(path_, std::chrono::seconds(10)) != ChildProcess::ReadResult::Line)
            path_.clear();
    }
    const std::string& ptyPath() const { return path_; }
    pid_t pid() const { return process_.pid(); }
    // Ends it and reads its count of centroid frames sent.
    long long stop() {
        process_.stop(SIGINT);
        std::istringstream in(bench::fileText(countFile_));
        std::string key;
        long long value = 0;
        while (in >> key >> value)
            if (key == "centroidFramesSent")
                return value;
        return -1;
    }

private:
    bench::TempFolder folder_;
    std::string countFile_;
    ChildProcess process_;
    std::string path_;
};

struct Measured {
    bench::ProcessRates engine, reader, engineSim, readerSim;
    long long engineFrames = -1, sentToEngine = -1, sentToReader = -1;
    unsigned long long readerBytes = 0;
    double seconds = 0;
};

long long statusCount(const std::string& output, const std::string& name) {
    const auto line = output.rfind("Status: ");
    if (line == std::string::npos)
        return -1;
    std::istringstream in(output.substr(line + 8));
    std::string key, value;
    while (in >> key >> value)
        if (key == name)
            return std::atoll(value.c_str());
    return -1;
}

bool measure(const std::string& build, int boards, int rate, double seconds, bool mappings,
             Measured& m) {
    const std::string simulatorProgram = build + "/tools/sonatiles-devicesim";
    Simulator engineSim(simulatorProgram, boards, rate, false);
    Simulator readerSim(simulatorProgram, boards, rate, true);
    if (engineSim.ptyPath().empty() || readerSim.ptyPath().empty()) {
        std::fprintf(stderr, "the simulator did not start (%s)\n", simulatorProgram.c_str());
        return false;
    }
    bench::HeadlessProgram program(build + "/sonatiles");
    std::string error;
    std::map<std::string, std::string> preferences{{"SonatilesDevice", engineSim.ptyPath()},
                                                   {"StartupStartSonatiles", "1"}};
    if (mappings)
        preferences["StartupPreset"] = "__vib_pb__";
    if (!program.start(preferences, error)) {
        std::fprintf(stderr, "sonatiles: %s\n", error.c_str());
        return false;
    }
    bench::TempFolder readerFolder;
    const std::string readerOutput = readerFolder.path() + "/reader.txt";
    ChildProcess reader({bench::ownProgram(), "--read-pty", readerSim.ptyPath()},
                        ChildProcess::Options::outputTo(readerOutput));
    if (!reader.started()) {
        std::fprintf(stderr, "could not start the reader: %s\n", reader.error().c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2)); // the device found and streaming
    const auto engineBefore = bench::readProcessStats(program.pid());
    const auto readerBefore = bench::readProcessStats(reader.pid());
    const auto engineSimBefore = bench::readProcessStats(engineSim.pid());
    const auto readerSimBefore = bench::readProcessStats(readerSim.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto engineAfter = bench::readProcessStats(program.pid());
    const auto readerAfter = bench::readProcessStats(reader.pid());
    const auto engineSimAfter = bench::readProcessStats(engineSim.pid());
    const auto readerSimAfter = bench::readProcessStats(readerSim.pid());
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!engineBefore.ok || !engineAfter.ok || !readerBefore.ok || !readerAfter.ok) {
        std::fprintf(stderr, "a process ended during the run:\n%s\n", program.output().c_str());
        return false;
    }
    m.engine = bench::ratesBetween(engineBefore, engineAfter, m.seconds);
    m.reader = bench::ratesBetween(readerBefore, readerAfter, m.seconds);
    m.engineSim = bench::ratesBetween(engineSimBefore, engineSimAfter, m.seconds);
    m.readerSim = bench::ratesBetween(readerSimBefore, readerSimAfter, m.seconds);
    // The reader stops before its simulator, the program (which stops the
    // scanning) before its own.
    reader.stop(SIGTERM);
    m.readerBytes = std::strtoull(bench::fileText(readerOutput).c_str() + 6, nullptr, 10);
    m.sentToReader = readerSim.stop();
    if (!program.stop())
        std::fprintf(stderr, "warning: sonatiles did not end cleanly:\n%s\n",
                     program.output().c_str());
    m.engineFrames = statusCount(program.output(), "centroidFrames");
    m.sentToEngine = engineSim.stop();
    return true;
}

double ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

} // namespace

int main(int argc, char** argv) {
    double seconds = 10.0;
    int runs = 3, rate = 1000;
    std::vector<int> boardCounts{4, 16};
    std::string buildDir;
    bool mappings = true;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--read-pty" && a + 1 < argc)
            return readPty(argv[a + 1]);
        if (arg == "--no-mappings") {
            mappings = false;
        } else if (arg == "--runs" && a + 1 < argc) {
            runs = std::atoi(argv[++a]);
        } else if (arg == "--rate" && a + 1 < argc) {
            rate = std::atoi(argv[++a]);
        } else if (arg == "--build-dir" && a + 1 < argc) {
            buildDir = argv[++a];
        } else if (arg == "--boards" && a + 1 < argc) {
            boardCounts.clear();
            std::istringstream list(argv[++a]);
            for (std::string item; std::getline(list, item, ',');)
                boardCounts.push_back(std::atoi(item.c_str()));
        } else if (!arg.empty() && arg[0] != '-') {
            seconds = std::atof(arg.c_str());
        } else {
            usage();
        }
    }
    if (runs < 1 || !(seconds >= 1.0) || rate < 1 || rate > 100000 || boardCounts.empty())
        usage();
    for (int boards : boardCounts)
        if (boards < 1 || boards > 16)
            usage();
    const std::string build = bench::buildFolder(buildDir);
    for (const std::string& program : {build + "/sonatiles", build + "/tools/sonatiles-devicesim"})
        if (access(program.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "%s is not built\n", program.c_str());
            return 1;
        }

    std::printf("demo: the simulator at %d scans/s (one burst per scan, the demo gesture) into "
                "sonatiles --headless (%s), against a bare pty reader of a second simulator; %.0f "
                "s per run, %d runs\n",
                rate, mappings ? "vibrato and pitch-bend preset" : "no preset", seconds, runs);
    std::map<int, std::vector<double>> cpuRatio, wakeRatio, engineCpu, readerCpu;
    for (int r = 0; r < runs; ++r) {
        for (int boards : boardCounts) {
            Measured m;
            if (!measure(build, boards, rate, seconds, mappings, m))
                return 1;
            cpuRatio[boards].push_back(ratio(m.engine.cpu, m.reader.cpu));
            wakeRatio[boards].push_back(ratio(m.engine.wakeups, m.reader.wakeups));
            engineCpu[boards].push_back(m.engine.cpu * 100.0);
            readerCpu[boards].push_back(m.reader.cpu * 100.0);
            std::printf("\nrun %d, %d boards: sonatiles %.2f %% of a core, %.0f wake-ups/s; reader "
                        "%.2f %%, %.0f wake-ups/s; ratios %.2fx CPU, %.2fx wake-ups\n",
                        r + 1, boards, m.engine.cpu * 100.0, m.engine.wakeups, m.reader.cpu * 100.0,
                        m.reader.wakeups, cpuRatio[boards].back(), wakeRatio[boards].back());
            std::printf("  frames: sonatiles decoded %lld of %lld sent; the reader read %llu bytes "
                        "of %lld frames sent; simulators %.2f %% and %.2f %% of a core\n",
                        m.engineFrames, m.sentToEngine, m.readerBytes, m.sentToReader,
                        m.engineSim.cpu * 100.0, m.readerSim.cpu * 100.0);
            std::printf("  %-8s %-16s %12s %12s\n", "thread", "name", "wake-ups/s", "% of a core");
            for (const auto& t : m.engine.threads)
                if (t.wakeups > 0 || t.cpu > 0)
                    std::printf("  %-8d %-16s %12.1f %12.3f\n", t.id, t.name.c_str(), t.wakeups,
                                t.cpu * 100.0);
        }
    }
    std::printf("\nover %d runs:\n", runs);
    for (int boards : boardCounts) {
        std::printf("%d boards at %d scans/s:\n", boards, rate);
        bench::printSpread("CPU, sonatiles / reader", cpuRatio[boards], "x (goal <= 2)");
        bench::printSpread("wake-ups, sonatiles / reader", wakeRatio[boards], "x");
        bench::printSpread("sonatiles CPU", engineCpu[boards], "% of a core");
        bench::printSpread("reader CPU", readerCpu[boards], "% of a core");
    }
    return 0;
}
