#pragma once

#include "core/Timestamp.h"
#include "keyboard/KeyTouchFrame.h"
#include "mappings/SonatileBaseMapping.h"

#include <atomic>
#include <bitset>
#include <juce_core/juce_core.h>

class MappingZone;

// Lets extra fingers on a held key play notes. When the key carries exactly
// numTouchesForTrigger touches for numFramesForTrigger consecutive frames
// (optionally repeated as numConsecutiveTapsForTrigger taps less than
// maxTapSpacing apart), the trigger-on action is sent; when the touch count
// drops below numTouchesForTrigger again, the trigger-off action. Actions:
// 1 none, 2 note-on, 3 note-off (a note-on with velocity 0). Note and
// velocity settings of -1 stand for the key's own note and the velocity of
// its current MIDI note. MIDI goes straight to the zone's output port on the
// channel of the key's current note.
//
// Threads: the trigger logic runs on the sensor thread (onTrigger);
// process() on the mapping scheduler thread does nothing; deactivate() on
// the factory's caller thread (sensor, MIDI input or message thread) stops
// the other notes this mapping started. The settings
// are written by the factory before activation and only read afterwards.
class SonatileMultiFingerTriggerMapping : public SonatileBaseMapping {
public:
    enum TriggerAction { ActionNone = 1, ActionNoteOn = 2, ActionNoteOff = 3 };

    SonatileMultiFingerTriggerMapping(PianoKeyboard& keyboard, MappingFactory* factory,
                                      int noteNumber, Node<KeyTouchFrame>* touchBuffer,
                                      Node<float>* positionBuffer,
                                      KeyPositionTracker* positionTracker);
    ~SonatileMultiFingerTriggerMapping() override;

    // Sensor thread: counts frames and taps and sends the triggers.
    void onTrigger(TriggerSource* source, Timestamp timestamp) override;
    // Factory's caller thread: sends a note-on with velocity 0 for every
    // other note still sounding, then the base deactivation.
    void deactivate(bool deleteWhenDone) override;
    // Factory's caller thread: clears the trigger state.
    void resetState() override;
    // Mapping scheduler thread: does nothing; returns 0 (no timed re-run).
    Timestamp process() override;
    void resendCurrentValue() override {}

    // --- Settings: factory thread, before activate() -----------------------
    // The zone whose output port the notes go to; null sends nothing.
    void setZone(MappingZone* zone) { zone_ = zone; }
    void setNumTouchesForTrigger(int touches) { numTouchesForTrigger_ = touches; }
    void setNumFramesForTrigger(int frames) { numFramesForTrigger_ = frames; }
    void setNumConsecutiveTapsForTrigger(int taps) { numConsecutiveTapsForTrigger_ = taps; }
    void setMaxTapSpacing(double seconds) { maxTapSpacing_ = seconds; }
    void setNeedsMidiNoteOn(bool needs) { needsMidiNoteOn_ = needs; }
    void setTriggerOnAction(int action) { triggerOnAction_ = action; }
    void setTriggerOffAction(int action) { triggerOffAction_ = action; }
    void setTriggerOnNoteNum(int note) { triggerOnNoteNum_ = note; }
    void setTriggerOffNoteNum(int note) { triggerOffNoteNum_ = note; }
    void setTriggerOnNoteVel(int velocity) { triggerOnNoteVel_ = velocity; }
    void setTriggerOffNoteVel(int velocity) { triggerOffNoteVel_ = velocity; }

    int numTouchesForTrigger() const { return numTouchesForTrigger_; }
    int numFramesForTrigger() const { return numFramesForTrigger_; }
    int numConsecutiveTapsForTrigger() const { return numConsecutiveTapsForTrigger_; }
    double maxTapSpacing() const { return maxTapSpacing_; }
    bool needsMidiNoteOn() const { return needsMidiNoteOn_; }
    int triggerOnAction() const { return triggerOnAction_; }
    int triggerOffAction() const { return triggerOffAction_; }
    int triggerOnNoteNum() const { return triggerOnNoteNum_; }
    int triggerOffNoteNum() const { return triggerOffNoteNum_; }
    int triggerOnNoteVel() const { return triggerOnNoteVel_; }
    int triggerOffNoteVel() const { return triggerOffNoteVel_; }

    // Any thread.
    bool hasTriggered() const { return hasTriggered_.load(std::memory_order_relaxed); }
    int tapsCount() const { return tapsCount_.load(std::memory_order_relaxed); }

private:
    // Sensor thread. Skipped while muted.
    void sendTrigger(int action, int noteSetting, int velocitySetting);
    static std::size_t otherNoteIndex(int channel, int note) {
        return static_cast<std::size_t>(channel) * 128 + static_cast<std::size_t>(note);
    }

    MappingZone* zone_ = nullptr;
    int numTouchesForTrigger_ = 2;
    int numFramesForTrigger_ = 2;
    int numConsecutiveTapsForTrigger_ = 1;
    double maxTapSpacing_ = 0.3;
    bool needsMidiNoteOn_ = true;
    int triggerOnAction_ = ActionNoteOn;
    int triggerOffAction_ = ActionNone;
    int triggerOnNoteNum_ = -1;
    int triggerOffNoteNum_ = -1;
    int triggerOnNoteVel_ = -1;
    int triggerOffNoteVel_ = -1;

    // Trigger state: written on the sensor thread, cleared by resetState().
    std::atomic<int> framesCount_{0};
    std::atomic<int> tapsCount_{0};
    std::atomic<bool> hasGeneratedTap_{false};
    std::atomic<Timestamp> lastTapStartTimestamp_;
    std::atomic<bool> hasTriggered_{false};
    std::atomic<int> lastNumActiveTouches_{0};
    std::atomic<float> lastActiveTouchLocations_[3] = {{0.0f}, {0.0f}, {0.0f}};

    // The (channel, note) pairs this mapping started that are not the key's
    // own note, as bits channel * 128 + note: an ordered set that never
    // allocates. Filled on the sensor thread and emptied by deactivate() on
    // the factory's thread, hence the lock.
    std::bitset<16 * 128> otherNotesOn_;
    juce::CriticalSection otherNotesLock_;
};
