#pragma once

#include "devicesim/DeviceSimulatorConfig.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

// The keys of a simulated touch-sensor device: which keys have a sensor, the
// touches on each, the running generated gesture, and the frame bodies they
// make (the status frame and one centroid frame per board).
//
// Keys are numbered across the keyboard as DeviceSimulator describes. Not
// thread-safe: DeviceSimulator calls it under its state lock.
class SimulatedKeyboard {
public:
    static constexpr std::uint8_t kStatusFrame = 0x00;
    static constexpr std::uint8_t kCentroidFrame = 0x10;
    static constexpr int kKeysPerBoard = 13;

    struct Touch {
        float location = 0.0f; // along the key, 0.0-1.0
        float size = 0.0f;     // contact size, 0.0-1.0
    };

    enum class GestureKind {
        Press, // a finger goes down on the key and stays
        Slide, // a finger goes down, slides from near the front to near the back, lifts
        Rock,  // a finger goes down, rocks across the key (horizontal) with a little
               // vibrato along it, lifts
        Chord, // three keys (key, key + 4, key + 7) at once, a second finger joins the
               // first key half-way, all lift
        Lift,  // lifts every finger of the running gesture and of the key at once
        Demo   // press, slide, rock, chord and a two-finger touch in turn, with rests
    };

    // config with octaves already limited to 1-16 and lowestKey to 0-12.
    explicit SimulatedKeyboard(const DeviceSimulatorConfig& config);

    // Up to 3 touches count; more are ignored. Keys without a sensor are
    // ignored. setTouch keeps the key's horizontal position.
    void setTouch(int key, const std::vector<Touch>& touches);
    void setTouch(int key, const std::vector<Touch>& touches, float horizontal);
    void setHorizontal(int key, float horizontal);
    // Lifts every finger of the key and forgets its horizontal position.
    void clearTouch(int key);

    // See DeviceSimulator::playGesture. The gesture starts at `now`.
    void playGesture(GestureKind kind, int key, double durationSeconds, bool loop,
                     std::chrono::steady_clock::time_point now);
    // Ends the running gesture and lifts its fingers.
    void stopGesture();
    // Sets the running gesture's touches for the time `now`.
    void applyGesture(std::chrono::steady_clock::time_point now);

    // Appends the centroid frame body (type byte, header, a record per sensed
    // key) of a board with the frame counter.
    void appendCentroidBody(std::vector<std::uint8_t>& body, int board,
                            std::uint32_t frameCounter) const;

    // The status frame body (type byte 0x00 and payload) for config.
    static std::vector<std::uint8_t> statusBody(const DeviceSimulatorConfig& config);
    // The record of one key (without its key index): empty slots are 0xFFF,
    // a negative horizontal is 0xFFF. Software 0 with no touches gives 0xFF.
    static std::vector<std::uint8_t> keyRecord(const DeviceSimulatorConfig& config, int keyIndex,
                                               const std::vector<Touch>& touches, float horizontal);

private:
    struct KeyState {
        std::array<Touch, 3> touches{};
        int count = 0;
        float horizontal = -1.0f;
    };

    struct Gesture {
        bool active = false;
        GestureKind kind = GestureKind::Press;
        int key = 12;
        double duration = 1.0;
        bool loop = false;
        std::chrono::steady_clock::time_point start;
        std::vector<int> keys; // keys the gesture has touched
    };

    // The state of a key with a sensor, or null.
    KeyState* stateOf(int key);
    bool locateKey(int key, int& board, int& keyIndex) const;
    void liftGestureKeys();
    static void appendKeyRecord(std::vector<std::uint8_t>& out, const DeviceSimulatorConfig& config,
                                int keyIndex, const Touch* touches, int count, float horizontal);

    DeviceSimulatorConfig config;
    std::vector<std::uint16_t> masks;
    std::vector<KeyState> keys; // board × 13 + key index
    Gesture gesture;
};
