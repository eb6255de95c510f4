// What the program costs with its windows open, against itself headless
// and against the least a JUCE program with the same windows costs:
//
//   windowed_cpu_bench [seconds per run] [--runs N] [--phases idle,demo]
//                      [--minimal-args "ARGS"] [--window-manager] [--build-dir DIR]
//   windowed_cpu_bench --minimal-only "ARGS" [seconds per run] [--runs N] ...
//
// 10 s per run, 3 runs, both phases by default. Each run and phase starts
// side by side, each with a home and configuration folder of its own:
//  - `sonatiles` with its windows on a private Xvfb (1280x1024x24, no window
//    manager unless asked for): idle, the main window open and no device; or
//    `sonatiles --demo`, the simulated device playing and the keyboard
//    display window shown (the demo shows it when the device starts);
//  - `sonatiles --headless` (idle) or `sonatiles --headless --demo`;
//  - minimal_juce_windows on a second private Xvfb: a JUCE program with a
//    main window of the same size (idle) and a display window with an
//    OpenGL context (demo), doing nothing else (--minimal-args adds to its
//    arguments).
// Once the windows are mapped and a settling second has passed, the CPU time
// (schedstat: the kernel's nanoseconds, finer than stat's utime + stime
// ticks) and the wake-ups (voluntary and involuntary context switches from
// /proc/PID/task/*/status) of each process and of each of its threads are
// read over the same interval. Printed per run: each process's CPU (% of a
// core) and wake-ups a second, per thread too (threads by name, the main
// thread as "message thread"), the windowed program's as ratios against the
// headless program's and the minimal program's; and then min/median/max over
// the runs. The X servers' own CPU is printed beside them.
//
// --minimal-only measures the minimal program alone with those arguments
// (for trying the framework's window options), with frames drawn a second
// and the time each took when it draws (--fps).
//
// Skips (and says why, exit status 0) when Xvfb or xdotool is not installed
// or the programs are not built.

#include "HeadlessProgram.h"
#include "ProcessStats.h"
#include "XvfbServer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: windowed_cpu_bench [seconds per run] [--runs N] [--phases idle,demo]\n"
                 "                          [--minimal-args \"ARGS\"] [--window-manager] "
                 "[--build-dir DIR]\n"
                 "       windowed_cpu_bench --minimal-only \"ARGS\" [seconds per run] [--runs "
                 "N] ...\n");
    std::exit(2);
}

bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path != nullptr ? path : "");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The Xvfb process behind a display ":N", from the display's lock file.
pid_t serverPid(const std::string& display) {
    return std::atoi(bench::fileText("/tmp/.X" + display.substr(1) + "-lock").c_str());
}

// One process's figures over the interval: whole, and per thread name (the
// threads of one name summed; the main thread is the message thread).
struct Figures {
    double cpu = 0, wakeups = 0;                              // % of a core, per second
    std::map<std::string, std::pair<double, double>> threads; // name -> (cpu %, wake-ups/s)
};

Figures figuresOf(const bench::ProcessRates& rates, pid_t pid) {
    Figures f;
    f.cpu = rates.cpu * 100.0;
    f.wakeups = rates.wakeups;
    for (const auto& t : rates.threads) {
        auto& entry = f.threads[t.id == pid ? "message thread" : t.name];
        entry.first += t.cpu * 100.0;
        entry.second += t.wakeups;
    }
    return f;
}

// Processes measured over one interval: label -> pid, read before and after.
class Interval {
public:
    void add(const std::string& label, pid_t pid) { processes_.push_back({label, pid}); }
    bool measure(double seconds) {
        std::vector<bench::ProcessStats> before;
        for (const auto& p : processes_)
            before.push_back(bench::readProcessStats(p.second));
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        std::vector<bench::ProcessStats> after;
        for (const auto& p : processes_)
            after.push_back(bench::readProcessStats(p.second));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (std::size_t i = 0; i < processes_.size(); ++i) {
            if (!before[i].ok || !after[i].ok) {
                std::fprintf(stderr, "%s ended during the run\n", processes_[i].first.c_str());
                return false;
            }
            figures_[processes_[i].first] =
                figuresOf(bench::ratesBetween(before[i], after[i], elapsed), processes_[i].second);
        }
        return true;
    }
    const Figures& operator[](const std::string& label) const { return figures_.at(label); }

private:
    std::vector<std::pair<std::string, pid_t>> processes_;
    std::map<std::string, Figures> figures_;
};

double ratio(double a, double b) {
    return b > 0 ? a / b : 0.0;
}

// Figures gathered over the runs, printed as min/median/max.
class Spreads {
public:
    void add(const std::string& label, double value) {
        if (values_.find(label) == values_.end())
            order_.push_back(label);
        values_[label].push_back(value);
    }
    void print(const char* unitFor(const std::string&)) const {
        for (const auto& label : order_)
            if (std::any_of(values_.at(label).begin(), values_.at(label).end(),
                            [](double v) { return v != 0.0; }))
                bench::printSpread(label.c_str(), values_.at(label), unitFor(label));
    }

private:
    std::vector<std::string> order_;
    std::map<std::string, std::vector<double>> values_;
};

const char* unitOf(const std::string& label) {
    if (label.find(" / ") != std::string::npos)
        return "x";
    if (label.find("frames") != std::string::npos)
        return "/s";
    if (label.find("microseconds") != std::string::npos)
        return "us";
    return label.find("wake") != std::string::npos ? "/s" : "% of a core";
}

void printThreads(const Figures& program, const Figures* headless, const Figures* minimal) {
    std::printf("    %-18s %10s %9s %12s %12s\n", "thread", "wake-ups/s", "CPU %", "x headless",
                "x minimal");
    for (const auto& [name, value] : program.threads) {
        if (value.first <= 0 && value.second <= 0)
            continue;
        const auto against = [&, n = name](const Figures* other) -> std::string {
            if (other == nullptr)
                return "";
            const auto it = other->threads.find(n);
            if (it == other->threads.end() || it->second.second <= 0)
                return "-";
            char text[32];
            std::snprintf(text, sizeof text, "%.2fx", value.second / it->second.second);
            return text;
        };
        std::printf("    %-18s %10.1f %9.3f %12s %12s\n", name.c_str(), value.second, value.first,
                    against(headless).c_str(), against(minimal).c_str());
    }
}

struct Options {
    std::string build;
    double seconds = 10.0;
    int runs = 3;
    std::vector<std::string> phases{"idle", "demo"};
    std::vector<std::string> minimalArgs;
    bool windowManager = false;
};

// The minimal program on its own server, its windows shown.
class MinimalProgram {
public:
    MinimalProgram(const Options& o, const xtest::XvfbServer& server,
                   const std::vector<std::string>& args)
        : statsFile_(folder_.path() + "/stats.txt") {
        std::vector<std::string> command{o.build + "/bench/minimal_juce_windows"};
        command.insert(command.end(), args.begin(), args.end());
        command.insert(command.end(), {"--stats", statsFile_});
        ChildProcess::Options options = ChildProcess::Options::outputTo(folder_.path() + "/out");
        options.searchPath = false;
        options.environment = {"DISPLAY=" + server.display(), "HOME=" + folder_.path()};
        process_.start(command, options);
        const bool display = std::find(args.begin(), args.end(), "gl") != args.end() ||
                             std::find(args.begin(), args.end(), "software") != args.end();
        ready_ =
            bench::waitUntil(
                [&] { return output().find("ready") != std::string::npos || !process_.running(); },
                std::chrono::seconds(30)) &&
            process_.running() &&
            (std::find(args.begin(), args.end(), "--hide-main") != args.end() ||
             std::find(args.begin(), args.end(), "--no-desktop-main") != args.end() ||
             !server.waitForWindow("Minimal").empty()) &&
            (!display || !server.waitForWindow("Minimal Display").empty());
    }
    bool ready() const { return ready_; }
    pid_t pid() const { return process_.pid(); }
    std::string output() const { return bench::fileText(folder_.path() + "/out"); }
    // Frames drawn so far and the nanoseconds spent drawing them.
    std::pair<long long, long long> frames() const {
        std::istringstream in(bench::fileText(statsFile_));
        std::string key;
        long long frames = 0, ns = 0, value = 0;
        while (in >> key >> value)
            (key == "frames" ? frames : ns) = value;
        return {frames, ns};
    }

private:
    bench::TempFolder folder_;
    std::string statsFile_;
    ChildProcess process_;
    bool ready_ = false;
};

bool startServers(const Options& o, xtest::XvfbServer& a, xtest::XvfbServer& b) {
    if (!a.running() || !b.running()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return false;
    }
    if (o.windowManager && (!a.startWindowManager() || !b.startWindowManager())) {
        std::fprintf(stderr, "the window manager (openbox) did not start\n");
        return false;
    }
    return true;
}

bool runPhase(const Options& o, const std::string& phase, int run, Spreads& spreads) {
    const bool demo = phase == "demo";
    xtest::XvfbServer serverA(1280, 1024), serverB(1280, 1024);
    if (!startServers(o, serverA, serverB))
        return false;
    std::vector<std::string> windowedArgs, headlessArgs{"--headless"};
    if (demo) {
        windowedArgs.push_back("--demo");
        headlessArgs.push_back("--demo");
    }
    bench::HeadlessProgram windowed(o.build + "/sonatiles", windowedArgs,
                                    {"DISPLAY=" + serverA.display()}, "");
    bench::HeadlessProgram headless(o.build + "/sonatiles", headlessArgs);
    std::vector<std::string> minimalArgs{"--display", demo ? "gl" : "none"};
    minimalArgs.insert(minimalArgs.end(), o.minimalArgs.begin(), o.minimalArgs.end());
    std::string error;
    if (!windowed.start({}, error) || !headless.start({}, error)) {
        std::fprintf(stderr, "sonatiles: %s\n", error.c_str());
        return false;
    }
    MinimalProgram minimal(o, serverB, minimalArgs);
    if (serverA.waitForWindow("Sonatiles", std::chrono::seconds(60)).empty() ||
        (demo && serverA.waitForWindow("Sonatiles Display", std::chrono::seconds(60)).empty())) {
        std::fprintf(stderr, "the program's windows did not appear:\n%s\n",
                     windowed.output().c_str());
        return false;
    }
    if (!minimal.ready()) {
        std::fprintf(stderr, "the minimal program's windows did not appear:\n%s\n",
                     minimal.output().c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(demo ? 2 : 1)); // the demo under way
    Interval interval;
    interval.add("sonatiles", windowed.pid());
    interval.add("headless", headless.pid());
    interval.add("minimal", minimal.pid());
    interval.add("Xvfb of sonatiles", serverPid(serverA.display()));
    interval.add("Xvfb of minimal", serverPid(serverB.display()));
    if (!interval.measure(o.seconds))
        return false;
    windowed.stop();
    headless.stop();

    const Figures &w = interval["sonatiles"], &h = interval["headless"], &m = interval["minimal"];
    const std::string what = demo ? "sonatiles --demo, display shown" : "sonatiles, idle";
    std::printf("\nrun %d, %s:\n", run, what.c_str());
    std::printf("    %-34s %9s %11s\n", "process", "CPU %", "wake-ups/s");
    const std::pair<const char*, const char*> rows[] = {
        {"sonatiles", demo ? "sonatiles --demo (windows)" : "sonatiles (windows)"},
        {"headless", demo ? "sonatiles --headless --demo" : "sonatiles --headless"},
        {"minimal", demo ? "minimal JUCE, main + OpenGL window" : "minimal JUCE, main window"},
        {"Xvfb of sonatiles", "Xvfb of sonatiles"},
        {"Xvfb of minimal", "Xvfb of minimal"}};
    for (const auto& [key, label] : rows)
        std::printf("    %-34s %9.3f %11.1f\n", label, interval[key].cpu, interval[key].wakeups);
    std::printf("    windowed / headless: %.2fx CPU, %.2fx wake-ups; windowed / minimal: %.2fx "
                "CPU, %.2fx wake-ups\n",
                ratio(w.cpu, h.cpu), ratio(w.wakeups, h.wakeups), ratio(w.cpu, m.cpu),
                ratio(w.wakeups, m.wakeups));
    std::printf("  sonatiles' threads:\n");
    printThreads(w, &h, &m);
    std::printf("  the minimal program's threads:\n");
    printThreads(m, nullptr, nullptr);

    const std::string p = phase + ": ";
    spreads.add(p + "sonatiles CPU", w.cpu);
    spreads.add(p + "headless CPU", h.cpu);
    spreads.add(p + "minimal CPU", m.cpu);
    spreads.add(p + "CPU, sonatiles / headless", ratio(w.cpu, h.cpu));
    spreads.add(p + "CPU, sonatiles / minimal", ratio(w.cpu, m.cpu));
    spreads.add(p + "sonatiles wake-ups", w.wakeups);
    spreads.add(p + "headless wake-ups", h.wakeups);
    spreads.add(p + "minimal wake-ups", m.wakeups);
    spreads.add(p + "wake-ups, sonatiles / headless", ratio(w.wakeups, h.wakeups));
    spreads.add(p + "wake-ups, sonatiles / minimal", ratio(w.wakeups, m.wakeups));
    spreads.add(p + "Xvfb of sonatiles CPU", interval["Xvfb of sonatiles"].cpu);
    spreads.add(p + "Xvfb of minimal CPU", interval["Xvfb of minimal"].cpu);
    for (const auto& [name, value] : w.threads) {
        spreads.add(p + "sonatiles " + name + " wake-ups", value.second);
        spreads.add(p + "sonatiles " + name + " CPU", value.first);
    }
    return true;
}

bool runMinimalOnly(const Options& o, int run, Spreads& spreads) {
    xtest::XvfbServer server(1280, 1024);
    if (!server.running() || (o.windowManager && !server.startWindowManager())) {
        std::fprintf(stderr, "Xvfb (or its window manager) did not start\n");
        return false;
    }
    MinimalProgram minimal(o, server, o.minimalArgs);
    if (!minimal.ready()) {
        std::fprintf(stderr, "the minimal program's windows did not appear:\n%s\n",
                     minimal.output().c_str());
        return false;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Interval interval;
    interval.add("minimal", minimal.pid());
    interval.add("Xvfb", serverPid(server.display()));
    const auto framesBefore = minimal.frames();
    if (!interval.measure(o.seconds))
        return false;
    const auto framesAfter = minimal.frames();
    const double fps = static_cast<double>(framesAfter.first - framesBefore.first) / o.seconds;
    const double us = framesAfter.first > framesBefore.first
                          ? 1e-3 * static_cast<double>(framesAfter.second - framesBefore.second) /
                                static_cast<double>(framesAfter.first - framesBefore.first)
                          : 0.0;
    const Figures &m = interval["minimal"], &x = interval["Xvfb"];
    std::printf("\nrun %d: %s\n  minimal %.3f %% of a core, %.1f wake-ups/s; Xvfb %.3f %%; frames "
                "%.1f/s, %.1f us drawing each\n",
                run, minimal.output().c_str(), m.cpu, m.wakeups, x.cpu, fps, us);
    printThreads(m, nullptr, nullptr);
    spreads.add("minimal CPU", m.cpu);
    spreads.add("minimal wake-ups", m.wakeups);
    spreads.add("Xvfb CPU", x.cpu);
    spreads.add("minimal + Xvfb CPU", m.cpu + x.cpu);
    spreads.add("frames drawn a second", fps);
    spreads.add("microseconds drawing a frame", us);
    for (const auto& [name, value] : m.threads) {
        spreads.add("minimal " + name + " wake-ups", value.second);
        spreads.add("minimal " + name + " CPU", value.first);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    std::string buildDir;
    bool minimalOnly = false;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg == "--runs" && a + 1 < argc) {
            o.runs = std::atoi(argv[++a]);
        } else if (arg == "--build-dir" && a + 1 < argc) {
            buildDir = argv[++a];
        } else if (arg == "--phases" && a + 1 < argc) {
            o.phases.clear();
            std::istringstream list(argv[++a]);
            for (std::string item; std::getline(list, item, ',');)
                o.phases.push_back(item);
        } else if ((arg == "--minimal-args" || arg == "--minimal-only") && a + 1 < argc) {
            minimalOnly = minimalOnly || arg == "--minimal-only";
            o.minimalArgs = words(argv[++a]);
        } else if (arg == "--window-manager") {
            o.windowManager = true;
        } else if (!arg.empty() && arg[0] != '-') {
            o.seconds = std::atof(arg.c_str());
        } else {
            usage();
        }
    }
    if (o.runs < 1 || !(o.seconds >= 2.0) || o.phases.empty())
        usage();
    for (const auto& phase : o.phases)
        if (phase != "idle" && phase != "demo")
            usage();
    o.build = bench::buildFolder(buildDir);
    for (const char* tool : {"Xvfb", "xdotool"})
        if (!onPath(tool)) {
            std::printf("windowed_cpu_bench: skipped: %s is not installed\n", tool);
            return 0;
        }
    if (o.windowManager && !onPath("openbox")) {
        std::printf("windowed_cpu_bench: skipped: openbox is not installed\n");
        return 0;
    }
    for (const std::string program : {"/sonatiles", "/bench/minimal_juce_windows"})
        if (access((o.build + program).c_str(), X_OK) != 0) {
            std::printf("windowed_cpu_bench: skipped: %s%s is not built\n", o.build.c_str(),
                        program.c_str());
            return 0;
        }

    Spreads spreads;
    if (minimalOnly) {
        for (int r = 1; r <= o.runs; ++r)
            if (!runMinimalOnly(o, r, spreads))
                return 1;
    } else {
        std::printf("windowed: %s with its windows on a private Xvfb (1280x1024x24%s), beside "
                    "itself headless and a minimal JUCE program with the same windows on another; "
                    "%.0f s per run, %d runs\n",
                    (o.build + "/sonatiles").c_str(), o.windowManager ? ", openbox" : "", o.seconds,
                    o.runs);
        for (int r = 1; r <= o.runs; ++r)
            for (const auto& phase : o.phases)
                if (!runPhase(o, phase, r, spreads))
                    return 1;
    }
    std::printf("\nover %d runs:\n", o.runs);
    spreads.print(unitOf);
    return 0;
}
