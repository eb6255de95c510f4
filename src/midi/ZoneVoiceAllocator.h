#pragma once

#include "core/Timestamp.h"

#include <array>
#include <cstdint>
#include <vector>

class MidiKeyboardSegment;
class ZoneSoundingNotes;

// A zone's voices: which output channel each keyboard note holds in
// polyphonic mode, which channels are free, which released notes the damper
// pedal holds, when each held note was struck (also for monophonic mode's
// newest note), and which "/midi/noteon" the zone awaits from a key it told
// of a note. Allocating a channel tells the note's key; releasing one tells
// the key and ends the note at the zone's output.
//
// Every method runs with the hub's keyDataLock held (MIDI input or sensor
// thread, or a setter that takes it), which guards all of this state; nothing
// here allocates.
class ZoneVoiceAllocator {
public:
    // Ends the notes it releases through the zone's sounding notes.
    ZoneVoiceAllocator(MidiKeyboardSegment& zone, ZoneSoundingNotes& notes);

    // Frees the channels lowest .. lowest + count - 1 (no others) and forgets
    // every note's channel, the damper-held notes and the awaited note-ons. A
    // new note takes the lowest free channel.
    void reset(int lowest, int count);
    // The same, but a new note takes the free channel released longest ago,
    // so that the release tail of the last note there is not cut; channels
    // not used yet come first, from the highest down when fromHighest, else
    // from the lowest up.
    void resetInReleaseOrder(int lowest, int count, bool fromHighest);

    // A polyphonic note-on for a note that holds no channel for a key still
    // down: a damper-held note keeps its channel; otherwise the note gets a
    // free one, taken when none is free from the damper-held note struck
    // longest ago or, with stealing, from the oldest sounding note. Its key
    // is told; the note-on goes out when the key announces "/midi/noteon".
    void allocateNote(int note, int velocity);
    // Gives the note's channel back (kept while the damper holds it, unless
    // forced), tells its key and ends the note at the output.
    void releaseNote(int note, bool force);
    // The damper is lifted: the notes it held give their channels back.
    void damperRelease();

    // The output channel of a note, -1 when it has none.
    int channelForNote(int note) const { return noteChannels_[index(note)]; }
    // Whether the note holds its channel for a key still down.
    bool holdsChannel(int note) const {
        return noteChannels_[index(note)] >= 0 && !damperHeld_[index(note)];
    }
    std::vector<int> freeChannels() const;
    std::vector<int> damperHeldNotes() const;

    // When a note was struck, 0 when it is not held.
    Timestamp noteOnTime(int note) const { return noteOnTimes_[index(note)]; }
    void setNoteOnTime(int note, Timestamp time) { noteOnTimes_[index(note)] = time; }
    void clearNoteOnTimes() { noteOnTimes_.fill(0.0); }
    // The held note struck last, -1 when none is held.
    int newestHeldNote() const;

    // Whether the zone awaits this "/midi/noteon" (the channel it allocated
    // for the note); if so it is awaited no more.
    bool takeAwaitedNoteOn(int note, int channel);

private:
    static std::size_t index(int note) { return static_cast<std::size_t>(note & 0x7F); }

    MidiKeyboardSegment& zone_;
    ZoneSoundingNotes& notes_;
    std::array<int, 128> noteChannels_;      // -1: no channel
    std::uint32_t freeChannels_ = 0;         // bit c: output channel c is free
    std::array<bool, 128> damperHeld_{};     // released notes the damper holds
    std::array<Timestamp, 128> noteOnTimes_; // 0: not held
    // Per note, the output channel whose "/midi/noteon" the zone awaits from
    // the key it told of the note, -1 when none: a polyphonic zone sounds only
    // the notes it allocated itself, not another zone's.
    std::array<int, 128> awaitedChannel_;
    // In release order: per channel, when it was last freed (a count of
    // releases), and the count.
    bool releaseOrder_ = false;
    std::array<std::uint32_t, 32> releasedAt_{};
    std::uint32_t releases_ = 0;

    // Gives a channel back to the free set.
    void freeChannel(int channel);
    // The free channel a new note takes; the set must not be empty.
    int chooseFreeChannel() const;
};
