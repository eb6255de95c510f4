#pragma once

// A JACK server of the bench's own: `jackd -n <unique name> -d dummy` with the
// given rate and period, so that no sound hardware is needed and no other
// JACK user is disturbed. Starting one points JACK_DEFAULT_SERVER at it, so
// that every JACK client the process opens afterwards (ours and the
// program's) connects to it. The server is terminated and reaped when the
// object goes, and killed by the system if the bench dies first.

#include "app/ChildProcess.h"

#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace bench {

class PrivateJackServer {
public:
    // The jackd on PATH, "" when there is none.
    static std::string findJackd() {
        const char* path = std::getenv("PATH");
        std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
        std::string dir;
        while (std::getline(dirs, dir, ':')) {
            const std::string candidate = (dir.empty() ? "." : dir) + "/jackd";
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        return {};
    }

    // Starts the server; use waitUntilReady() before opening clients.
    PrivateJackServer(const std::string& jackd, int rate, int period)
        : rate_(rate), period_(period) {
        char dirPattern[] = "/tmp/sonatiles_jackbench_XXXXXX";
        if (mkdtemp(dirPattern) == nullptr)
            return;
        dir_ = dirPattern;
        name_ = "sonatiles_bench_" + std::to_string(getpid());
        const char* previous = std::getenv("JACK_DEFAULT_SERVER");
        hadPrevious_ = previous != nullptr;
        if (hadPrevious_)
            previous_ = previous;
        setenv("JACK_DEFAULT_SERVER", name_.c_str(), 1);

        process_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{jackd, "-n", name_, "-d", "dummy", "-r", std::to_string(rate),
                                     "-p", std::to_string(period)},
            ChildProcess::Options::outputTo(logPath()));
    }

    ~PrivateJackServer() {
        stopWatchingXruns();
        stop();
        if (hadPrevious_)
            setenv("JACK_DEFAULT_SERVER", previous_.c_str(), 1);
        else
            unsetenv("JACK_DEFAULT_SERVER");
        if (!dir_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(dir_, ignored);
        }
    }

    PrivateJackServer(const PrivateJackServer&) = delete;
    PrivateJackServer& operator=(const PrivateJackServer&) = delete;

    // Polls until a client can connect (the probe client is closed again),
    // or the server has exited, or the timeout has passed.
    bool waitUntilReady(int timeoutMs) {
        jack_set_error_function(&PrivateJackServer::quiet);
        jack_set_info_function(&PrivateJackServer::quiet);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        bool ready = false;
        while (!ready && running() && std::chrono::steady_clock::now() < deadline) {
            jack_status_t status{};
            if (jack_client_t* probe = jack_client_open("probe", JackNoStartServer, &status)) {
                jack_client_close(probe);
                ready = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        jack_set_error_function(&PrivateJackServer::print);
        return ready;
    }

    bool running() { return process_ != nullptr && process_->running(); }

    // Opens a client of our own that counts the xruns the server reports
    // from now on (a cycle that missed its deadline: a figure measured
    // across one is spoiled). Once the server is ready.
    bool watchXruns() {
        if (watcher_ != nullptr)
            return true;
        watcher_ = jack_client_open("xrun_watch", JackNoStartServer, nullptr);
        if (watcher_ == nullptr)
            return false;
        jack_set_xrun_callback(watcher_, &PrivateJackServer::countXrun, this);
        if (jack_activate(watcher_) != 0) {
            jack_client_close(watcher_);
            watcher_ = nullptr;
        }
        return watcher_ != nullptr;
    }
    // Xruns counted since watchXruns(). Any thread.
    std::size_t xruns() const { return xruns_.load(); }

    void stop() {
        if (process_ != nullptr)
            process_->stop();
    }

    int pid() const { return process_ != nullptr ? process_->pid() : -1; }
    int rate() const { return rate_; }
    int period() const { return period_; }
    const std::string& name() const { return name_; }
    std::string logPath() const { return dir_ + "/jackd.txt"; }
    std::string log() const {
        std::ifstream in(logPath());
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    // CPU seconds the server process has used so far (/proc, 10 ms ticks).
    double cpuSeconds() const {
        const int id = pid();
        std::ifstream stat("/proc/" + std::to_string(id) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (id <= 0 || close == std::string::npos)
            return 0.0;
        std::istringstream rest(line.substr(close + 2));
        std::string field;
        double ticks = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i)
            if (i == 14 || i == 15)
                ticks += std::atof(field.c_str());
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

private:
    // The watcher's notification thread.
    static int countXrun(void* arg) {
        static_cast<PrivateJackServer*>(arg)->xruns_.fetch_add(1);
        return 0;
    }
    void stopWatchingXruns() {
        if (watcher_ != nullptr) {
            jack_deactivate(watcher_);
            jack_client_close(watcher_);
            watcher_ = nullptr;
        }
    }
    static void quiet(const char*) {}
    static void print(const char* message) { std::fprintf(stderr, "JACK: %s\n", message); }

    int rate_;
    int period_;
    std::unique_ptr<ChildProcess> process_;
    std::string dir_;
    std::string name_;
    bool hadPrevious_ = false;
    std::string previous_;
    jack_client_t* watcher_ = nullptr;
    std::atomic<std::size_t> xruns_{0};
};

} // namespace bench
