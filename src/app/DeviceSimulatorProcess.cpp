/*
 * Finds the simulator program, launches it with piped input and output and turns its first output
 * line into ptyPath_. startForDemo() goes through findProgram() and start(). Once start() has
 * begun, a failure goes through fail(), which stops the child, so ptyPath_ is non-empty only after
 * a successful start and until the next stop(). A start() first stops the child of an earlier one,
 * so one object runs at most one simulator.
 */
#include "app/DeviceSimulatorProcess.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <unistd.h>

DeviceSimulatorProcess::~DeviceSimulatorProcess() {
    stop();
}

juce::File DeviceSimulatorProcess::findProgram(const std::string& explicitPath,
                                               const juce::File& executable) {
    if (!explicitPath.empty()) {
        // getChildFile() returns an absolute path unchanged, so this accepts both absolute paths
        // and paths relative to the working directory. A given path that is no file ends the
        // search; the standard places are not tried instead.
        const juce::File given =
            juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(explicitPath));
        return given.existsAsFile() ? given : juce::File();
    }
    const juce::File folder = executable.getParentDirectory();
    // The order is the preference. A file without execute permission is passed over and the next
    // place is tried.
    for (const juce::File& candidate :
         {folder.getChildFile(kProgramName),
          folder.getChildFile("tools").getChildFile(kProgramName),
          folder.getParentDirectory().getChildFile("tools").getChildFile(kProgramName)})
        if (candidate.existsAsFile() &&
            ::access(candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
            return candidate;
    return juce::File();
}

bool DeviceSimulatorProcess::start(const std::string& program,
                                   const std::vector<std::string>& arguments, std::string& error,
                                   int timeoutMs, bool (*cancelled)()) {
    // Also clears ptyPath_, so a failed restart cannot leave the previous child's path behind.
    stop();
    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.emplace_back("--exit-on-eof");
    ChildProcess::Options options;
    options.input = ChildProcess::Stream::pipe();
    options.output = ChildProcess::Stream::pipe();
    options.error = ChildProcess::Stream::inherit();
    options.searchPath = false;
    options.parentDeathSignal = SIGTERM;
    if (!process_.start(std::move(all), options))
        return fail(error, "cannot start the simulator: " + process_.error());

    // The first line is the pty's path.
    std::string line;
    std::function<bool()> cancel;
    if (cancelled != nullptr)
        cancel = cancelled;
    switch (process_.readLine(line, std::chrono::milliseconds(timeoutMs), cancel)) {
    case ChildProcess::ReadResult::Line:
        break;
    case ChildProcess::ReadResult::Cancelled:
        return fail(error, "cancelled");
    case ChildProcess::ReadResult::TimedOut:
        return fail(error, "the simulator printed no device path within " +
                               std::to_string(timeoutMs / 1000) + " s");
    case ChildProcess::ReadResult::Ended:
        return fail(error, "the simulator ended without printing a device path");
    }
    // An absolute path such as /dev/pts/5 passes; an empty line or a message printed in its place
    // does not.
    if (line.empty() || line[0] != '/')
        return fail(error, "the simulator printed no device path");
    ptyPath_ = line;
    return true;
}

// The reason arrives as a finished string, so stopping the child cannot change it. It returns
// false so that start() can report and leave in one statement.
bool DeviceSimulatorProcess::fail(std::string& error, const std::string& reason) {
    error = reason;
    stop();
    return false;
}

void DeviceSimulatorProcess::stop() {
    process_.stop(SIGTERM, std::chrono::milliseconds(kStopTimeoutMs));
    ptyPath_.clear();
}

bool DeviceSimulatorProcess::startForDemo(const std::string& devicesimPath, std::string& error,
                                          bool (*cancelled)()) {
    const juce::File program = findProgram(
        devicesimPath, juce::File::getSpecialLocation(juce::File::currentExecutableFile));
    if (program == juce::File()) {
        error = devicesimPath.empty() ? std::string("cannot find ") + kProgramName +
                                            " next to this program; give it with --devicesim PATH"
                                      : "no simulator program at " + devicesimPath;
        return false;
    }
    // Receives the bare reason, so the caller's error gets a single complete sentence.
    std::string why;
    if (!start(program.getFullPathName().toStdString(), {"--no-scan-on-start"}, why,
               kStartTimeoutMs, cancelled)) {
        error = "the device simulator did not start: " + why;
        return false;
    }
    return true;
}
