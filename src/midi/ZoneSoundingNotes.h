#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>
#include <cstddef>

class MidiKeyboardSegment;
class MidiOutputRouter;

// The notes a zone sounds at its output, so that each note-off goes out as
// its note-on did (zone number, channel, note number as sent) and exactly
// once, whatever changed since. Two fixed tables, one entry per output
// channel (low 4 bits) and note: the keys' notes, known by the keyboard note
// that played them, and the notes mappings play themselves (a trigger's
// other note, a release burst), known by the note as sent. Sending a note
// allocates nothing.
//
// Threads and locks: the keys' notes are written with the hub's keyDataLock
// held (the zone's MIDI handling, or a change that takes it); their `sent`
// words are atomic so that count() can be read on any thread. The mapping
// notes are guarded by mappingNotesLock_, a leaf under which only the
// router's lock is taken.
class ZoneSoundingNotes {
public:
    // Reads the zone's number, transposition and router when it sends.
    explicit ZoneSoundingNotes(const MidiKeyboardSegment& zone);

    // --- The keys' notes (keyDataLock held) --------------------------------
    // Sends a note-on, transposed under the current zone number, and
    // remembers it for the output channel and keyboard note. A note-on of
    // velocity 0 ends the note. inputChannel is the keyboard channel (0-15)
    // whose note-off ends the note, -1 for any; source is the input that
    // played it.
    void startNote(MidiOutputRouter* router, int channel, int note, int velocity, int inputChannel,
                   const void* source);
    // Sends the note-off where the note went and forgets it; nothing for a
    // note that does not sound.
    void endNote(MidiOutputRouter* router, int channel, int note, int velocity);
    // A keyboard note-off ends every note it played that still sounds.
    void endNotesOfKey(MidiOutputRouter* router, int note, int inputChannel);
    // Whether a note-off of this keyboard note and channel has a note to end.
    bool soundsForKey(int note, int inputChannel) const;
    // The note number a note sounds as, or as it would be sent now.
    int sentNoteFor(int channel, int note) const;
    // Strikes the key's sounding note again where it went (velocity 0 ends
    // it); nothing when it no longer sounds.
    void restrikeKeyNote(int channel, int note, int velocity);
    // Forgets the notes, the mapping notes too, sounding under the current
    // zone number on a channel (0-15, -1: every channel), when a message that
    // went out has silenced them.
    void forget(int channel);
    // Ends the notes that match (anyPort: under every zone number; a null
    // source: from every input) and every mapping note that matches the zone
    // number.
    void releaseMatching(MidiOutputRouter* router, bool anyPort, int port, const void* source);

    // --- The notes mappings play (any thread) -------------------------------
    // A note-on under the current zone number; a note struck again sounds
    // again and still ends once.
    void startMappingNote(int channel, int note, int velocity);
    // The note-off (or, asNoteOn, a note-on of velocity 0) where the note
    // went; nothing for a note that no longer sounds.
    void endMappingNote(int channel, int note, bool asNoteOn);

    // Notes sounding, keys' and mappings' (any thread; read entry by entry, so
    // it may be one note behind a note sent at the same moment).
    int count() const;

private:
    void releaseMappingNotes(MidiOutputRouter* router, bool anyPort, int port);
    void forgetMappingNotes(int channel);

    const MidiKeyboardSegment& zone_;

    struct SoundingNote {
        std::atomic<int> sent{-1};    // note number as sent (0-127), -1: silent
        int port = 0;                 // the zone number it went out under
        int inputChannel = -1;        // keyboard channel whose note-off ends it, -1: any
        const void* source = nullptr; // the input that played it
    };
    static constexpr std::size_t kEntries = 16 * 128;
    std::array<SoundingNote, kEntries> sounding_;
    // Whether a mapping's note sounds (count 1) and the zone number it went
    // out under.
    struct MappingNote {
        std::atomic<int> count{0};
        int port = 0;
    };
    std::array<MappingNote, kEntries> mappingNotes_;
    juce::CriticalSection mappingNotesLock_;
};
