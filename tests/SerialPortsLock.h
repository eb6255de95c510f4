#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Held by the tests that add a serial device of their own to the system's
// list (a link to a simulator's pty under /dev/serial/by-id) and by those
// that read the list, so that one never sees another's device come or go.
// Across processes (the tests run in parallel); blocks until it is free.
class SerialPortsLock {
public:
    SerialPortsLock() : fd_(::open("/tmp/sonatiles-serial-ports.lock", O_RDWR | O_CREAT, 0666)) {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~SerialPortsLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    SerialPortsLock(const SerialPortsLock&) = delete;
    SerialPortsLock& operator=(const SerialPortsLock&) = delete;

private:
    int fd_;
};
