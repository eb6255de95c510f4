#include "device/SerialPort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/serial.h>
#elif defined(__APPLE__)
#include <IOKit/serial/ioss.h>
#endif

namespace {

[[maybe_unused]] constexpr int kBaudRate = 1000000;
// How long a write may wait for the port to accept more bytes before it fails.
constexpr int kWriteStallTimeoutMs = 2000;

std::string errorText(int errorNumber) {
    return std::strerror(errorNumber);
}

bool isCharacterDevice(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISCHR(info.st_mode);
}

// Orders "ttyACM2" before "ttyACM10": runs of digits compare by value.
bool naturalLess(const std::string& a, const std::string& b) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitA = a[i] >= '0' && a[i] <= '9';
        const bool digitB = b[j] >= '0' && b[j] <= '9';
        if (digitA && digitB) {
            std::size_t endA = i;
            std::size_t endB = j;
            while (endA < a.size() && a[endA] >= '0' && a[endA] <= '9')
                ++endA;
            while (endB < b.size() && b[endB] >= '0' && b[endB] <= '9')
                ++endB;
            // Compare by length without leading zeros, then digit by digit.
            std::size_t startA = i;
            std::size_t startB = j;
            while (startA + 1 < endA && a[startA] == '0')
                ++startA;
            while (startB + 1 < endB && b[startB] == '0')
                ++startB;
            if (endA - startA != endB - startB)
                return endA - startA < endB - startB;
            const int order = a.compare(startA, endA - startA, b, startB, endB - startB);
            if (order != 0)
                return order < 0;
            i = endA;
            j = endB;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i;
        ++j;
    }
    return a.size() - i < b.size() - j;
}

// The character devices in directory whose names start with prefix, sorted.
std::vector<std::string> listDevices(const std::string& directory, const std::string& prefix) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            if (name.compare(0, prefix.size(), prefix) != 0)
                continue;
            if (isCharacterDevice(directory + "/" + name))
                names.push_back(name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end(), naturalLess);
    for (auto& name : names)
        name = directory + "/" + name;
    return names;
}

} // namespace

SerialPort::~SerialPort() {
    close();
}

bool SerialPort::open(const std::string& path, std::string& error) {
    close();

    bool exclusive = false;
    const auto fail = [&](const std::string& what, int errorNumber, int fd) {
        error = what + " " + path + ": " +
                (errorNumber == ENOTTY ? std::string("not a serial port") : errorText(errorNumber));
        if (exclusive)
            ::ioctl(fd, TIOCNXCL);
        if (fd >= 0) {
            ::flock(fd, LOCK_UN);
            ::close(fd);
        }
        return false;
    };

    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return fail("Could not open", errno, -1);

    struct termios settings {};
    if (::tcgetattr(fd, &settings) != 0)
        return fail("Could not open", errno, fd);

    // The advisory lock also keeps out processes running as root, and a second
    // open of the same port from this process.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int lockError = errno;
        return fail("Could not open", lockError == EWOULDBLOCK ? EBUSY : lockError, fd);
    }
    if (::ioctl(fd, TIOCEXCL) != 0)
        return fail("Could not open", errno, fd);
    exclusive = true;

    ::cfmakeraw(&settings);
    settings.c_cflag &= static_cast<tcflag_t>(~(CSIZE | PARENB | CSTOPB));
#ifdef CRTSCTS
    settings.c_cflag &= static_cast<tcflag_t>(~CRTSCTS);
#endif
    settings.c_cflag |= CS8 | CLOCAL | CREAD;
    settings.c_iflag &= static_cast<tcflag_t>(~(IXON | IXOFF | IXANY));
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
#if defined(B1000000)
    if (::cfsetispeed(&settings, B1000000) != 0 || ::cfsetospeed(&settings, B1000000) != 0)
        return fail("Could not configure", errno, fd);
#elif !defined(__APPLE__)
    // The BSDs take speeds as plain numbers.
    if (::cfsetispeed(&settings, kBaudRate) != 0 || ::cfsetospeed(&settings, kBaudRate) != 0)
        return fail("Could not configure", errno, fd);
#endif
    if (::tcsetattr(fd, TCSANOW, &settings) != 0)
        return fail("Could not configure", errno, fd);
#if !defined(B1000000) && defined(__APPLE__)
    // macOS sets speeds above its table with an ioctl after the other settings.
    speed_t speed = kBaudRate;
    if (::ioctl(fd, IOSSIOSPEED, &speed) != 0)
        return fail("Could not configure", errno, fd);
#endif

    // DTR and RTS on. Devices without modem lines (a pseudo-terminal) refuse
    // the request, which does not matter.
    int lines = TIOCM_DTR | TIOCM_RTS;
    if (::ioctl(fd, TIOCMBIS, &lines) != 0 && errno != ENOTTY && errno != EINVAL)
        return fail("Could not configure", errno, fd);

#if defined(__linux__)
    // Best effort: USB serial adapters otherwise hold received bytes back for
    // several milliseconds.
    struct serial_struct serial {};
    if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
        serial.flags |= ASYNC_LOW_LATENCY;
        ::ioctl(fd, TIOCSSERIAL, &serial);
    }
#endif

    ::tcflush(fd, TCIOFLUSH);

    openPath = path;
    descriptor.store(fd);
    error.clear();
    return true;
}

void SerialPort::close() {
    const juce::ScopedLock lock(writeLock);
    closeDescriptor();
}

void SerialPort::closeDescriptor() {
    const int fd = descriptor.exchange(-1);
    if (fd < 0)
        return;
    // Lift the exclusive claim: on a terminal that stays alive after we close
    // it (a pseudo-terminal), it would otherwise lock everyone else out.
    ::ioctl(fd, TIOCNXCL);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    openPath.clear();
}

bool SerialPort::isOpen() const {
    return descriptor.load() >= 0;
}

int SerialPort::read(std::uint8_t* buffer, int maxBytes) {
    const int fd = descriptor.load();
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (maxBytes <= 0)
        return 0;
    for (;;) {
        const ssize_t count = ::read(fd, buffer, static_cast<std::size_t>(maxBytes));
        if (count > 0)
            return static_cast<int>(count);
        if (count < 0) {
            // A blocking read is interrupted on purpose, to look at the stop
            // flag; a non-blocking one just tries again.
            if (errno == EINTR && blockingReads.load(std::memory_order_relaxed))
                return 0;
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return 0;
            return -1;
        }
        // A terminal in raw non-blocking mode reads 0 both when nothing has
        // arrived and when it has been hung up (in blocking mode, only then):
        // tell them apart with poll.
        struct pollfd entry {
            fd, POLLIN, 0
        };
        if (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
}

bool SerialPort::setBlockingReads(bool on) {
    const int fd = descriptor.load();
    if (fd < 0)
        return false;
    struct termios settings {};
    if (::tcgetattr(fd, &settings) != 0)
        return false;
    settings.c_cc[VMIN] = on ? 1 : 0;
    settings.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &settings) != 0)
        return false;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, on ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) != 0)
        return false;
    blockingReads.store(on, std::memory_order_relaxed);
    return true;
}

bool SerialPort::waitForData(int timeoutMs) {
    const int fd = descriptor.load();
    if (fd < 0)
        return true;
    struct pollfd entry {
        fd, POLLIN, 0
    };
    const int ready = ::poll(&entry, 1, std::max(0, timeoutMs));
    return ready > 0 && entry.revents != 0;
}

bool SerialPort::write(const std::uint8_t* data, int length) {
    const juce::ScopedLock lock(writeLock);
    const int fd = descriptor.load();
    if (fd < 0) {
        errno = EBADF;
        return false;
    }
    int written = 0;
    while (written < length) {
        const ssize_t count =
            ::write(fd, data + written, static_cast<std::size_t>(length - written));
        if (count > 0) {
            written += static_cast<int>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // The output buffer is full: wait until the port takes more.
        struct pollfd entry {
            fd, POLLOUT, 0
        };
        const int ready = ::poll(&entry, 1, kWriteStallTimeoutMs);
        if (ready == 0) {
            errno = ETIMEDOUT;
            return false;
        }
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready > 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            errno = EIO;
            return false;
        }
    }
    while (::tcdrain(fd) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

std::vector<std::string> SerialPort::listCandidatePorts() {
    std::vector<std::string> ports;
    const auto append = [&ports](const std::vector<std::string>& more) {
        ports.insert(ports.end(), more.begin(), more.end());
    };
#if defined(__linux__)
    append(listDevices("/dev/serial/by-id", ""));
    append(listDevices("/dev", "ttyACM"));
    append(listDevices("/dev", "ttyUSB"));
#elif defined(__APPLE__)
    append(listDevices("/dev", "cu.usbmodem"));
    append(listDevices("/dev", "cu.usbserial"));
#else
    append(listDevices("/dev", "cuaU"));
    append(listDevices("/dev", "ttyACM"));
    append(listDevices("/dev", "ttyUSB"));
#endif
    return ports;
}
