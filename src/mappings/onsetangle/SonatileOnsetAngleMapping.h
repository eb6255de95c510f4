#pragma once

#include "core/Node.h"
#include "keyboard/KeyTouchFrame.h"
#include "mappings/SonatileBaseMapping.h"

#include <atomic>
#include <juce_core/juce_core.h>

// Measures how fast the finger was sliding along the key when the key's MIDI
// note began and reports it as "/sonatiles/onsetangle" ("if": note, velocity
// in key lengths per second, at most 6). A slide faster than 1.5 starts a
// downward pitch scoop that decays linearly to zero, sent as
// "/sonatiles/scoop" ("if": note, semitones) on every run while it lasts and
// once more as 0 when it is over.
//
// Threads: touch frames arrive on the sensor thread (onTrigger), the onset on
// the MIDI input thread (processOnset, called by the factory), process() on
// the mapping scheduler thread. The history is shared between the first two
// under historyLock; the scoop is handed to the scheduler thread through
// atomics.
class SonatileOnsetAngleMapping : public SonatileBaseMapping {
public:
    static constexpr unsigned int kHistoryLength = 30;
    static constexpr double kDefaultWindow = 0.1;
    static constexpr int kMaxFramesExamined = 4;
    static constexpr double kMaxVelocity = 6.0;
    static constexpr double kScoopThreshold = 1.5;

    SonatileOnsetAngleMapping(PianoKeyboard& keyboard, MappingFactory* factory, int noteNumber,
                              Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                              KeyPositionTracker* positionTracker);
    ~SonatileOnsetAngleMapping() override;

    // Sensor thread: copies the touch buffer's newest frame into the history.
    void onTrigger(TriggerSource* source, Timestamp timestamp) override;
    // Factory's caller thread: run interval back to default, note forgotten,
    // history emptied.
    void resetState() override;
    // Mapping scheduler thread: sends the scoop while it lasts, then a final
    // 0; asks to run again after runInterval while the scoop lasts, else
    // returns 0 (starting a scoop queues a run).
    Timestamp process() override;
    void resendCurrentValue() override {}

    // MIDI input thread, at the note-on (t: the hub's current timestamp):
    // measures the onset velocity over at most the four newest frames within
    // the window before t, reports it and starts a scoop when fast enough.
    void processOnset(Timestamp t);
    // processOnset() without the report: measures and starts the scoop, and
    // returns true with the velocity to report (unless muted or not
    // measurable). For the factory, which reports after releasing its
    // mappings lock (reportOnset).
    bool measureOnset(Timestamp t, double& velocity);
    // Sends "/sonatiles/onsetangle" for note. Any thread.
    static void reportOnset(PianoKeyboard& keyboard, int note, double velocity);

    // Read from any thread.
    float scoopDepth() const { return scoopDepth_.load(std::memory_order_relaxed); }
    double scoopDuration() const { return scoopDuration_.load(std::memory_order_relaxed); }
    double scoopStart() const { return scoopStart_.load(std::memory_order_relaxed); }

private:
    // Under historyLock_. NaN when the velocity cannot be measured.
    double measureOnsetVelocity(Timestamp t);

    Node<KeyTouchFrame> history_{kHistoryLength};
    juce::CriticalSection historyLock_;
    double window_ = kDefaultWindow;

    // Written on the MIDI thread, read on the scheduler thread. The duration
    // is written last (release) and read first (acquire), so a run that sees
    // a new scoop also sees its start and depth.
    std::atomic<float> scoopDepth_{0.0f};
    std::atomic<double> scoopStart_;
    std::atomic<double> scoopDuration_{0.0};
    float lastScoopValue_ = 0.0f; // scheduler thread only
};
