#include "mappings/releaseangle/SonatileReleaseAngleMapping.h"

#include "core/LogSink.h"
#include "keyboard/MidiSender.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingZone.h"

#include <limits>

namespace {

int midiDataOrZero(int value) {
    return value >= 0 && value <= 127 ? value : 0;
}

void copyMidiData(SonatileReleaseAngleMapping::NoteArray& target,
                  const SonatileReleaseAngleMapping::NoteArray& source) {
    for (std::size_t i = 0; i < target.size(); ++i)
        target[i] = midiDataOrZero(source[i]);
}

} // namespace

SonatileReleaseAngleMapping::SonatileReleaseAngleMapping(PianoKeyboard& keyboard,
                                                         MappingFactory* factory, int noteNumber,
                                                         Node<KeyTouchFrame>* touchBuffer,
                                                         Node<float>* positionBuffer,
                                                         KeyPositionTracker* positionTracker)
    : SonatileBaseMapping(keyboard, factory, noteNumber, touchBuffer, positionBuffer,
                          positionTracker, false) {}

SonatileReleaseAngleMapping::~SonatileReleaseAngleMapping() = default;

void SonatileReleaseAngleMapping::setUpNotes(const NoteArray& notes, const NoteArray& velocities) {
    copyMidiData(upNotes_, notes);
    copyMidiData(upVelocities_, velocities);
}

void SonatileReleaseAngleMapping::setDownNotes(const NoteArray& notes,
                                               const NoteArray& velocities) {
    copyMidiData(downNotes_, notes);
    copyMidiData(downVelocities_, velocities);
}

void SonatileReleaseAngleMapping::onTrigger(TriggerSource* source, Timestamp) {
    if (touchBuffer_ == nullptr || source != touchBuffer_->triggerSource())
        return;
    const juce::ScopedLock sl(historyLock_);
    // Recorded whether or not the note is on: the measurement at note-off
    // needs the frames from before it.
    if (!touchBuffer_->empty())
        history_.insert(touchBuffer_->latestValue(), touchBuffer_->latestTimestamp());
}

void SonatileReleaseAngleMapping::resetState() {
    const juce::ScopedLock sl(historyLock_);
    SonatileBaseMapping::resetState();
    history_.clear();
}

Timestamp SonatileReleaseAngleMapping::process() {
    // The measurement and its output happen at the note-off, on the MIDI
    // thread: nothing here changes with time.
    return 0.0;
}

double SonatileReleaseAngleMapping::measureReleaseVelocity() {
    double velocity = std::numeric_limits<double>::quiet_NaN();
    if (history_.empty()) {
        LogSink::out("Found empty touch buffer on key release");
        return velocity;
    }

    const unsigned int first = history_.beginIndex();
    const unsigned int newest = history_.endIndex() - 1;
    const Timestamp newestTime = history_.timestampAt(newest);

    // Walk back over the most recent run of frames with touches (the last
    // contact before the finger left, or the contact that lasted to the
    // note-off), no further than the window.
    unsigned int i = newest;
    unsigned int lastTouchIndex = newest;
    bool touchSeen = false;
    for (;;) {
        const KeyTouchFrame& frame = history_.valueAt(i);
        const Timestamp age = newestTime - history_.timestampAt(i);
        LogSink::outf("examining sample %u with %d touches and time diff %g", i, frame.count, age);
        if (age >= window_)
            break;
        if (frame.count > 0) {
            if (!touchSeen) {
                lastTouchIndex = i;
                touchSeen = true;
            }
        } else if (touchSeen) {
            if (i != newest)
                ++i;
            break;
        }
        // The oldest retained frame ends the walk; nothing before it exists.
        if (i <= first)
            break;
        --i;
    }
    if (i < first)
        i = first;

    const Timestamp dt = history_.timestampAt(lastTouchIndex) - history_.timestampAt(i);
    if (dt > 0.0) {
        velocity = (history_.valueAt(lastTouchIndex).locs[0] - history_.valueAt(i).locs[0]) / dt;
    } else {
        LogSink::outf("Found 0 timestamp difference on key release (indices %u and %u", i, newest);
    }
    return velocity;
}

void SonatileReleaseAngleMapping::noteOffReceived(int channel) {
    if (!midiNoteIsOn())
        return;

    double velocity;
    {
        const juce::ScopedLock sl(historyLock_);
        velocity = measureReleaseVelocity();
    }

    if (!std::isnan(velocity)) {
        LogSink::outf("Found release velocity %g on note %d", velocity, noteNumber_);
        sendRelease(velocity, channel);
    }

    // The work the factory's removal request waited for is done. Removing
    // the mapping here hands it to the scheduler for deletion; nothing of
    // this object is used after that, and its destruction waits for this
    // delivery to end.
    setReadyForRemoval(true);
    if (removalRequested())
        completeRemoval();
}

void SonatileReleaseAngleMapping::sendRelease(double velocity, int channel) {
    if (isMuted())
        return;

    keyboard_.sendMessage("/sonatiles/releaseangle", "if", noteNumber_, velocity);

    MidiSender* const router = keyboard_.midiOutput();
    if (router == nullptr || zone_ == nullptr)
        return;
    // The key still holds its note's channel while the note-off is delivered;
    // the message's own channel stands in should it be gone.
    const PianoKey* key = keyboard_.key(noteNumber_);
    const int keyChannel = key != nullptr ? key->midiChannel() : -1;
    const int noteChannel = keyChannel >= 0 ? keyChannel : channel;
    if (noteChannel < 0 || noteChannel > 15)
        return;

    const double magnitude = std::abs(velocity);
    if (velocity > 0.0 && magnitude >= upMinimumAngle_ && upEnabled_) {
        LogSink::outf("Send up-release messages for note %d on channel %d", noteNumber_,
                      noteChannel);
        sendBurst(noteChannel, upNotes_, upVelocities_);
    } else if (velocity < 0.0 && magnitude >= downMinimumAngle_ && downEnabled_) {
        LogSink::outf("Send down-release messages for note %d on channel %d", noteNumber_,
                      noteChannel);
        sendBurst(noteChannel, downNotes_, downVelocities_);
    }
}

void SonatileReleaseAngleMapping::sendBurst(int channel, const NoteArray& notes,
                                            const NoteArray& velocities) {
    // Through the zone, so that a change made meanwhile ends the burst's
    // notes where they went, and each ends once.
    for (int slot = 0; slot < kNumBurstNotes; ++slot)
        if (notes[static_cast<std::size_t>(slot)] != 0)
            zone_->startMappingNote(channel, notes[static_cast<std::size_t>(slot)],
                                    velocities[static_cast<std::size_t>(slot)]);
    for (int slot = kNumBurstNotes - 1; slot >= 0; --slot)
        if (notes[static_cast<std::size_t>(slot)] != 0)
            zone_->endMappingNote(channel, notes[static_cast<std::size_t>(slot)], false);
}
