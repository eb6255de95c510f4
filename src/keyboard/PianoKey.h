#pragma once

#include "core/Node.h"
#include "core/Timestamp.h"
#include "core/TriggerDestination.h"
#include "keyboard/KeyIdleDetector.h"
#include "keyboard/KeyPositionTracker.h"
#include "keyboard/KeyTouchFrame.h"

#include <atomic>
#include <juce_core/juce_core.h>

class PianoKeyboard;
class KeyZone;

// Everything known about one key: its touch frames, its continuous position,
// its MIDI note and whether it is moving. Turns these inputs into touch and
// note events for the zones' mapping factories and the internal bus.
class PianoKey : public TriggerDestination {
public:
    static constexpr unsigned int kBufferCapacity = 8192;

    PianoKey(PianoKeyboard& keyboard, int noteNumber);
    ~PianoKey() override;

    // Sensor thread (or the touch emulator), with the hub's key-data lock held.
    // The frame must hold at least one touch; the key writes the identifiers it
    // assigns, and nextId, into the caller's frame.
    void touchInsertFrame(KeyTouchFrame& frame, Timestamp timestamp);
    // Sensor thread, key-data lock held: the sensor reports no touch here.
    void touchOff(Timestamp timestamp);

    // Thread that produces calibrated key positions.
    void insertKeyPosition(float position, Timestamp timestamp);

    // MIDI input thread, called by the zone playing the note.
    void midiNoteOn(KeyZone* zone, int velocity, int channel, Timestamp timestamp);
    void midiNoteOff(KeyZone* zone, Timestamp timestamp);

    // Read from any thread without locking.
    int noteNumber() const { return noteNumber_; }
    bool midiNoteIsOn() const { return midiNoteIsOn_.load(std::memory_order_relaxed); }
    int midiChannel() const { return midiChannel_.load(std::memory_order_relaxed); }
    int midiVelocity() const { return midiVelocity_.load(std::memory_order_relaxed); }
    Timestamp midiOnTimestamp() const { return midiOnTimestamp_.load(std::memory_order_relaxed); }
    Timestamp midiOffTimestamp() const { return midiOffTimestamp_.load(std::memory_order_relaxed); }
    bool touchIsActive() const { return touchIsActive_.load(std::memory_order_acquire); }
    bool keyMotionActive() const { return idleDetector_.decision() == KeyIdleDetector::Active; }
    Node<KeyTouchFrame>* touchBuffer() { return &touchBuffer_; }
    Node<float>* positionBuffer() { return &positionBuffer_; }
    KeyPositionTracker* positionTracker() { return &positionTracker_; }
    KeyIdleDetector* idleDetector() { return &idleDetector_; }

    // Triggers of the idle detector and the position tracker (sensor thread).
    void onTrigger(TriggerSource* source, Timestamp timestamp) override;

    // Gives the frame its touch identifiers, matching its touches to those of
    // the previous frame (null when the touch is new) by least squared
    // distance along the key.
    static void assignTouchIds(const KeyTouchFrame* previous, KeyTouchFrame& frame);

private:
    void handleIdleDecision(int decision);
    void printTrackerState();
    void sendPreonset();

    PianoKeyboard& keyboard_;
    const int noteNumber_;
    std::atomic<bool> midiNoteIsOn_{false};
    std::atomic<int> midiChannel_{-1};
    std::atomic<int> midiVelocity_{0};
    std::atomic<Timestamp> midiOnTimestamp_{0};
    std::atomic<Timestamp> midiOffTimestamp_{0};
    std::atomic<bool> touchIsActive_{false};

    Node<KeyTouchFrame> touchBuffer_{kBufferCapacity};
    Node<float> positionBuffer_{kBufferCapacity};
    KeyIdleDetector idleDetector_{&positionBuffer_};
    KeyPositionTracker positionTracker_{&positionBuffer_};
    Timestamp lastDisplayUpdate_ = 0;
    juce::CriticalSection keyLock_;
};
