#pragma once

#include <functional>

// SIGINT and SIGTERM as a request to quit. The signal handler only sets a
// flag and writes one byte into a pipe; the message loop watches the pipe's
// read end, so a quit signal wakes the message thread and nothing polls for
// it. A second signal while shutting down ends the program at once.
class QuitSignalWatcher {
public:
    // Installs the handlers (and ignores SIGPIPE, so that a TCP destination
    // that goes away does not end the program). Once, on the main thread,
    // before any other thread starts.
    static void installHandlers();
    // Whether a quit signal came. Any thread.
    static bool requested();

    // Calls onQuit on the message thread when a quit signal arrives, also for
    // one that came before the watcher was made. Message thread; the
    // framework must be initialised.
    explicit QuitSignalWatcher(std::function<void()> onQuit);
    ~QuitSignalWatcher();
    QuitSignalWatcher(const QuitSignalWatcher&) = delete;
    QuitSignalWatcher& operator=(const QuitSignalWatcher&) = delete;

private:
    std::function<void()> onQuit_;
};
