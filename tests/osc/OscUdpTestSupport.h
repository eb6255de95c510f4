#pragma once

// Helpers for tests that exchange OSC over real UDP on the loopback
// interface: free ports, plain UDP sockets, liblo's command-line tools as
// child processes (killed in every case), and a handler that records what
// arrives on another thread.

#include "app/ChildProcess.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscHandler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lo/lo.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace osctest {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kTimeout{10000};

// Polls `condition` every few milliseconds until it holds or the timeout
// passes; returns its last value.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = kTimeout) {
    const auto end = Clock::now() + timeout;
    while (!condition()) {
        if (Clock::now() > end)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A UDP socket (close-on-exec), bound to address:port (port 0 = any free
// one), closed on destruction.
class UdpSocket {
public:
    explicit UdpSocket(const char* address = "127.0.0.1", int port = 0) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t length = sizeof sa;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &length);
        port_ = ntohs(sa.sin_port);
    }
    ~UdpSocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int port() const { return port_; }

    bool sendTo(int port, const void* data, std::size_t size, const char* address = "127.0.0.1") {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address, &sa.sin_addr);
        return ::sendto(fd_, data, size, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
               static_cast<ssize_t>(size);
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A UDP port that was free a moment ago (on every interface).
inline int freeUdpPort() {
    UdpSocket probe("0.0.0.0", 0);
    return probe.port();
}

// A program with its standard output on a pipe (standard error dropped);
// killed and reaped on destruction whatever happened in the test.
inline ChildProcess::Options outputOnAPipe() {
    ChildProcess::Options options;
    options.output = ChildProcess::Stream::pipe();
    return options;
}

// Runs the program and waits for it to exit successfully.
inline bool runToSuccess(const std::vector<std::string>& args) {
    ChildProcess child(args);
    return child.started() && child.waitForExit(kTimeout) && child.exitCode() == 0;
}

// Runs liblo's oscsend to 127.0.0.1 (or `host`) and waits for it to finish.
// Arguments after the port: path, types, values.
inline bool oscsend(int port, const std::vector<std::string>& message,
                    const std::string& host = "127.0.0.1") {
    std::vector<std::string> args{"oscsend", host, std::to_string(port)};
    args.insert(args.end(), message.begin(), message.end());
    return runToSuccess(args);
}

// liblo's oscdump listening on a free UDP port (every interface). Lines are
// returned without the time tag oscdump puts in front: "/path types args".
class OscDump {
public:
    static constexpr const char* kProbePath = "/oscdump-probe";

    // Starts oscdump and waits until it prints a probe message sent to it.
    // A port taken in the meantime by someone else makes oscdump exit; then
    // another port is tried.
    OscDump() {
        for (int attempt = 0; attempt < 5 && !ready_; ++attempt) {
            port_ = freeUdpPort();
            process_ = std::make_unique<ChildProcess>(
                std::vector<std::string>{"oscdump", "-L", std::to_string(port_)}, outputOnAPipe());
            ready_ = process_->started() && waitForProbe();
        }
    }

    bool ready() const { return ready_; }
    int port() const { return port_; }

    // The next line that is not a probe; false after the timeout.
    bool nextLine(std::string& line, std::chrono::milliseconds timeout = kTimeout) {
        std::string raw;
        while (process_->readLine(raw, timeout) == ChildProcess::ReadResult::Line) {
            const auto space = raw.find(' ');
            line = space == std::string::npos ? raw : raw.substr(space + 1);
            if (line.rfind(kProbePath, 0) != 0)
                return true;
        }
        return false;
    }

    // The next `count` lines; fewer if they do not arrive in time.
    std::vector<std::string> lines(std::size_t count) {
        std::vector<std::string> result;
        std::string line;
        while (result.size() < count && nextLine(line))
            result.push_back(line);
        return result;
    }

    // Lines until (and without) the first one that begins with `marker`;
    // also stops on a timeout.
    std::vector<std::string> linesUntil(const std::string& marker) {
        std::vector<std::string> result;
        std::string line;
        while (nextLine(line)) {
            if (line.rfind(marker, 0) == 0)
                return result;
            result.push_back(line);
        }
        result.push_back("<timed out waiting for " + marker + ">");
        return result;
    }

private:
    bool waitForProbe() {
        lo_address address = lo_address_new("127.0.0.1", std::to_string(port_).c_str());
        bool seen = false;
        const auto end = Clock::now() + kTimeout;
        while (!seen && Clock::now() < end && process_->running()) {
            lo_send(address, kProbePath, "");
            std::string line;
            while (!seen && process_->readLine(line, std::chrono::milliseconds(50)) ==
                                ChildProcess::ReadResult::Line)
                seen = line.find(kProbePath) != std::string::npos;
        }
        lo_address_free(address);
        return seen;
    }

    int port_ = 0;
    bool ready_ = false;
    std::unique_ptr<ChildProcess> process_;
};

// Text of a message as "path types arg arg": ints in decimal, floats with up
// to 6 significant digits, strings as they are, blobs as their size.
inline std::string describe(const char* path, const char* types, int numValues, lo_arg** values) {
    std::ostringstream text;
    text << path << ' ' << types;
    for (int i = 0; i < numValues && types[i] != '\0'; ++i) {
        text << ' ';
        switch (types[i]) {
        case 'i':
            text << oscArgInt32(values[i]);
            break;
        case 'f':
            text << oscArgFloat32(values[i]);
            break;
        case 'd':
            text << oscArgFloat64(values[i]);
            break;
        case 'h':
            text << oscArgInt64(values[i]);
            break;
        case 's':
        case 'S':
            text << oscArgString(values[i]);
            break;
        case 'b':
            text << "blob" << oscArgBlobSize(values[i]);
            break;
        default:
            text << '?';
        }
    }
    return text.str();
}

// Records every message it receives, from any thread, as describe() text
// with the local path; tests wait for a number of messages.
class WaitingHandler : public OscHandler {
public:
    explicit WaitingHandler(OscDispatcher* dispatcher) { setDispatcher(dispatcher); }
    ~WaitingHandler() override { unsubscribeAll(); }

    bool handleMessage(const char* path, const char* types, int numValues, lo_arg** values,
                       void*) override {
        const std::string text = describe(path, types, numValues, values);
        std::function<void(const char*)> action;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            action = onMessage_;
        }
        if (action)
            action(path); // unlocked: it may call back into this handler
        const std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(text);
        changed_.notify_all();
        return true;
    }

    bool waitForCount(std::size_t count, std::chrono::milliseconds timeout = kTimeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    }

    // Waits until a message beginning with `text` has arrived.
    bool waitFor(const std::string& text, std::chrono::milliseconds timeout = kTimeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const std::string& m : messages_)
                if (m.rfind(text, 0) == 0)
                    return true;
            return false;
        });
    }

    // Waits until exactly this message text has arrived.
    bool waitForMessage(const std::string& text, std::chrono::milliseconds timeout = kTimeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const std::string& m : messages_)
                if (m == text)
                    return true;
            return false;
        });
    }

    std::vector<std::string> messages() const {
        const std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }

    // Runs on the delivering thread for each message from then on. Any
    // thread: the test may change it while the server thread delivers.
    void setOnMessage(std::function<void(const char* path)> action) {
        const std::lock_guard<std::mutex> lock(mutex_);
        onMessage_ = std::move(action);
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
    std::function<void(const char* path)> onMessage_; // guarded by mutex_
};

} // namespace osctest
