#pragma once

#include "devicesim/DeviceSimulatorConfig.h"
#include "devicesim/FrameOutput.h"
#include "devicesim/SimulatedKeyboard.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A touch-sensor device on a pseudo-terminal, for tests, benchmarks and demos.
//
// open() creates a pty pair and starts one thread that reads the commands the
// program writes to the slave side, answers the status command, starts and
// stops scanning and records LED commands. While scanning it sends one centroid
// frame per board per scan carrying the current touches of that board's keys
// (every sensed key gets a record; untouched keys report empty slots). close()
// closes the master side, which the program sees as the device being unplugged.
//
// Keys are numbered across the keyboard: key n is key index n % 12 of board
// n / 12, and 12 × octaves is the top C (key 12) of the last board. Where board
// b has key 12 sensed and board b + 1 has no key 0, key 12 × (b + 1) is board b's
// key 12. With the program's lowest MIDI note 48, key 12 is note 60.
//
// Touch locations are 0.0-1.0 along the key, sizes 0.0-1.0, horizontal
// positions 0.0-1.0 across the key (less than 0 for none). They are scaled
// into the device's 12-bit values with the divisors of the configured hardware
// version, so the program decodes them back to (nearly) the same values.
//
// Threads: open() and close() are called by the owner, one at a time; every
// other public method may be called from any thread. The simulator's own
// thread does all reading and the periodic sending. Bytes sent by different
// calls never interleave within a frame.
class DeviceSimulator {
public:
    using Touch = SimulatedKeyboard::Touch;

    // A decoded LED command the program sent.
    struct LedCommand {
        bool allOff = false;              // setRGBLEDAllOff; the other fields are then 0
        int board = 0;                    // LED board (address byte ÷ 64)
        int led = 0;                      // LED index (address byte % 64)
        int red = 0, green = 0, blue = 0; // 0-4095
    };

    // One block of an analog frame: a frame counter and 25 key values.
    struct AnalogBlock {
        std::uint32_t counter = 0;
        std::array<std::int16_t, 25> values{};
    };

    // The generated gestures (see SimulatedKeyboard).
    using GestureKind = SimulatedKeyboard::GestureKind;

    explicit DeviceSimulator(DeviceSimulatorConfig config = {});
    ~DeviceSimulator();
    DeviceSimulator(const DeviceSimulator&) = delete;
    DeviceSimulator& operator=(const DeviceSimulator&) = delete;

    // Creates the pty (raw mode on the slave) and starts the thread. False when
    // the pty cannot be created or the simulator is already open.
    bool open();
    // The slave path the program opens; empty when not open.
    std::string ptyPath() const;
    // Stops the thread and closes the pty: the device "is unplugged".
    void close();
    bool isOpen() const;

    // Touch state, sent with every scan while scanning. Up to 3 touches count;
    // more are ignored. Keys without a sensor are ignored.
    void setTouch(int key, std::vector<Touch> touches);
    void setHorizontal(int key, float horizontal);
    // Lifts every finger of the key and forgets its horizontal position.
    void clearTouch(int key);

    // Plays a generated gesture on key (and the keys around it, for Chord and
    // Demo) over durationSeconds (Demo: 5.5 × durationSeconds per round),
    // repeating when loop is true. A new gesture replaces the running one. The
    // gesture's touches are worked out at each scan from the time since it began.
    void playGesture(GestureKind kind, int key = 12, double durationSeconds = 1.0,
                     bool loop = false);
    // Ends the running gesture and lifts its fingers.
    void stopGesture();

    // Sends an analog frame (type 0x13) for octave, with the blocks and then
    // the trailing bytes (to make an incomplete block).
    void sendAnalogFrame(int octave, const std::vector<AnalogBlock>& blocks,
                         const std::vector<std::uint8_t>& trailing = {});
    // Sends an error frame (type 0x7F): the 5 header bytes, the text and its
    // terminating zero.
    void sendErrorFrame(const std::string& text, std::array<std::uint8_t, 5> header = {});
    // Sends any frame: FE 00, type, payload (0xFE doubled), FE FF.
    void sendFrame(std::uint8_t type, const std::vector<std::uint8_t>& payload);

    // A NAK between frames (FE 02).
    void injectNak();
    // A centroid frame of board 0 (current touches, last counter) with a frame
    // error mark (FE FD) right after its type byte.
    void injectFrameError();
    // A frame of 300 body bytes, beyond the 256 the program accepts.
    void injectOverLength();
    // Bytes between frames, as they are (line noise).
    void injectGarbage(const std::vector<std::uint8_t>& bytes);
    // Exact bytes, as they are, for protocol tests.
    void sendRawBytes(const std::vector<std::uint8_t>& bytes);

    void setAnswerStatus(bool answer);
    void setInvalidStatus(bool invalid);
    void setStatusFrameError(bool frameError);

    // Every command frame received, without its framing and escapes: the
    // command byte followed by its payload.
    std::vector<std::vector<std::uint8_t>> receivedCommands() const;
    // The LED commands among them (setRGBLEDColor and setRGBLEDAllOff).
    std::vector<LedCommand> ledCommands() const;

    bool isScanning() const;
    // Starts or stops scanning, as the start and stop commands do.
    void setScanning(bool scanning);
    // Every frame written (status, centroid, analog, error and injected frames).
    std::uint64_t framesSent() const;
    // Centroid frames sent by scanning.
    std::uint64_t centroidFramesSent() const;
    // Frame counter the next scan will carry.
    std::uint32_t frameCounter() const;
    // Waits until isScanning() equals scanning; false on timeout.
    bool waitForScanning(bool scanning, int timeoutMs);
    // Waits until at least count commands have been received; false on timeout.
    bool waitForCommands(std::size_t count, int timeoutMs);

    // Encoding helpers, for tests that build frames themselves.
    // FE 00 + body (every 0xFE doubled) + FE FF.
    static std::vector<std::uint8_t> encodeFrame(const std::vector<std::uint8_t>& body);
    // The status frame body (type byte 0x00 and payload) for config.
    static std::vector<std::uint8_t> statusBody(const DeviceSimulatorConfig& config);
    // The record of one key (without its key index): empty slots are 0xFFF,
    // a negative horizontal is 0xFFF. Software 0 with no touches gives 0xFF.
    static std::vector<std::uint8_t> keyRecord(const DeviceSimulatorConfig& config, int keyIndex,
                                               const std::vector<Touch>& touches, float horizontal);

private:
    void run();
    void handleInput(const std::uint8_t* bytes, int count);
    void handleCommand(const std::vector<std::uint8_t>& command);
    void scan();
    // Output never blocks: bytes the terminal does not take at once wait in
    // the output queue, which the simulator thread sends on when it can.
    bool writeBytes(const std::uint8_t* bytes, std::size_t length);
    bool writeFrame(const std::vector<std::uint8_t>& body, bool frameErrorMark = false);
    void wake();

    DeviceSimulatorConfig config;

    int masterFd = -1;
    int slaveFd = -1;
    int wakePipe[2] = {-1, -1};
    std::string slavePath;
    std::thread thread;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> running{false};

    mutable std::mutex writeMutex; // whole frames are queued under it
    FrameOutput frames;            // under writeMutex

    mutable std::mutex stateMutex; // key states, gesture, commands, flags below
    std::condition_variable stateChanged;
    SimulatedKeyboard keyboard;
    std::vector<std::vector<std::uint8_t>> commands;
    std::vector<LedCommand> leds;
    bool scanning = false;
    bool answerStatus = true;
    bool invalidStatus = false;
    bool statusFrameError = false;

    std::atomic<std::uint64_t> frameCount{0};
    std::atomic<std::uint64_t> centroidFrameCount{0};
    std::atomic<std::uint32_t> counter{0};

    // Simulator thread only: the bodies of one scan, and the command parser.
    std::vector<std::vector<std::uint8_t>> scanBodies;
    bool inCommand = false;
    bool escapePending = false;
    std::vector<std::uint8_t> commandBuffer;
};
