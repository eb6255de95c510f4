/*
 * Turns the number of fingers on one key into MIDI notes. Each touch frame reaches onTrigger(),
 * which counts frames at the wanted touch number, groups them into taps and calls sendTrigger() on
 * the way in and again when fingers lift. sendTrigger() separates the key's own note, which the
 * zone strikes again, from other notes, which it records as bits in otherNotesOn_. deactivate()
 * reads those bits to end what still sounds, so a note start and its bit must change under the
 * same lock.
 */
#include "mappings/multifinger/SonatileMultiFingerTriggerMapping.h"

#include "keyboard/MidiSender.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingZone.h"

#include <algorithm>
#include <cmath>
#include <limits>

SonatileMultiFingerTriggerMapping::SonatileMultiFingerTriggerMapping(
    PianoKeyboard& keyboard, MappingFactory* factory, int noteNumber,
    Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
    KeyPositionTracker* positionTracker)
    : SonatileBaseMapping(keyboard, factory, noteNumber, touchBuffer, positionBuffer,
                          positionTracker, true),
      lastTapStartTimestamp_(std::numeric_limits<Timestamp>::quiet_NaN()) {}

SonatileMultiFingerTriggerMapping::~SonatileMultiFingerTriggerMapping() = default;

// Works as a small state machine. With the defaults (2 touches, 2 frames), touch counts of 1, 2,
// 2, 2 give framesCount_ 0, 1, 2, 3: the third frame completes the tap and triggers, and the
// fourth does nothing because hasGeneratedTap_ is already set.
void SonatileMultiFingerTriggerMapping::onTrigger(TriggerSource* source, Timestamp timestamp) {
    if (needsMidiNoteOn_ && !midiNoteIsOn()) {
        framesCount_.store(0, std::memory_order_relaxed);
        hasGeneratedTap_.store(false, std::memory_order_relaxed);
        return;
    }
    if (touchBuffer_ == nullptr || source != touchBuffer_->triggerSource() || touchBuffer_->empty())
        return;

    const KeyTouchFrame frame = touchBuffer_->latestValue();
    const int touches = frame.count;

    // Dropping below the wanted count re-arms tap detection. The off action goes out only if an on
    // trigger came before it, so a tap that did not complete the series releases nothing.
    if (touches < numTouchesForTrigger_) {
        framesCount_.store(0, std::memory_order_relaxed);
        hasGeneratedTap_.store(false, std::memory_order_relaxed);
        if (hasTriggered()) {
            sendTrigger(triggerOffAction_, triggerOffNoteNum_, triggerOffNoteVel_);
            hasTriggered_.store(false, std::memory_order_relaxed);
        }
    } else if (touches == numTouchesForTrigger_) {
        const int frames = framesCount_.load(std::memory_order_relaxed) + 1;
        framesCount_.store(frames, std::memory_order_relaxed);
        if (frames >= numFramesForTrigger_ && !hasGeneratedTap_.load(std::memory_order_relaxed)) {
            // A tap is complete; it continues a series when it started soon
            // enough after the previous one.
            const Timestamp lastTap = lastTapStartTimestamp_.load(std::memory_order_relaxed);
            // The stored time is that of the frame that completed the previous tap. With a spacing
            // of 0.3, taps completed at 1.0, 1.2 and 1.6 give tapsCount_ 1, 2 and 1, since the
            // last gap of 0.4 starts a new series.
            if (!std::isnan(lastTap) && timestamp - lastTap < maxTapSpacing_)
                tapsCount_.store(tapsCount() + 1, std::memory_order_relaxed);
            else
                tapsCount_.store(1, std::memory_order_relaxed);

            // The test is >= because the series is not reset by a trigger: with two taps required,
            // a third tap in time triggers again once the release has cleared hasTriggered_.
            if (tapsCount() >= numConsecutiveTapsForTrigger_ && !hasTriggered()) {
                hasTriggered_.store(true, std::memory_order_relaxed);
                sendTrigger(triggerOnAction_, triggerOnNoteNum_, triggerOnNoteVel_);
            }
            hasGeneratedTap_.store(true, std::memory_order_relaxed);
            lastTapStartTimestamp_.store(timestamp, std::memory_order_relaxed);
        }
    }
    // More fingers than needed neither trigger nor release.

    lastNumActiveTouches_.store(touches, std::memory_order_relaxed);
    for (int i = 0; i < 3; ++i)
        lastActiveTouchLocations_[i].store(frame.locs[i], std::memory_order_relaxed);
}

// Resolves the settings against the key's current note and drops the action if the mapping is
// muted, the zone or output is null, or a number is out of range. The caller's hasTriggered_
// changes either way, so a trigger made while muted is used up and not sent later.
void SonatileMultiFingerTriggerMapping::sendTrigger(int action, int noteSetting,
                                                    int velocitySetting) {
    if (isMuted() || (action != ActionNoteOn && action != ActionNoteOff))
        return;
    MidiSender* const router = keyboard_.midiOutput();
    if (router == nullptr || zone_ == nullptr)
        return;

    const PianoKey* key = keyboard_.key(noteNumber_);
    if (key == nullptr)
        return;
    // A key whose note has ended has no channel to address any more (this
    // happens to a trigger-off when the mapping does not need the note), so
    // nothing is sent then.
    const int channel = key->midiChannel();
    // Together with the note check below, this keeps otherNoteIndex() inside the bitset: channel
    // 15, note 127 gives 2047, the last of its 2048 bits.
    if (channel < 0 || channel > 15)
        return;
    const int note = noteSetting < 0 ? noteNumber_ : noteSetting;
    if (note > 127)
        return;

    // The key's own note is struck again (or ended) as the zone sent it;
    // another note sounds, and ends, through the zone's mapping notes.
    if (action == ActionNoteOn) {
        const int velocity =
            std::min(velocitySetting < 0 ? key->midiVelocity() : velocitySetting, 127);
        if (note == noteNumber_) {
            zone_->restrikeKeyNote(channel, note, velocity);
            return;
        }
        // The lock covers both the bit and the call, so deactivate() cannot run between them and
        // miss a note that is about to start. A velocity of 0 leaves the bit clear, as there is
        // nothing to end later.
        const juce::ScopedLock sl(otherNotesLock_);
        otherNotesOn_.set(otherNoteIndex(channel, note), velocity > 0);
        zone_->startMappingNote(channel, note, velocity);
    } else if (note == noteNumber_) {
        zone_->restrikeKeyNote(channel, note, 0);
    } else {
        const juce::ScopedLock sl(otherNotesLock_);
        if (otherNotesOn_.test(otherNoteIndex(channel, note))) {
            // Cleared under the lock, so deactivate() will not end the same note a second time.
            otherNotesOn_.reset(otherNoteIndex(channel, note));
            zone_->endMappingNote(channel, note, true);
        } else {
            // Not this mapping's note: sent as it always was.
            router->sendNoteOn(zone_->outputPort(), channel, note, 0);
        }
    }
}

// Ends the other notes before the base class deactivates. Each index is split back into its pair:
// bit 316 is channel 2, note 60. The bits are cleared even when there is no output or zone to send
// to.
void SonatileMultiFingerTriggerMapping::deactivate(bool deleteWhenDone) {
    {
        const juce::ScopedLock sl(otherNotesLock_);
        if (keyboard_.midiOutput() != nullptr && zone_ != nullptr)
            for (std::size_t i = 0; i < otherNotesOn_.size(); ++i)
                if (otherNotesOn_.test(i))
                    zone_->endMappingNote(static_cast<int>(i / 128), static_cast<int>(i % 128),
                                          true);
        otherNotesOn_.reset();
    }
    SonatileBaseMapping::deactivate(deleteWhenDone);
}

void SonatileMultiFingerTriggerMapping::resetState() {
    SonatileBaseMapping::resetState();
    lastNumActiveTouches_.store(0, std::memory_order_relaxed);
    for (auto& location : lastActiveTouchLocations_)
        location.store(0.0f, std::memory_order_relaxed);
    framesCount_.store(0, std::memory_order_relaxed);
    tapsCount_.store(0, std::memory_order_relaxed);
    hasGeneratedTap_.store(false, std::memory_order_relaxed);
    // NaN stands for no previous tap, so the next tap sets the count to 1.
    lastTapStartTimestamp_.store(std::numeric_limits<Timestamp>::quiet_NaN(),
                                 std::memory_order_relaxed);
    hasTriggered_.store(false, std::memory_order_relaxed);
}

Timestamp SonatileMultiFingerTriggerMapping::process() {
    // The triggers are decided frame by frame on the sensor thread.
    return 0.0;
}
