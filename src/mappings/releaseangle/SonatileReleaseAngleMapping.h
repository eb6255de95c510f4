#pragma once

#include "core/Node.h"
#include "keyboard/KeyTouchFrame.h"
#include "mappings/SonatileBaseMapping.h"

#include <array>
#include <atomic>
#include <cmath>
#include <juce_core/juce_core.h>

class MappingZone;

// Measures how fast the finger slid along the key just before the key's MIDI
// note ended. The velocity (key lengths per second, positive towards the far
// end of the key) is reported as "/sonatiles/releaseangle" ("if": note,
// velocity), and a fast enough slide up or down plays that direction's burst
// of extra MIDI notes on the zone's output.
//
// It keeps running after the note ends until the measurement is done, so it
// is built with removeOnRequest false: after a note-on the factory's removal
// request is deferred, and the mapping asks for its own removal once the
// release has been handled.
//
// Threads: touch frames arrive on the sensor thread (onTrigger), the note-off
// on the MIDI input thread (noteOffReceived), process() on the mapping
// scheduler thread. The history is shared between the first two under
// historyLock. The settings are written by the factory before activation and
// only read afterwards.
class SonatileReleaseAngleMapping : public SonatileBaseMapping {
public:
    static constexpr int kNumBurstNotes = 16;
    static constexpr unsigned int kHistoryLength = 30;
    static constexpr double kDefaultWindow = 0.1;

    using NoteArray = std::array<int, kNumBurstNotes>;

    SonatileReleaseAngleMapping(PianoKeyboard& keyboard, MappingFactory* factory, int noteNumber,
                                Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                                KeyPositionTracker* positionTracker);
    ~SonatileReleaseAngleMapping() override;

    // Sensor thread: copies the touch buffer's newest frame into the history.
    void onTrigger(TriggerSource* source, Timestamp timestamp) override;
    // Factory's caller thread: run interval back to default, note forgotten,
    // history emptied.
    void resetState() override;
    // Mapping scheduler thread: does nothing and asks for no timed re-run
    // (returns 0).
    Timestamp process() override;
    // Nothing to resend: the mapping only reports at note-off.
    void resendCurrentValue() override {}
    // MIDI input thread, while the note is still marked on: measures the
    // release velocity, sends the report and the burst, then becomes ready
    // for removal and completes a removal the factory has already asked for.
    void noteOffReceived(int channel) override;

    // --- Settings: factory thread, before activate() -----------------------
    // The zone whose output port the burst goes to; null sends no burst.
    void setZone(MappingZone* zone) { zone_ = zone; }
    // Seconds of history looked at before the note-off.
    void setWindow(double seconds) { window_ = seconds; }
    void setUpEnabled(bool enabled) { upEnabled_ = enabled; }
    void setDownEnabled(bool enabled) { downEnabled_ = enabled; }
    // Minimum release velocities (magnitudes, stored as absolute values).
    void setUpMinimumAngle(float angle) { upMinimumAngle_ = std::abs(angle); }
    void setDownMinimumAngle(float angle) { downMinimumAngle_ = std::abs(angle); }
    // Burst notes and velocities; a value outside 0-127 becomes 0, and note 0
    // marks an empty slot.
    void setUpNotes(const NoteArray& notes, const NoteArray& velocities);
    void setDownNotes(const NoteArray& notes, const NoteArray& velocities);

    double window() const { return window_; }
    bool upEnabled() const { return upEnabled_; }
    bool downEnabled() const { return downEnabled_; }
    float upMinimumAngle() const { return upMinimumAngle_; }
    float downMinimumAngle() const { return downMinimumAngle_; }
    const NoteArray& upNotes() const { return upNotes_; }
    const NoteArray& upVelocities() const { return upVelocities_; }
    const NoteArray& downNotes() const { return downNotes_; }
    const NoteArray& downVelocities() const { return downVelocities_; }

private:
    // Both under historyLock_. The velocity of the most recent run of frames
    // with touches within the window, NaN when it cannot be measured.
    double measureReleaseVelocity();
    // MIDI input thread. Skipped entirely while muted.
    void sendRelease(double velocity, int channel);
    void sendBurst(int channel, const NoteArray& notes, const NoteArray& velocities);

    MappingZone* zone_ = nullptr;
    double window_ = kDefaultWindow;
    bool upEnabled_ = true;
    bool downEnabled_ = true;
    float upMinimumAngle_ = 1.0f;
    float downMinimumAngle_ = 1.0f;
    NoteArray upNotes_{};
    NoteArray upVelocities_{};
    NoteArray downNotes_{};
    NoteArray downVelocities_{};

    Node<KeyTouchFrame> history_{kHistoryLength};
    juce::CriticalSection historyLock_;
};
