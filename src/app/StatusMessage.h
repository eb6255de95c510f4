#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <string>

// A problem the windows show until it is cleared: a flag they poll every
// 50 ms and the text that goes with it. One is kept for each service that can
// fail (sensor device, presets, preferences, logging). A status made with
// Echo::StandardError also writes each reported text as a line on standard
// error, through the log sink, as it is reported.
//
// report and clear: the message thread, and for the logging and device
// problems the thread that finds them. occurred and message: any thread. The
// text sits under a leaf lock of its own.
class StatusMessage {
public:
    enum class Echo { None, StandardError };

    explicit StatusMessage(Echo echo = Echo::None) : echo_(echo) {}
    StatusMessage(const StatusMessage&) = delete;
    StatusMessage& operator=(const StatusMessage&) = delete;

    void report(const std::string& text);
    void clear();
    bool occurred() const { return occurred_.load(); }
    std::string message() const;

private:
    const Echo echo_;
    std::atomic<bool> occurred_{false};
    mutable juce::CriticalSection lock_;
    std::string text_;
};
