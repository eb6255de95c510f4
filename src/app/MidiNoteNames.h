#pragma once

#include <string>

// MIDI note names as the windows show and read them: note 60 is C4, note 0
// is C-1; names are written with sharps and read with sharps or flats, in
// either letter case. Any thread.
class MidiNoteNames {
public:
    // "C4" for 60, "C-1" for 0, "C#4" for 61; "" outside 0-127.
    static std::string name(int note);
    // A two-character prefix ("C#", "db", ...) or else a one-character one,
    // then a decimal octave (optional white space and sign; no digits read
    // as 0): 12 x octave + pitch class + 12. "db3" gives 49, "Cb3" gives 12
    // (prefix C, octave "b3" reads as 0); -1 when the text is shorter than
    // two characters, has no note letter or the note lies outside 0-127.
    static int fromName(const std::string& name);
};
