/*
 * Turns finger swings into a vibrato signal in two halves joined by a pair of sample streams.
 * onTrigger() picks the touch to follow and inserts its displacement from the onset position; the
 * filter extends its own stream during that insert. process() later walks the filtered samples it
 * has not yet examined, drives the state from inactive through fade-in and active to fade-out, and
 * sends the scaled result. The note callbacks set the reference position and restart the streams,
 * or start a fade-out.
 */
#include "mappings/vibrato/SonatileVibratoMapping.h"

#include "core/FilterDesign.h"
#include "keyboard/MappingScheduler.h"
#include "keyboard/PianoKeyboard.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// The remainder by 12 gives the place in the octave with C at 0: note 61 gives 1, a black key, and
// note 64 gives 4, a white one.
bool isWhiteKey(int noteNumber) {
    switch (noteNumber % 12) {
    case 1:
    case 3:
    case 6:
    case 8:
    case 10:
        return false;
    default:
        return true;
    }
}

// Above this fraction of the key length a white key's horizontal position is
// not used: the finger is on the narrow part between the black keys.
constexpr float kWhiteKeyHorizontalLimit = 7.0f / 19.0f;

// Shortest and longest fade, in seconds.
constexpr double kMinimumRamp = 0.03;
constexpr double kMaximumRamp = 0.3;

// Zero crossings closer together than this do not count as a half-period.
constexpr double kMinimumZeroCrossingInterval = 0.05;

} // namespace

SonatileVibratoMapping::SonatileVibratoMapping(PianoKeyboard& keyboard, MappingFactory* factory,
                                               int noteNumber, Node<KeyTouchFrame>* touchBuffer,
                                               Node<float>* positionBuffer,
                                               KeyPositionTracker* positionTracker)
    : SonatileBaseMapping(keyboard, factory, noteNumber, touchBuffer, positionBuffer,
                          positionTracker, true) {
    std::vector<double> b, a;
    designBandpass(kFilterCentreFrequency, kFilterQ, kFilterSampleRate, b, a);
    filtered_.setCoefficients(std::vector<float>(b.begin(), b.end()),
                              std::vector<float>(a.begin(), a.end()));
    filtered_.setAutoCalculate(true);
}

SonatileVibratoMapping::~SonatileVibratoMapping() = default;

int SonatileVibratoMapping::vibratoState() const {
    const juce::ScopedLock sl(stateLock_);
    return vibratoState_;
}

float SonatileVibratoMapping::lastRampValue() const {
    const juce::ScopedLock sl(stateLock_);
    return lastRampValue_;
}

// The old samples were measured from another reference, so both streams are emptied and a zero
// sample is planted as the new starting point. The peak search and the vibrato state are left as
// they are, so a vibrato under way can carry on.
void SonatileVibratoMapping::restartDetection() {
    rawDisplacement_.clear();
    filtered_.clear();
    rawDisplacement_.insert(0.0f, lastTimestamp_);
    lastProcessedIndex_ = 0;
}

void SonatileVibratoMapping::resetDetector() {
    peakValue_ = 0.0f;
    firstPeakFound_ = false;
    lastZeroCrossingTime_ = missingTimestamp();
    firstPeakTime_ = missingTimestamp();
    lastPeakTime_ = missingTimestamp();
}

// The ramp aims to be full as long after the last zero crossing as the first peak came before it.
// With the peak at 1.00 s, the crossing at 1.05 s and t at 1.06 s, that moment is 1.10 s and the
// ramp lasts 0.04 s. Without both times the length stays 0, which fadeInScale() takes as already
// complete.
void SonatileVibratoMapping::beginFadeIn(Timestamp t) {
    rampBeginTime_ = t;
    rampScale_ = 1.0f;
    rampLength_ = 0.0;
    if (!isMissing(lastZeroCrossingTime_) && !isMissing(firstPeakTime_))
        rampLength_ = std::clamp(2.0 * lastZeroCrossingTime_ - firstPeakTime_ - t, kMinimumRamp,
                                 kMaximumRamp);
    vibratoState_ = kStateFadingIn;
}

void SonatileVibratoMapping::beginFadeOut(Timestamp t) {
    // Reads the state before it is changed below: a fade-in cut short at 0.6 fades out from 0.6
    // instead of jumping to 1 first.
    rampScale_ = vibratoState_ == kStateFadingIn ? lastRampValue_ : 1.0f;
    rampBeginTime_ = t;
    rampLength_ = std::clamp(lastZeroCrossingInterval_, kMinimumRamp, kMaximumRamp);
    resetDetector();
    vibratoState_ = kStateFadingOut;
}

float SonatileVibratoMapping::fadeInScale(Timestamp now) {
    if (rampLength_ <= 0.0 || now - rampBeginTime_ >= rampLength_) {
        vibratoState_ = kStateActive;
        return 1.0f;
    }
    const float scale = static_cast<float>((now - rampBeginTime_) * rampScale_ / rampLength_);
    lastRampValue_ = scale;
    return scale;
}

float SonatileVibratoMapping::fadeOutScale(Timestamp now) {
    if (rampLength_ <= 0.0 || now - rampBeginTime_ >= rampLength_) {
        vibratoState_ = kStateInactive;
        return 0.0f;
    }
    // Falls in a straight line from rampScale_: with a start of 0.6 and a length of 0.2 s, the
    // scale after 0.05 s is 0.75 * 0.6 = 0.45.
    const float scale =
        static_cast<float>((1.0 - (now - rampBeginTime_) / rampLength_) * rampScale_);
    lastRampValue_ = scale;
    return scale;
}

void SonatileVibratoMapping::onTrigger(TriggerSource* source, Timestamp timestamp) {
    if (touchBuffer_ == nullptr || source != touchBuffer_->triggerSource() || touchBuffer_->empty())
        return;
    const KeyTouchFrame frame = touchBuffer_->latestValue();

    {
        const juce::ScopedLock sl(stateLock_);
        lastTimestamp_ = timestamp;
        const int count = std::clamp(frame.count, 0, 3);
        // With no finger on the key the position becomes missing but the onset reference stays,
        // and nothing is inserted; a running vibrato then ends through the timeout in process().
        if (count == 0) {
            trackedTouchId_ = -1;
            currentX_ = currentY_ = missingFloat();
            return;
        }

        bool newTouch = false;
        const int slot = followTouch(frame, count, trackedTouchId_, newTouch);

        currentY_ = frame.locs[slot];
        currentX_ = frame.locH;
        if (frame.locH < 0.0f || (isWhiteKey(noteNumber_) && currentY_ > kWhiteKeyHorizontalLimit))
            currentX_ = missingFloat();

        // The position is stored even before the note sounds, because noteOnReceived() takes it as
        // the reference.
        if (!midiNoteIsOn())
            return;

        // A different finger, or the first one seen after a note-on without a touch, becomes the
        // reference itself; measured from the old one, it would look like a sudden swing.
        if (isMissing(onsetY_) || newTouch) {
            onsetY_ = currentY_;
            onsetX_ = currentX_;
            restartDetection();
            return;
        }

        // The horizontal position may first become usable after the onset. That frame then
        // supplies the reference and gives a displacement of 0.
        if (isMissing(onsetX_) && !isMissing(currentX_))
            onsetX_ = currentX_;
        const float displacement = (!isMissing(currentX_) && !isMissing(onsetX_))
                                       ? currentX_ - onsetX_
                                       : currentY_ - onsetY_;
        // The filter follows this stream and computes its output right here.
        rawDisplacement_.insert(displacement, timestamp);
    }
    keyboard_.mappingScheduler().scheduleNow(this);
}

void SonatileVibratoMapping::noteOnReceived(int channel, int velocity) {
    juce::ignoreUnused(channel, velocity);
    const juce::ScopedLock sl(stateLock_);
    onsetY_ = currentY_;
    onsetX_ = currentX_;
    if (!isMissing(onsetY_))
        restartDetection();
}

void SonatileVibratoMapping::noteOffReceived(int channel) {
    juce::ignoreUnused(channel);
    const Timestamp now = keyboard_.currentTimestamp();
    const juce::ScopedLock sl(stateLock_);
    if (vibratoState_ == kStateFadingIn || vibratoState_ == kStateActive)
        beginFadeOut(now);
}

Timestamp SonatileVibratoMapping::process() {
    const Timestamp now = keyboard_.currentTimestamp();
    bool send = false;
    bool rerun = false;
    float output = 0.0f;
    {
        const juce::ScopedLock sl(stateLock_);
        // The oldest sample is skipped: after a restart it is the planted zero. The same step
        // moves the index past samples that have left the stream.
        if (lastProcessedIndex_ < filtered_.beginIndex() + 1)
            lastProcessedIndex_ = filtered_.beginIndex() + 1;

        if (lastProcessedIndex_ < filtered_.endIndex()) {
            const float threshold = onsetThresholdX_;
            const float ratio = onsetRatioX_;
            for (; lastProcessedIndex_ < filtered_.endIndex(); ++lastProcessedIndex_) {
                const float v = filtered_.valueAt(lastProcessedIndex_);
                const Timestamp u = filtered_.timestampAt(lastProcessedIndex_);

                if ((v > 0.0f && !lastSampleWasPositive_) || (v < 0.0f && lastSampleWasPositive_)) {
                    if (!isMissing(lastZeroCrossingTime_) &&
                        u - lastZeroCrossingTime_ > kMinimumZeroCrossingInterval &&
                        (vibratoState_ == kStateFadingIn || vibratoState_ == kStateActive ||
                         firstPeakFound_))
                        lastZeroCrossingInterval_ = u - lastZeroCrossingTime_;
                    lastZeroCrossingTime_ = u;
                }
                lastSampleWasPositive_ = v > 0.0f;

                if (vibratoState_ == kStateFadingIn || vibratoState_ == kStateActive) {
                    // A sample of at least ratio times threshold keeps the vibrato alive, 0.3 *
                    // 0.05 = 0.015 with the defaults; after timeout_ without one the fade-out
                    // begins.
                    if (std::fabs(v) >= ratio * threshold)
                        lastPeakTime_ = u;
                    if (u - lastPeakTime_ > timeout_)
                        beginFadeOut(u);
                } else if (firstPeakFound_) {
                    // With a first peak of 0.10 and a ratio of 0.3, the swing back must reach
                    // -0.03 to start the fade-in.
                    if ((peakValue_ > 0.0f && v < 0.0f) || (peakValue_ < 0.0f && v > 0.0f)) {
                        // The swing came back far enough the other way.
                        if (std::fabs(v) >= std::fabs(peakValue_) * ratio)
                            beginFadeIn(u);
                    } else if (u - lastPeakTime_ > timeout_) {
                        resetDetector();
                    }
                } else {
                    // Follows the swing until it falls below the threshold: 0.06, 0.08, 0.04
                    // against 0.05 records 0.08 as the peak, and the third sample confirms it with
                    // the time of the second.
                    if (std::fabs(v) >= threshold && std::fabs(v) > std::fabs(peakValue_)) {
                        peakValue_ = v;
                        lastPeakTime_ = u;
                    }
                    if (std::fabs(v) < threshold && std::fabs(peakValue_) > threshold) {
                        firstPeakTime_ = lastPeakTime_;
                        firstPeakFound_ = true;
                    }
                }
            }

            if (vibratoState_ != kStateInactive) {
                float scale = 1.0f;
                if (vibratoState_ == kStateFadingIn)
                    scale = fadeInScale(now);
                else if (vibratoState_ == kStateFadingOut)
                    scale = fadeOutScale(now);
                // tanh keeps the output within range_ either way: at full scale, prescaler 2 and
                // range 1.25, a filtered value of 0.25 gives 1.25 * tanh(0.5), about 0.58.
                output = range_ * std::tanh(prescaler_ * scale * filtered_.latestValue());
                lastOutput_ = output;
                send = true;
            }
        } else if (vibratoState_ == kStateFadingOut) {
            const float scale = fadeOutScale(now);
            if (vibratoState_ == kStateInactive) {
                output = 0.0f;
                lastOutput_ = 0.0f;
            } else {
                // lastOutput_ is not overwritten here, so successive runs without new samples
                // scale the same held value rather than compounding the fade.
                output = lastOutput_ * scale;
            }
            send = true;
        } else if (vibratoState_ == kStateFadingIn || vibratoState_ == kStateActive) {
            // When frames stop arriving there is no sample to reveal the timeout, so the clock is
            // used instead.
            if (now - lastPeakTime_ > timeout_)
                beginFadeOut(now);
        }
        // Only a vibrato under way changes with time alone (its fades and its
        // timeout); otherwise the next frame asks for the next run. The state
        // leaves 0 only here, so a note-off that starts a fade-out always
        // finds the re-runs going.
        rerun = vibratoState_ != kStateInactive;
    }
    if (send)
        sendOutputValue(output);
    return rerun ? now + runInterval() : 0.0;
}

void SonatileVibratoMapping::deactivate(bool deleteWhenDone) {
    sendOutputValue(0.0f);
    SonatileBaseMapping::deactivate(deleteWhenDone);
}

void SonatileVibratoMapping::resetState() {
    SonatileBaseMapping::resetState();
    sendOutputValue(0.0f);
    const juce::ScopedLock sl(stateLock_);
    resetDetector();
}

void SonatileVibratoMapping::resendCurrentValue() {
    float output;
    {
        const juce::ScopedLock sl(stateLock_);
        output = lastOutput_;
    }
    sendOutputValue(output, true);
}
