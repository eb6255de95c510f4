#pragma once

#include "core/Node.h"
#include "core/Timestamp.h"
#include "keyboard/KeyTouchFrame.h"
#include "mappings/SonatileBaseMapping.h"

#include <juce_core/juce_core.h>

// Bends the pitch of a held note when the finger slides along the key. A
// slide shorter than the dead zone does nothing; beyond it the bend grows in
// proportion to the distance. With variable endpoints the bend rate is fixed
// (bendRange semitones per key length); with fixed endpoints the full range is
// reached exactly at the end of the key. The output is a pitch deviation in
// semitones, which the zone's pitch-wheel converter scales.
//
// Threads: onTrigger() on the sensor thread, noteOnReceived() on the MIDI
// input thread, process() on the mapping scheduler thread, resetState() and
// resendCurrentValue() on the factory's caller. The shared values and the
// displacement stream are guarded by stateLock_, held only for short
// computations and never while a message is sent.
class SonatilePitchBendMapping : public SonatileBaseMapping {
public:
    enum BendMode { kBendModeVariable = 1, kBendModeFixed = 2 };

    static constexpr unsigned int kStreamLength = 30;

    SonatilePitchBendMapping(PianoKeyboard& keyboard, MappingFactory* factory, int noteNumber,
                             Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                             KeyPositionTracker* positionTracker);
    ~SonatilePitchBendMapping() override;

    // Sensor thread: appends the vertical displacement of the followed touch.
    void onTrigger(TriggerSource* source, Timestamp timestamp) override;
    // Sends 0 and makes the bend inactive again.
    void resetState() override;
    // Sends the last output, even while muted.
    void resendCurrentValue() override;
    // Mapping scheduler thread: sends the bend of the newest sample; runs
    // again only when new data arrives (returns 0).
    Timestamp process() override;
    // MIDI input thread: the finger position now is the onset of the bend.
    void noteOnReceived(int channel, int velocity) override;

    // Settings, copied in by the factory before activation. The dead zone in
    // key lengths is the larger of the key-length threshold and the semitone
    // threshold divided by the range.
    void setRange(float semitones);
    void setThresholds(float semitones, float keyLength);
    void setBendMode(int mode) { bendMode_ = mode; }
    void setFixedModeDistances(float minEnableDistance, float bufferDistance) {
        fixedModeMinEnableDistance_ = minEnableDistance;
        fixedModeBufferDistance_ = bufferDistance;
    }
    void setIgnoresMultipleFingers(bool two, bool three) {
        ignoresTwoFingers_ = two;
        ignoresThreeFingers_ = three;
    }

    float bendRange() const { return bendRange_; }
    float thresholdSemitones() const { return thresholdSemitones_; }
    float thresholdKeyLength() const { return thresholdKeyLength_; }
    float threshold() const { return threshold_; }
    int bendMode() const { return bendMode_; }
    float fixedModeMinEnableDistance() const { return fixedModeMinEnableDistance_; }
    float fixedModeBufferDistance() const { return fixedModeBufferDistance_; }
    bool ignoresTwoFingers() const { return ignoresTwoFingers_; }
    bool ignoresThreeFingers() const { return ignoresThreeFingers_; }

private:
    // stateLock_ held.
    void restartStream();
    void updateThreshold();

    float thresholdSemitones_ = 0.2f;
    float thresholdKeyLength_ = 0.1f;
    float bendRange_ = 2.0f;
    int bendMode_ = kBendModeVariable;
    float fixedModeMinEnableDistance_ = 0.1f;
    float fixedModeBufferDistance_ = 0.0f;
    bool ignoresTwoFingers_ = false;
    bool ignoresThreeFingers_ = false;
    float threshold_ = 0.1f;

    juce::CriticalSection stateLock_;
    bool bendActive_ = false;
    float onsetX_ = missingFloat();
    float onsetY_ = missingFloat();
    float currentX_ = missingFloat();
    float currentY_ = missingFloat();
    int trackedTouchId_ = -1;
    Timestamp lastTimestamp_ = missingTimestamp();
    Node<float> rawDisplacement_{kStreamLength};
    unsigned int lastProcessedIndex_ = 0;
    float scaleUp_ = missingFloat();
    float scaleDown_ = missingFloat();
    float lastOutput_ = 0.0f;
};
