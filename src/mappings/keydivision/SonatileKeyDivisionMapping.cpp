/*
 * Turns touch frames and note events for one key into a segment number, then into a message and a
 * pitch value. A touch frame proposes a candidate, and whichever of onTrigger, noteOnReceived or
 * the timeout in process() first swaps currentSegment_ away from -1 decides the segment. The first
 * two go through requestSend, which packs the result into pending_ and schedules a run, while
 * process() sends its default directly. A note-off or reset puts both segments back to -1, so the
 * next note is decided afresh.
 */
#include "mappings/keydivision/SonatileKeyDivisionMapping.h"

#include "keyboard/MappingScheduler.h"
#include "keyboard/MidiSender.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingZone.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// NaN marks "no note waiting". It equals nothing, itself included, so process() has to test for it
// with std::isnan.
constexpr Timestamp kMissingTime = std::numeric_limits<Timestamp>::quiet_NaN();

} // namespace

SonatileKeyDivisionMapping::SonatileKeyDivisionMapping(PianoKeyboard& keyboard,
                                                       MappingFactory* factory, int noteNumber,
                                                       Node<KeyTouchFrame>* touchBuffer,
                                                       Node<float>* positionBuffer,
                                                       KeyPositionTracker* positionTracker)
    : SonatileBaseMapping(keyboard, factory, noteNumber, touchBuffer, positionBuffer,
                          positionTracker, true),
      lastNoteOnTime_(kMissingTime) {}

SonatileKeyDivisionMapping::~SonatileKeyDivisionMapping() = default;

// segmentForPosition and sendSegment rely on this range: the last index, numSegments_ - 1, must be
// at least 0 and inside pitches_.
void SonatileKeyDivisionMapping::setNumSegments(int segments) {
    if (segments >= 1 && segments <= kMaxSegments)
        numSegments_ = segments;
}

void SonatileKeyDivisionMapping::setPitches(const float* semitones, int count) {
    if (semitones == nullptr)
        return;
    // Entries from count upwards keep their earlier values.
    for (int i = 0; i < std::min(count, kMaxSegments); ++i)
        pitches_[i] = semitones[i];
}

float SonatileKeyDivisionMapping::pitch(int segment) const {
    return segment >= 0 && segment < kMaxSegments ? pitches_[segment] : 0.0f;
}

int SonatileKeyDivisionMapping::segmentForPosition(float y) const {
    // An empty touch slot carries -1: there is no segment under it.
    if (!(y >= 0.0f))
        return -1;
    // With 2 segments, y = 0.4 gives floor(0.8) = 0 and y = 0.5 gives 1. At y = 1.0 the product is
    // 2, which the limit below brings back to 1. The limit is applied before the conversion to
    // int, so a very large y cannot overflow it.
    const double scaled = std::floor(static_cast<double>(numSegments_) * y);
    return static_cast<int>(std::min(scaled, static_cast<double>(numSegments_ - 1)));
}

void SonatileKeyDivisionMapping::onTrigger(TriggerSource* source, Timestamp timestamp) {
    juce::ignoreUnused(timestamp);
    if (touchBuffer_ == nullptr || source != touchBuffer_->triggerSource() || touchBuffer_->empty())
        return;
    const KeyTouchFrame frame = touchBuffer_->latestValue();
    const int touches = std::clamp(static_cast<int>(frame.count), 0, 3);

    int current = currentSegment_.load(std::memory_order_relaxed);
    if (current < 0) {
        // No segment in effect yet: the frame proposes one.
        const int positionSegment = touches > 0 ? segmentForPosition(frame.locs[0]) : -1;
        // One finger means segment 0 and two mean segment 1. Three mean segment 2, or 1 when the
        // key has only two segments.
        const int touchSegment = touches == 0 ? -1 : std::min(touches - 1, numSegments_ - 1);
        int candidate = -1;
        switch (detectionMode_) {
        case DetectPosition:
            candidate = positionSegment;
            break;
        case DetectNumberOfTouches:
            candidate = touchSegment;
            break;
        case DetectBoth:
            // A missing choice is -1 and so loses to a real one. With two segments, one finger at
            // 0.7 gives max(1, 0) = 1, and two fingers with the first at 0.2 give max(0, 1) = 1.
            candidate = std::max(positionSegment, touchSegment);
            break;
        default:
            break;
        }
        // Stored even while the note is off, because a finger often lands before the note-on and
        // noteOnReceived picks the candidate up from here. A frame without touches stores -1 and
        // so withdraws an earlier proposal.
        candidateSegment_.store(candidate, std::memory_order_relaxed);
        // The scheduler thread may have applied the default meanwhile; that
        // choice stands then.
        if (midiNoteIsOn() && currentSegment_.compare_exchange_strong(current, candidate) &&
            candidate >= 0)
            requestSend(candidate, false);
    } else if (retrigger_ && lastNumTouches_.load(std::memory_order_relaxed) == 1 && touches >= 2 &&
               midiNoteIsOn()) {
        // The finger with the highest identifier is the one just placed.
        int newest = 0;
        for (int i = 1; i < touches; ++i)
            if (frame.ids[i] > frame.ids[newest])
                newest = i;
        // The re-strike goes by position alone, whatever the detection mode.
        const int segment = segmentForPosition(frame.locs[newest]);
        if (segment >= 0 && segment != current) {
            currentSegment_.store(segment, std::memory_order_relaxed);
            // A channel of -1 tells requestSend to queue no re-strike, so without a key object
            // only the new segment is sent.
            int channel = -1;
            int velocity = kRetriggerVelocity;
            if (const PianoKey* key = keyboard_.key(noteNumber_)) {
                channel = key->midiChannel();
                if (retriggerKeepsVelocity_)
                    velocity = key->midiVelocity();
            }
            requestSend(segment, false, channel, velocity);
        }
    }
    // Kept for the next frame, since a re-strike needs a step from exactly one touch to two or
    // more. Going from two to three does not trigger one.
    lastNumTouches_.store(touches, std::memory_order_relaxed);
}

void SonatileKeyDivisionMapping::noteOnReceived(int channel, int velocity) {
    juce::ignoreUnused(channel, velocity);
    // Must be stored before the run is scheduled below: process() stops at once when it finds no
    // note-on time, and the default segment would then never be applied.
    lastNoteOnTime_.store(keyboard_.currentTimestamp(), std::memory_order_relaxed);
    int current = currentSegment_.load(std::memory_order_relaxed);
    if (current >= 0)
        return;
    const int candidate = candidateSegment_.load(std::memory_order_relaxed);
    // With a candidate of -1 the exchange swaps -1 for -1 and succeeds, hence the extra test
    // before sending.
    if (currentSegment_.compare_exchange_strong(current, candidate) && candidate >= 0) {
        requestSend(candidate, false);
        return;
    }
    // No usable touch yet: the timed runs wait for one until the timeout.
    keyboard_.mappingScheduler().scheduleNow(this);
}

void SonatileKeyDivisionMapping::noteOffReceived(int channel) {
    juce::ignoreUnused(channel);
    // Forgetting the note-on time keeps the timed runs from applying the
    // default segment to a note that has already ended.
    lastNoteOnTime_.store(kMissingTime, std::memory_order_relaxed);
    // Clearing the candidate keeps the next note from taking a segment proposed during this one.
    candidateSegment_.store(-1, std::memory_order_relaxed);
    currentSegment_.store(-1, std::memory_order_relaxed);
}

void SonatileKeyDivisionMapping::resetState() {
    SonatileBaseMapping::resetState();
    candidateSegment_.store(-1, std::memory_order_relaxed);
    currentSegment_.store(-1, std::memory_order_relaxed);
    lastNoteOnTime_.store(kMissingTime, std::memory_order_relaxed);
    pending_.store(0);
}

void SonatileKeyDivisionMapping::resendCurrentValue() {
    const int current = currentSegment_.load(std::memory_order_relaxed);
    if (current >= 0)
        requestSend(current, true);
}

Timestamp SonatileKeyDivisionMapping::process() {
    sendPending();
    const Timestamp now = keyboard_.currentTimestamp();
    int current = currentSegment_.load(std::memory_order_relaxed);
    if (current < 0) {
        const Timestamp noteOnTime = lastNoteOnTime_.load(std::memory_order_relaxed);
        // No note: nothing to time out. The note-on queues a run when it
        // leaves the segment to be decided.
        if (std::isnan(noteOnTime))
            return 0.0;
        // With the default timeout of 0.025, a note-on at 10.000 is still waiting at 10.020 and
        // gets the default segment at 10.030.
        if (!(now - noteOnTime > timeout_))
            return now + runInterval();
        // The exchange fails if an input thread has just chosen a segment. That thread queues its
        // own send, so nothing is sent here.
        if (currentSegment_.compare_exchange_strong(current, defaultSegment_))
            sendSegment(defaultSegment_, false);
    }
    return 0.0;
}

void SonatileKeyDivisionMapping::requestSend(int segment, bool force, int retriggerChannel,
                                             int retriggerVelocity) {
    // Muted, nothing is queued: the unmute's resend reports the segment once.
    // Were it queued, a run after the unmute would send it a second time.
    if (isMuted() && !force)
        return;
    std::uint64_t expected = pending_.load();
    std::uint64_t desired = 0;
    do {
        // Carries over a re-strike and a forced flag not yet sent, but drops the old segment byte.
        // A failed exchange reloads expected, so the word is rebuilt from the newest contents on
        // each pass.
        desired = expected & (kSegmentForced | kRetriggerPending | (kByte << kChannelShift) |
                              (kByte << kVelocityShift));
        desired |=
            kSegmentPending | ((static_cast<std::uint64_t>(segment) & kByte) << kSegmentShift);
        if (force)
            desired |= kSegmentForced;
        if (retriggerChannel >= 0) {
            // The old bytes are cleared first because OR would mix them: channels 1 and 2 would
            // become 3. For segment 1, channel 2 and velocity 100, unforced, the finished word is
            // 0x64020105.
            desired &= ~((kByte << kChannelShift) | (kByte << kVelocityShift));
            desired |= kRetriggerPending |
                       ((static_cast<std::uint64_t>(retriggerChannel) & kByte) << kChannelShift) |
                       ((static_cast<std::uint64_t>(retriggerVelocity) & kByte) << kVelocityShift);
        }
    } while (!pending_.compare_exchange_weak(expected, desired));
    // Scheduled only after the word is in place, so the run finds it.
    keyboard_.mappingScheduler().scheduleNow(this);
}

void SonatileKeyDivisionMapping::sendPending() {
    // Reading and clearing in one step means a request arriving meanwhile is neither lost nor sent
    // twice.
    const std::uint64_t pending = pending_.exchange(0);
    if (pending == 0)
        return;
    if ((pending & kRetriggerPending) != 0)
        sendRetrigger(static_cast<int>((pending >> kChannelShift) & kByte),
                      static_cast<int>((pending >> kVelocityShift) & kByte));
    if ((pending & kSegmentPending) != 0)
        sendSegment(static_cast<int>(static_cast<std::int8_t>((pending >> kSegmentShift) & kByte)),
                    (pending & kSegmentForced) != 0);
}

void SonatileKeyDivisionMapping::sendSegment(int segment, bool force) {
    // Checked again here because the mapping may have been muted after the request was queued.
    if (isMuted() && !force)
        return;
    keyboard_.sendMessage(kSegmentPath, "ii", noteNumber_, segment);
    // A segment outside the range is still reported above, but has no pitch to send.
    if (segment >= 0 && segment < numSegments_)
        sendOutputValue(pitches_[segment], force);
}

void SonatileKeyDivisionMapping::sendRetrigger(int channel, int velocity) {
    // A re-strike has no forced form, so muting drops it even when the segment queued with it is
    // forced. The channel was unpacked from a byte and cannot be negative, which leaves only the
    // upper limit to test.
    if (isMuted() || channel > 15)
        return;
    MidiSender* const router = keyboard_.midiOutput();
    if (router == nullptr || zone_ == nullptr)
        return;
    // As the zone sent the key's note, where it went.
    zone_->restrikeKeyNote(channel, noteNumber_, std::clamp(velocity, 0, 127));
}
