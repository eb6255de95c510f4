#include "app/DeviceSimulatorProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

DeviceSimulatorProcess::~DeviceSimulatorProcess() {
    stop();
}

juce::File DeviceSimulatorProcess::findProgram(const std::string& explicitPath,
                                               const juce::File& executable) {
    if (!explicitPath.empty()) {
        const juce::File given =
            juce::File::getCurrentWorkingDirectory().getChildFile(juce::String(explicitPath));
        return given.existsAsFile() ? given : juce::File();
    }
    const juce::File folder = executable.getParentDirectory();
    for (const juce::File& candidate :
         {folder.getChildFile(kProgramName),
          folder.getChildFile("tools").getChildFile(kProgramName),
          folder.getParentDirectory().getChildFile("tools").getChildFile(kProgramName)})
        if (candidate.existsAsFile() &&
            ::access(candidate.getFullPathName().toRawUTF8(), X_OK) == 0)
            return candidate;
    return juce::File();
}

bool DeviceSimulatorProcess::start(const std::string& program,
                                   const std::vector<std::string>& arguments, std::string& error,
                                   int timeoutMs, bool (*cancelled)()) {
    stop();
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    if (::pipe2(output, O_CLOEXEC) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        ::close(input[0]);
        ::close(input[1]);
        return false;
    }

    std::vector<std::string> all{program};
    all.insert(all.end(), arguments.begin(), arguments.end());
    all.emplace_back("--exit-on-eof");
    std::vector<char*> argv;
    for (std::string& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("cannot start the simulator: ") + std::strerror(errno);
        for (int fd : {input[0], input[1], output[0], output[1]})
            ::close(fd);
        return false;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(input[0], STDIN_FILENO);
        ::dup2(output[1], STDOUT_FILENO);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    pid_ = pid;
    ::close(input[0]);
    ::close(output[1]);
    stdinFd_ = input[1];
    stdoutFd_ = output[0];

    // The first line is the pty's path.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        if (cancelled != nullptr && cancelled()) {
            error = "cancelled";
            stop();
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            error = "the simulator printed no device path within " +
                    std::to_string(timeoutMs / 1000) + " s";
            stop();
            return false;
        }
        struct pollfd entry {
            stdoutFd_, POLLIN, 0
        };
        const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 50)));
        if (ready < 0 && errno != EINTR) {
            error = std::string("cannot read from the simulator: ") + std::strerror(errno);
            stop();
            return false;
        }
        if (ready <= 0)
            continue;
        char c;
        const ssize_t count = ::read(stdoutFd_, &c, 1);
        if (count < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count <= 0) {
            error = "the simulator ended without printing a device path";
            stop();
            return false;
        }
        if (c == '\n')
            break;
        line.push_back(c);
    }
    if (line.empty() || line[0] != '/') {
        error = "the simulator printed no device path";
        stop();
        return false;
    }
    ptyPath_ = line;
    return true;
}

bool DeviceSimulatorProcess::running() {
    if (pid_ <= 0)
        return false;
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_ || (result < 0 && errno == ECHILD)) {
        pid_ = -1;
        return false;
    }
    return true;
}

void DeviceSimulatorProcess::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopTimeoutMs);
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
            pid_ = -1;
        }
    }
    closePipes();
    ptyPath_.clear();
}

void DeviceSimulatorProcess::closePipes() {
    if (stdinFd_ >= 0)
        ::close(stdinFd_);
    if (stdoutFd_ >= 0)
        ::close(stdoutFd_);
    stdinFd_ = -1;
    stdoutFd_ = -1;
}
