#pragma once

#include "app/StatusMessage.h"

#include <juce_core/juce_core.h>

#include <string>

// Where the data recording's files go (the user's desktop folder unless
// changed) and the logging problem the windows show, which is also written on
// standard error as it is reported. The recording itself is the DataLogger's.
//
// Threads: directory, report and the status any thread (a log writer reports
// a failed write from its own); the rest on the message thread.
class LoggingService {
public:
    LoggingService();
    LoggingService(const LoggingService&) = delete;
    LoggingService& operator=(const LoggingService&) = delete;

    // Any thread.
    std::string directory() const;
    void setDirectory(const std::string& directory);
    // Creates the folder if it is missing. On failure reports "Cannot create
    // log folder " + path and returns false.
    bool prepareDirectory();

    // Any thread.
    void report(const std::string& text) { status_.report(text); }
    void clear();
    // occurred and message any thread.
    const StatusMessage& status() const { return status_; }

private:
    StatusMessage status_{StatusMessage::Echo::StandardError};
    mutable juce::CriticalSection lock_; // leaf, for the folder
    std::string directory_;              // guarded by lock_
};
