#include "midi/MidiKeyboardSegment.h"

void MidiKeyboardSegment::setNoteRange(int lowest, int highest) {
    noteMin_.store(lowest, std::memory_order_relaxed);
    noteMax_.store(highest, std::memory_order_relaxed);
}
