#include "device/SonatileDevice.h"

#include "core/LogSink.h"
#include "keyboard/KeyboardDisplay.h"
#include "keyboard/MappingScheduler.h"
#include "keyboard/PianoKeyboard.h"

#include <cerrno>
#include <cmath>

namespace {

constexpr std::uint8_t kStatusCommand[] = {0xFE, 0x00, 0x00, 0xFE, 0xFF};
constexpr std::uint8_t kStartCommand[] = {0xFE, 0x00, 0x80, 0xFE, 0xFF};
constexpr std::uint8_t kStopCommand[] = {0xFE, 0x00, 0x81, 0xFE, 0xFF};
constexpr std::uint8_t kAllLedsOffCommand[] = {0xFE, 0x00, 0xA9, 0xFE, 0xFF};
constexpr std::uint8_t kSetLedColourType = 0xA8;

// A colour component 0.0-1.0 as 0-4095, truncated. Values out of range stay
// out of range (and are refused when sent); a non-number becomes -1.
int colourComponent(float value) {
    const double scaled = static_cast<double>(value) * 4095.0;
    if (std::isnan(scaled))
        return -1;
    if (scaled > 1.0e9)
        return 1000000000;
    if (scaled < -1.0e9)
        return -1000000000;
    return static_cast<int>(scaled);
}

} // namespace

SonatileDevice::SonatileDevice(PianoKeyboard* keyboard)
    : keyboard_(keyboard), decoder_(*keyboard),
      ioThread_("SonatileDevice::ioThread", [this](DeviceThread* t) { ioLoop(t); }),
      ledThread_("SonatileDevice::ledThread", [this](DeviceThread* t) { ledLoop(t); }) {
    keyboard_->setLedOutput(this);
}

SonatileDevice::~SonatileDevice() {
    decoder_.closeLogFiles();
    closePort();
    stopRequested_ = true;
    ledStopRequested_ = true;
    ioThread_.requestStopAndWait(-1);
    ledThread_.requestStopAndWait(-1);
    if (keyboard_->ledOutput() == this)
        keyboard_->setLedOutput(nullptr);
}

void SonatileDevice::setVerbosity(int level) {
    verbosity_.store(level, std::memory_order_relaxed);
    decoder_.setVerbosity(level);
    receiver_.setVerbosity(level);
    statusReader_.setVerbosity(level);
}

// ---------------------------------------------------------------------------
// Port and status

bool SonatileDevice::openPort(const std::string& path) {
    if (port_.isOpen())
        closePort();
    std::string error;
    if (!port_.open(path, error)) {
        // The serial layer tells whether the device could not be opened at all
        // or could not be configured.
        if (error.rfind("Could not configure", 0) == 0)
            juce::Logger::writeToLog("Unable to set comm state\n");
        else
            juce::Logger::writeToLog("Unable to open serial port " + juce::String(path));
        if (!error.empty())
            juce::Logger::writeToLog(juce::String(error));
        return false;
    }
    return true;
}

void SonatileDevice::closePort() {
    if (!port_.isOpen())
        return;
    stopAutoGather(true);
    // The I/O thread may have stopped scanning by itself and still be ending.
    joinThreads();
    decoder_.clearKeysPresent();
    port_.close();
}

bool SonatileDevice::isOpen() const {
    return port_.isOpen();
}

bool SonatileDevice::queryStatus() {
    if (!port_.isOpen() || gathering_.load())
        return false;
    const int verbose = verbosity();
    if (!port_.write(kStatusCommand, static_cast<int>(sizeof kStatusCommand))) {
        const int error = errno;
        if (verbose >= 1)
            LogSink::outf("ERROR: unable to write status command.  errno = %d", error);
        return false;
    }

    const double deadline = juce::Time::getMillisecondCounterHiRes() + kStatusTimeoutMs;
    statusReader_.reset();
    for (;;) {
        const double remaining = deadline - juce::Time::getMillisecondCounterHiRes();
        if (remaining <= 0.0) {
            // Out of time: what was collected of a begun status frame is
            // parsed as it is; without one the device did not answer.
            if (!statusReader_.frameStarted())
                return false;
            return decoder_.applyStatus(statusReader_.payload(), statusReader_.length());
        }

        std::uint8_t byte = 0;
        const int count = port_.read(&byte, 1);
        if (count < 0) {
            const int error = errno;
            if (verbose >= 1)
                LogSink::outf("Unable to read from device (error %d).  Aborting.", error);
            return false;
        }
        if (count == 0) {
            // Nothing yet: wait briefly for data, never past the deadline.
            port_.waitForData(remaining < 5.0 ? static_cast<int>(remaining) + 1 : 5);
            continue;
        }

        switch (statusReader_.feed(byte)) {
        case StatusFrameReader::Result::NeedMore:
            break;
        case StatusFrameReader::Result::Complete:
            return decoder_.applyStatus(statusReader_.payload(), statusReader_.length());
        case StatusFrameReader::Result::FrameError:
            if (verbose >= 1)
                LogSink::out(
                    "Warning: device present, but frame error received trying to get status.");
            return true;
        }
    }
}

bool SonatileDevice::writeCommand(const std::uint8_t* bytes, int length, const char* name) {
    if (port_.write(bytes, length))
        return true;
    const int error = errno;
    if (verbosity() >= 1)
        LogSink::outf("ERROR: unable to write %s command.  errno = %d", name, error);
    return false;
}

// ---------------------------------------------------------------------------
// Scanning

bool SonatileDevice::startAutoGather() {
    const juce::ScopedLock sl(gatherLock_);
    if (!port_.isOpen())
        return false;
    if (gathering_.load())
        return true;

    // A thread that ended scanning by itself may still be on its way out.
    joinThreads();
    stopRequested_ = false;
    ledStopRequested_ = false;
    if (verbosity() >= 1)
        LogSink::out("Starting auto centroid collection");
    // Set before the threads run, so that a read failure at once finds the
    // device scanning and stops it.
    gathering_ = true;
    ioThread_.startThread();
    ledThread_.startThread();

    writeCommand(kStartCommand, static_cast<int>(sizeof kStartCommand), "startAutoGather");
    keyboard_->sendMessage("/sonatiles/allnotesoff", "");

    if (KeyboardDisplay* display = keyboard_->display()) {
        display->setSensorMarksEnabled(true);
        display->clearSensorMarks();
        const int lowest = decoder_.lowestMidiNote();
        const int offset = decoder_.keyOffset();
        for (const int entry : decoder_.keysPresent()) {
            const int note =
                DeviceFrameDecoder::midiNoteForKey(lowest, offset, entry / 100, entry % 100);
            if (note >= 0 && note <= 127)
                display->setSensorMark(note, true);
        }
        display->clearAllTouches();
        display->repaint();
    }
    return true;
}

void SonatileDevice::stopAutoGather(bool sendStopCommand) {
    if (ioThread_.isCurrentThread() || ledThread_.isCurrentThread()) {
        // Whoever holds the lock is stopping (or starting) scanning already,
        // and may be waiting for this thread.
        const juce::ScopedTryLock sl(gatherLock_);
        if (sl.isLocked())
            stopAutoGatherLocked(sendStopCommand);
        return;
    }
    const juce::ScopedLock sl(gatherLock_);
    stopAutoGatherLocked(sendStopCommand);
}

void SonatileDevice::stopAutoGatherLocked(bool sendStopCommand) {
    if (!gathering_.load() || !port_.isOpen())
        return;
    if (sendStopCommand)
        writeCommand(kStopCommand, static_cast<int>(sizeof kStopCommand), "stopAutoGather");

    stopRequested_ = true;
    ledStopRequested_ = true;
    if (verbosity() >= 1)
        LogSink::out("Stopping auto centroid collection");
    if (!ioThread_.isCurrentThread())
        ioThread_.requestStopAndWait(kThreadStopTimeoutMs);
    if (!ledThread_.isCurrentThread())
        ledThread_.requestStopAndWait(kThreadStopTimeoutMs);

    keyboard_->sendMessage("/sonatiles/allnotesoff", "");
    decoder_.touchOffAllKeys();

    if (KeyboardDisplay* display = keyboard_->display()) {
        display->clearAllTouches();
        display->setSensorMarksEnabled(false);
        display->clearSensorMarks();
        display->repaint();
    }
    if (verbosity() >= 2)
        LogSink::out("...done.");
    gathering_ = false;
}

void SonatileDevice::joinThreads() {
    if (!ioThread_.isCurrentThread())
        ioThread_.requestStopAndWait(kThreadStopTimeoutMs);
    if (!ledThread_.isCurrentThread())
        ledThread_.requestStopAndWait(kThreadStopTimeoutMs);
}

void SonatileDevice::setLowestMidiNote(int note) {
    decoder_.setLowestMidiNote(note, gathering_.load(), port_.isOpen());
}

void SonatileDevice::ioLoop(DeviceThread* thread) {
    receiver_.reset();
    // Each read sleeps until bytes arrive and returns what has arrived: one
    // system call per batch of bytes, and no wake while the device is quiet.
    // A stop request interrupts the read. Where the port cannot read that
    // way, the loop waits in poll with a timeout instead.
    const bool blocking = port_.setBlockingReads(true);
    bool failureReported = false;
    std::uint8_t buffer[kReadChunk];
    while (!stopRequested_.load() && !thread->threadShouldExit()) {
        int count = 0;
        if (blocking) {
            const DeviceThread::BlockingCall call(*thread);
            if (stopRequested_.load() || thread->threadShouldExit())
                break;
            count = port_.read(buffer, kReadChunk);
        } else {
            count = port_.read(buffer, kReadChunk);
        }
        if (count > 0) {
            {
                // The mapping runs this read asks for are made once it is
                // decoded, at the end of this scope.
                const MappingScheduler::WakeBatch batch(keyboard_->mappingScheduler());
                receiver_.processBytes(buffer, count);
            }
            overLengthFrames_.store(static_cast<std::uint64_t>(receiver_.overLengthFrames()),
                                    std::memory_order_relaxed);
            // A short read took everything there was: wait for the next bytes
            // rather than spend a read that finds nothing.
            if (blocking || count == kReadChunk)
                continue;
        } else if (count < 0) {
            const int error = errno;
            if (!failureReported && verbosity() >= 1)
                LogSink::outf("Unable to read from device (error %d).  Aborting.", error);
            failureReported = true;
            // Sets the stop flag, unless someone else is stopping scanning
            // right now; then their flag ends the loop.
            stopAutoGather(false);
            juce::Thread::sleep(1);
            continue;
        } else if (blocking) {
            // Interrupted: look at the stop flags again.
            continue;
        }
        // Sleep until bytes arrive (or the port hangs up); the timeout bounds
        // how long a stop request waits.
        port_.waitForData(kIdleWaitMs);
    }
    // The status exchange reads without waiting.
    if (blocking)
        port_.setBlockingReads(false);
}

// ---------------------------------------------------------------------------
// Frame counts

namespace {

// The I/O thread is the only writer, so a plain load and store suffice (no
// read-modify-write on the frame path).
void countFrame(std::atomic<std::uint64_t>& counter) {
    counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

} // namespace

void SonatileDevice::frameReceived(const std::uint8_t* body, int length) {
    if (length <= 0) {
        countFrame(badFrames_);
        return;
    }
    switch (body[0]) {
    case DeviceFrameDecoder::CentroidFrame: {
        // The header is the octave and a 32-bit frame counter; devices before
        // software version 1 send a 16-bit counter and then the octave.
        const int header = decoder_.softwareVersion() <= 0 ? 3 : 5;
        countFrame(length - 1 < header ? badFrames_ : centroidFrames_);
        break;
    }
    case DeviceFrameDecoder::StatusFrame:
    case DeviceFrameDecoder::I2CResponseFrame:
    case DeviceFrameDecoder::RawKeyDataFrame:
    case DeviceFrameDecoder::AnalogFrame:
    case DeviceFrameDecoder::ErrorFrame:
        countFrame(otherFrames_);
        break;
    default:
        countFrame(badFrames_);
        break;
    }
    decoder_.frameReceived(body, length);
}

SonatileDevice::FrameCounts SonatileDevice::frameCounts() const {
    FrameCounts counts;
    counts.centroid = centroidFrames_.load(std::memory_order_relaxed);
    counts.other = otherFrames_.load(std::memory_order_relaxed);
    counts.bad = badFrames_.load(std::memory_order_relaxed) +
                 overLengthFrames_.load(std::memory_order_relaxed);
    return counts;
}

// ---------------------------------------------------------------------------
// LEDs

void SonatileDevice::setLedColour(int note, float red, float green, float blue) {
    LedCommand command;
    command.note = note;
    command.red = colourComponent(red);
    command.green = colourComponent(green);
    command.blue = colourComponent(blue);
    pushLedCommand(command);
}

void SonatileDevice::queueAllLedsOff() {
    LedCommand command;
    command.allOff = true;
    pushLedCommand(command);
}

void SonatileDevice::pushLedCommand(const LedCommand& command) {
    bool wasEmpty = false;
    {
        const juce::ScopedLock sl(ledQueueLock_);
        wasEmpty = ledQueueSize_ == 0;
        if (ledQueueSize_ == kLedQueueCapacity) {
            ledQueueHead_ = (ledQueueHead_ + 1) % kLedQueueCapacity;
            --ledQueueSize_;
        }
        ledQueue_[static_cast<std::size_t>((ledQueueHead_ + ledQueueSize_) % kLedQueueCapacity)] =
            command;
        ++ledQueueSize_;
    }
    // The LED thread sleeps while the queue is empty. Outside the lock, so that
    // the woken thread does not find it taken.
    if (wasEmpty)
        ledThread_.notify();
}

int SonatileDevice::pendingLedCommands() const {
    const juce::ScopedLock sl(ledQueueLock_);
    return ledQueueSize_;
}

bool SonatileDevice::popLedCommand(LedCommand& command) {
    const juce::ScopedLock sl(ledQueueLock_);
    if (ledQueueSize_ == 0)
        return false;
    command = ledQueue_[static_cast<std::size_t>(ledQueueHead_)];
    ledQueueHead_ = (ledQueueHead_ + 1) % kLedQueueCapacity;
    --ledQueueSize_;
    return true;
}

bool SonatileDevice::ledForNote(int note, int lowestMidiNote, int& board, int& led) {
    const int d = note - lowestMidiNote;
    if (d < 9 || d > 96)
        return false;
    if (d < 24) {
        board = 0;
        led = d - 9;
    } else if (d < 48) {
        board = 1;
        led = d - 24;
    } else if (d < 72) {
        board = 2;
        led = d - 48;
    } else {
        board = 3;
        led = d - 72;
    }
    return true;
}

bool SonatileDevice::sendLedColour(unsigned int board, unsigned int led, unsigned int red,
                                   unsigned int green, unsigned int blue) {
    if (!port_.isOpen() || !hasRgbLeds() || board > 3 || led > 24 || red > 4095 || green > 4095 ||
        blue > 4095)
        return false;
    const std::uint8_t payload[6] = {
        static_cast<std::uint8_t>(board * 64 + led),
        static_cast<std::uint8_t>(red >> 4),
        static_cast<std::uint8_t>(((red & 0x0F) << 4) | (green >> 8)),
        static_cast<std::uint8_t>(green & 0xFF),
        static_cast<std::uint8_t>(blue >> 4),
        static_cast<std::uint8_t>((blue & 0x0F) << 4),
    };
    std::uint8_t command[3 + 2 * sizeof payload + 2];
    int length = 0;
    command[length++] = 0xFE;
    command[length++] = 0x00;
    command[length++] = kSetLedColourType;
    for (const std::uint8_t byte : payload) {
        command[length++] = byte;
        if (byte == 0xFE)
            command[length++] = 0xFE;
    }
    command[length++] = 0xFE;
    command[length++] = 0xFF;

    if (verbosity() >= 3)
        LogSink::outf("Setting RGB LED color for device %u, led %u", board, led);
    writeCommand(command, length, "setRGBLEDColor");
    return true;
}

bool SonatileDevice::sendAllLedsOff() {
    if (!port_.isOpen() || !hasRgbLeds())
        return false;
    if (verbosity() >= 3)
        LogSink::out("Turning off all RGB LEDs");
    writeCommand(kAllLedsOffCommand, static_cast<int>(sizeof kAllLedsOffCommand),
                 "setRGBLEDAllOff");
    return true;
}

void SonatileDevice::ledLoop(DeviceThread* thread) {
    const auto stopping = [this, thread] {
        return stopRequested_.load() || ledStopRequested_.load() || thread->threadShouldExit();
    };
    while (!stopping()) {
        LedCommand command;
        while (popLedCommand(command)) {
            int board = 0;
            int led = 0;
            if (command.allOff)
                sendAllLedsOff();
            else if (ledForNote(command.note, decoder_.lowestMidiNote(), board, led))
                sendLedColour(static_cast<unsigned int>(board), static_cast<unsigned int>(led),
                              static_cast<unsigned int>(command.red),
                              static_cast<unsigned int>(command.green),
                              static_cast<unsigned int>(command.blue));
        }
        // Pace the LED traffic: what is queued from now on goes out together,
        // one period later at the earliest. A command queued meanwhile wakes
        // the wait early; the rest of the period is slept again.
        const double paceEnd = juce::Time::getMillisecondCounterHiRes() + kLedPeriodMs;
        for (;;) {
            const double left = paceEnd - juce::Time::getMillisecondCounterHiRes();
            if (left <= 0.0 || stopping())
                break;
            thread->wait(static_cast<int>(std::ceil(left)));
        }
        // Then sleep until a command is queued (or the thread is stopped).
        // The wake-up is never lost: the event stays signalled until waited
        // for.
        if (pendingLedCommands() == 0 && !stopping())
            thread->wait(-1);
    }
}

void SonatileDevice::createLogFiles(const std::string& touchName, const std::string& angleName,
                                    const std::string& directory,
                                    DeviceLogFiles::WriteFailureHandler onWriteFailure) {
    decoder_.createLogFiles(touchName, angleName, directory, std::move(onWriteFailure));
}
