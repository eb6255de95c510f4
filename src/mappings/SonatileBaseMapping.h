#pragma once

#include "mappings/Mapping.h"
#include "osc/OscHandler.h"

#include <atomic>
#include <juce_core/juce_core.h>
#include <string>

// The base of every mapping type: adds the output path, the MIDI note state
// of the key (learnt from "/midi/noteon" and "/midi/noteoff"), and the removal
// hand-shake with the factory.
//
// Threads: note messages arrive on the thread that sends them (the MIDI input
// thread); process() and the output sends run on the mapping scheduler thread;
// the factory calls activate/deactivate/requestRemoval on its caller's thread.
class SonatileBaseMapping : public Mapping, public OscHandler {
public:
    SonatileBaseMapping(PianoKeyboard& keyboard, MappingFactory* factory, int noteNumber,
                        Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                        KeyPositionTracker* positionTracker, bool removeOnRequest);
    ~SonatileBaseMapping() override;

    // Also subscribes to the two note paths on the keyboard's bus.
    void activate() override;
    // Unsubscribes and forgets the note before the base deactivation.
    void deactivate(bool deleteWhenDone) override;
    void resetState() override;
    // Sets removalRequested and answers whether the mapping may go now.
    bool requestRemoval() override;

    // Factory thread, before activation; the path stays fixed afterwards, so
    // the scheduler thread reads it without locking.
    virtual void setOutputPath(const std::string& path);
    // Asks the factory to remove this mapping once a delayed removal is due.
    // Mapping scheduler thread.
    virtual void completeRemoval();
    // MIDI input thread: the key's note began or ended.
    virtual void noteOnReceived(int channel, int velocity);
    virtual void noteOffReceived(int channel);

    bool handleMessage(const char* path, const char* types, int numValues, lo_arg** values,
                       void* userData) override;

    const std::string& outputPath() const { return outputPath_; }
    bool midiNoteIsOn() const { return midiNoteIsOn_.load(std::memory_order_relaxed); }
    bool readyForRemoval() const { return readyForRemoval_.load(std::memory_order_relaxed); }
    bool removalRequested() const { return removalRequested_.load(std::memory_order_relaxed); }
    bool removeOnRequest() const { return removeOnRequest_; }

protected:
    // Finds the slot of the touch being followed (by its identifier) among
    // the first `count` slots of a frame. When it is gone, follows the touch
    // with the smallest identifier instead, updates trackedTouchId and sets
    // newTouch. `count` must be at least 1.
    static int followTouch(const KeyTouchFrame& frame, int count, int& trackedTouchId,
                           bool& newTouch);

    // Sends one output value on the output path as ("if": note, value),
    // skipped while muted unless forced. Mapping scheduler thread.
    void sendOutputValue(float value, bool force = false);
    void setReadyForRemoval(bool ready) {
        readyForRemoval_.store(ready, std::memory_order_relaxed);
    }

    std::atomic<bool> midiNoteIsOn_{false};
    std::atomic<bool> readyForRemoval_{true};
    std::atomic<bool> removalRequested_{false};
    const bool removeOnRequest_;

private:
    std::string outputPath_;
};
