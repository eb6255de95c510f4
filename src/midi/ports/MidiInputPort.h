#pragma once

#include <string>

// An open MIDI input. Messages reach its handler between start() and stop().
class MidiInputPort {
public:
    virtual ~MidiInputPort() = default;

    // Message thread.
    virtual void start() = 0;
    // Message thread. When stop() returns, no further message is delivered.
    virtual void stop() = 0;

    virtual std::string name() const = 0;
};
