#include "app/DataLogger.h"

#include "app/EngineParts.h"
#include "app/MainApplicationController.h"

#include <cstdio>
#include <vector>

namespace {

// Whether the file can be opened for writing (it is created if missing and
// left as it is otherwise; the writer truncates it when it opens it).
bool canWrite(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr)
        return false;
    std::fclose(file);
    return true;
}

} // namespace

DataLogger::DataLogger(MainApplicationController& controller) : controller_(controller) {}

DataLogger::~DataLogger() {
    // The writers' failure handlers point here.
    stopLogging();
}

void DataLogger::writeFailed(const std::string& path, const std::string& reason) {
    if (writeFailureReported_.exchange(true))
        return;
    controller_.reportLoggingError("Cannot write log file " + path + ": " + reason);
}

std::string DataLogger::fileName(const char* prefix, std::int64_t seconds) {
    return std::string(prefix) + std::to_string(seconds) + kSuffix;
}

std::string DataLogger::filePath(const std::string& directory, const std::string& name) {
    return directory.empty() ? name : directory + "/" + name;
}

bool DataLogger::startLogging() {
    const juce::ScopedLock sl(switchLock_);
    if (active_.load())
        stopLogging();

    const std::int64_t seconds = juce::Time::currentTimeMillis() / 1000;
    recordingTime_ = seconds;
    const std::string midiName = fileName(kMidiLogPrefix, seconds);
    const std::string touchName = fileName(kTouchLogPrefix, seconds);
    const std::string angleName = fileName(kAngleLogPrefix, seconds);

    const std::string directory = controller_.loggingDirectory();
    const bool folderReady = controller_.prepareLoggingDirectory();

    // A recording that silently goes nowhere loses the whole session, so
    // every file that cannot be opened is named to the user. (A folder that
    // cannot be created has been reported already.)
    std::vector<std::string> failed;
    if (folderReady)
        for (const std::string* name : {&midiName, &touchName, &angleName}) {
            const std::string path = filePath(directory, *name);
            if (!canWrite(path))
                failed.push_back(path);
        }

    MidiInputController& midi = controller_.midiInputController();
    SonatileDevice& device = controller_.sensorDevice();
    writeFailureReported_ = false;
    const auto onWriteFailure = [this](const std::string& path, const std::string& reason) {
        writeFailed(path, reason);
    };
    midi.createLogFile(midiName, directory, onWriteFailure);
    device.createLogFiles(touchName, angleName, directory, onWriteFailure);

    // Reported before the writers start, so that a write failure of this
    // recording is not cleared by its own start.
    bool ok = folderReady;
    if (folderReady && failed.empty()) {
        controller_.clearLoggingError();
    } else if (folderReady) {
        std::string text = failed.size() == 1 ? "Cannot open log file " : "Cannot open log files ";
        for (std::size_t i = 0; i < failed.size(); ++i)
            text += (i == 0 ? "" : ", ") + failed[i];
        controller_.reportLoggingError(text);
        ok = false;
    }
    midi.setLogging(true);
    device.setLogging(true);
    active_ = true;
    return ok;
}

void DataLogger::stopLogging() {
    const juce::ScopedLock sl(switchLock_);
    if (!active_.load())
        return;
    MidiInputController& midi = controller_.midiInputController();
    SonatileDevice& device = controller_.sensorDevice();
    // Flags first: a writer tests its flag under its file lock, so once the
    // flags are off no new record starts, and the close waits for one that
    // is being written.
    midi.setLogging(false);
    device.setLogging(false);
    if (midi.logFileCreated())
        midi.closeLogFile();
    if (device.logFilesOpen())
        device.closeLogFiles();
    active_ = false;
}
