#pragma once

#include "core/Node.h"
#include "core/Timestamp.h"
#include "keyboard/KeyTouchFrame.h"
#include "mappings/SonatileBaseMapping.h"

#include <juce_core/juce_core.h>

// Turns one continuous dimension of the touch on a key (horizontal or
// vertical position, contact area, or the mean or distance of two fingers)
// into a value on the output path while the key's MIDI note sounds. The value
// can be taken relative to the first touch or to the note onset, with a dead
// zone and a direction; the zone's converter scales it to MIDI.
//
// Threads: onTrigger() on the sensor thread, noteOnReceived() on the MIDI
// input thread, process() on the mapping scheduler thread, resetState() and
// resendCurrentValue() on the factory's caller. The values shared between
// them, the history stream included, are guarded by stateLock_, which is held
// only for short computations and never while a message is sent.
class SonatileControlMapping : public SonatileBaseMapping {
public:
    enum InputParameter {
        kInputParameterXPosition = 1,
        kInputParameterYPosition = 2,
        kInputParameterContactArea = 3,
        kInputParameter2FingerMean = 4,
        kInputParameter2FingerDistance = 5,
    };
    enum InputType {
        kTypeAbsolute = 1,
        kTypeFirstTouchRelative = 2,
        kTypeNoteOnsetRelative = 3,
    };
    enum Direction {
        kDirectionNormal = 1,
        kDirectionReverse = 2,
        kDirectionAlwaysPositive = 3,
    };

    static constexpr unsigned int kHistoryLength = 300;

    SonatileControlMapping(PianoKeyboard& keyboard, MappingFactory* factory, int noteNumber,
                           Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                           KeyPositionTracker* positionTracker);
    ~SonatileControlMapping() override;

    // Sensor thread: takes the input value of the newest touch frame.
    void onTrigger(TriggerSource* source, Timestamp timestamp) override;
    // Factory's caller: sends the default, forgets the fingers and the
    // crossed threshold.
    void resetState() override;
    // Sends the last output, even while muted.
    void resendCurrentValue() override;
    // Mapping scheduler thread: sends the value of the newest sample; runs
    // again only when new data arrives (returns 0).
    Timestamp process() override;
    // MIDI input thread: the input value now becomes the note onset value.
    void noteOnReceived(int channel, int velocity) override;

    // Settings, copied in by the factory before activation.
    void setInputParameter(int parameter) { inputParameter_ = parameter; }
    void setInputType(int type) { inputType_ = type; }
    void setDirection(int direction) { direction_ = direction; }
    void setThreshold(float threshold) { threshold_ = threshold; }
    void setIgnoresTwoFingers(bool ignores) { ignoresTwoFingers_ = ignores; }
    void setIgnoresThreeFingers(bool ignores) { ignoresThreeFingers_ = ignores; }
    void setOutputDefault(float value) { outputDefault_ = value; }

    int inputParameter() const { return inputParameter_; }
    int inputType() const { return inputType_; }
    int direction() const { return direction_; }
    float threshold() const { return threshold_; }
    bool ignoresTwoFingers() const { return ignoresTwoFingers_; }
    bool ignoresThreeFingers() const { return ignoresThreeFingers_; }
    float outputDefault() const { return outputDefault_; }

private:
    // The input value of a frame, or missing. stateLock_ held.
    float valueForFrame(const KeyTouchFrame& frame);
    // The slot of the finger followed through assignedTouchIds_[which],
    // choosing a new one when needed; -1 if none can be chosen. stateLock_
    // held.
    int slotForFinger(const KeyTouchFrame& frame, int which);
    // Empties the history and starts it with a 0 at lastTimestamp_.
    // stateLock_ held.
    void restartHistory();

    int inputParameter_ = kInputParameterYPosition;
    int inputType_ = kTypeAbsolute;
    int direction_ = kDirectionNormal;
    float threshold_ = 0.0f;
    bool ignoresTwoFingers_ = false;
    bool ignoresThreeFingers_ = false;
    float outputDefault_ = 0.0f;

    juce::CriticalSection stateLock_;
    bool thresholdCrossed_ = false;
    float firstTouchValue_ = missingFloat();
    float noteOnsetValue_ = missingFloat();
    float lastValue_ = missingFloat();
    int assignedTouchIds_[3] = {-1, -1, -1};
    Timestamp lastTimestamp_ = missingTimestamp();
    Node<float> history_{kHistoryLength};
    unsigned int lastProcessedIndex_ = 0;
    float lastOutput_ = 0.0f;
};
