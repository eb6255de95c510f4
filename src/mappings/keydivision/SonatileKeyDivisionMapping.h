#pragma once

#include "core/Timestamp.h"
#include "keyboard/KeyTouchFrame.h"
#include "mappings/SonatileBaseMapping.h"

#include <atomic>
#include <cstdint>

class MappingZone;

// Splits the surface of one key into two or three segments along its length,
// each with its own pitch offset from the key's equal-tempered pitch. Where
// the finger strikes the key (or how many fingers strike it) selects the
// segment; its offset in semitones goes out on the output path ("if": note,
// semitones) for the zone's pitch-wheel converter, and every choice is
// reported as "/sonatiles/keysegment" ("ii": note, segment). With retrigger
// on, a second finger placed on another segment while the note is held
// re-strikes the note (a note-on straight to the zone's MIDI output) at the
// new segment's pitch. A note struck with no usable touch gets the default
// segment once the timeout after its note-on has passed.
//
// Threads: onTrigger() on the sensor thread and the note handlers on the MIDI
// input thread decide the segment and leave what is to be sent in one atomic
// word; process() on the mapping scheduler thread sends it, and applies the
// default segment after the timeout. So all output of this mapping leaves
// from the scheduler thread and the input threads never build a message.
// resetState() and resendCurrentValue() come from the factory's caller. The
// settings are written by the factory before activation and only read
// afterwards.
class SonatileKeyDivisionMapping : public SonatileBaseMapping {
public:
    static constexpr int kMaxSegments = 3;
    static constexpr double kDefaultTimeout = 0.025;
    static constexpr const char* kSegmentPath = "/sonatiles/keysegment";
    // Velocity of a re-strike when it does not keep the note's own velocity.
    static constexpr int kRetriggerVelocity = 64;

    enum DetectionMode { DetectPosition = 1, DetectNumberOfTouches = 2, DetectBoth = 3 };

    SonatileKeyDivisionMapping(PianoKeyboard& keyboard, MappingFactory* factory, int noteNumber,
                               Node<KeyTouchFrame>* touchBuffer, Node<float>* positionBuffer,
                               KeyPositionTracker* positionTracker);
    ~SonatileKeyDivisionMapping() override;

    // Sensor thread: chooses the candidate segment from the newest frame
    // while no segment is in effect (taking it at once when the note is on),
    // and handles the re-strike by a second finger.
    void onTrigger(TriggerSource* source, Timestamp timestamp) override;
    // Factory's caller thread: forgets the segments, the note-on time and
    // anything not yet sent.
    void resetState() override;
    // Factory's caller thread: sends the segment in effect again, even when
    // muted.
    void resendCurrentValue() override;
    // Mapping scheduler thread: sends what is pending; while a note waits for
    // its segment returns now + runInterval, applying the default segment
    // once the timeout after the note-on has passed; otherwise returns 0.
    Timestamp process() override;
    // MIDI input thread.
    void noteOnReceived(int channel, int velocity) override;
    void noteOffReceived(int channel) override;

    // --- Settings: factory thread, before activate() -----------------------
    // The zone whose output port re-strikes go to; null sends none.
    void setZone(MappingZone* zone) { zone_ = zone; }
    // 1 to kMaxSegments; other values are ignored.
    void setNumSegments(int segments);
    // Pitch offsets in semitones of segments 0 .. count - 1 (at most
    // kMaxSegments are kept).
    void setPitches(const float* semitones, int count);
    void setTimeout(double seconds) { timeout_ = seconds; }
    void setDetectionMode(int mode) { detectionMode_ = mode; }
    void setRetrigger(bool retrigger) { retrigger_ = retrigger; }
    void setRetriggerKeepsVelocity(bool keeps) { retriggerKeepsVelocity_ = keeps; }

    int numSegments() const { return numSegments_; }
    // The offset of a segment in semitones; 0 for an index out of range.
    float pitch(int segment) const;
    double timeout() const { return timeout_; }
    int detectionMode() const { return detectionMode_; }
    bool retrigger() const { return retrigger_; }
    bool retriggerKeepsVelocity() const { return retriggerKeepsVelocity_; }
    int defaultSegment() const { return defaultSegment_; }

    // Any thread.
    int candidateSegment() const { return candidateSegment_.load(std::memory_order_relaxed); }
    int currentSegment() const { return currentSegment_.load(std::memory_order_relaxed); }

    // The segment under a vertical position: floor(numSegments * y), at most
    // the last segment; -1 for a missing (negative or NaN) position.
    int segmentForPosition(float y) const;

private:
    // The pending word: a segment to send (with its forced flag) and a
    // re-strike to send (channel, velocity), packed so that the scheduler
    // thread takes both at once and sends the note before the pitch.
    static constexpr std::uint64_t kSegmentPending = 1u << 0;
    static constexpr std::uint64_t kSegmentForced = 1u << 1;
    static constexpr std::uint64_t kRetriggerPending = 1u << 2;
    static constexpr int kSegmentShift = 8;
    static constexpr int kChannelShift = 16;
    static constexpr int kVelocityShift = 24;
    static constexpr std::uint64_t kByte = 0xFF;

    // Input threads: leaves a segment (and optionally a re-strike) for the
    // scheduler thread and asks for a run. A newer segment replaces an older
    // one not yet sent; a forced request stays forced.
    void requestSend(int segment, bool force, int retriggerChannel = -1, int retriggerVelocity = 0);
    // Mapping scheduler thread.
    void sendPending();
    void sendSegment(int segment, bool force);
    void sendRetrigger(int channel, int velocity);

    // Settings.
    MappingZone* zone_ = nullptr;
    int numSegments_ = 2;
    int defaultSegment_ = 0;
    int detectionMode_ = DetectBoth;
    bool retrigger_ = false;
    bool retriggerKeepsVelocity_ = true;
    double timeout_ = kDefaultTimeout;
    float pitches_[kMaxSegments] = {0.0f, 0.0f, 0.0f};

    // State shared by the sensor, MIDI input and scheduler threads.
    std::atomic<int> candidateSegment_{-1};
    std::atomic<int> currentSegment_{-1};
    std::atomic<Timestamp> lastNoteOnTime_;
    std::atomic<int> lastNumTouches_{-1};
    std::atomic<std::uint64_t> pending_{0};
};
