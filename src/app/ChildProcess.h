#pragma once

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Another program run as a child process: the device simulator of the demo,
// and the servers, tools and the program itself that the tests and
// benchmarks run beside them.
//
// Its standard streams each go to /dev/null, to a file, to a pipe of ours or
// to our own. Started with the signal mask cleared and SIGPIPE at its
// default; a program that cannot be run is reported by start(), not by an
// exit code later. The system sends it a signal of our choice (SIGKILL unless
// told otherwise) should this process die first. Stopped on destruction if
// it still runs, as stop() does: SIGTERM, so that a server can unregister,
// and SIGKILL after five seconds.
//
// Not thread-safe: one thread at a time uses an object (the message thread
// for the simulator, the test's thread in the tests).
class ChildProcess {
public:
    // Where one of the child's standard streams goes.
    struct Stream {
        enum Kind { Null, Inherit, Pipe, File };
        Kind kind = Null;
        std::string path;    // File
        bool append = false; // File: append to it instead of emptying it first

        static Stream null() { return {}; }
        static Stream inherit() { return {Inherit, "", false}; }
        static Stream pipe() { return {Pipe, "", false}; }
        static Stream file(std::string path, bool append = false) {
            return {File, std::move(path), append};
        }
    };

    struct Options {
        Stream input;
        Stream output;
        Stream error;
        // Looks arguments[0] up on PATH when it holds no slash.
        bool searchPath = true;
        // "NAME=value" entries that replace (or add to) this process's
        // environment in the child.
        std::vector<std::string> environment;
        // Sent to the child when this process dies (strictly: when the
        // thread that started it ends, so start long-lived children from a
        // thread that lives as long as they should).
        int parentDeathSignal = SIGKILL;

        // Standard output and error both appended to one file.
        static Options outputTo(const std::string& file) {
            Options options;
            options.output = Stream::file(file, true);
            options.error = Stream::file(file, true);
            return options;
        }
    };

    enum class ReadResult { Line, TimedOut, Ended, Cancelled };

    static constexpr std::chrono::milliseconds kStopGrace{5000};

    ChildProcess() = default;
    // Start at once (with every stream on /dev/null when no options are
    // given); see started().
    explicit ChildProcess(std::vector<std::string> arguments);
    ChildProcess(std::vector<std::string> arguments, Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Runs arguments[0] with the rest as its arguments, after killing a
    // child still running from before. False, with error() telling why, when
    // no process runs afterwards: no arguments, a pipe or a stream's file
    // that cannot be opened, or a program that cannot be run.
    bool start(std::vector<std::string> arguments, Options options);
    // Starts the same program again if it has ended (a JACK client that
    // failed to connect while the machine was busy).
    bool restartIfEnded();

    // Whether the last start ran the program (it may have ended since).
    bool started() const { return started_; }
    const std::string& error() const { return error_; }
    // The process id while it has not been reaped, else -1.
    pid_t pid() const { return pid_; }
    // Reaps the child if it has ended.
    bool running();

    // Sends a signal; false when there is no child.
    bool sendSignal(int signal);
    // Waits for the child to end by itself; false, with the child killed,
    // when it has not ended within the timeout.
    bool waitForExit(std::chrono::milliseconds timeout);
    // The signal, then up to `grace` for the child to end, then SIGKILL;
    // reaps it and closes our ends of its pipes.
    void stop(int signal = SIGTERM, std::chrono::milliseconds grace = kStopGrace);
    // SIGKILL at once, and reaps.
    void kill() { stop(SIGKILL, std::chrono::milliseconds(0)); }

    // The exit code of a child that has ended by itself (127: the program
    // could not be run), or -1.
    int exitCode() const;
    // The wait status of the child once reaped, or -1.
    int waitStatus() const { return waitStatus_; }

    // Our end of the child's standard input pipe, or -1.
    int inputFd() const { return inputFd_; }
    void closeInput();

    // The next whole line of the child's standard output pipe, without its
    // line end. `cancelled`, when given, is asked every 50 ms while waiting.
    ReadResult readLine(std::string& line, std::chrono::milliseconds timeout,
                        const std::function<bool()>& cancelled = {});

private:
    void reaped(int status);
    void closePipes();

    std::vector<std::string> arguments_;
    Options options_;
    pid_t pid_ = -1;
    bool started_ = false;
    int waitStatus_ = -1;
    std::string error_;
    int inputFd_ = -1;
    int outputFd_ = -1;
    std::string buffered_;
};
