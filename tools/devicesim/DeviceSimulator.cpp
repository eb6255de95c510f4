/*
 * Emulates a key-scanning device behind a pseudo-terminal: a host opens the slave path, sends
 * escape-framed commands and receives status, key and error frames. open() creates the terminal
 * and starts one thread, whose run() loop reads commands, sends leftover output and calls scan()
 * at the configured rate. Test threads change touches, gestures and flags under stateMutex, while
 * bytes leave through one output queue under writeMutex. No method here holds both locks at once;
 * replies are chosen under the first and written under the second. close() joins the thread before
 * it releases the descriptors that the thread polls.
 */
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

// These bytes frame the stream in both directions: FE 00 begins a body and FE FF ends it. A data
// byte equal to FE is sent twice, so it cannot be taken for a control pair.
constexpr std::uint8_t kEscape = 0xFE;
constexpr std::uint8_t kStart = 0x00;
constexpr std::uint8_t kEnd = 0xFF;
constexpr std::uint8_t kFrameError = 0xFD;
constexpr std::uint8_t kNak = 0x02;

// First byte of a command body from the host; handleCommand() switches on it.
constexpr std::uint8_t kStatusCommand = 0x00;
constexpr std::uint8_t kStartCommand = 0x80;
constexpr std::uint8_t kStopCommand = 0x81;
constexpr std::uint8_t kLedColourCommand = 0xA8;
constexpr std::uint8_t kLedAllOffCommand = 0xA9;

// First byte of a frame body sent to the host.
constexpr std::uint8_t kStatusFrame = 0x00;
constexpr std::uint8_t kCentroidFrame = 0x10;
constexpr std::uint8_t kAnalogFrame = 0x13;
constexpr std::uint8_t kErrorFrame = 0x7F;

// Twelve keys and a thirteenth slot, index 12, for the key an octave above index 0. Key state is
// stored at board * 13 + index whether or not the key is fitted.
constexpr int kKeysPerBoard = 13;
constexpr std::size_t kMaxCommandLength = 1024;
// Applies to the command list and the LED list separately. Commands beyond it still take effect;
// they are just not recorded.
constexpr std::size_t kMaxRecordedCommands = 100000;
// Scans the simulator catches up on after a stall; beyond that it skips ahead
// (the counter still advances, as the hardware's would).
constexpr int kMaxCatchUpScans = 10;
// Limit on unsent bytes; queueLocked() refuses a whole write that would pass it.
constexpr std::size_t kMaxPendingOutput = 1 << 20;

// Index 12 counts as white, like index 0.
bool isBlackKey(int keyIndex) {
    return keyIndex == 1 || keyIndex == 3 || keyIndex == 6 || keyIndex == 8 || keyIndex == 10;
}

// Stops at 0xFFE because 0xFFF in a key record means "no position". For example 0.5 with divisor
// 2432 gives 1216, or 0x4C0.
std::uint16_t scaled(float value, double divisor) {
    const long scaledValue = std::lround(static_cast<double>(value) * divisor);
    return static_cast<std::uint16_t>(std::clamp(scaledValue, 0L, 0xFFEL));
}

// Maps 0-1 onto one byte, rounding and clamping: 0.25 gives 63.75, sent as 64.
std::uint8_t sizeByte(float size) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(size * 255.0f), 0L, 255L));
}

// The top board has 13 keys and the others 12. On the first board the bits below lowestKey are
// cleared: with lowestKey 3, 0x0FFF becomes 0x0FF8.
std::uint16_t defaultMask(const DeviceSimulatorConfig& config, int board) {
    std::uint16_t mask = board == config.octaves - 1 ? 0x1FFF : 0x0FFF;
    if (board == 0 && config.lowestKey > 0)
        mask = static_cast<std::uint16_t>(mask & ~((1u << std::min(config.lowestKey, 13)) - 1));
    return mask;
}

// Keeps the low eight bits, so larger or negative settings wrap instead of being clamped.
std::uint8_t byteOf(int value) {
    return static_cast<std::uint8_t>(value & 0xFF);
}

} // namespace

// Brings the configuration into range before anything is sized from it. The methods below only
// read config afterwards, which is why several threads use it without a lock.
DeviceSimulator::DeviceSimulator(DeviceSimulatorConfig configuration)
    : config(std::move(configuration)) {
    config.octaves = std::clamp(config.octaves, 1, 16);
    config.lowestKey = std::clamp(config.lowestKey, 0, 12);
    // Written as a negation so that NaN is replaced as well as zero and negative rates.
    if (!(config.scanRateHz > 0.0))
        config.scanRateHz = 1000.0;
    // Keeps the scan period at 10 microseconds or more; run() divides by the period, so it must
    // not round to zero.
    config.scanRateHz = std::min(config.scanRateHz, 100000.0);
    for (int board = 0; board < config.octaves; ++board) {
        const auto index = static_cast<std::size_t>(board);
        // An explicit mask is used as given, without lowestKey being applied; boards beyond the
        // end of the list get the default.
        masks.push_back(index < config.keyMasks.size() ? config.keyMasks[index]
                                                       : defaultMask(config, board));
    }
    keys.resize(static_cast<std::size_t>(config.octaves * kKeysPerBoard));
    // Working copies of the flags that tests may switch while the thread runs; stateMutex guards
    // them from then on.
    answerStatus = config.answerStatus;
    invalidStatus = config.invalidStatus;
    statusFrameError = config.statusFrameError;
    // Software version 0 and below sends a 16-bit counter, so the stored value is kept within 16
    // bits too.
    counter.store(config.softwareVersion <= 0 ? (config.firstFrameCounter & 0xFFFFu)
                                              : config.firstFrameCounter);
    writeBuffer.reserve(2048);
    output.reserve(65536);
    // One reusable body per board, so that scan() does not have to allocate for each frame.
    scanBodies.resize(static_cast<std::size_t>(config.octaves));
    for (auto& body : scanBodies)
        body.reserve(256);
    commandBuffer.reserve(kMaxCommandLength);
}

DeviceSimulator::~DeviceSimulator() {
    close();
}

// Returns false if already running or if the terminal or the wake pipe cannot be made. The slave
// stays open here as well, so the master sees no hangup when the host closes its end.
bool DeviceSimulator::open() {
    if (running.load())
        return false;
    char name[256] = {};
    int master = -1;
    int slave = -1;
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
        return false;
    struct termios settings {};
    // Raw mode stops the terminal from echoing bytes, translating line ends or acting on control
    // characters, which would corrupt the binary stream.
    if (::tcgetattr(slave, &settings) == 0) {
        ::cfmakeraw(&settings);
        ::tcsetattr(slave, TCSANOW, &settings);
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    // The terminal already exists at this point, so a failure must close both of its ends.
    if (::pipe(wakePipe) != 0) {
        ::close(master);
        ::close(slave);
        return false;
    }
    // Both ends are non-blocking: wake() must not stall on a full pipe, and the draining loop in
    // run() ends when the pipe is empty.
    for (const int fd : wakePipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    {
        // Other threads may already be calling the write methods, which test masterFd under this
        // lock.
        const std::lock_guard<std::mutex> lock(writeMutex);
        masterFd = master;
        slaveFd = slave;
        slavePath = name;
    }
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        scanning = config.scanOnStart;
    }
    // The parser state belongs to the simulator thread. It is reset without a lock because that
    // thread has not started yet; a command cut off by an earlier close() is forgotten.
    inCommand = false;
    escapePending = false;
    // Must precede the thread's start, or run() would see the request left by the last close() and
    // return at once.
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

// May be called repeatedly: with no thread to join and the descriptors at -1, it releases nothing
// twice.
void DeviceSimulator::close() {
    // The flag is set before the wake-up, so the thread finds it as soon as its poll returns.
    stopRequested.store(true);
    wake();
    // run() uses the descriptors without a lock, so they may be closed only after the join.
    if (thread.joinable())
        thread.join();
    {
        const std::lock_guard<std::mutex> lock(writeMutex);
        output.clear();
        outputOffset = 0;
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
    // Cleared only once everything is released, so open() refuses to start in the middle of a
    // shutdown.
    running.store(false);
    {
        // Lets a caller blocked in waitForScanning(false, ...) finish when the device closes.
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

bool DeviceSimulator::locateKey(int key, int& board, int& keyIndex) const {
    // The upper bound is inclusive: two octaves accept keys 0 to 24, the last being the top
    // board's thirteenth key.
    if (key < 0 || key > 12 * config.octaves)
        return false;
    board = key / 12;
    keyIndex = key % 12;
    if (board == config.octaves) {
        // Division puts the topmost key on a board that does not exist; with two octaves, key 24
        // gives board 2, index 0, and becomes board 1, index 12.
        board = config.octaves - 1;
        keyIndex = 12;
    } else if (keyIndex == 0 && board > 0 && (masks[static_cast<std::size_t>(board)] & 1u) == 0 &&
               (masks[static_cast<std::size_t>(board - 1)] & (1u << 12)) != 0) {
        // The same pitch can sit on either of two neighbouring boards. If board 1 lacks its index
        // 0 but board 0 has index 12, key 12 is taken from board 0.
        board -= 1;
        keyIndex = 12;
    }
    // False for a key the mask leaves out. The outputs have been written by then, so callers must
    // test the result before using them.
    return (masks[static_cast<std::size_t>(board)] & (1u << keyIndex)) != 0;
}

// The caller holds stateMutex. Replaces the whole state of the key and ignores keys that are not
// fitted, so gestures may reach past the end of the keyboard.
void DeviceSimulator::setTouchLocked(int key, const std::vector<Touch>& touches, float horizontal) {
    int board = 0;
    int keyIndex = 0;
    if (!locateKey(key, board, keyIndex))
        return;
    KeyState& state = keys[static_cast<std::size_t>(board * kKeysPerBoard + keyIndex)];
    // A key record has room for three touches; further ones are dropped, and unused slots are
    // reset so that no old touch remains.
    state.count = static_cast<int>(std::min<std::size_t>(touches.size(), 3));
    for (int i = 0; i < 3; ++i)
        state.touches[static_cast<std::size_t>(i)] =
            i < state.count ? touches[static_cast<std::size_t>(i)] : Touch{};
    state.horizontal = horizontal;
}

// Keeps the key's horizontal position. On a key of an active gesture the change lasts only until
// the next scan, which redraws those keys.
void DeviceSimulator::setTouch(int key, std::vector<Touch> touches) {
    const std::lock_guard<std::mutex> lock(stateMutex);
    int board = 0;
    int keyIndex = 0;
    if (!locateKey(key, board, keyIndex))
        return;
    const float horizontal =
        keys[static_cast<std::size_t>(board * kKeysPerBoard + keyIndex)].horizontal;
    setTouchLocked(key, touches, horizontal);
}

void DeviceSimulator::setHorizontal(int key, float horizontal) {
    const std::lock_guard<std::mutex> lock(stateMutex);
    int board = 0;
    int keyIndex = 0;
    if (locateKey(key, board, keyIndex))
        keys[static_cast<std::size_t>(board * kKeysPerBoard + keyIndex)].horizontal = horizontal;
}

// The negative horizontal position is encoded as "none" by appendKeyRecord().
void DeviceSimulator::clearTouch(int key) {
    const std::lock_guard<std::mutex> lock(stateMutex);
    setTouchLocked(key, {}, -1.0f);
}

// Replaces any earlier gesture, lifting its keys first. Nothing is drawn here: the shape appears
// when scan() calls applyGestureLocked(), so it shows only while scanning. Lift clears the key and
// leaves no gesture active.
void DeviceSimulator::playGesture(GestureKind kind, int key, double durationSeconds, bool loop) {
    const std::lock_guard<std::mutex> lock(stateMutex);
    for (const int gestureKey : gesture.keys)
        setTouchLocked(gestureKey, {}, -1.0f);
    gesture = Gesture{};
    if (kind == GestureKind::Lift) {
        setTouchLocked(key, {}, -1.0f);
        return;
    }
    gesture.active = true;
    gesture.kind = kind;
    gesture.key = key;
    // Also turns NaN into one second; the duration is a divisor later.
    gesture.duration = durationSeconds > 0.0 ? durationSeconds : 1.0;
    gesture.loop = loop;
    gesture.start = std::chrono::steady_clock::now();
    // gesture.keys must name every key the shape can touch, since only these are lifted before
    // each redraw and when the gesture is stopped.
    switch (kind) {
    case GestureKind::Chord:
        gesture.keys = {key, key + 4, key + 7};
        break;
    case GestureKind::Demo:
        gesture.keys = {key, key + 2, key + 4, key + 7};
        break;
    default:
        gesture.keys = {key};
        break;
    }
}

// Also releases a press that has finished but is still held, because its keys stay listed after it
// becomes inactive.
void DeviceSimulator::stopGesture() {
    const std::lock_guard<std::mutex> lock(stateMutex);
    for (const int gestureKey : gesture.keys)
        setTouchLocked(gestureKey, {}, -1.0f);
    gesture = Gesture{};
}

// The caller holds stateMutex. The shape is computed from the elapsed time, not step by step, so
// skipped scans do not slow the gesture down.
void DeviceSimulator::applyGestureLocked(std::chrono::steady_clock::time_point now) {
    if (!gesture.active)
        return;
    constexpr double kPi = 3.14159265358979323846;
    const double d = gesture.duration;
    // The demo runs five segments of length d and then rests for half of one: with d = 2 s, a
    // cycle lasts 11 s.
    const double cycle = gesture.kind == GestureKind::Demo ? 5.5 * d : d;
    double t = std::chrono::duration<double>(now - gesture.start).count();
    bool finished = false;
    if (gesture.loop)
        t = std::fmod(t, cycle);
    else if (t >= cycle)
        finished = true;

    // Start from lifted keys so that each shape draws only what is down now. The lock is held
    // throughout, so no frame shows the gap in between.
    for (const int gestureKey : gesture.keys)
        setTouchLocked(gestureKey, {}, -1.0f);

    // The braced touch values do not accept a narrowing conversion from a computed double.
    const auto f = [](double value) { return static_cast<float>(value); };
    // Each shape works on u = 0-1 through its own segment; outside it the keys
    // stay lifted.
    const auto press = [&](int key, double u, bool holdAtEnd) {
        // Without holdAtEnd the last fifth is lifted, which separates the presses of a looping
        // gesture.
        if (u >= 0.8 && !holdAtEnd)
            return;
        // The ramp fills the first fifth: at u = 0.1 it is 0.5 and the touch's second value is
        // 0.45; from u = 0.2 on that value stays at 0.8.
        const double ramp = std::min(1.0, u / 0.2);
        setTouchLocked(key, {{0.6f, f(0.1 + 0.7 * ramp)}}, 0.5f);
    };
    const auto slide = [&](int key, double u) {
        setTouchLocked(key, {{f(0.15 + 0.7 * u), 0.7f}}, 0.5f);
    };
    const auto rock = [&](int key, double u) {
        // The horizontal position swings twice between 0.15 and 0.85 while the touch's first value
        // wavers four times between 0.47 and 0.53.
        setTouchLocked(key, {{f(0.5 + 0.03 * std::sin(2.0 * kPi * 4.0 * u)), 0.7f}},
                       f(0.5 + 0.35 * std::sin(2.0 * kPi * 2.0 * u)));
    };
    const auto chord = [&](int key, double u) {
        // A second touch joins on the lowest key halfway through; it goes first in the list, and
        // the touch already there moves to the second slot.
        if (u >= 0.5)
            setTouchLocked(key, {{0.25f, 0.5f}, {0.55f, 0.6f}}, 0.5f);
        else
            setTouchLocked(key, {{0.55f, 0.6f}}, 0.5f);
        setTouchLocked(key + 4, {{0.55f, 0.6f}}, 0.5f);
        setTouchLocked(key + 7, {{0.55f, 0.6f}}, 0.5f);
    };
    const auto spread = [&](int key, double u) {
        // One touch stays at 0.3 while the other moves from 0.5 to 0.8, so the gap grows from 0.2
        // to 0.5.
        setTouchLocked(key, {{0.3f, 0.6f}, {f(0.5 + 0.3 * u), 0.6f}}, 0.5f);
    };

    const int key = gesture.key;
    if (finished) {
        // Every shape ends lifted, except a press that is not repeated.
        if (gesture.kind == GestureKind::Press)
            press(key, 1.0, true);
        // Only the active mark is cleared. The keys stay listed so that stopGesture() or the next
        // playGesture() can lift a held press.
        gesture.active = false;
        return;
    }
    // Runs from 0 to 1 for a single shape and from 0 to 5.5 for the demo.
    const double u = t / d;
    switch (gesture.kind) {
    case GestureKind::Press:
        press(key, u, !gesture.loop);
        break;
    case GestureKind::Slide:
        slide(key, u);
        break;
    case GestureKind::Rock:
        rock(key, u);
        break;
    case GestureKind::Chord:
        chord(key, u);
        break;
    // playGesture() returns before it activates a Lift, so there is nothing to draw.
    case GestureKind::Lift:
        break;
    case GestureKind::Demo: {
        // The whole part picks the shape and the rest is its progress: u = 2.3 draws the rock at
        // 0.3. Segment 5 matches no branch and is the rest.
        const int segment = static_cast<int>(u);
        const double within = u - segment;
        if (segment == 0)
            press(key, within, false);
        else if (segment == 1)
            slide(key + 2, within);
        else if (segment == 2)
            rock(key + 4, within);
        else if (segment == 3)
            chord(key, within);
        else if (segment == 4)
            spread(key + 7, within);
        // then a rest with every finger lifted
        break;
    }
    }
}

// ---------------------------------------------------------------------------
// Frames

std::vector<std::uint8_t> DeviceSimulator::encodeFrame(const std::vector<std::uint8_t>& body) {
    // A body of 10 FE becomes FE 00 10 FE FE FE FF: start, data with the FE doubled, end.
    std::vector<std::uint8_t> frame{kEscape, kStart};
    for (const std::uint8_t byte : body) {
        frame.push_back(byte);
        if (byte == kEscape)
            frame.push_back(kEscape);
    }
    frame.push_back(kEscape);
    frame.push_back(kEnd);
    return frame;
}

// Clamps the octave count itself because it can be given a configuration that no constructor has
// adjusted.
std::vector<std::uint8_t> DeviceSimulator::statusBody(const DeviceSimulatorConfig& config) {
    const int octaves = std::clamp(config.octaves, 1, 16);
    std::vector<std::uint8_t> body{kStatusFrame,
                                   byteOf(config.hardwareVersion),
                                   byteOf(config.softwareVersion),
                                   byteOf(config.softwareMinor),
                                   static_cast<std::uint8_t>(config.rgbLeds ? 0x10 : 0x00),
                                   byteOf(octaves)};
    // This byte exists only from software version 2 on and moves the masks after it by one
    // position.
    if (config.softwareVersion >= 2)
        body.push_back(byteOf(config.lowestKey));
    for (int board = 0; board < octaves; ++board) {
        const auto index = static_cast<std::size_t>(board);
        const std::uint16_t mask =
            index < config.keyMasks.size() ? config.keyMasks[index] : defaultMask(config, board);
        // Masks go high byte first, unlike the 32-bit frame counter, which goes low byte first.
        body.push_back(static_cast<std::uint8_t>(mask >> 8));
        body.push_back(static_cast<std::uint8_t>(mask & 0xFF));
    }
    return body;
}

void DeviceSimulator::appendKeyRecord(std::vector<std::uint8_t>& out,
                                      const DeviceSimulatorConfig& config, int keyIndex,
                                      const Touch* touches, int count, float horizontal) {
    // Older software sends a single FF for an untouched key; newer software sends the full record
    // with every position marked absent.
    if (count <= 0 && config.softwareVersion <= 0) {
        out.push_back(0xFF);
        return;
    }
    const bool black = isBlackKey(keyIndex);
    const bool newHardware = config.hardwareVersion >= 2;
    // Full scale depends on both hardware generation and key colour, so the same location gives
    // different raw numbers on different keys.
    const double divisor = newHardware ? (black ? 1536.0 : 2432.0) : (black ? 1024.0 : 1280.0);
    const double horizontalDivisor = newHardware ? 256.0 : 255.0;

    // Slots without a touch keep 0xFFF and size 0.
    std::uint16_t position[3] = {0xFFF, 0xFFF, 0xFFF};
    std::uint8_t size[3] = {0, 0, 0};
    for (int i = 0; i < std::min(count, 3); ++i) {
        position[i] = scaled(touches[i].location, divisor);
        size[i] = sizeByte(touches[i].size);
    }
    // On newer hardware 0.5 becomes 128; a negative value means no horizontal position.
    const std::uint16_t across = horizontal < 0.0f ? 0xFFF : scaled(horizontal, horizontalDivisor);

    // Two 12-bit positions share three bytes, with both high nibbles first: 0x4C0 and 0xFFF become
    // 4F C0 FF.
    out.push_back(static_cast<std::uint8_t>(((position[0] >> 8) << 4) | (position[1] >> 8)));
    out.push_back(static_cast<std::uint8_t>(position[0] & 0xFF));
    out.push_back(static_cast<std::uint8_t>(position[1] & 0xFF));
    // This form is one byte shorter, 8 bytes instead of 9, so a reader has to know the key's
    // colour to find the next record.
    if (black && !newHardware) {
        // The older hardware's black keys carry no horizontal position.
        out.push_back(static_cast<std::uint8_t>(((position[2] >> 8) << 4) | 0x0F));
        out.push_back(static_cast<std::uint8_t>(position[2] & 0xFF));
    } else {
        out.push_back(static_cast<std::uint8_t>(((position[2] >> 8) << 4) | (across >> 8)));
        out.push_back(static_cast<std::uint8_t>(position[2] & 0xFF));
        out.push_back(static_cast<std::uint8_t>(across & 0xFF));
    }
    out.insert(out.end(), size, size + 3);
}

// Gives the bytes of one key's record through the same encoder as the live frames, without the key
// index that precedes it in a frame.
std::vector<std::uint8_t> DeviceSimulator::keyRecord(const DeviceSimulatorConfig& config,
                                                     int keyIndex,
                                                     const std::vector<Touch>& touches,
                                                     float horizontal) {
    std::vector<std::uint8_t> record;
    appendKeyRecord(record, config, keyIndex, touches.data(), static_cast<int>(touches.size()),
                    horizontal);
    return record;
}

// The caller holds stateMutex, since the touches are read here.
void DeviceSimulator::appendCentroidBody(std::vector<std::uint8_t>& body, int board,
                                         std::uint32_t frameCounter) const {
    body.push_back(kCentroidFrame);
    // The two layouts differ in order as well as width. Counter 0x1234 on board 2 is sent as 12 34
    // 02 by older software and as 02 34 12 00 00 by newer.
    if (config.softwareVersion <= 0) {
        body.push_back(static_cast<std::uint8_t>((frameCounter >> 8) & 0xFF));
        body.push_back(static_cast<std::uint8_t>(frameCounter & 0xFF));
        body.push_back(byteOf(board));
    } else {
        body.push_back(byteOf(board));
        for (int shift = 0; shift < 32; shift += 8)
            body.push_back(static_cast<std::uint8_t>((frameCounter >> shift) & 0xFF));
    }
    const std::uint16_t mask = masks[static_cast<std::size_t>(board)];
    for (int keyIndex = 0; keyIndex < kKeysPerBoard; ++keyIndex) {
        if ((mask & (1u << keyIndex)) == 0)
            continue;
        const KeyState& state = keys[static_cast<std::size_t>(board * kKeysPerBoard + keyIndex)];
        // Keys that are not fitted are skipped, so every record carries its index.
        body.push_back(byteOf(keyIndex));
        appendKeyRecord(body, config, keyIndex, state.touches.data(), state.count,
                        state.horizontal);
    }
}

// The caller holds writeMutex. Writes as much as the terminal takes without blocking; bytes before
// outputOffset have been sent and the rest wait for a later call.
void DeviceSimulator::flushLocked() {
    if (masterFd < 0) {
        output.clear();
        outputOffset = 0;
        return;
    }
    while (outputOffset < output.size()) {
        const ssize_t count =
            ::write(masterFd, output.data() + outputOffset, output.size() - outputOffset);
        if (count > 0) {
            outputOffset += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        // A full terminal (EAGAIN) is not an error: the loop ends and the unsent bytes stay
        // queued.
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            output.clear(); // the terminal is gone: nothing will take these bytes
            outputOffset = 0;
        }
        break;
    }
    if (outputOffset == output.size()) {
        output.clear();
        outputOffset = 0;
    } else if (outputOffset > 65536) {
        // Sent bytes are removed only after more than 64 KiB have gathered, which avoids moving
        // the remainder after every partial write.
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(outputOffset));
        outputOffset = 0;
    }
}

// The caller holds writeMutex. Takes all of the bytes or none, so the limit cannot cut a frame in
// two. True means accepted, not yet read by the host.
bool DeviceSimulator::queueLocked(const std::uint8_t* bytes, std::size_t length) {
    if (masterFd < 0 || output.size() - outputOffset + length > kMaxPendingOutput)
        return false;
    output.insert(output.end(), bytes, bytes + length);
    flushLocked();
    return true;
}

bool DeviceSimulator::writeBytes(const std::uint8_t* bytes, std::size_t length) {
    bool queued = false;
    bool pending = false;
    {
        const std::lock_guard<std::mutex> lock(writeMutex);
        queued = queueLocked(bytes, length);
        // Read under the lock but acted on after it, because the thread that wake() rouses takes
        // writeMutex first.
        pending = outputOffset < output.size();
    }
    if (pending)
        wake(); // the simulator thread sends the rest when the terminal takes it
    return queued;
}

// The caller holds writeMutex, and must keep it until writeBuffer has been queued, as all frames
// share that buffer.
void DeviceSimulator::encodeLocked(const std::vector<std::uint8_t>& body, bool frameErrorMark) {
    writeBuffer.clear();
    writeBuffer.push_back(kEscape);
    writeBuffer.push_back(kStart);
    for (std::size_t i = 0; i < body.size(); ++i) {
        writeBuffer.push_back(body[i]);
        if (body[i] == kEscape)
            writeBuffer.push_back(kEscape);
        // The error mark goes inside the frame, right after the type byte: a marked centroid frame
        // begins FE 00 10 FE FD.
        if (i == 0 && frameErrorMark) {
            writeBuffer.push_back(kEscape);
            writeBuffer.push_back(kFrameError);
        }
    }
    writeBuffer.push_back(kEscape);
    writeBuffer.push_back(kEnd);
}

bool DeviceSimulator::writeFrame(const std::vector<std::uint8_t>& body, bool frameErrorMark) {
    bool queued = false;
    bool pending = false;
    {
        const std::lock_guard<std::mutex> lock(writeMutex);
        encodeLocked(body, frameErrorMark);
        queued = queueLocked(writeBuffer.data(), writeBuffer.size());
        pending = outputOffset < output.size();
    }
    // Counts accepted frames, including deliberately damaged ones; raw bytes and NAKs are not
    // counted.
    if (queued)
        frameCount.fetch_add(1);
    if (pending)
        wake();
    return queued;
}

void DeviceSimulator::sendFrame(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> body{type};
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
        // counter holds the number of the next scan, so the last one is one less. Zero steps back
        // to the largest value of the counter's width, 0xFFFF or 0xFFFFFFFF.
        const std::uint32_t last =
            current == 0 ? (config.softwareVersion <= 0 ? 0xFFFFu : 0xFFFFFFFFu) : current - 1;
        appendCentroidBody(body, 0, last);
    }
    // stateMutex has been released by now; writeFrame() takes writeMutex.
    writeFrame(body, true);
}

void DeviceSimulator::injectOverLength() {
    // No byte here equals FE, so nothing is doubled and exactly 305 bytes go out, four of them
    // framing.
    std::vector<std::uint8_t> body(301, 0x01);
    body[0] = kCentroidFrame;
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
    // All boards of a scan carry this one number, and their bodies are built under one lock, so a
    // touch change cannot fall between two boards.
    const std::uint32_t current = counter.load();
    {
        const std::lock_guard<std::mutex> lock(stateMutex);
        applyGestureLocked(std::chrono::steady_clock::now());
        for (int board = 0; board < config.octaves; ++board) {
            auto& body = scanBodies[static_cast<std::size_t>(board)];
            body.clear();
            appendCentroidBody(body, board, current);
        }
    }
    {
        // While the terminal has not taken the last bytes (nobody reads), whole
        // scans are lost, as a real device's would be; the counter runs on.
        const std::lock_guard<std::mutex> lock(writeMutex);
        flushLocked();
        if (outputOffset == output.size()) {
            for (const auto& body : scanBodies) {
                encodeLocked(body, false);
                if (queueLocked(writeBuffer.data(), writeBuffer.size())) {
                    frameCount.fetch_add(1);
                    centroidFrameCount.fetch_add(1);
                }
            }
        }
    }
    // Advances even when the scan was dropped, so the host can see the gap. The older counter goes
    // from 65535 to 0.
    const std::uint32_t next = current + 1;
    counter.store(config.softwareVersion <= 0 ? (next & 0xFFFFu) : next);
}

// Each pass waits for input, output space, a wake-up or the next scan, deals with what came, and
// then runs the scans that are due.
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

        // Longest wait, used while idle.
        auto wait = std::chrono::microseconds(100000);
        if (scanningNow && !wasScanning) {
            wait = std::chrono::microseconds(0);
        } else if (scanningNow) {
            const auto untilScan =
                std::chrono::duration_cast<std::chrono::microseconds>(nextScan - Clock::now());
            // An overdue scan gives a negative time, which is raised to zero.
            wait = std::max(std::chrono::microseconds(0), std::min(wait, untilScan));
        }

        bool outputPending = false;
        {
            const std::lock_guard<std::mutex> lock(writeMutex);
            outputPending = outputOffset < output.size();
        }
        // POLLOUT is requested only when bytes are waiting; a terminal with free space would
        // otherwise end every poll at once and keep the loop spinning.
        const short masterEvents = static_cast<short>(POLLIN | (outputPending ? POLLOUT : 0));
        struct pollfd entries[2] = {{masterFd, masterEvents, 0}, {wakePipe[0], POLLIN, 0}};
#if defined(__linux__)
        // Periods can be shorter than a millisecond, the finest step poll() offers: at 4000 Hz the
        // wait is at most 250 microseconds.
        const struct timespec timeout {
            static_cast<time_t>(wait.count() / 1000000),
                static_cast<long>(wait.count() % 1000000) * 1000
        };
        const int ready = ::ppoll(entries, 2, &timeout, nullptr);
#else
        // Rounds up, so 250 microseconds become 1 ms; rounding down to zero would spin until the
        // scan is due.
        const int ready = ::poll(entries, 2, static_cast<int>((wait.count() + 999) / 1000));
#endif
        if (ready > 0 && (entries[1].revents & POLLIN) != 0) {
            // Empties the pipe, since leftover bytes would make every later poll return at once.
            while (::read(wakePipe[0], buffer, sizeof(buffer)) > 0) {
            }
        }
        if (ready > 0 && (entries[0].revents & POLLOUT) != 0) {
            const std::lock_guard<std::mutex> lock(writeMutex);
            flushLocked();
        }
        if (ready > 0 && (entries[0].revents & POLLIN) != 0) {
            // Takes at most one buffer; anything left makes the next poll ready again.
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
        // Taken once before the loop, so scans that fall due during the catch-up are left to the
        // code below.
        auto now = Clock::now();
        while (nextScan <= now && scans < kMaxCatchUpScans && !stopRequested.load()) {
            scan();
            nextScan += period;
            ++scans;
        }
        now = Clock::now();
        if (nextScan <= now) {
            // Counts the missed scans including the one due now: 3.4 ms late at a 1 ms period
            // gives 4, and the next scan is 0.6 ms ahead. Whole periods keep the original rhythm.
            const auto behind = (now - nextScan) / period + 1;
            const auto skipped = static_cast<std::uint32_t>(behind);
            // The counter jumps by the skipped scans, so it stays in step with elapsed time; the
            // older kind wraps at 16 bits.
            const std::uint32_t advanced = counter.load() + skipped;
            counter.store(config.softwareVersion <= 0 ? (advanced & 0xFFFFu) : advanced);
            nextScan += period * behind;
        }
    }
}
