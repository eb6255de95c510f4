#pragma once

// The built programs a process bench runs, found from the bench's own path
// (build/bench/X -> build/sonatiles, build/tools/sonatiles-devicesim), and
// one run of `sonatiles --headless` with a home and configuration folder of
// its own, so that it reads and writes no user file.

#include "app/ChildProcess.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

inline std::string ownProgram() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

// The build tree: given, or the parent of the bench's folder.
inline std::string buildFolder(const std::string& given) {
    if (!given.empty())
        return given;
    return std::filesystem::path(ownProgram()).parent_path().parent_path().string();
}

inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A folder of our own under /tmp, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/sonatiles_bench_XXXXXX";
        if (mkdtemp(pattern) != nullptr)
            path_ = pattern;
    }
    ~TempFolder() {
        if (!path_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(path_, ignored);
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// `sonatiles --headless` with HOME and XDG_CONFIG_HOME in a temporary
// folder, and the given preferences (none: the defaults). Killed when the
// object goes, if it still runs. Other arguments (such as the windowed
// program's, with DISPLAY in the further environment) may replace
// "--headless"; with no ready text, start() does not wait for any.
class HeadlessProgram {
public:
    static constexpr const char* kReadyText = "is running headless";

    explicit HeadlessProgram(std::string program,
                             std::vector<std::string> arguments = {"--headless"},
                             std::vector<std::string> environment = {},
                             std::string readyText = kReadyText)
        : program_(std::move(program)), arguments_(std::move(arguments)),
          environment_(std::move(environment)), readyText_(std::move(readyText)) {}

    bool start(const std::map<std::string, std::string>& preferences, std::string& error) {
        if (!folder_.ok()) {
            error = "no temporary folder";
            return false;
        }
        const std::string config = folder_.path() + "/config";
        std::error_code ignored;
        std::filesystem::create_directories(folder_.path() + "/home", ignored);
        std::filesystem::create_directories(config + "/Sonatiles", ignored);
        if (!preferences.empty()) {
            std::ofstream out(config + "/Sonatiles/Sonatiles.properties");
            out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n";
            for (const auto& [key, value] : preferences)
                out << "  <VALUE name=\"" << key << "\" val=\"" << value << "\"/>\n";
            out << "</PROPERTIES>\n";
        }
        ChildProcess::Options options = ChildProcess::Options::outputTo(outputPath());
        options.searchPath = false;
        options.environment = {"HOME=" + folder_.path() + "/home", "XDG_CONFIG_HOME=" + config};
        options.environment.insert(options.environment.end(), environment_.begin(),
                                   environment_.end());
        std::vector<std::string> arguments{program_};
        arguments.insert(arguments.end(), arguments_.begin(), arguments_.end());
        if (!process_.start(arguments, options)) {
            error = process_.error();
            return false;
        }
        if (readyText_.empty())
            return true;
        if (!waitUntil(
                [&] {
                    return output().find(readyText_) != std::string::npos || !process_.running();
                },
                std::chrono::seconds(30)) ||
            output().find(readyText_) == std::string::npos) {
            error = "it did not start: " + output();
            return false;
        }
        return true;
    }

    // SIGINT, as Ctrl-C; true when it ended with status 0.
    bool stop() {
        if (!process_.running())
            return process_.exitCode() == 0;
        process_.sendSignal(SIGINT);
        return process_.waitForExit(std::chrono::seconds(30)) && process_.exitCode() == 0;
    }

    pid_t pid() const { return process_.pid(); }
    bool running() { return process_.running(); }
    std::string outputPath() const { return folder_.path() + "/output.txt"; }
    std::string output() const { return fileText(outputPath()); }

private:
    std::string program_;
    std::vector<std::string> arguments_, environment_;
    std::string readyText_;
    TempFolder folder_;
    ChildProcess process_;
};

} // namespace bench
