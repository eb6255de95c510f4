#pragma once

#include "app/ChildProcess.h"

#include <juce_core/juce_core.h>

#include <string>
#include <sys/types.h>
#include <vector>

// The touch-sensor device simulator (tools/devicesim) run as a child process
// for the demo: it creates a pseudo-terminal that behaves like the sensor
// hardware and prints the pty's path on its first line of output.
//
// The child gets a pipe as its standard input and is started with
// --exit-on-eof, so it also ends when this process dies without stopping it.
// stop() (and the destructor) end it with SIGTERM, and SIGKILL if it has not
// exited within two seconds, and reap it.
//
// Message thread (start-up and shutdown of the application).
class DeviceSimulatorProcess {
public:
    static constexpr const char* kProgramName = "sonatiles-devicesim";
    static constexpr int kStartTimeoutMs = 10000;
    static constexpr int kStopTimeoutMs = 2000;

    DeviceSimulatorProcess() = default;
    ~DeviceSimulatorProcess();
    DeviceSimulatorProcess(const DeviceSimulatorProcess&) = delete;
    DeviceSimulatorProcess& operator=(const DeviceSimulatorProcess&) = delete;

    // Runs program with the arguments (plus --exit-on-eof) and waits up to
    // timeoutMs for the pty path. `cancelled` is polled while waiting (a quit
    // request); may be null. False, with `error` set, when the program cannot
    // be run, exits or prints no path in time; the child is then stopped.
    bool start(const std::string& program, const std::vector<std::string>& arguments,
               std::string& error, int timeoutMs = kStartTimeoutMs, bool (*cancelled)() = nullptr);
    // The demo's simulator: findProgram(devicesimPath, this executable),
    // started without scanning (the application starts it). False, with
    // `error` telling the user why, when it cannot be found or started.
    bool startForDemo(const std::string& devicesimPath, std::string& error,
                      bool (*cancelled)() = nullptr);
    void stop();
    bool running() { return process_.running(); }
    const std::string& ptyPath() const { return ptyPath_; }
    pid_t pid() const { return process_.pid(); }

    // The simulator program: `explicitPath` when given; otherwise the first
    // executable sonatiles-devicesim next to `executable`, in its tools/
    // folder, or in its parent's tools/ folder (a build tree). An invalid
    // File when none exists.
    static juce::File findProgram(const std::string& explicitPath, const juce::File& executable);

private:
    // Stops the child and gives the reason for a failed start.
    bool fail(std::string& error, const std::string& reason);

    ChildProcess process_;
    std::string ptyPath_;
};
