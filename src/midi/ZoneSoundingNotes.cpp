/*
 * Records what went out for each output channel and note, and sends the note-off from that record,
 * not from the zone's current settings. startNote() and startMappingNote() mark an entry as
 * sounding only once the router has taken the note-on. endNote() and endMappingNote() clear it
 * before they send, so a second call finds nothing to end. forget() clears entries without
 * sending, while releaseMatching() ends the notes at the output.
 */
#include "midi/ZoneSoundingNotes.h"

#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"

namespace {

// The entry of a note: the router keeps the low 4 bits of the channel.
std::size_t soundingIndex(int channel, int note) {
    // Channel 2, note 60 gives 2 * 128 + 60 = 316; the sweeps below undo it with i / 128 and i %
    // 128. The masks keep the index inside the 2048 entries.
    return static_cast<std::size_t>((channel & 0x0F) * 128 + (note & 0x7F));
}

} // namespace

ZoneSoundingNotes::ZoneSoundingNotes(const MidiKeyboardSegment& zone) : zone_(zone) {}

// The recorded number wins over the current transposition: note 60 struck at +12 still answers 72
// after the transposition returns to 0.
int ZoneSoundingNotes::sentNoteFor(int channel, int note) const {
    const int sent = sounding_[soundingIndex(channel, note)].sent.load(std::memory_order_relaxed);
    return sent >= 0 ? sent : note + zone_.outputTransposition();
}

void ZoneSoundingNotes::startNote(MidiOutputRouter* router, int channel, int note, int velocity,
                                  int inputChannel, const void* source) {
    if (router == nullptr)
        return;
    // Tested on the low 7 bits, so a velocity of 128 counts as 0 and ends the note as well.
    if ((velocity & 0x7F) == 0) {
        endNote(router, channel, note, 0);
        return;
    }
    SoundingNote& entry = sounding_[soundingIndex(channel, note)];
    const int port = zone_.outputPort();
    // The mask keeps the stored number in 0-127, so a sounding note can't be mistaken for the -1
    // of a silent one: note 5 at -12 gives -7, stored as 121.
    const int sent = (note + zone_.outputTransposition()) & 0x7F;
    const int previous = entry.sent.load(std::memory_order_relaxed);
    // A note struck again sounds again as it did; one that would now go out
    // as another note or elsewhere ends first, or it would never end.
    if (previous >= 0 && (previous != sent || entry.port != port))
        router->sendNoteOff(entry.port, channel, previous, 64);
    // A note the zone's output did not take (none attached, or a change of
    // output under way) is not sounding: its note-off must not reach the
    // output attached later.
    if (!router->sendNoteOn(port, channel, sent, velocity)) {
        entry.sent.store(-1, std::memory_order_relaxed);
        return;
    }
    // Plain fields will do here, since count(), which may run on another thread, reads only the
    // atomic number.
    entry.port = port;
    entry.inputChannel = inputChannel;
    entry.source = source;
    entry.sent.store(sent, std::memory_order_relaxed);
}

// Note 60 sent as 72 ends as 72 under its old zone number, even if both settings have changed
// since. Without a router the entry is still cleared, but nothing is sent.
void ZoneSoundingNotes::endNote(MidiOutputRouter* router, int channel, int note, int velocity) {
    SoundingNote& entry = sounding_[soundingIndex(channel, note)];
    const int sent = entry.sent.load(std::memory_order_relaxed);
    if (sent < 0)
        return;
    entry.sent.store(-1, std::memory_order_relaxed);
    if (router != nullptr)
        router->sendNoteOff(entry.port, channel, sent, velocity);
}

// One key may sound on several output channels, so all 16 entries of the note are looked at. An
// entry with input channel -1 ends whichever channel the note-off came from.
void ZoneSoundingNotes::endNotesOfKey(MidiOutputRouter* router, int note, int inputChannel) {
    for (int channel = 0; channel < 16; ++channel) {
        const SoundingNote& entry = sounding_[soundingIndex(channel, note)];
        if (entry.sent.load(std::memory_order_relaxed) >= 0 &&
            (entry.inputChannel < 0 || entry.inputChannel == inputChannel))
            endNote(router, channel, note, 64);
    }
}

// Uses the same test as endNotesOfKey(); the two must change together, or this would promise a
// note-off that ends nothing.
bool ZoneSoundingNotes::soundsForKey(int note, int inputChannel) const {
    for (int channel = 0; channel < 16; ++channel) {
        const SoundingNote& entry = sounding_[soundingIndex(channel, note)];
        if (entry.sent.load(std::memory_order_relaxed) >= 0 &&
            (entry.inputChannel < 0 || entry.inputChannel == inputChannel))
            return true;
    }
    return false;
}

// Takes no lock. A key's note and a mapping's note on the same channel and number are two entries
// and count as two.
int ZoneSoundingNotes::count() const {
    int count = 0;
    for (const SoundingNote& entry : sounding_)
        if (entry.sent.load(std::memory_order_relaxed) >= 0)
            ++count;
    for (const MappingNote& entry : mappingNotes_)
        if (entry.count.load(std::memory_order_relaxed) > 0)
            ++count;
    return count;
}

// Notes recorded under another zone number stay, as the silencing message did not go to them and
// they still need their note-offs.
void ZoneSoundingNotes::forget(int channel) {
    const int port = zone_.outputPort();
    for (std::size_t i = 0; i < kEntries; ++i) {
        SoundingNote& entry = sounding_[i];
        if ((channel < 0 || static_cast<int>(i / 128) == (channel & 0x0F)) && entry.port == port)
            entry.sent.store(-1, std::memory_order_relaxed);
    }
    forgetMappingNotes(channel);
}

void ZoneSoundingNotes::releaseMatching(MidiOutputRouter* router, bool anyPort, int port,
                                        const void* source) {
    for (std::size_t i = 0; i < kEntries; ++i) {
        const SoundingNote& entry = sounding_[i];
        // A silent entry is passed over before its other fields are looked at, because they still
        // describe the last note that sounded there.
        if (entry.sent.load(std::memory_order_relaxed) < 0 || (!anyPort && entry.port != port) ||
            (source != nullptr && entry.source != source))
            continue;
        endNote(router, static_cast<int>(i / 128), static_cast<int>(i % 128), 64);
    }
    // Mapping notes record no source, so they are chosen by zone number alone even when a source
    // is given.
    releaseMappingNotes(router, anyPort, port);
}

void ZoneSoundingNotes::startMappingNote(int channel, int note, int velocity) {
    MidiOutputRouter* const router = zone_.midiOutputRouter();
    if (router == nullptr || note < 0 || note > 127)
        return;
    if ((velocity & 0x7F) == 0) {
        endMappingNote(channel, note, true);
        return;
    }
    // Held across the send as well as the update, so that a start and an end from two threads
    // reach the router in the same order as they change the entry.
    const juce::ScopedLock sl(mappingNotesLock_);
    MappingNote& entry = mappingNotes_[soundingIndex(channel, note)];
    const int port = zone_.outputPort();
    // A note struck again sounds again; sounding under another zone number,
    // it would never end there, so it ends first.
    if (entry.count.load(std::memory_order_relaxed) > 0 && entry.port != port)
        router->sendNoteOff(entry.port, channel, note, 64);
    if (!router->sendNoteOn(port, channel, note, velocity)) {
        entry.count.store(0, std::memory_order_relaxed);
        return;
    }
    entry.port = port;
    entry.count.store(1, std::memory_order_relaxed);
}

void ZoneSoundingNotes::endMappingNote(int channel, int note, bool asNoteOn) {
    // Without this check the index mask would turn note 128 into note 0 and end a different note.
    if (note < 0 || note > 127)
        return;
    const juce::ScopedLock sl(mappingNotesLock_);
    MappingNote& entry = mappingNotes_[soundingIndex(channel, note)];
    if (entry.count.load(std::memory_order_relaxed) <= 0)
        return;
    entry.count.store(0, std::memory_order_relaxed);
    MidiOutputRouter* const router = zone_.midiOutputRouter();
    if (router == nullptr)
        return;
    if (asNoteOn)
        router->sendNoteOn(entry.port, channel, note, 0);
    else
        router->sendNoteOff(entry.port, channel, note, 64);
}

// A strike with a velocity above 0 leaves the entry as it is, so one later note-off ends the note
// however often it was struck again.
void ZoneSoundingNotes::restrikeKeyNote(int channel, int note, int velocity) {
    MidiOutputRouter* const router = zone_.midiOutputRouter();
    SoundingNote& entry = sounding_[soundingIndex(channel, note)];
    const int sent = entry.sent.load(std::memory_order_relaxed);
    if (router == nullptr || sent < 0)
        return;
    // Velocity 0 ends the note here, so the key's note-off sends nothing more.
    if ((velocity & 0x7F) == 0)
        entry.sent.store(-1, std::memory_order_relaxed);
    router->sendNoteOn(entry.port, channel, sent, velocity & 0x7F);
}

void ZoneSoundingNotes::releaseMappingNotes(MidiOutputRouter* router, bool anyPort, int port) {
    const juce::ScopedLock sl(mappingNotesLock_);
    for (std::size_t i = 0; i < kEntries; ++i) {
        MappingNote& entry = mappingNotes_[i];
        if (entry.count.load(std::memory_order_relaxed) <= 0 || (!anyPort && entry.port != port))
            continue;
        // Cleared even when there is no router, so a later endMappingNote() sends nothing for it.
        entry.count.store(0, std::memory_order_relaxed);
        if (router != nullptr)
            router->sendNoteOff(entry.port, static_cast<int>(i / 128), static_cast<int>(i % 128),
                                64);
    }
}

void ZoneSoundingNotes::forgetMappingNotes(int channel) {
    const juce::ScopedLock sl(mappingNotesLock_);
    const int port = zone_.outputPort();
    for (std::size_t i = 0; i < kEntries; ++i) {
        MappingNote& entry = mappingNotes_[i];
        if ((channel < 0 || static_cast<int>(i / 128) == (channel & 0x0F)) && entry.port == port)
            entry.count.store(0, std::memory_order_relaxed);
    }
}
