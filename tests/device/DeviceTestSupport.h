#pragma once

#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"

#include <juce_core/juce_core.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

// A pseudo-terminal pair opened by the test: the device under test opens the
// slave path, the test plays the hardware on the master side with exact bytes.
// The slave is put in raw mode at once (no echo), and the test keeps its own
// slave descriptor so that the pair lives until the test closes the master.
class TestPty {
public:
    TestPty() {
        char name[128] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            return;
        struct termios settings {};
        ::tcgetattr(slave_, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(slave_, TCSANOW, &settings);
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        path_ = name;
    }
    ~TestPty() {
        closeMaster();
        if (slave_ >= 0)
            ::close(slave_);
    }
    TestPty(const TestPty&) = delete;
    TestPty& operator=(const TestPty&) = delete;

    bool isOpen() const { return master_ >= 0 && !path_.empty(); }
    const std::string& path() const { return path_; }

    // Writes all bytes to the master side: the device "sends" them.
    void send(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size() && master_ >= 0) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else
                waitWritable(100);
        }
    }

    // Reads whatever the program has written, waiting up to timeoutMs for
    // the first byte and then taking what follows within a short pause.
    Bytes receive(int timeoutMs = 0) {
        Bytes result;
        int wait = timeoutMs;
        for (;;) {
            struct pollfd p {
                master_, POLLIN, 0
            };
            if (master_ < 0 || ::poll(&p, 1, wait) <= 0 || (p.revents & POLLIN) == 0)
                return result;
            std::uint8_t buffer[512];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0)
                return result;
            result.insert(result.end(), buffer, buffer + n);
            wait = 20;
        }
    }

    // Reads until at least count bytes have arrived or timeoutMs has passed.
    Bytes receiveAtLeast(std::size_t count, int timeoutMs) {
        Bytes result;
        const double deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
        while (result.size() < count) {
            const double left = deadline - juce::Time::getMillisecondCounterHiRes();
            if (left <= 0)
                break;
            const Bytes more = receive(static_cast<int>(left) + 1);
            result.insert(result.end(), more.begin(), more.end());
        }
        return result;
    }

    // The hardware goes away: the program's reads fail from now on.
    void closeMaster() {
        if (master_ >= 0)
            ::close(master_);
        master_ = -1;
    }

private:
    void waitWritable(int timeoutMs) {
        struct pollfd p {
            master_, POLLOUT, 0
        };
        ::poll(&p, 1, timeoutMs);
    }

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Waits until condition() holds, polling; false after timeoutMs.
inline bool waitFor(const std::function<bool()>& condition, int timeoutMs = 5000) {
    const double deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (!condition()) {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;
        juce::Thread::sleep(2);
    }
    return true;
}

// ---- Frame builders, written from the protocol (independent of the code) ----

// FE 00, the body with every 0xFE doubled, FE FF.
// Reads a key's touch history the way the engine does: under the hub's
// key-data lock, which the device's I/O thread holds while it stores frames.
// `read` gets the key's stream and returns what the test checks (a copy, not a
// reference into the ring).
template <class Read> auto readTouchHistory(PianoKeyboard& keyboard, int note, Read read) {
    const PianoKeyboard::KeyDataScope sl(keyboard);
    return read(*keyboard.key(note)->touchBuffer());
}

inline KeyTouchFrame latestTouchFrame(PianoKeyboard& keyboard, int note) {
    return readTouchHistory(keyboard, note,
                            [](const Node<KeyTouchFrame>& h) { return h.latestValue(); });
}

inline Timestamp latestTouchTimestamp(PianoKeyboard& keyboard, int note) {
    return readTouchHistory(keyboard, note,
                            [](const Node<KeyTouchFrame>& h) { return h.latestTimestamp(); });
}

inline Bytes deviceFrame(std::uint8_t type, const Bytes& payload) {
    Bytes out = {0xFE, 0x00};
    auto put = [&out](std::uint8_t b) {
        out.push_back(b);
        if (b == 0xFE)
            out.push_back(0xFE);
    };
    put(type);
    for (std::uint8_t b : payload)
        put(b);
    out.push_back(0xFE);
    out.push_back(0xFF);
    return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A status payload (after the type byte). lowestKey is written only for
// software version 2 or more.
inline Bytes statusPayload(int hardware, int software, int minor, int flags,
                           std::initializer_list<std::uint16_t> masks, int lowestKey = 0) {
    Bytes out = {static_cast<std::uint8_t>(hardware), static_cast<std::uint8_t>(software),
                 static_cast<std::uint8_t>(minor), static_cast<std::uint8_t>(flags),
                 static_cast<std::uint8_t>(masks.size())};
    if (software >= 2)
        out.push_back(static_cast<std::uint8_t>(lowestKey));
    for (std::uint16_t mask : masks) {
        out.push_back(static_cast<std::uint8_t>(mask >> 8));
        out.push_back(static_cast<std::uint8_t>(mask & 0xFF));
    }
    return out;
}

constexpr int kRgbFlag = 0x10;

// A 9-byte key record: 12-bit positions p1-p3 (0xFFF for none), horizontal h
// (0xFFF for none) and sizes.
inline Bytes keyRecord9(int p1, int p2, int p3, int h, int s1, int s2, int s3) {
    return {static_cast<std::uint8_t>(((p1 >> 8) << 4) | (p2 >> 8)),
            static_cast<std::uint8_t>(p1 & 0xFF),
            static_cast<std::uint8_t>(p2 & 0xFF),
            static_cast<std::uint8_t>(((p3 >> 8) << 4) | (h >> 8)),
            static_cast<std::uint8_t>(p3 & 0xFF),
            static_cast<std::uint8_t>(h & 0xFF),
            static_cast<std::uint8_t>(s1),
            static_cast<std::uint8_t>(s2),
            static_cast<std::uint8_t>(s3)};
}

// One touch at position p (12-bit) with size s, no horizontal position.
inline Bytes oneTouch(int p, int s = 0x80) {
    return keyRecord9(p, 0xFFF, 0xFFF, 0xFFF, s, 0, 0);
}
inline Bytes noTouch() {
    return keyRecord9(0xFFF, 0xFFF, 0xFFF, 0xFFF, 0, 0, 0);
}

// Centroid payload with the newer header: octave, 32-bit counter (low byte
// first), then key index + record pairs.
inline Bytes centroidPayload(int octave, std::uint32_t counter,
                             std::initializer_list<std::pair<int, Bytes>> keys) {
    Bytes out = {static_cast<std::uint8_t>(octave), static_cast<std::uint8_t>(counter),
                 static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter >> 16),
                 static_cast<std::uint8_t>(counter >> 24)};
    for (const auto& [key, record] : keys) {
        out.push_back(static_cast<std::uint8_t>(key));
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

// Centroid payload with the older header: 16-bit counter (high byte first),
// then the octave.
inline Bytes oldCentroidPayload(int octave, std::uint16_t counter,
                                std::initializer_list<std::pair<int, Bytes>> keys) {
    Bytes out = {static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter),
                 static_cast<std::uint8_t>(octave)};
    for (const auto& [key, record] : keys) {
        out.push_back(static_cast<std::uint8_t>(key));
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}
