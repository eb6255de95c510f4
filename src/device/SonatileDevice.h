#pragma once

#include "device/DeviceFrameDecoder.h"
#include "device/DeviceFrameReceiver.h"
#include "device/DeviceThread.h"
#include "device/LedCommand.h"
#include "device/SerialPort.h"
#include "device/StatusFrameReader.h"
#include "keyboard/KeyLedOutput.h"

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <set>
#include <string>

class PianoKeyboard;

// The program's link to the touch-sensor hardware: a chain of sensor boards,
// one per octave, behind one serial port at 1,000,000 baud.
//
// The controller opens the port, identifies the device with the status
// exchange, and starts and stops scanning. While scanning, the I/O thread
// ("SonatileDevice::ioThread") reads the port, cuts the stream into frames and
// decodes them into the hub's keys; the LED thread ("SonatileDevice::ledThread")
// sends the LED colours queued by setLedColour(). Both threads stop and are
// joined by stopAutoGather(), closePort() and the destructor. A port that goes
// away while scanning (a read failure) ends scanning from the I/O thread
// without sending the stop command.
//
// Threads: unless a method says otherwise it is called on the controller's
// (message) thread.
//
// The device counts the frames its I/O thread receives (frameCounts()), so
// that a status report can compare them with what the device sent.
class SonatileDevice : public KeyLedOutput, private DeviceFrameReceiver::Listener {
public:
    // The settings the port is configured with.
    static constexpr const char* kPortSettings =
        "baud=1000000 data=8 parity=N stop=1 dtr=on rts=on";
    static constexpr int kStatusTimeoutMs = 250;
    static constexpr int kThreadStopTimeoutMs = 3000;
    static constexpr int kReadChunk = 1024;
    // Longest wait of the I/O thread for bytes before it looks at its stop
    // flag again, on a port that cannot block in read (see ioLoop).
    static constexpr int kIdleWaitMs = 5;
    // The LED thread sends what is queued, then lets at least this much time
    // pass before it sends again.
    static constexpr int kLedPeriodMs = 20;
    // LED commands the queue holds. When it is full (nothing sends while the
    // device is not scanning), a new command replaces the oldest one: the
    // newest commands say what the LEDs should show now.
    static constexpr int kLedQueueCapacity = 1024;

    // The frames received while scanning, since construction, by kind.
    struct FrameCounts {
        // Centroid frames handed to the decoder.
        std::uint64_t centroid = 0;
        // Every other known frame type (analog, error, I2C response, raw key
        // data, a stray status frame).
        std::uint64_t other = 0;
        // Frames dropped: empty, over the length limit, of an unknown type, or
        // centroid frames too short for their header.
        std::uint64_t bad = 0;
        std::uint64_t total() const { return centroid + other + bad; }
    };

    // Registers with the hub as its sensor device. keyboard must outlive the
    // device.
    explicit SonatileDevice(PianoKeyboard* keyboard);
    // Closes the log files, closes the port (stopping scanning), joins both
    // threads and unregisters from the hub.
    ~SonatileDevice() override;
    SonatileDevice(const SonatileDevice&) = delete;
    SonatileDevice& operator=(const SonatileDevice&) = delete;

    // ---- Port and status ----
    // Closes any open port first. Failures are written to the application log
    // ("Unable to open serial port " + path, or "Unable to set comm state\n").
    bool openPort(const std::string& path);
    // If open: stops scanning with the stop command, clears the keys present
    // and closes the port.
    void closePort();
    // Any thread.
    bool isOpen() const;

    // Sends the status command and reads the status frame, waiting at most
    // 250 ms from the moment the command was written. True when the device
    // answered and is recognised, or answered with a frame error (present; the
    // previous identity is kept). False with no port, while scanning, on a
    // write or read failure, a timeout or an invalid status.
    bool queryStatus();

    // ---- Scanning ----
    // False with no port; true when already scanning.
    bool startAutoGather();
    // Nothing when not scanning or no port is open. Also called by the I/O
    // thread itself after a read failure (with false); it never waits for the
    // thread that calls it.
    void stopAutoGather(bool sendStopCommand = true);
    // Any thread.
    bool isGathering() const { return gathering_.load(); }

    // While scanning, the new lowest MIDI note takes effect after the next
    // centroid frame; otherwise at once (resizing the display when open).
    void setLowestMidiNote(int note);

    // Any thread.
    int lowestMidiNote() const { return decoder_.lowestMidiNote(); }
    int lowestSensedNote() const { return decoder_.lowestSensedNote(); }
    int octaveCount() const { return decoder_.octaveCount(); }
    int keyOffset() const { return decoder_.keyOffset(); }
    int hardwareVersion() const { return decoder_.hardwareVersion(); }
    int softwareVersion() const { return decoder_.softwareVersion(); }
    bool hasRgbLeds() const { return decoder_.hasRgbLeds(); }
    // Entries octave * 100 + key index. Controller's thread.
    const std::set<int>& keysPresent() const { return decoder_.keysPresent(); }

    // Any thread.
    void setSendRawMessages(bool send) { decoder_.setSendRawMessages(send); }
    bool sendRawMessages() const { return decoder_.sendRawMessages(); }
    // 0 prints nothing (the default); higher levels print more diagnostics on
    // standard output. Any thread.
    void setVerbosity(int level);
    int verbosity() const { return verbosity_.load(std::memory_order_relaxed); }

    // ---- LEDs ----
    // Queues a colour (components 0.0-1.0, scaled to 0-4095) for the LED under
    // a MIDI note, and wakes the LED thread when the queue was empty. Never
    // talks to the device itself and allocates nothing; takes the LED queue
    // lock for the append only. Any thread (the keys call it on the sensor
    // thread when they go idle).
    void setLedColour(int note, float red, float green, float blue) override;
    // Queues "all LEDs off", like setLedColour(). Any thread.
    void queueAllLedsOff();
    // Number of queue entries not yet sent. Any thread.
    int pendingLedCommands() const;
    // Writes setRGBLEDColor. False without sending when no port is open, the
    // device has no RGB LEDs, board > 3, led > 24 or a colour > 4095; true
    // otherwise, also when the write failed. LED thread (or tests).
    bool sendLedColour(unsigned int board, unsigned int led, unsigned int red, unsigned int green,
                       unsigned int blue);
    // Writes setRGBLEDAllOff. False when no port is open or no RGB LEDs. LED
    // thread (or tests).
    bool sendAllLedsOff();
    // The LED board (0-3) and LED (0-24) under a MIDI note; false when the
    // note has no LED. Each board covers two octaves, from the A above the
    // lowest MIDI note on.
    static bool ledForNote(int note, int lowestMidiNote, int& board, int& led);

    // ---- Logs (message thread) ----
    // onWriteFailure: see DeviceLogFiles.
    void createLogFiles(const std::string& touchName, const std::string& angleName,
                        const std::string& directory,
                        DeviceLogFiles::WriteFailureHandler onWriteFailure = {});
    void closeLogFiles() { decoder_.closeLogFiles(); }
    bool logFilesOpen() const { return decoder_.logFilesOpen(); }
    void setLogging(bool on) { decoder_.setLogging(on); }
    bool isLogging() const { return decoder_.isLogging(); }

    // ---- Frame counts ----
    // Written by the I/O thread as relaxed atomics (no lock, no allocation);
    // any thread may read them. A frame still being read counts once it is
    // complete.
    FrameCounts frameCounts() const;

    // The decoding state and the receiving state machine, for tests.
    DeviceFrameDecoder& decoder() { return decoder_; }
    const DeviceFrameReceiver& receiver() const { return receiver_; }

private:
    void stopAutoGatherLocked(bool sendStopCommand);
    void joinThreads();
    bool writeCommand(const std::uint8_t* bytes, int length, const char* name);
    void pushLedCommand(const LedCommand& command);
    bool popLedCommand(LedCommand& command);
    void ioLoop(DeviceThread* thread);
    void ledLoop(DeviceThread* thread);
    // Counts each complete frame body by kind, then hands it to the decoder.
    // I/O thread, from inside the receiver.
    void frameReceived(const std::uint8_t* body, int length) override;

    PianoKeyboard* keyboard_;
    SerialPort port_;
    std::atomic<bool> gathering_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> ledStopRequested_{false};
    std::atomic<int> verbosity_{0};

    // Serialises starting and stopping scanning. The I/O thread only tries it,
    // so a caller that holds it while waiting for that thread cannot deadlock.
    juce::CriticalSection gatherLock_;

    DeviceFrameDecoder decoder_;
    DeviceFrameReceiver receiver_{*this};
    // Frame counts; the I/O thread is their only writer.
    std::atomic<std::uint64_t> centroidFrames_{0};
    std::atomic<std::uint64_t> otherFrames_{0};
    std::atomic<std::uint64_t> badFrames_{0};
    // The receiver's count of over-length frames, copied after each read.
    std::atomic<std::uint64_t> overLengthFrames_{0};
    StatusFrameReader statusReader_;

    // A ring, oldest entry at ledQueueHead_; guarded by ledQueueLock_.
    mutable juce::CriticalSection ledQueueLock_;
    std::array<LedCommand, kLedQueueCapacity> ledQueue_{};
    int ledQueueHead_ = 0;
    int ledQueueSize_ = 0;

    // Last, so that they are joined before the state they use goes away.
    DeviceThread ioThread_;
    DeviceThread ledThread_;
};
