/*
 * Turns touch frames into output values in two stages joined by history_. onTrigger() reduces the
 * newest frame to one number, subtracts a reference if the input type is relative, appends the
 * result to the history and schedules process(), which scans the new samples, applies the dead
 * zone and direction, and sends only the newest. A frame whose value is missing stops before the
 * history, so nothing is sent for it. The MIDI note gates the history too, although the
 * first-touch reference is taken even before the note is on.
 */
#include "mappings/control/SonatileControlMapping.h"

#include "core/LogSink.h"
#include "keyboard/MappingScheduler.h"
#include "keyboard/PianoKeyboard.h"

#include <algorithm>
#include <cmath>

SonatileControlMapping::SonatileControlMapping(PianoKeyboard& keyboard, MappingFactory* factory,
                                               int noteNumber, Node<KeyTouchFrame>* touchBuffer,
                                               Node<float>* positionBuffer,
                                               KeyPositionTracker* positionTracker)
    : SonatileBaseMapping(keyboard, factory, noteNumber, touchBuffer, positionBuffer,
                          positionTracker, true) {}

SonatileControlMapping::~SonatileControlMapping() = default;

// The zero stands for the reference point of a relative input type. process() starts one past the
// oldest sample, so this zero is never examined or sent itself.
void SonatileControlMapping::restartHistory() {
    history_.clear();
    history_.insert(0.0f, lastTimestamp_);
    lastProcessedIndex_ = 0;
}

int SonatileControlMapping::slotForFinger(const KeyTouchFrame& frame, int which) {
    const int count = frame.count < 0 ? 0 : (frame.count > 3 ? 3 : frame.count);
    const int assigned = assignedTouchIds_[which];
    if (assigned >= 0)
        for (int i = 0; i < count; ++i)
            if (frame.ids[i] == assigned)
                return i;

    // The followed finger is gone or was never chosen: take the touch with the
    // lowest identifier that no finger follows yet.
    int best = -1;
    // Touches that a finger already follows are passed over, so two fingers cannot share one. With
    // ids {7, 4, 9} and finger 0 on 4, finger 1 skips 4, prefers 7 to 9 and gets slot 0.
    for (int i = 0; i < count; ++i) {
        const int id = frame.ids[i];
        if (id == assignedTouchIds_[0] || id == assignedTouchIds_[1] || id == assignedTouchIds_[2])
            continue;
        if (best < 0 || id < frame.ids[best])
            best = i;
    }
    if (best < 0) {
        if (which == 0)
            LogSink::out("BUG: didn't find any unassigned touch!");
        else
            LogSink::out("BUG: didn't find any unassigned touch for second finger!");
        return -1;
    }
    assignedTouchIds_[which] = frame.ids[best];
    return best;
}

float SonatileControlMapping::valueForFrame(const KeyTouchFrame& frame) {
    if (inputParameter_ == kInputParameterXPosition)
        return frame.locH;

    const int count = frame.count;
    if (count <= 0)
        return missingFloat();
    if ((inputParameter_ == kInputParameter2FingerMean ||
         inputParameter_ == kInputParameter2FingerDistance) &&
        count < 2)
        return missingFloat();
    // This holds for the two-finger parameters as well: with ignoresTwoFingers_ set, exactly two
    // touches give no mean or distance. The X position has returned above and takes no notice of
    // either flag.
    if ((count == 2 && ignoresTwoFingers_) || (count == 3 && ignoresThreeFingers_))
        return missingFloat();

    switch (inputParameter_) {
    case kInputParameterYPosition:
    case kInputParameterContactArea: {
        const int first = slotForFinger(frame, 0);
        if (first < 0)
            return missingFloat();
        return inputParameter_ == kInputParameterYPosition ? frame.locs[first] : frame.sizes[first];
    }
    case kInputParameter2FingerMean:
    case kInputParameter2FingerDistance: {
        const int first = slotForFinger(frame, 0);
        if (first < 0)
            return missingFloat();
        const int second = slotForFinger(frame, 1);
        if (second < 0)
            return missingFloat();
        if (inputParameter_ == kInputParameter2FingerMean)
            return (frame.locs[second] + frame.locs[first]) * 0.5f;
        return std::fabs(frame.locs[second] - frame.locs[first]);
    }
    default:
        return 0.0f;
    }
}

void SonatileControlMapping::onTrigger(TriggerSource* source, Timestamp timestamp) {
    if (touchBuffer_ == nullptr || source != touchBuffer_->triggerSource() || touchBuffer_->empty())
        return;
    const KeyTouchFrame frame = touchBuffer_->latestValue();

    {
        const juce::ScopedLock sl(stateLock_);
        lastTimestamp_ = timestamp;
        // With the last finger gone, the next touch may choose its fingers afresh. A note that
        // starts before that touch finds lastValue_ missing and gets its onset value from a later
        // frame.
        if (frame.count <= 0) {
            lastValue_ = missingFloat();
            assignedTouchIds_[0] = assignedTouchIds_[1] = assignedTouchIds_[2] = -1;
            return;
        }

        lastValue_ = valueForFrame(frame);
        if (isMissing(lastValue_))
            return;

        if (isMissing(firstTouchValue_)) {
            firstTouchValue_ = lastValue_;
            if (inputType_ == kTypeFirstTouchRelative)
                restartHistory();
        }
        if (!midiNoteIsOn())
            return;
        if (isMissing(noteOnsetValue_)) {
            noteOnsetValue_ = lastValue_;
            if (inputType_ == kTypeNoteOnsetRelative)
                restartHistory();
        }

        // Relative types store the offset: a first touch at 0.30 and a finger now at 0.45 store
        // 0.15.
        switch (inputType_) {
        case kTypeAbsolute:
            history_.insert(lastValue_, timestamp);
            break;
        case kTypeFirstTouchRelative:
            history_.insert(lastValue_ - firstTouchValue_, timestamp);
            break;
        case kTypeNoteOnsetRelative:
            history_.insert(lastValue_ - noteOnsetValue_, timestamp);
            break;
        default:
            break;
        }
    }
    keyboard_.mappingScheduler().scheduleNow(this);
}

// A new note replaces the onset value of the one before. If no finger has a value now, the onset
// stays missing and onTrigger() fills it in from the first usable frame while the note is on.
void SonatileControlMapping::noteOnReceived(int channel, int velocity) {
    juce::ignoreUnused(channel, velocity);
    const juce::ScopedLock sl(stateLock_);
    noteOnsetValue_ = lastValue_;
    if (!isMissing(noteOnsetValue_) && inputType_ == kTypeNoteOnsetRelative)
        restartHistory();
}

Timestamp SonatileControlMapping::process() {
    float output = 0.0f;
    bool send = false;
    {
        const juce::ScopedLock sl(stateLock_);
        // The oldest retained sample is never processed.
        if (lastProcessedIndex_ < history_.beginIndex() + 1)
            lastProcessedIndex_ = history_.beginIndex() + 1;

        bool sawSample = false;
        // Every new sample is tested, not just the newest, so a short excursion counts. With
        // threshold 0.1 and samples 0.05, 0.12, 0.08, the second one crosses; the crossing then
        // lasts until resetState().
        for (; lastProcessedIndex_ < history_.endIndex(); ++lastProcessedIndex_) {
            sawSample = true;
            if (inputType_ == kTypeAbsolute)
                thresholdCrossed_ = true;
            else if (!thresholdCrossed_ &&
                     std::fabs(history_.valueAt(lastProcessedIndex_)) > threshold_)
                thresholdCrossed_ = true;
        }

        if (thresholdCrossed_ && sawSample) {
            const float v = history_.latestValue();
            if (inputType_ == kTypeAbsolute) {
                output = v;
            } else {
                // The threshold is taken off the size of the offset, so the output grows from 0 at
                // the edge of the dead zone instead of jumping. With threshold 0.1, 0.25 gives
                // 0.15 and -0.25 gives -0.15, while 0.08 gives 0.
                if (v > 0.0f)
                    output = std::max(v - threshold_, 0.0f);
                else if (v < 0.0f)
                    output = std::min(v + threshold_, 0.0f);
                else
                    output = v;
                if (direction_ == kDirectionReverse)
                    output = -output;
                else if (direction_ == kDirectionAlwaysPositive && output < 0.0f)
                    output = -output;
            }
            lastOutput_ = output;
            send = true;
        }
    }
    if (send)
        sendOutputValue(output);
    return 0.0;
}

// Without clearing thresholdCrossed_, the next small relative movement would be sent at once, as
// 0, instead of waiting for a crossing.
void SonatileControlMapping::resetState() {
    SonatileBaseMapping::resetState();
    sendOutputValue(outputDefault_);
    const juce::ScopedLock sl(stateLock_);
    thresholdCrossed_ = false;
    assignedTouchIds_[0] = assignedTouchIds_[1] = assignedTouchIds_[2] = -1;
}

// Before process() has sent anything, this sends the initial 0.
void SonatileControlMapping::resendCurrentValue() {
    float output;
    {
        const juce::ScopedLock sl(stateLock_);
        output = lastOutput_;
    }
    sendOutputValue(output, true);
}
