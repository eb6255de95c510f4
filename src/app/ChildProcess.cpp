/*
 * Forks and execs a program, holds our ends of its pipes and reaps it. start() blocks until a
 * close-on-exec pipe tells whether exec worked, so a failed launch is known on return. pid_ stays
 * positive until the child is reaped; running() and stop() do that, and waitForExit() and
 * restartIfEnded() build on them. The pipe ends outlive the child, so readLine() can still fetch
 * what it wrote, until stop() or a new start() closes them.
 */
#include "app/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string systemError(const std::string& what) {
    return what + ": " + std::strerror(errno);
}

// How the child opens a stream's file (or /dev/null).
int openFlags(const ChildProcess::Stream& stream, bool forInput) {
    if (forInput)
        return O_RDONLY | O_CLOEXEC;
    return O_WRONLY | O_CREAT | O_CLOEXEC | (stream.append ? O_APPEND : O_TRUNC);
}

// This process's environment with the given entries put in place of those
// of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& entries) {
    std::vector<std::string> result;
    // Names are compared up to the '=': given "PATH=/x", an inherited "PATH=/usr/bin" is dropped
    // while "PATHEXT=1" stays.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(entries.begin(), entries.end(), [&](const auto& other) {
            return other.substr(0, other.find('=')) == name;
        });
        if (!replaced)
            result.push_back(entry);
    }
    result.insert(result.end(), entries.begin(), entries.end());
    return result;
}

// The pointers lead into the given strings, which must stay alive and unchanged until exec. The
// closing null marks the end of the list for exec.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> result;
    for (std::string& s : strings)
        result.push_back(s.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

ChildProcess::ChildProcess(std::vector<std::string> arguments) {
    start(std::move(arguments), Options());
}

ChildProcess::ChildProcess(std::vector<std::string> arguments, Options options) {
    start(std::move(arguments), std::move(options));
}

ChildProcess::~ChildProcess() {
    stop();
}

bool ChildProcess::start(std::vector<std::string> arguments, Options options) {
    // Ends and reaps an earlier child and closes its pipes before the fields that describe it are
    // reset.
    kill();
    arguments_ = std::move(arguments);
    options_ = std::move(options);
    started_ = false;
    waitStatus_ = -1;
    error_.clear();
    buffered_.clear();
    if (arguments_.empty()) {
        error_ = "no program given";
        return false;
    }
    if (options_.error.kind == Stream::Pipe) {
        error_ = "standard error cannot go to a pipe";
        return false;
    }

    // Everything the child needs is made before the fork: between fork and
    // exec only async-signal-safe calls are allowed.
    int input[2] = {-1, -1};
    int output[2] = {-1, -1};
    int failure[2] = {-1, -1};
    // Descriptors start at -1, so this closes just those that were made, even when a later pipe2
    // failed.
    const auto closeAll = [&] {
        for (int fd : {input[0], input[1], output[0], output[1], failure[0], failure[1]})
            if (fd >= 0)
                ::close(fd);
    };
    if ((options_.input.kind == Stream::Pipe && ::pipe2(input, O_CLOEXEC) != 0) ||
        (options_.output.kind == Stream::Pipe && ::pipe2(output, O_CLOEXEC) != 0) ||
        ::pipe2(failure, O_CLOEXEC) != 0) {
        error_ = systemError("cannot create a pipe");
        closeAll();
        return false;
    }
    // The child's end of each stream: a pipe's end or a path to open.
    const Stream* streams[3] = {&options_.input, &options_.output, &options_.error};
    // The child reads from the input pipe and writes to the output pipe; the opposite ends stay
    // with us.
    const int pipeEnds[3] = {input[0], output[1], -1};
    const char* paths[3] = {nullptr, nullptr, nullptr};
    int flags[3] = {0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        if (streams[i]->kind == Stream::Null)
            paths[i] = "/dev/null";
        else if (streams[i]->kind == Stream::File)
            paths[i] = streams[i]->path.c_str();
        flags[i] = openFlags(*streams[i], i == 0);
    }
    std::vector<std::string> args = arguments_;
    std::vector<char*> argv = pointersTo(args);
    std::vector<std::string> env = environmentWith(options_.environment);
    std::vector<char*> envp = pointersTo(env);
    const bool searchPath = options_.searchPath;
    const int deathSignal = options_.parentDeathSignal;

    // Taken before the fork, so the child can tell whether its parent is still the same process.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error_ = systemError("cannot start " + arguments_[0]);
        closeAll();
        return false;
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, deathSignal);
        // A parent that died before prctl took effect would never trigger the death signal, so the
        // child checks for that and leaves.
        if (::getppid() != parent)
            ::_exit(127);
        for (int i = 0; i < 3; ++i) {
            if (streams[i]->kind == Stream::Inherit)
                continue;
            // Opened close-on-exec: only the copy made by dup2 stays open,
            // unless the file got the stream's own number.
            const int fd = paths[i] != nullptr ? ::open(paths[i], flags[i], 0644) : pipeEnds[i];
            // When fd already equals i, dup2 would do nothing and leave close-on-exec set, and the
            // stream would vanish at exec; clearing the flag keeps it open.
            if (fd < 0 || !(fd == i ? ::fcntl(fd, F_SETFD, 0) == 0 : ::dup2(fd, i) == i)) {
                const int code = errno;
                (void)!::write(failure[1], &code, sizeof code);
                ::_exit(127);
            }
        }
        // The signal mask and ignored signals survive exec, so both are reset here for the new
        // program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (searchPath)
            ::execvpe(argv[0], argv.data(), envp.data());
        else
            ::execve(argv[0], argv.data(), envp.data());
        // Reached only when exec failed, since a successful exec does not return.
        const int code = errno;
        (void)!::write(failure[1], &code, sizeof code);
        ::_exit(127);
    }

    // Our copy of the failure pipe's write end must be closed before the read below, or that read
    // would never see the end of the pipe and start() would hang.
    pid_ = pid;
    ::close(failure[1]);
    failure[1] = -1;
    if (input[0] >= 0)
        ::close(input[0]);
    // While we held this write end, readLine() could not see the end of the output after the child
    // exits.
    if (output[1] >= 0)
        ::close(output[1]);
    inputFd_ = input[1];
    outputFd_ = output[0];
    // The failure pipe closes on a successful exec, or brings the reason.
    int code = 0;
    ssize_t got;
    while ((got = ::read(failure[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    ::close(failure[0]);
    // Zero bytes mean exec succeeded. A whole int is the child's errno, put back into ours so that
    // ENOENT reads "cannot run x: No such file or directory". That child is exiting with 127 and
    // is reaped here, so no zombie remains.
    if (got == static_cast<ssize_t>(sizeof code)) {
        errno = code;
        error_ = systemError("cannot run " + arguments_[0]);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped(status);
        closePipes();
        return false;
    }
    started_ = true;
    return true;
}

bool ChildProcess::restartIfEnded() {
    if (running())
        return true;
    if (arguments_.empty())
        return false;
    // Both members are passed by value, so start() works on copies while it overwrites them.
    return start(arguments_, options_);
}

bool ChildProcess::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    // WNOHANG makes this return 0 at once while the child still runs.
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
        reaped(status);
        return false;
    }
    // The child was already reaped elsewhere; its status is lost, so waitStatus_ stays -1.
    if (result < 0 && errno == ECHILD) {
        pid_ = -1;
        return false;
    }
    return true;
}

bool ChildProcess::sendSignal(int signal) {
    // The check on pid_ matters: kill() with -1 would signal every process we may signal.
    return pid_ > 0 && ::kill(pid_, signal) == 0;
}

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    // Polls every 5 ms; running() reaps the child as soon as it has ended. With no child the
    // result is true at once.
    while (running()) {
        if (Clock::now() > end) {
            kill();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void ChildProcess::stop(int signal, std::chrono::milliseconds grace) {
    if (pid_ > 0) {
        ::kill(pid_, signal);
        const auto end = Clock::now() + grace;
        while (running() && Clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Still not reaped after the grace time. SIGKILL cannot be caught, so the wait below may
        // block without a limit of its own.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            pid_t result;
            while ((result = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
            }
            if (result == pid_)
                reaped(status);
            pid_ = -1;
        }
    }
    // Done even without a child, because one that ended by itself leaves our pipe ends open.
    closePipes();
}

int ChildProcess::exitCode() const {
    // A program that returns 3 gives 3; one ended by a signal gives -1, as does one not yet
    // reaped.
    return waitStatus_ >= 0 && WIFEXITED(waitStatus_) ? WEXITSTATUS(waitStatus_) : -1;
}

void ChildProcess::closeInput() {
    if (inputFd_ >= 0)
        ::close(inputFd_);
    inputFd_ = -1;
}

ChildProcess::ReadResult ChildProcess::readLine(std::string& line,
                                                std::chrono::milliseconds timeout,
                                                const std::function<bool()>& cancelled) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        // Buffered text is searched first, so a line that came with an earlier chunk is returned
        // even with a zero timeout. After reading "ab\ncd" this call returns "ab" and "cd" waits
        // for its newline.
        const auto newline = buffered_.find('\n');
        if (newline != std::string::npos) {
            line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return ReadResult::Line;
        }
        if (outputFd_ < 0)
            return ReadResult::Ended;
        if (cancelled && cancelled())
            return ReadResult::Cancelled;
        // Rounds down to whole milliseconds, so less than 1 ms left counts as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return ReadResult::TimedOut;
        pollfd entry{outputFd_, POLLIN, 0};
        // With 120 ms left, poll waits 50 ms if there is a cancel check, else the full 120.
        const long long slice = cancelled ? std::min<long long>(left.count(), 50) : left.count();
        const int ready = ::poll(&entry, 1, static_cast<int>(slice));
        if (ready < 0 && errno != EINTR)
            return ReadResult::Ended;
        // A slice that ran out or an interrupted poll goes round again, to check cancellation and
        // the time left.
        if (ready <= 0)
            continue;
        char chunk[4096];
        const ssize_t count = ::read(outputFd_, chunk, sizeof chunk);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // Zero means that no process holds the write end any more.
        if (count <= 0)
            return ReadResult::Ended;
        buffered_.append(chunk, static_cast<std::size_t>(count));
    }
}

void ChildProcess::reaped(int status) {
    waitStatus_ = status;
    // The system may reuse the number once the child is reaped, so it must not be signalled again.
    pid_ = -1;
}

void ChildProcess::closePipes() {
    closeInput();
    if (outputFd_ >= 0)
        ::close(outputFd_);
    outputFd_ = -1;
}
