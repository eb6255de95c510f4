#pragma once

// A program run beside the tests or a benchmark (jackd, JACK's example
// clients), its standard output and error appended to a file (or dropped).
// Terminated, then killed if need be, and reaped on destruction; the system
// kills it as well should the parent die first.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace support {

class ChildProcess {
public:
    // Runs arguments[0] (looked up on PATH) with the rest as its arguments.
    explicit ChildProcess(const std::vector<std::string>& arguments,
                          const std::string& outputFile = "")
        : arguments_(arguments), outputFile_(outputFile) {
        spawn();
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program again if it has ended (a JACK client that failed to
    // connect while the machine was busy with other servers).
    void restartIfEnded() {
        if (!running())
            spawn();
    }

    bool started() const { return pid_ > 0; }

    bool running() {
        if (pid_ <= 0)
            return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return false;
        }
        return true;
    }

    // The process id, or -1 once it has ended.
    int pid() const { return pid_; }

    // The exit code once the process has ended (127: it could not be run).
    int exitCode() const { return exitCode_; }

    // The signal (SIGTERM by default, SIGKILL for a death with no warning),
    // up to five seconds to exit, then SIGKILL.
    void stop(int signal = SIGTERM) {
        if (pid_ <= 0)
            return;
        ::kill(pid_, signal);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }

private:
    void spawn() {
        std::vector<char*> argv;
        for (const auto& argument : arguments_)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const char* output = outputFile_.empty() ? "/dev/null" : outputFile_.c_str();
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls between fork and exec.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent)
                _exit(127);
            const int fd = open(output, O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
                close(fd);
            }
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }

    std::vector<std::string> arguments_;
    std::string outputFile_;
    pid_t pid_ = -1;
    int exitCode_ = -1;
};

} // namespace support
