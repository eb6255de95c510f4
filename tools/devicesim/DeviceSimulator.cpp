#include "devicesim/DeviceSimulator.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <util.h>
#elif defined(__linux__)
#include <pty.h>
#else
#include <libutil.h>
#endif

namespace {

constexpr std::uint8_t kEscape = FrameOutput::kEscape;
constexpr std::uint8_t kStart = FrameOutput::kStart;
constexpr std::uint8_t kEnd = FrameOutput::kEnd;
constexpr std::uint8_t kNak = 0x02;

// First byte of a command body from the host; handleCommand() switches on it.
constexpr std::uint8_t kStatusCommand = 0x00;
constexpr std::uint8_t kStartCommand = 0x80;
constexpr std::uint8_t kStopCommand = 0x81;
constexpr std::uint8_t kLedColourCommand = 0xA8;
constexpr std::uint8_t kLedAllOffCommand = 0xA9;

constexpr std::uint8_t kAnalogFrame = 0x13;
constexpr std::uint8_t kErrorFrame = 0x7F;

constexpr std::size_t kMaxCommandLength = 1024;
constexpr std::size_t kMaxRecordedCommands = 100000;
// Scans the simulator catches up on after a stall; beyond that it skips ahead
// (the counter still advances, as the hardware's would).
constexpr int kMaxCatchUpScans = 10;

// The configuration with the board count and lowest key in their ranges.
DeviceSimulatorConfig limited(DeviceSimulatorConfig config) {
    config.octaves = std::clamp(config.octaves, 1, 16);
    config.lowestKey = std::clamp(config.lowestKey, 0, 12);
    return config;
}

// Keeps the low eight bits, so larger or negative settings wrap instead of being clamped.
std::uint8_t byteOf(int value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}

} // namespace

DeviceSimulator::DeviceSimulator(DeviceSimulatorConfig configuration)
    : config(limited(std::move(configuration))), keyboard(config) {
    if (!(config.scanRateHz > 0.0))
        config.scanRateHz = 1000.0;
    config.scanRateHz = std::min(config.scanRateHz, 100000.0);
    answerStatus = config.answerStatus;
    invalidStatus = config.invalidStatus;
    statusFrameError = config.statusFrameError;
    counter.store(config.softwareVersion <= 0 ? (config.firstFrameCounter & 0xFFFFu)
                                              : config.firstFrameCounter);
    scanBodies.resize(static_cast<std::size_t>(config.octaves));
    for (auto& body : scanBodies)
        body.reserve(256);
    commandBuffer.reserve(kMaxCommandLength);
}

DeviceSimulator::~DeviceSimulator() {
    close();
}

bool DeviceSimulator::open() {
    if (running.load())
        return false;
    char name[256] = {};
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return false;
    struct termios settings {};
    if (::tcgetattr(slave, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(slave, TCSANOW, &settings);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    if (::pipe(wakePipe) != 0) {
        ::close(master);
        ::close(slave);
        return false;
    }
    for (const int fd : wakePipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    {
        const std::lock_guard<std::mutex> lock(writeMutex);
        masterFd = master;
        frames.setDescriptor(master);
        slaveFd = slave;
        slavePath = name;
    }
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        scanning = config.scanOnStart;
    }
    inCommand = false;
    escapePending = false;
    stopRequested.store(false);
    running.store(true);
    thread = std::thread([this] { run(); });
    return true;
}

// Returns a copy, which stays valid after close() clears the path.
std::string DeviceSimulator::ptyPath() const {
    const std::lock_guard<std::mutex> lock(writeMutex);
    return slavePath;
}

bool DeviceSimulator::isOpen() const {
    return running.load();
}

void DeviceSimulator::close() {
    stopRequested.store(true);
    wake();
    if (thread.joinable())
        thread.join();
    {
        const std::lock_guard<std::mutex> lock(writeMutex);
        frames.setDescriptor(-1);
        // The master first: closing it hangs up every open slave.
        if (masterFd >= 0)
            ::close(masterFd);
        if (slaveFd >= 0)
            ::close(slaveFd);
        masterFd = -1;
        slaveFd = -1;
        slavePath.clear();
    }
    for (int& fd : wakePipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    running.store(false);
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        scanning = false;
    }
    stateChanged.notify_all();
}

void DeviceSimulator::wake() {
    // Interrupts the poll in run(). A failed write to a full pipe can be ignored, because the
    // bytes already there will wake the thread.
    if (wakePipe[1] >= 0) {
        const std::uint8_t byte = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wakePipe[1], &byte, 1);
    }
}

// ---------------------------------------------------------------------------
// Touch state and gestures

void DeviceSimulator::setTouch(int key, std::vector<Touch> touches) {
    const std::lock_guard<std::mutex> lock(stateMutex);
    keyboard.setTouch(key, touches);
}

void DeviceSimulator::setHorizontal(int key, float horizontal) {
    const std::lock_guard<std::mutex> lock(stateMutex);
    keyboard.setHorizontal(key, horizontal);
}

void DeviceSimulator::clearTouch(int key) {
    const std::lock_guard<std::mutex> lock(stateMutex);
    keyboard.clearTouch(key);
}

void DeviceSimulator::playGesture(GestureKind kind, int key, double durationSeconds, bool loop) {
    const std::lock_guard<std::mutex> lock(stateMutex);
    keyboard.playGesture(kind, key, durationSeconds, loop, std::chrono::steady_clock::now());
}

void DeviceSimulator::stopGesture() {
    const std::lock_guard<std::mutex> lock(stateMutex);
    keyboard.stopGesture();
}

// ---------------------------------------------------------------------------
// Frames

std::vector<std::uint8_t> DeviceSimulator::encodeFrame(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> frame;
    FrameOutput::encode(frame, body);
    return frame;
}

std::vector<std::uint8_t> DeviceSimulator::statusBody(const DeviceSimulatorConfig& config) {
    return SimulatedKeyboard::statusBody(config);
}

std::vector<std::uint8_t> DeviceSimulator::keyRecord(const DeviceSimulatorConfig& config,
                                                     int keyIndex,
                                                     const std::vector<Touch>& touches,
                                                     float horizontal) {
    return SimulatedKeyboard::keyRecord(config, keyIndex, touches, horizontal);
}

bool DeviceSimulator::writeBytes(const std::uint8_t* bytes, std::size_t length) {
    bool queued = false;
    bool pending = false;
    {
        const std::lock_guard<std::mutex> lock(writeMutex);
        queued = frames.queue(bytes, length);
        pending = frames.pending();
    }
    if (pending)
        wake(); // the simulator thread sends the rest when the terminal takes it
    return queued;
}

bool DeviceSimulator::writeFrame(const std::vector<std::uint8_t>& body, bool frameErrorMark) {
    bool queued = false;
    bool pending = false;
    {
        const std::lock_guard<std::mutex> lock(writeMutex);
        queued = frames.queueFrame(body, frameErrorMark);
        pending = frames.pending();
    }
    if (queued)
        frameCount.fetch_add(1);
    if (pending)
        wake();
    return queued;
}

void DeviceSimulator::sendFrame(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> body;
    body.reserve(payload.size() + 1);
    body.push_back(type);
    body.insert(body.end(), payload.begin(), payload.end());
    writeFrame(body);
}

// After the octave byte, each block contributes its counter and then its values, all low byte
// first. The trailing bytes follow unchanged, so a payload can end in a partial block.
void DeviceSimulator::sendAnalogFrame(int octave, const std::vector<AnalogBlock>& blocks,
                                      const std::vector<std::uint8_t>& trailing) {
    std::vector<std::uint8_t> payload{byteOf(octave)};
    for (const auto& block : blocks) {
        for (int shift = 0; shift < 32; shift += 8)
            payload.push_back(static_cast<std::uint8_t>((block.counter >> shift) & 0xFF));
        for (const std::int16_t value : block.values) {
            // Going through the unsigned type gives two's complement bytes: -2 becomes FE FF, and
            // the FE is doubled later by encodeLocked().
            const auto bits = static_cast<std::uint16_t>(value);
            payload.push_back(static_cast<std::uint8_t>(bits & 0xFF));
            payload.push_back(static_cast<std::uint8_t>(bits >> 8));
        }
    }
    payload.insert(payload.end(), trailing.begin(), trailing.end());
    sendFrame(kAnalogFrame, payload);
}

// The payload is the five header bytes, the text and a closing zero byte.
void DeviceSimulator::sendErrorFrame(const std::string& text, std::array<std::uint8_t, 5> header) {
    std::vector<std::uint8_t> payload(header.begin(), header.end());
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(0);
    sendFrame(kErrorFrame, payload);
}

// A bare two-byte pair outside any frame, so it must bypass the frame encoder.
void DeviceSimulator::injectNak() {
    const std::uint8_t nak[] = {kEscape, kNak};
    writeBytes(nak, sizeof(nak));
}

void DeviceSimulator::injectFrameError() {
    std::vector<std::uint8_t> body;
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        const std::uint32_t current = counter.load();
        const std::uint32_t last =
            current == 0 ? (config.softwareVersion <= 0 ? 0xFFFFu : 0xFFFFFFFFu) : current - 1;
        keyboard.appendCentroidBody(body, 0, last);
    }
    writeFrame(body, true);
}

void DeviceSimulator::injectOverLength() {
    std::vector<std::uint8_t> body(301, 0x01);
    body[0] = SimulatedKeyboard::kCentroidFrame;
    writeFrame(body);
}

// The bytes go out without framing or escaping, so they can form any sequence, valid or not.
void DeviceSimulator::injectGarbage(const std::vector<std::uint8_t>& bytes) {
    writeBytes(bytes.data(), bytes.size());
}

void DeviceSimulator::sendRawBytes(const std::vector<std::uint8_t>& bytes) {
    writeBytes(bytes.data(), bytes.size());
}

// ---------------------------------------------------------------------------
// Status flags and observation

void DeviceSimulator::setAnswerStatus(bool answer) {
    // Takes effect with the next status command; handleCommand() reads the three flags together
    // under this lock.
    const std::lock_guard<std::mutex> lock(stateMutex);
    answerStatus = answer;
}

void DeviceSimulator::setInvalidStatus(bool invalid) {
    const std::lock_guard<std::mutex> lock(stateMutex);
    invalidStatus = invalid;
}

void DeviceSimulator::setStatusFrameError(bool frameError) {
    const std::lock_guard<std::mutex> lock(stateMutex);
    statusFrameError = frameError;
}

std::vector<std::vector<std::uint8_t>> DeviceSimulator::receivedCommands() const {
    const std::lock_guard<std::mutex> lock(stateMutex);
    return commands;
}

// Includes colour commands that were answered with a NAK because the device takes no LEDs, but not
// those of the wrong length.
std::vector<DeviceSimulator::LedCommand> DeviceSimulator::ledCommands() const {
    const std::lock_guard<std::mutex> lock(stateMutex);
    return leds;
}

bool DeviceSimulator::isScanning() const {
    const std::lock_guard<std::mutex> lock(stateMutex);
    return scanning;
}

void DeviceSimulator::setScanning(bool on) {
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        scanning = on;
    }
    // Wakes callers of waitForScanning(), not the simulator thread. That thread sees the change on
    // its next pass, after a wait of up to 100 ms when idle.
    stateChanged.notify_all();
}

std::uint64_t DeviceSimulator::framesSent() const {
    return frameCount.load();
}

std::uint64_t DeviceSimulator::centroidFramesSent() const {
    return centroidFrameCount.load();
}

// The number the next scan will carry, not that of the last one sent.
std::uint32_t DeviceSimulator::frameCounter() const {
    return counter.load();
}

// Returns at once if the state already matches, and false if the time runs out first.
bool DeviceSimulator::waitForScanning(bool wanted, int timeoutMs) {
    std::unique_lock<std::mutex> lock(stateMutex);
    return stateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return scanning == wanted; });
}

// Counts from construction: open() and close() do not empty the list.
bool DeviceSimulator::waitForCommands(std::size_t count, int timeoutMs) {
    std::unique_lock<std::mutex> lock(stateMutex);
    return stateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&] { return commands.size() >= count; });
}

// ---------------------------------------------------------------------------
// The simulator thread

void DeviceSimulator::handleInput(const std::uint8_t* bytes, int count) {
    // The parser state is kept in members, so a command split over several reads is put together
    // again.
    for (int i = 0; i < count; ++i) {
        const std::uint8_t byte = bytes[i];
        if (!inCommand) {
            if (escapePending && byte == kStart) {
                inCommand = true;
                commandBuffer.clear();
                escapePending = false;
            } else {
                // Outside a command only FE 00 matters. In FE FE 00 the second FE keeps the escape
                // pending, so the start is still recognised.
                escapePending = byte == kEscape;
            }
            continue;
        }
        if (!escapePending) {
            if (byte == kEscape) {
                escapePending = true;
            } else if (commandBuffer.size() < kMaxCommandLength) {
                commandBuffer.push_back(byte);
            } else {
                // The remaining bytes are skipped until the next start pair.
                inCommand = false; // runaway command: drop it
            }
            continue;
        }
        escapePending = false;
        // An empty command is ignored, because handleCommand() reads its first byte. Escape pairs
        // other than end, doubled FE and start are skipped without ending the command.
        if (byte == kEnd) {
            inCommand = false;
            if (!commandBuffer.empty())
                handleCommand(commandBuffer);
        } else if (byte == kEscape) {
            commandBuffer.push_back(kEscape);
        } else if (byte == kStart) {
            commandBuffer.clear(); // a new command begins: the old one was cut off
        }
    }
}

// Runs on the simulator thread with a non-empty command. The reply is chosen under stateMutex and
// sent after its release.
void DeviceSimulator::handleCommand(const std::vector<std::uint8_t>& command) {
    enum class Reply { None, Status, Nak } reply = Reply::None;
    bool answerInvalid = false;
    bool answerFrameError = false;
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        if (commands.size() < kMaxRecordedCommands)
            commands.push_back(command);
        // Software below version 2 takes LED commands whether or not the configuration has RGB
        // LEDs.
        const bool acceptsLeds = config.rgbLeds || config.softwareVersion < 2;
        switch (command[0]) {
        case kStatusCommand:
            if (answerStatus)
                reply = Reply::Status;
            answerInvalid = invalidStatus;
            answerFrameError = statusFrameError;
            break;
        case kStartCommand:
            scanning = true;
            break;
        case kStopCommand:
            scanning = false;
            break;
        case kLedColourCommand:
            // Three 12-bit colours are packed into five bytes after the LED number. A8 45 12 34 56
            // 78 90 means board 1, LED 5, red 0x123, green 0x456, blue 0x789; the last nibble is
            // unused.
            if (command.size() == 7) {
                LedCommand led;
                led.board = command[1] / 64;
                led.led = command[1] % 64;
                led.red = (command[2] << 4) | (command[3] >> 4);
                led.green = ((command[3] & 0x0F) << 8) | command[4];
                led.blue = (command[5] << 4) | (command[6] >> 4);
                if (leds.size() < kMaxRecordedCommands)
                    leds.push_back(led);
            }
            if (command.size() != 7 || !acceptsLeds)
                reply = Reply::Nak;
            break;
        case kLedAllOffCommand:
            // Kept in the same list as the colours, so tests can see the order of both.
            if (leds.size() < kMaxRecordedCommands)
                leds.push_back(LedCommand{true, 0, 0, 0, 0, 0});
            if (!acceptsLeds)
                reply = Reply::Nak;
            break;
        default:
            reply = Reply::Nak;
            break;
        }
    }
    // Comes before the reply is written, so waitForCommands() can return before the host has its
    // answer.
    stateChanged.notify_all();

    if (reply == Reply::Nak) {
        injectNak();
    } else if (reply == Reply::Status) {
        std::vector<std::uint8_t> body = statusBody(config);
        if (answerInvalid) {
            // Drop the last key mask: fewer masks than octaves.
            body.resize(body.size() - 2);
        }
        writeFrame(body, answerFrameError);
    }
}

void DeviceSimulator::scan() {
    const std::uint32_t current = counter.load();
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        keyboard.applyGesture(std::chrono::steady_clock::now());
        for (int board = 0; board < config.octaves; ++board) {
            auto& body = scanBodies[static_cast<std::size_t>(board)];
            body.clear();
            keyboard.appendCentroidBody(body, board, current);
        }
    }
    {
        // While the terminal has not taken the last bytes (nobody reads), whole
        // scans are lost, as a real device's would be; the counter runs on.
        const std::lock_guard<std::mutex> lock(writeMutex);
        frames.flush();
        if (!frames.pending()) {
            for (const auto& body : scanBodies) {
                if (frames.queueFrame(body)) {
                    frameCount.fetch_add(1);
                    centroidFrameCount.fetch_add(1);
                }
            }
        }
    }
    const std::uint32_t next = current + 1;
    counter.store(config.softwareVersion <= 0 ? (next & 0xFFFFu) : next);
}

void DeviceSimulator::run() {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / config.scanRateHz));
    Clock::time_point nextScan = Clock::now();
    bool wasScanning = false;
    std::uint8_t buffer[1024];

    while (!stopRequested.load()) {
        bool scanningNow = false;
        {
            const std::lock_guard<std::mutex> lock(stateMutex);
            scanningNow = scanning;
        }

        auto wait = std::chrono::microseconds(100000);
        if (scanningNow && !wasScanning) {
            wait = std::chrono::microseconds(0);
        } else if (scanningNow) {
            const auto untilScan =
                std::chrono::duration_cast<std::chrono::microseconds>(nextScan - Clock::now());
            wait = std::max(std::chrono::microseconds(0), std::min(wait, untilScan));
        }

        bool outputPending = false;
        {
            const std::lock_guard<std::mutex> lock(writeMutex);
            outputPending = frames.pending();
        }
        const short masterEvents = static_cast<short>(POLLIN | (outputPending ? POLLOUT : 0));
        struct pollfd entries[2] = {{masterFd, masterEvents, 0}, {wakePipe[0], POLLIN, 0}};
#if defined(__linux__)
        const struct timespec timeout {
            static_cast<time_t>(wait.count() / 1000000),
                static_cast<long>(wait.count() % 1000000) * 1000
        };
        const int ready = ::ppoll(entries, 2, &timeout, nullptr);
#else
        const int ready = ::poll(entries, 2, static_cast<int>((wait.count() + 999) / 1000));
#endif
        if (ready > 0 && (entries[1].revents & POLLIN) != 0) {
            while (::read(wakePipe[0], buffer, sizeof(buffer)) > 0) {
            }
        }
        if (ready > 0 && (entries[0].revents & POLLOUT) != 0) {
            const std::lock_guard<std::mutex> lock(writeMutex);
            frames.flush();
        }
        if (ready > 0 && (entries[0].revents & POLLIN) != 0) {
            const ssize_t count = ::read(masterFd, buffer, sizeof(buffer));
            if (count > 0)
                handleInput(buffer, static_cast<int>(count));
        } else if (ready > 0 && (entries[0].revents & (POLLHUP | POLLERR)) != 0) {
            // No slave is open (cannot happen while we hold one): do not spin.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }

        {
            // A stop command just handled ends the stream at once.
            const std::lock_guard<std::mutex> lock(stateMutex);
            scanningNow = scanning;
        }
        if (!scanningNow) {
            wasScanning = false;
            continue;
        }
        if (!wasScanning)
            nextScan = Clock::now(); // the first scan follows the start at once
        wasScanning = true;
        // Scans that fell due; after a stall, catch up a little and then skip
        // ahead, advancing the counter as the hardware's would.
        int scans = 0;
        auto now = Clock::now();
        while (nextScan <= now && scans < kMaxCatchUpScans && !stopRequested.load()) {
            scan();
            nextScan += period;
            ++scans;
        }
        now = Clock::now();
        if (nextScan <= now) {
            const auto behind = (now - nextScan) / period + 1;
            const auto skipped = static_cast<std::uint32_t>(behind);
            const std::uint32_t advanced = counter.load() + skipped;
            counter.store(config.softwareVersion <= 0 ? (advanced & 0xFFFFu) : advanced);
            nextScan += period * behind;
        }
    }
}
