#pragma once

#include "core/IIRFilterNode.h"
#include "core/Node.h"
#include "core/Timestamp.h"
#include "keyboard/KeyTouchFrame.h"
#include "mappings/SonatileBaseMapping.h"

#include <juce_core/juce_core.h>

// Detects a rocking motion of the finger on a held key and turns it into
// vibrato. While the key's MIDI note sounds, the finger's displacement from
// where it was at the note onset goes through a band-pass filter tuned to
// vibrato rates. A vibrato is recognised when the filtered signal swings past
// a threshold one way and then comes back far enough the other way; the output
// then fades in, follows the filtered signal through a soft limiter, and fades
// out when the motion stops or the note ends.
//
// Threads: onTrigger() on the sensor thread, the note callbacks on the MIDI
// input thread, process() on the mapping scheduler thread, deactivate(),
// resetState() and resendCurrentValue() on the factory's caller. The detector
// state and both streams are guarded by stateLock_, held only for short
// computations and never while a message is sent.
class SonatileVibratoMapping : public SonatileBaseMapping {
public:
    enum State { kStateInactive = 0, kStateFadingIn = 1, kStateActive = 2, kStateFadingOut = 3 };

    static constexpr unsigned int kStreamLength = 30;
    static constexpr double kFilterCentreFrequency = 9.0;
    static constexpr double kFilterQ = 0.707;
    static constexpr double kFilterSampleRate = 200.0;

    SonatileVibratoMapping(PianoKeyboard& keyboard, MappingFactory* factory, int noteNumber,
                           Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                           KeyPositionTracker* positionTracker);
    ~SonatileVibratoMapping() override;

    // Sensor thread: appends the displacement of the newest frame.
    void onTrigger(TriggerSource* source, Timestamp timestamp) override;
    // Sends the neutral value 0, then deactivates.
    void deactivate(bool deleteWhenDone) override;
    // Sends 0 and resets the detector; the fade state is kept.
    void resetState() override;
    // Sends the last output, even while muted.
    void resendCurrentValue() override;
    // Mapping scheduler thread: examines the new filtered samples, advances
    // the fades and sends the output; runs again after the run interval
    // while a vibrato is fading in, active or fading out, else returns 0.
    Timestamp process() override;
    // MIDI input thread.
    void noteOnReceived(int channel, int velocity) override;
    void noteOffReceived(int channel) override;

    // Settings, copied in by the factory before activation.
    void setRange(float range) { range_ = range; }
    void setPrescaler(float prescaler) { prescaler_ = prescaler; }
    void setThreshold(float thresholdX, float thresholdY) {
        onsetThresholdX_ = thresholdX;
        onsetThresholdY_ = thresholdY;
    }
    void setRatio(float ratioX, float ratioY) {
        onsetRatioX_ = ratioX;
        onsetRatioY_ = ratioY;
    }
    void setTimeout(Timestamp timeout) { timeout_ = timeout; }

    float range() const { return range_; }
    float prescaler() const { return prescaler_; }
    float onsetThresholdX() const { return onsetThresholdX_; }
    float onsetThresholdY() const { return onsetThresholdY_; }
    float onsetRatioX() const { return onsetRatioX_; }
    float onsetRatioY() const { return onsetRatioY_; }
    Timestamp timeout() const { return timeout_; }

    // Any thread: the current state and the fade scale last computed (for
    // displays and tests).
    int vibratoState() const;
    float lastRampValue() const;

private:
    // All of these run with stateLock_ held.
    void restartDetection();
    void resetDetector();
    void beginFadeIn(Timestamp t);
    void beginFadeOut(Timestamp t);
    // The fade scale at now while fading in or out, moving to the next state
    // when the fade is over.
    float fadeInScale(Timestamp now);
    float fadeOutScale(Timestamp now);

    float range_ = 1.25f;
    float prescaler_ = 2.0f;
    float onsetThresholdX_ = 0.05f;
    float onsetThresholdY_ = 0.02f;
    float onsetRatioX_ = 0.3f;
    float onsetRatioY_ = 0.8f;
    Timestamp timeout_ = 0.4;

    mutable juce::CriticalSection stateLock_;
    int vibratoState_ = kStateInactive;
    Timestamp rampBeginTime_ = missingTimestamp();
    Timestamp rampLength_ = 0.0;
    float rampScale_ = 0.0f;
    float lastRampValue_ = 0.0f;

    float onsetX_ = missingFloat();
    float onsetY_ = missingFloat();
    float currentX_ = missingFloat();
    float currentY_ = missingFloat();
    int trackedTouchId_ = -1;
    Timestamp lastTimestamp_ = missingTimestamp();

    Node<float> rawDisplacement_{kStreamLength};
    IIRFilterNode<float> filtered_{&rawDisplacement_};
    unsigned int lastProcessedIndex_ = 0;

    Timestamp lastZeroCrossingTime_ = missingTimestamp();
    Timestamp lastZeroCrossingInterval_ = 0.0;
    bool lastSampleWasPositive_ = false;
    bool firstPeakFound_ = false;
    float peakValue_ = 0.0f;
    Timestamp firstPeakTime_ = missingTimestamp();
    Timestamp lastPeakTime_ = missingTimestamp();
    float lastOutput_ = 0.0f;
};
