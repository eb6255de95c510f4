/*
 * Bends the pitch by how far a finger has moved along the key since the note or touch began.
 * onTrigger() follows one finger and queues its displacement from the onset; process() drains that
 * queue on a scheduled run, waits for the finger to leave a dead zone, then scales the newest
 * displacement into an output value. noteOnReceived() sets a new onset at the finger's current
 * place. The stream, onset and bend flag are shared between these methods under stateLock_, which
 * is released before values are sent.
 */
#include "mappings/pitchbend/SonatilePitchBendMapping.h"

#include "keyboard/MappingScheduler.h"
#include "keyboard/PianoKeyboard.h"

#include <algorithm>
#include <cmath>

SonatilePitchBendMapping::SonatilePitchBendMapping(PianoKeyboard& keyboard, MappingFactory* factory,
                                                   int noteNumber, Node<KeyTouchFrame>* touchBuffer,
                                                   Node<float>* positionBuffer,
                                                   KeyPositionTracker* positionTracker)
    : SonatileBaseMapping(keyboard, factory, noteNumber, touchBuffer, positionBuffer,
                          positionTracker, true) {}

SonatilePitchBendMapping::~SonatilePitchBendMapping() = default;

void SonatilePitchBendMapping::setRange(float semitones) {
    bendRange_ = semitones;
    updateThreshold();
}

void SonatilePitchBendMapping::setThresholds(float semitones, float keyLength) {
    thresholdSemitones_ = semitones;
    thresholdKeyLength_ = keyLength;
    updateThreshold();
}

// Keeps the dead zone in key lengths and uses the wider of the two settings. Dividing by the range
// converts semitones: 0.5 semitones at a range of 2 is 0.25 of the key, which wins over a key
// length setting of 0.1. It must run again whenever one of the three inputs changes.
void SonatilePitchBendMapping::updateThreshold() {
    threshold_ = std::max(thresholdKeyLength_, thresholdSemitones_ / bendRange_);
}

// The caller holds stateLock_ and has a current lastTimestamp_. The 0 inserted here is a
// placeholder at the onset: process() starts one past the oldest sample, so it is never evaluated.
void SonatilePitchBendMapping::restartStream() {
    rawDisplacement_.clear();
    rawDisplacement_.insert(0.0f, lastTimestamp_);
    lastProcessedIndex_ = 0;
}

void SonatilePitchBendMapping::onTrigger(TriggerSource* source, Timestamp timestamp) {
    if (touchBuffer_ == nullptr || source != touchBuffer_->triggerSource() || touchBuffer_->empty())
        return;
    const KeyTouchFrame frame = touchBuffer_->latestValue();

    {
        const juce::ScopedLock sl(stateLock_);
        lastTimestamp_ = timestamp;
        const int count = std::clamp(frame.count, 0, 3);
        // Lifting the finger adds no sample, so the last output holds. The onset and bendActive_
        // survive too, which lets a finger that returns continue the bend from the old onset.
        if (count == 0) {
            trackedTouchId_ = -1;
            currentX_ = currentY_ = missingFloat();
            return;
        }
        // Ignored finger counts leave the tracked touch and its position untouched, freezing the
        // bend until the count changes.
        if ((count == 2 && ignoresTwoFingers_) || (count == 3 && ignoresThreeFingers_))
            return;

        bool newTouch = false;
        const int slot = followTouch(frame, count, trackedTouchId_, newTouch);
        if (newTouch) {
            // A bend in progress keeps its onset, so another finger can
            // continue it.
            if (!bendActive_)
                onsetX_ = onsetY_ = missingFloat();
        }

        currentY_ = frame.locs[slot];
        currentX_ = frame.locH < 0.0f ? missingFloat() : frame.locH;

        // The position is updated before this check so that noteOnReceived() can use it as the
        // onset when the finger was down before the note.
        if (!midiNoteIsOn())
            return;

        // The first frame with a note only fixes the onset. Its displacement would be 0, so no run
        // is asked for.
        if (isMissing(onsetY_) || (newTouch && !bendActive_)) {
            onsetY_ = currentY_;
            onsetX_ = currentX_;
            restartStream();
            return;
        }

        if (isMissing(onsetX_) && !isMissing(currentX_))
            onsetX_ = currentX_;
        rawDisplacement_.insert(currentY_ - onsetY_, timestamp);
    }
    // Asked for after the lock is released, since process() takes the same lock.
    keyboard_.mappingScheduler().scheduleNow(this);
}

// Makes the finger's present position the new zero and requires the dead zone to be left again.
// With no finger down the onset stays missing, and the first touch frame during the note sets it.
void SonatilePitchBendMapping::noteOnReceived(int channel, int velocity) {
    juce::ignoreUnused(channel, velocity);
    const juce::ScopedLock sl(stateLock_);
    onsetY_ = currentY_;
    onsetX_ = currentX_;
    bendActive_ = false;
    if (!isMissing(onsetY_))
        restartStream();
}

Timestamp SonatilePitchBendMapping::process() {
    bool send = false;
    float output = 0.0f;
    {
        const juce::ScopedLock sl(stateLock_);
        // Skips the oldest sample and also jumps ahead when the buffer has dropped samples that
        // were not yet processed.
        if (lastProcessedIndex_ < rawDisplacement_.beginIndex() + 1)
            lastProcessedIndex_ = rawDisplacement_.beginIndex() + 1;

        bool sawSample = false;
        for (; lastProcessedIndex_ < rawDisplacement_.endIndex(); ++lastProcessedIndex_) {
            sawSample = true;
            const float v = rawDisplacement_.valueAt(lastProcessedIndex_);
            // Every pending sample is tested, so a brief excursion between two runs still starts
            // the bend. The negated comparison also rejects NaN.
            if (bendActive_ || !(std::fabs(v) > threshold_))
                continue;

            // Leaving the dead zone fixes the scale of both directions.
            bendActive_ = true;
            const float o = onsetY_;
            const float roomAbove = 1.0f - (o + threshold_);
            const float roomBelow = o - threshold_;
            if (bendMode_ == kBendModeVariable) {
                // The output at the key's end equals the distance from the onset times the range.
                // With onset 0.4, threshold 0.1 and range 2, scaleUp_ is 0.6 * 2 / 0.5 = 2.4, and
                // reaching the end gives 0.5 * 2.4 = 1.2.
                scaleUp_ = roomAbove > 0.0f ? (1.0f - o) * bendRange_ / roomAbove : bendRange_;
                scaleDown_ = roomBelow > 0.0f ? bendRange_ * o / roomBelow : bendRange_;
            } else if (bendMode_ == kBendModeFixed) {
                // Here either end of the key gives the full range: the same onset has scaleUp_ 2 /
                // 0.5 = 4 and reaches 2. A direction with too little room gets 0 and does not
                // bend, instead of becoming extremely steep.
                scaleUp_ = roomAbove > fixedModeMinEnableDistance_ ? bendRange_ / roomAbove : 0.0f;
                scaleDown_ =
                    roomBelow > fixedModeMinEnableDistance_ ? bendRange_ / roomBelow : 0.0f;
            } else {
                scaleUp_ = scaleDown_ = 0.0f;
            }
        }

        if (bendActive_ && sawSample) {
            const float v = rawDisplacement_.latestValue();
            if (!isMissing(v)) {
                // Subtracting the threshold makes the bend grow from 0 at the edge of the dead
                // zone instead of jumping. Coming back inside sends 0 while the bend stays active
                // with its scales.
                if (v > threshold_)
                    output = (v - threshold_) * scaleUp_;
                else if (v < -threshold_)
                    output = (v + threshold_) * scaleDown_;
                else
                    output = 0.0f;
                lastOutput_ = output;
                send = true;
            }
        }
    }
    if (send)
        sendOutputValue(output);
    // The output changes only with new samples, and each one asks for a run.
    return 0.0;
}

// Sends the neutral value before taking stateLock_, then makes the next bend leave the dead zone
// afresh, which recomputes the scales.
void SonatilePitchBendMapping::resetState() {
    SonatileBaseMapping::resetState();
    sendOutputValue(0.0f);
    const juce::ScopedLock sl(stateLock_);
    bendActive_ = false;
}

// Repeats the value process() last computed, copied under the lock and sent after its release.
void SonatilePitchBendMapping::resendCurrentValue() {
    float output;
    {
        const juce::ScopedLock sl(stateLock_);
        output = lastOutput_;
    }
    sendOutputValue(output, true);
}
