#pragma once

// Helpers for end-to-end tests of the real program: the built `sonatiles`
// binary run as a child process with its own home and configuration folders,
// driven only from outside (its preferences file, signals, OSC with liblo's
// tools) as a user's other software would drive it.

#include "app/ChildProcess.h"
#include "app/ControllerTestSupport.h"
#include "osc/OscUdpTestSupport.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

// Sanitized builds start and stop several times more slowly.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
constexpr std::chrono::seconds kStartTimeout{kSanitized ? 60 : 30};
constexpr std::chrono::seconds kMessageTimeout{kSanitized ? 30 : 15};

// The build tree's programs, found next to the test binary
// (build/tests/sonatiles_tests -> build/sonatiles).
inline juce::File buildFolder() {
    return juce::File::getSpecialLocation(juce::File::currentExecutableFile)
        .getParentDirectory()
        .getParentDirectory();
}
inline juce::File sonatilesProgram() {
    return buildFolder().getChildFile("sonatiles");
}
inline std::string devicesimProgram() {
    return SONATILES_DEVICESIM_PROGRAM;
}

// One run of the program, with HOME and XDG_CONFIG_HOME in a folder of the
// test's own; standard output and error go to files there. Killed (SIGKILL)
// and reaped on destruction if it still runs.
class SonatilesProcess {
public:
    static constexpr const char* kReadyText = "is running headless";

    explicit SonatilesProcess(const juce::File& root)
        : home_(root.getChildFile("home")), config_(root.getChildFile("config")),
          logs_(root.getChildFile("output")) {
        home_.createDirectory();
        config_.createDirectory();
        logs_.createDirectory();
    }
    ~SonatilesProcess() { kill(); }
    SonatilesProcess(const SonatilesProcess&) = delete;
    SonatilesProcess& operator=(const SonatilesProcess&) = delete;

    // The X display the next launch runs on ("" for none).
    void setDisplay(const std::string& display) { display_ = display; }

    const juce::File& home() const { return home_; }
    juce::File preferencesFolder() const { return config_.getChildFile("Sonatiles"); }
    juce::File desktop() const { return home_.getChildFile("Desktop"); }

    // Starts the program with these arguments; false when it cannot run.
    bool launch(const std::vector<std::string>& arguments) {
        ++runs_;
        std::vector<std::string> args{sonatilesProgram().getFullPathName().toStdString()};
        args.insert(args.end(), arguments.begin(), arguments.end());
        ChildProcess::Options options;
        options.output = ChildProcess::Stream::file(stdoutFile().getFullPathName().toStdString());
        options.error = ChildProcess::Stream::file(stderrFile().getFullPathName().toStdString());
        options.searchPath = false;
        // No display unless the test gives one: the program runs headless.
        options.environment = {"HOME=" + home_.getFullPathName().toStdString(),
                               "XDG_CONFIG_HOME=" + config_.getFullPathName().toStdString(),
                               "DISPLAY=" + display_, "WAYLAND_DISPLAY="};
        return process_.start(std::move(args), options);
    }

    // Starts the program and waits until it says it runs (or ends).
    bool start(const std::vector<std::string>& arguments) {
        return launch(arguments) && waitForOutput(kReadyText, kStartTimeout);
    }

    // Waits until standard output holds the text; false when the program
    // ends first or the timeout passes.
    bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
        return osctest::waitUntil(
                   [&] { return stdoutText().find(text) != std::string::npos || !running(); },
                   timeout) &&
               stdoutText().find(text) != std::string::npos;
    }

    bool running() { return process_.running(); }
    pid_t pid() const { return process_.pid(); }

    // Sends the signal and waits for the end; the seconds from the signal to
    // the exit, or a negative value when it did not end within the timeout
    // (it is killed then).
    double signalAndWait(int signal, std::chrono::milliseconds timeout) {
        const auto begin = Clock::now();
        if (!process_.sendSignal(signal) || !process_.waitForExit(timeout))
            return -1.0;
        return std::chrono::duration<double>(Clock::now() - begin).count();
    }
    double terminate() { return signalAndWait(SIGTERM, kStartTimeout); }

    // Waits for the program to end by itself; killed when it does not.
    bool waitForExit(std::chrono::milliseconds timeout) { return process_.waitForExit(timeout); }

    // The exit code, or -1 for a program that did not exit normally.
    int exitCode() const { return process_.exitCode(); }

    void kill() { process_.kill(); }

    juce::File stdoutFile() const {
        return logs_.getChildFile("stdout" + juce::String(runs_) + ".txt");
    }
    juce::File stderrFile() const {
        return logs_.getChildFile("stderr" + juce::String(runs_) + ".txt");
    }
    std::string stdoutText() const { return stdoutFile().loadFileAsString().toStdString(); }
    std::string stderrText() const { return stderrFile().loadFileAsString().toStdString(); }

    // Both outputs, for failure messages.
    std::string outputs() const {
        return "--- stdout ---\n" + stdoutText() + "--- stderr ---\n" + stderrText();
    }

    // The process ids of the program's children (read from /proc).
    std::vector<pid_t> children() const {
        std::vector<pid_t> result;
        const juce::File tasks("/proc/" + juce::String(process_.pid()) + "/task");
        for (const juce::File& task :
             tasks.findChildFiles(juce::File::findDirectories, false, "*")) {
            juce::StringArray ids;
            ids.addTokens(task.getChildFile("children").loadFileAsString(), " \n", "");
            for (const juce::String& id : ids)
                if (id.isNotEmpty())
                    result.push_back(static_cast<pid_t>(id.getIntValue()));
        }
        return result;
    }

private:
    juce::File home_;
    juce::File config_;
    juce::File logs_;
    ChildProcess process_;
    std::string display_;
    int runs_ = 0;
};

// An oscdump listening for the program's OSC output, with a search over what
// it prints ("/path types args", strings in double quotes).
class OscOutput {
public:
    bool ready() const { return dump_.ready(); }
    int port() const { return dump_.port(); }

    // The first line from now on that satisfies the condition; "" after the
    // timeout. Lines passed over are kept in seen().
    std::string waitFor(const std::function<bool(const std::string&)>& condition,
                        std::chrono::milliseconds timeout = kMessageTimeout) {
        const auto end = Clock::now() + timeout;
        std::string line;
        while (Clock::now() < end) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (!dump_.nextLine(line, std::max(left, std::chrono::milliseconds(1))))
                continue;
            seen_.push_back(line);
            if (condition(line))
                return line;
        }
        return "";
    }
    // The first line that begins with the text.
    std::string waitForPrefix(const std::string& prefix,
                              std::chrono::milliseconds timeout = kMessageTimeout) {
        return waitFor([&](const std::string& l) { return l.rfind(prefix, 0) == 0; }, timeout);
    }
    // The next control reply ("/sonatiles/control/..." or "/list-midi-...").
    std::string nextReply(std::chrono::milliseconds timeout = kMessageTimeout) {
        return waitFor(
            [](const std::string& l) {
                return l.rfind("/sonatiles/control/", 0) == 0 || l.rfind("/list-midi-", 0) == 0;
            },
            timeout);
    }

    const std::vector<std::string>& seen() const { return seen_; }

private:
    osctest::OscDump dump_;
    std::vector<std::string> seen_;
};

// The preferences a test run needs to be driven over OSC: output to the
// dump, input on a free port, and no start-up preset.
inline PreferenceMap oscPreferences(int dumpPort, int receivePort) {
    return {{"OSCTransmitEnabled", "1"},
            {"OSCTransmitHost0", "127.0.0.1"},
            {"OSCTransmitPort0", std::to_string(dumpPort)},
            {"OSCTransmitProtocol0", "1"},
            {"OSCReceiveEnabled", "1"},
            {"OSCReceivePort", std::to_string(receivePort)},
            {"StartupPreset", "__none__"}};
}

// Sends one command to the program with oscsend: "/sonatiles" + path, then
// the type tags and values.
inline bool sendCommand(int port, const std::string& path,
                        const std::vector<std::string>& typesAndValues = {}) {
    std::vector<std::string> message{"/sonatiles" + path};
    message.insert(message.end(), typesAndValues.begin(), typesAndValues.end());
    return osctest::oscsend(port, message);
}

} // namespace e2e
