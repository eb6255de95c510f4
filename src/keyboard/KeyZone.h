#pragma once

// A range of keys that the keyboard hub routes key events for: the hub keys
// each zone's listener by it and asks it which notes it covers. The zones of
// the MIDI layer implement it (through MappingZone).
class KeyZone {
public:
    virtual ~KeyZone() = default;

    // The inclusive note range. Any thread.
    virtual int noteMin() const = 0;
    virtual int noteMax() const = 0;
    // Whether the note lies in the inclusive range. Any thread.
    bool respondsToNote(int noteNumber) const {
        return noteMin() <= noteNumber && noteNumber <= noteMax();
    }
};
