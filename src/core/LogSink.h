#pragma once

#include <functional>
#include <string>

// Where the program's messages go: every line the engine, the windows and the
// program print on standard output or standard error passes through here.
// Each line is written whole (a newline added) and flushed, under one lock, so
// lines from different threads never interleave. Tests install a capture,
// which then receives the lines instead of the streams.
//
// Any thread. Not for the real-time threads' per-frame paths: writing a line
// takes a lock and may allocate.
class LogSink {
public:
    enum class Stream { Out, Error };
    using Capture = std::function<void(Stream, const std::string& line)>;

    // One line on standard output.
    static void out(const std::string& line);
    // One line on standard error.
    static void error(const std::string& line);
    static void write(Stream stream, const std::string& line);
    // printf-style forms of the two above.
    static void outf(const char* format, ...) __attribute__((format(printf, 1, 2)));
    static void errorf(const char* format, ...) __attribute__((format(printf, 1, 2)));

    // Replaces the streams with the capture until it is cleared (an empty
    // function). Returns the capture that was installed before.
    static Capture setCapture(Capture capture);
};
