#pragma once

// Reading a captured MIDI output as notes: which messages start and end a
// note, and which notes are still sounding at its end.

#include "midi/CapturingMidiPorts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sounding_notes {

using Bytes = CapturingMidiPorts::Bytes;
using Note = std::pair<int, int>; // (channel 0-15, note number)

inline bool isNoteOn(const Bytes& m) {
    return m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[2] != 0;
}

inline bool isNoteOff(const Bytes& m) {
    return m.size() == 3 && ((m[0] & 0xF0) == 0x80 || ((m[0] & 0xF0) == 0x90 && m[2] == 0));
}

// Walks the output: a note-off must answer a sounding note, and the notes
// still sounding at the end are returned.
inline std::vector<Note> soundingAfter(const std::vector<Bytes>& messages) {
    std::map<Note, bool> sounding;
    for (const Bytes& m : messages) {
        const Note note{m[0] & 0x0F, m.size() > 1 ? m[1] : 0};
        if (isNoteOn(m)) {
            sounding[note] = true;
        } else if (isNoteOff(m)) {
            EXPECT_TRUE(sounding[note]) << "note-off without a sounding note: channel "
                                        << note.first << " note " << note.second;
            sounding[note] = false;
        }
    }
    std::vector<Note> notes;
    for (const auto& entry : sounding)
        if (entry.second)
            notes.push_back(entry.first);
    return notes;
}

// The faults in how an output's notes pair up: each note-on must be ended
// by exactly one note-off of the same channel and note number before it is
// struck again. Empty when every note pairs up.
inline std::vector<std::string> pairingFaults(const std::vector<Bytes>& messages) {
    std::map<Note, bool> sounding;
    std::vector<std::string> faults;
    const auto name = [](const Note& note) {
        return "channel " + std::to_string(note.first) + " note " + std::to_string(note.second);
    };
    for (const Bytes& m : messages) {
        const Note note{m[0] & 0x0F, m.size() > 1 ? m[1] : 0};
        if (isNoteOn(m)) {
            if (sounding[note])
                faults.push_back("note-on while sounding: " + name(note));
            sounding[note] = true;
        } else if (isNoteOff(m)) {
            if (!sounding[note])
                faults.push_back("note-off without a note-on: " + name(note));
            sounding[note] = false;
        }
    }
    for (const auto& entry : sounding)
        if (entry.second)
            faults.push_back("never ended: " + name(entry.first));
    return faults;
}

// Only the note-ons and note-offs of an output.
inline std::vector<Bytes> notesIn(const std::vector<Bytes>& messages) {
    std::vector<Bytes> notes;
    for (const Bytes& m : messages)
        if (isNoteOn(m) || isNoteOff(m))
            notes.push_back(m);
    return notes;
}

} // namespace sounding_notes
