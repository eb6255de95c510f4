#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <string>

class MainApplicationController;

// The switch of the data recording: while it is on, every MIDI message from
// the keyboard and every touch and key-angle frame of the sensor device is
// appended, with its time, to three binary files in the controller's logging
// folder: "midiLog_" + t + ".bin" (written by the MIDI input controller),
// "keyTouchLog_" + t + ".bin" and "keyAngleLog_" + t + ".bin" (written by the
// sensor device), t being the start time in whole seconds since 1970 UTC.
//
// The writers guard every record write and every open and close of their
// files with one lock per file owner, and test their logging flag under it;
// the switch turns the flags off before any file is closed, so no record is
// ever being written to a file while it is closed.
//
// A file that cannot be opened (or a logging folder that cannot be created)
// is reported through the controller's logging error, which the windows show
// and which is also written on standard error; the other files are still
// recorded. A successful start clears the error. A file that stops being
// written during a recording (a full disk) is reported the same way, once per
// recording: "Cannot write log file " + path + ": " + reason; the recording
// goes on with the other files.
//
// Threads: start and stop run on the message thread (the menu command, the
// headless start-up, the OSC control commands); isActive() may be read from
// any thread. A write failure is reported on the thread of the writer that
// found it (MIDI input or device I/O thread, or the one closing the files).
class DataLogger {
public:
    static constexpr const char* kMidiLogPrefix = "midiLog_";
    static constexpr const char* kTouchLogPrefix = "keyTouchLog_";
    static constexpr const char* kAngleLogPrefix = "keyAngleLog_";
    static constexpr const char* kSuffix = ".bin";

    explicit DataLogger(MainApplicationController& controller);
    // Stops a recording in progress: the writers report write failures to
    // this object, so their files are closed before it goes.
    ~DataLogger();
    DataLogger(const DataLogger&) = delete;
    DataLogger& operator=(const DataLogger&) = delete;

    // Stops a recording in progress, then opens the three files named after
    // the current time in the logging folder (created when missing) and
    // switches the writers on. False when any file could not be opened; the
    // files that did open are recorded all the same.
    bool startLogging();
    // Switches the writers off, then closes the files. Nothing happens when
    // logging is off.
    void stopLogging();
    bool loggingActive() const { return active_.load(); }

    // The time the current (or last) recording's names were made from.
    std::int64_t recordingTime() const { return recordingTime_.load(); }

    // "midiLog_1700000000.bin" and so on.
    static std::string fileName(const char* prefix, std::int64_t seconds);
    // directory + "/" + name, or name alone when directory is empty.
    static std::string filePath(const std::string& directory, const std::string& name);

private:
    // A writer's file stopped being written. Writer's thread, its lock held.
    void writeFailed(const std::string& path, const std::string& reason);

    MainApplicationController& controller_;
    std::atomic<bool> active_{false};
    std::atomic<std::int64_t> recordingTime_{0};
    // Set by the first write failure of a recording; cleared at its start.
    std::atomic<bool> writeFailureReported_{false};
    // Serialises start and stop.
    juce::CriticalSection switchLock_;
};
