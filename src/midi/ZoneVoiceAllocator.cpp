/*
 * Shares a range of output channels among notes, one channel to a note. allocateNote() takes a
 * free channel, or wins one back from a damper-held note or, with stealing enabled, the oldest
 * note, and then strikes the key; takeAwaitedNoteOn() later matches the key's announcement to that
 * channel. releaseNote() ends the note and returns its channel, unless the damper pedal keeps it
 * reserved until damperRelease(). reset() and resetInReleaseOrder() set which channels are handed
 * out and drop all assignments.
 */
#include "midi/ZoneVoiceAllocator.h"

#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/ZoneSoundingNotes.h"

ZoneVoiceAllocator::ZoneVoiceAllocator(MidiKeyboardSegment& zone, ZoneSoundingNotes& notes)
    : zone_(zone), notes_(notes) {
    noteChannels_.fill(-1);
    noteOnTimes_.fill(0.0);
    awaitedChannel_.fill(-1);
}

// Bit n of the mask stands for channel n: lowest 1 and count 3 set bits 1 to 3, which is 14. No
// note-offs are sent here.
void ZoneVoiceAllocator::reset(int lowest, int count) {
    freeChannels_ = 0;
    for (int channel = lowest; channel < lowest + count; ++channel)
        freeChannels_ |= 1u << channel;
    noteChannels_.fill(-1);
    damperHeld_.fill(false);
    awaitedChannel_.fill(-1);
    releaseOrder_ = false;
}

// Gives the channels made-up release numbers to fix their first order. With lowest 1, count 3 and
// fromHighest, channels 3, 2 and 1 get 0, 1 and 2, so 3 is chosen first; the next release gets
// number 3 and queues behind them.
void ZoneVoiceAllocator::resetInReleaseOrder(int lowest, int count, bool fromHighest) {
    reset(lowest, count);
    // Must follow reset(), which turns release order off.
    releaseOrder_ = true;
    releasedAt_.fill(0);
    for (int i = 0; i < count; ++i) {
        const int channel = fromHighest ? lowest + count - 1 - i : lowest + i;
        if (channel >= 0 && channel < 32)
            releasedAt_[static_cast<std::size_t>(channel)] = static_cast<std::uint32_t>(i);
    }
    releases_ = static_cast<std::uint32_t>(count);
}

void ZoneVoiceAllocator::freeChannel(int channel) {
    freeChannels_ |= 1u << channel;
    releasedAt_[static_cast<std::size_t>(channel & 31)] = releases_++;
}

// Picks the lowest free channel, or in release order the one free the longest; -1 when none is
// free.
int ZoneVoiceAllocator::chooseFreeChannel() const {
    int chosen = -1;
    for (int channel = 0; channel < 32; ++channel) {
        if ((freeChannels_ & (1u << channel)) == 0)
            continue;
        if (!releaseOrder_)
            return channel;
        // Compared as a difference, so that the order survives the count
        // wrapping around.
        if (chosen < 0 ||
            static_cast<std::int32_t>(releasedAt_[static_cast<std::size_t>(channel)] -
                                      releasedAt_[static_cast<std::size_t>(chosen)]) < 0)
            chosen = channel;
    }
    return chosen;
}

std::vector<int> ZoneVoiceAllocator::freeChannels() const {
    std::vector<int> channels;
    for (int channel = 0; channel < 32; ++channel)
        if ((freeChannels_ & (1u << channel)) != 0)
            channels.push_back(channel);
    return channels;
}

std::vector<int> ZoneVoiceAllocator::damperHeldNotes() const {
    std::vector<int> notes;
    for (int note = 0; note < 128; ++note)
        if (damperHeld_[static_cast<std::size_t>(note)])
            notes.push_back(note);
    return notes;
}

// A time of 0.0 marks a note that is not held. Of notes with equal times the lowest wins.
int ZoneVoiceAllocator::newestHeldNote() const {
    int newest = -1;
    for (int n = 0; n < 128; ++n) {
        const Timestamp t = noteOnTimes_[static_cast<std::size_t>(n)];
        if (t != 0.0 && (newest < 0 || t > noteOnTimes_[static_cast<std::size_t>(newest)]))
            newest = n;
    }
    return newest;
}

// Answers true once per allocation; a repeated announcement, or one for another channel, is turned
// down.
bool ZoneVoiceAllocator::takeAwaitedNoteOn(int note, int channel) {
    int& awaited = awaitedChannel_[index(note)];
    if (awaited < 0 || awaited != channel)
        return false;
    awaited = -1;
    return true;
}

void ZoneVoiceAllocator::allocateNote(int note, int velocity) {
    const auto noteIndex = static_cast<std::size_t>(note);
    int channel = -1;

    // A note still held by the damper keeps its channel when struck again, so it needs no free
    // one.
    if (damperHeld_[noteIndex]) {
        damperHeld_[noteIndex] = false;
        channel = noteChannels_[noteIndex];
        if (channel < 0)
            return;
    } else {
        if (freeChannels_ == 0 && zone_.damperPedalEnabled()) {
            // The damper-held note struck longest ago gives its channel back.
            int oldest = -1;
            for (int n = 0; n < 128; ++n)
                if (damperHeld_[static_cast<std::size_t>(n)] &&
                    (oldest < 0 || noteOnTimes_[static_cast<std::size_t>(n)] <
                                       noteOnTimes_[static_cast<std::size_t>(oldest)]))
                    oldest = n;
            // Forced, since the pedal that is holding this note would otherwise keep the channel
            // reserved. This happens even with voice stealing disabled.
            if (oldest >= 0)
                releaseNote(oldest, true);
        }
        if (freeChannels_ == 0) {
            if (!zone_.voiceStealingEnabled())
                return;
            // Steal from the oldest sounding note. Only a note that holds a
            // channel can give one back.
            int oldest = -1;
            for (int n = 0; n < 128; ++n) {
                const auto i = static_cast<std::size_t>(n);
                if (noteChannels_[i] >= 0 && noteOnTimes_[i] != 0.0 &&
                    (oldest < 0 ||
                     noteOnTimes_[i] < noteOnTimes_[static_cast<std::size_t>(oldest)]))
                    oldest = n;
            }
            if (oldest < 0)
                return;
            releaseNote(oldest, true);
            if (freeChannels_ == 0)
                return;
        }
        // At least one bit is set by now, so the choice can't be -1, which would make the shift
        // below invalid.
        channel = chooseFreeChannel();
        freeChannels_ &= ~(1u << channel);
        noteChannels_[noteIndex] = channel;
    }

    // An MPE channel starts from neutral expression, not the last note's.
    zone_.prepareNoteChannel(channel);
    // The note-on itself goes out when the key announces "/midi/noteon".
    if (PianoKey* key = zone_.keyboard().key(note)) {
        // Set before the key is struck, so that an announcement made during the call already finds
        // its channel.
        awaitedChannel_[noteIndex] = channel;
        key->midiNoteOn(&zone_, velocity, channel, zone_.keyboard().currentTimestamp());
    }
}

void ZoneVoiceAllocator::releaseNote(int note, bool force) {
    const auto noteIndex = static_cast<std::size_t>(note);
    bool heldByDamper = false;
    // Cleared first, so an announcement arriving after the release can't start the note.
    awaitedChannel_[noteIndex] = -1;
    const int channel = noteChannels_[noteIndex];
    if (channel >= 0) {
        if (PianoKey* key = zone_.keyboard().key(note))
            key->midiNoteOff(&zone_, zone_.keyboard().currentTimestamp());
        notes_.endNote(zone_.midiOutputRouter(), channel, note, 64);
        // The note-off has gone out either way; the pedal only decides whether the channel stays
        // reserved. Controller 64 at 64 or more holds it, 63 frees it, and force overrides the
        // pedal.
        if (zone_.damperPedalEnabled() && zone_.controllerValue(64) >= 64 && !force) {
            damperHeld_[noteIndex] = true;
            heldByDamper = true;
        } else {
            damperHeld_[noteIndex] = false;
            freeChannel(channel);
            noteChannels_[noteIndex] = -1;
        }
    }
    // A damper-held note keeps its strike time, by which allocateNote() finds the oldest one.
    if (!heldByDamper)
        noteOnTimes_[noteIndex] = 0.0;
}

// Sends nothing, as releaseNote() already ended these notes at the output. Channels are freed from
// the lowest note up, which is also their release order.
void ZoneVoiceAllocator::damperRelease() {
    for (std::size_t note = 0; note < 128; ++note) {
        if (!damperHeld_[note])
            continue;
        if (noteChannels_[note] >= 0)
            freeChannel(noteChannels_[note]);
        noteChannels_[note] = -1;
        noteOnTimes_[note] = 0.0;
        damperHeld_[note] = false;
    }
}
