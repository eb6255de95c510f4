#pragma once

#include <cstdint>

// One MIDI message on its way between a JACK process callback and the rest
// of the program. A plain record so that it can travel through lock-free
// queues; messages longer than maxBytes (long SysEx) do not fit and are
// dropped.
struct JackMidiEvent {
    static constexpr int maxBytes = 128;

    // Seconds on the framework's high-resolution clock (incoming events).
    double time;
    uint32_t size;
    uint8_t bytes[maxBytes];
};
