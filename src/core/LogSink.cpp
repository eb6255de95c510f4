/*
 * Sends each finished line, under one mutex, to the installed capture or else to a C stream. The
 * plain and the printf-style calls all end in write, which picks the destination; formatting is
 * done before the lock is taken. The mutex and the capture are function-local statics, so they
 * exist from their first use, even during static initialisation.
 */
#include "core/LogSink.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace {

std::mutex& sinkLock() {
    static std::mutex lock;
    return lock;
}

LogSink::Capture& installedCapture() {
    static LogSink::Capture capture;
    return capture;
}

std::string format(const char* format, std::va_list arguments) {
    // The measuring pass uses up the list it is given, so it gets a copy and the original stays
    // fresh for the printing pass.
    std::va_list copy;
    va_copy(copy, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0)
        return {};
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    return std::string(text.data(), static_cast<std::size_t>(length));
}

} // namespace

void LogSink::out(const std::string& line) {
    write(Stream::Out, line);
}

void LogSink::error(const std::string& line) {
    write(Stream::Error, line);
}

void LogSink::write(Stream stream, const std::string& line) {
    const std::lock_guard<std::mutex> guard(sinkLock());
    if (const Capture& capture = installedCapture()) {
        // Runs with the lock held: a capture must not log or call setCapture, since the mutex is
        // not recursive.
        capture(stream, line);
        return;
    }
    std::FILE* const file = stream == Stream::Out ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fflush(file);
}

void LogSink::outf(const char* text, ...) {
    std::va_list arguments;
    va_start(arguments, text);
    const std::string line = format(text, arguments);
    va_end(arguments);
    write(Stream::Out, line);
}

void LogSink::errorf(const char* text, ...) {
    std::va_list arguments;
    va_start(arguments, text);
    const std::string line = format(text, arguments);
    va_end(arguments);
    write(Stream::Error, line);
}

LogSink::Capture LogSink::setCapture(Capture capture) {
    const std::lock_guard<std::mutex> guard(sinkLock());
    std::swap(installedCapture(), capture);
    return capture;
}
