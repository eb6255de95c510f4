#pragma once

#include "touchlatency/DeviceFrames.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace touchlatency {

// The device side of a pseudo-terminal: the bench writes the device's bytes
// to the master side and reads what the program sends; the program opens the
// slave side by its path as its sensor device.
class Pty {
public:
    Pty() {
        char name[128] = {};
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            return;
        termios settings{};
        tcgetattr(slave_, &settings);
        cfmakeraw(&settings);
        tcsetattr(slave_, TCSANOW, &settings);
        path_ = name;
    }
    ~Pty() {
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    bool isOpen() const { return !path_.empty(); }
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    void send(const Bytes& bytes) const {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (errno != EINTR && errno != EAGAIN)
                return;
        }
    }
    // Whatever the program wrote, after up to timeoutMs for the first byte.
    Bytes receive(int timeoutMs) const {
        Bytes result;
        int wait = timeoutMs;
        for (;;) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, wait) <= 0 || (p.revents & POLLIN) == 0)
                return result;
            std::uint8_t buffer[256];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0)
                return result;
            result.insert(result.end(), buffer, buffer + n);
            wait = 20;
        }
    }

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

} // namespace touchlatency
