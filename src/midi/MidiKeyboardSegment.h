#pragma once

#include <atomic>

// A keyboard zone: a note range of the keyboard with its own MIDI output,
// mode and mappings.
class MidiKeyboardSegment {
public:
    MidiKeyboardSegment() = default;

    int noteMin() const { return noteMin_.load(std::memory_order_relaxed); }
    int noteMax() const { return noteMax_.load(std::memory_order_relaxed); }
    // Message or OSC thread.
    void setNoteRange(int lowest, int highest);
    // Any thread: whether the note lies in the zone's inclusive range.
    bool respondsToNote(int noteNumber) const {
        return noteMin() <= noteNumber && noteNumber <= noteMax();
    }

private:
    std::atomic<int> noteMin_{0};
    std::atomic<int> noteMax_{127};
};
