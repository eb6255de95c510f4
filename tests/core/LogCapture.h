/*
 * Installs a LogSink callback that stores each line with its stream under a mutex, so threads can
 * log while a test reads copies of the lines.
 */
#pragma once

#include "core/LogSink.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Collects the program's message lines while it lives, instead of printing
// them, and puts back whatever capture was installed before.
class LogCapture {
public:
    LogCapture() {
        previous_ = LogSink::setCapture([this](LogSink::Stream stream, const std::string& line) {
            const std::lock_guard<std::mutex> guard(lock_);
            lines_.emplace_back(stream, line);
        });
    }
    // Nested captures must end in reverse order; otherwise a callback into a destroyed object
    // would be put back.
    ~LogCapture() { LogSink::setCapture(std::move(previous_)); }
    // The installed callback holds this object's address, so a copy would collect nothing itself.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines(LogSink::Stream stream) const {
        const std::lock_guard<std::mutex> guard(lock_);
        std::vector<std::string> result;
        for (const auto& [s, line] : lines_)
            if (s == stream)
                result.push_back(line);
        return result;
    }
    std::vector<std::string> out() const { return lines(LogSink::Stream::Out); }
    std::vector<std::string> errors() const { return lines(LogSink::Stream::Error); }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<LogSink::Stream, std::string>> lines_;
    LogSink::Capture previous_;
};
