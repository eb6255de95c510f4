#pragma once

#include "core/Timestamp.h"
#include "device/DeviceFrameReceiver.h"
#include "device/DeviceLogFiles.h"
#include "device/FrameCounterClock.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

class PianoKeyboard;

// What the sensor device's frames mean: the identity learnt from the status
// frame, the numbering of the sensed keys as MIDI notes, and the decoders of
// the frames the device streams while scanning (centroid, analog, error, I2C
// response, raw key data). Centroid frames become KeyTouchFrames handed to the
// hub's keys under the hub's keyDataLock, stamped through the frame counter
// clock; analog frames feed the keyboard display.
//
// It is the receiving state machine's listener, so the whole path from serial
// bytes to keys runs without threads or a port (the fuzzer and the benchmark
// drive it that way).
//
// Threads: the frame decoders run on the device's I/O thread only. The status
// is applied on the controller's thread while the device is not scanning. The
// settings (verbosity, raw messages, logging, lowest MIDI note) may be changed
// from the controller's thread at any time; the identity accessors may be read
// from any thread.
class DeviceFrameDecoder : public DeviceFrameReceiver::Listener {
public:
    static constexpr int kKeysPerBoard = 13;
    static constexpr int kAnalogBlockSize = 54;
    static constexpr int kAnalogKeysPerBlock = 25;
    static constexpr int kMaxErrorText = 256;

    enum FrameType : std::uint8_t {
        StatusFrame = 0x00,
        CentroidFrame = 0x10,
        I2CResponseFrame = 0x11,
        RawKeyDataFrame = 0x12,
        AnalogFrame = 0x13,
        ErrorFrame = 0x7F,
    };

    explicit DeviceFrameDecoder(PianoKeyboard& keyboard);
    ~DeviceFrameDecoder() override;
    DeviceFrameDecoder(const DeviceFrameDecoder&) = delete;
    DeviceFrameDecoder& operator=(const DeviceFrameDecoder&) = delete;

    // ---- Key numbering ----
    // The MIDI note of key index key (0-12; analog frames use up to 24) of
    // board octave, with lowest the MIDI note of key 0 of board 0 and offset
    // the first key index of each board when boards do not start at C.
    static int midiNoteForKey(int lowest, int offset, int octave, int key);
    // Keys 1, 3, 6, 8 and 10 of a board are black.
    static bool isWhiteKey(int key);

    // ---- Status (controller's thread, not while scanning) ----
    // Parses a status payload (the frame body after its type byte). Returns
    // false for an invalid status (too short, or fewer key masks than boards),
    // which changes nothing. Otherwise stores the identity, the keys present,
    // the decoding parameters and the lowest sensed note, sets the hub's
    // display range and returns true.
    bool applyStatus(const std::uint8_t* payload, int length);
    // Sets the hub's display range from the lowest sensed note to the top of
    // the highest board.
    void updateDisplayRange();
    void clearKeysPresent() { keysPresent_.clear(); }
    // Entries octave * 100 + key index, one per key with a sensor.
    const std::set<int>& keysPresent() const { return keysPresent_; }

    // Changes the lowest MIDI note. While scanning only the pending value is
    // set, and the decoder applies it after the next centroid frame; otherwise
    // it takes effect at once and, when updateDisplay is true, resets the
    // hub's display range. Controller's thread.
    void setLowestMidiNote(int note, bool scanning, bool updateDisplay);

    // Any thread.
    int hardwareVersion() const { return hardwareVersion_.load(std::memory_order_relaxed); }
    int softwareVersion() const { return softwareVersion_.load(std::memory_order_relaxed); }
    int softwareMinorVersion() const {
        return softwareMinorVersion_.load(std::memory_order_relaxed);
    }
    int octaveCount() const { return octaveCount_.load(std::memory_order_relaxed); }
    bool hasRgbLeds() const { return hasRgbLeds_.load(std::memory_order_relaxed); }
    int keyOffset() const { return keyOffset_.load(std::memory_order_relaxed); }
    int lowestMidiNote() const { return lowestMidiNote_.load(std::memory_order_relaxed); }
    int pendingLowestMidiNote() const {
        return pendingLowestMidiNote_.load(std::memory_order_relaxed);
    }
    int lowestSensedNote() const { return lowestSensedNote_.load(std::memory_order_relaxed); }
    int whiteRecordLength() const { return whiteRecordLength_.load(std::memory_order_relaxed); }
    int blackRecordLength() const { return blackRecordLength_.load(std::memory_order_relaxed); }
    float horizontalDivisor() const { return horizontalDivisor_.load(std::memory_order_relaxed); }
    float whiteDivisor() const { return whiteDivisor_.load(std::memory_order_relaxed); }
    float blackDivisor() const { return blackDivisor_.load(std::memory_order_relaxed); }
    int analogKeySlots() const { return analogKeySlots_.load(std::memory_order_relaxed); }

    // ---- Frames (I/O thread) ----
    // Dispatch of one frame body by its type byte.
    void frameReceived(const std::uint8_t* body, int length) override;
    // The decoders, given the payload after the type byte.
    void decodeCentroidFrame(const std::uint8_t* payload, int length);
    void decodeAnalogFrame(const std::uint8_t* payload, int length);
    void decodeErrorFrame(const std::uint8_t* payload, int length);
    void decodeI2CResponse(const std::uint8_t* payload, int length);
    void decodeRawKeyData(const std::uint8_t* payload, int length);

    // Ends the touch of every key of the hub (under the keyDataLock) at the
    // timestamp of the last centroid frame. I/O or controller's thread.
    void touchOffAllKeys();

    // Timestamp of the last centroid frame (0 before any). Any thread.
    Timestamp lastFrameTimestamp() const {
        return lastFrameTimestamp_.load(std::memory_order_relaxed);
    }
    FrameCounterClock& frameClock() { return frameClock_; }
    // Last counter seen per analog board (octave / 2). I/O thread and tests.
    std::uint32_t analogFrameCounter(int board) const;

    // ---- Settings (any thread) ----
    void setVerbosity(int level) { verbosity_.store(level, std::memory_order_relaxed); }
    int verbosity() const { return verbosity_.load(std::memory_order_relaxed); }
    void setSendRawMessages(bool send) { sendRaw_.store(send, std::memory_order_relaxed); }
    bool sendRawMessages() const { return sendRaw_.load(std::memory_order_relaxed); }

    // ---- Logs (message thread; records are written on the I/O thread) ----
    // onWriteFailure: see DeviceLogFiles.
    void createLogFiles(const std::string& touchName, const std::string& angleName,
                        const std::string& directory,
                        DeviceLogFiles::WriteFailureHandler onWriteFailure = {});
    void closeLogFiles();
    bool logFilesOpen() const { return logs_.isOpen(); }
    void setLogging(bool on) { logging_.store(on, std::memory_order_release); }
    bool isLogging() const { return logging_.load(std::memory_order_acquire); }

private:
    // Decodes one key record and updates the key. Returns the record length,
    // or -1 when the record is malformed.
    int decodeKeyRecord(int octave, int key, const std::uint8_t* record, int remaining,
                        Timestamp timestamp, std::uint32_t frameCounter);
    void applyPendingLowestMidiNote();
    bool logging() const { return logging_.load(std::memory_order_acquire); }

    PianoKeyboard& keyboard_;
    FrameCounterClock frameClock_;
    DeviceLogFiles logs_;

    std::atomic<int> verbosity_{0};
    std::atomic<bool> sendRaw_{false};
    std::atomic<bool> logging_{false};

    std::atomic<int> hardwareVersion_{-1};
    std::atomic<int> softwareVersion_{-1};
    std::atomic<int> softwareMinorVersion_{-1};
    std::atomic<int> octaveCount_{0};
    std::atomic<bool> hasRgbLeds_{false};
    std::atomic<int> keyOffset_{0};
    std::atomic<int> lowestMidiNote_{48};
    std::atomic<int> pendingLowestMidiNote_{48};
    std::atomic<int> lowestSensedNote_{48};
    std::atomic<int> whiteRecordLength_{9};
    std::atomic<int> blackRecordLength_{9};
    std::atomic<float> horizontalDivisor_{256.0f};
    std::atomic<float> whiteDivisor_{2432.0f};
    std::atomic<float> blackDivisor_{1536.0f};
    std::atomic<int> analogKeySlots_{0};
    std::set<int> keysPresent_; // controller's thread

    std::atomic<Timestamp> lastFrameTimestamp_{0.0};
    // One per analog board; the board is the octave byte / 2, so up to 128.
    std::uint32_t analogFrameCounters_[128] = {};
    int rawDataOctave_ = 0;
    int rawDataKey_ = 0;
};
