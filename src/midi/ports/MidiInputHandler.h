#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

class MidiInputPort;

// Receives the messages of open MIDI inputs.
class MidiInputHandler {
public:
    virtual ~MidiInputHandler() = default;

    // Called on a MIDI input thread (the framework's, or ours for JACK), one
    // message at a time per port.
    virtual void handleIncomingMidiMessage(MidiInputPort* source,
                                           const juce::MidiMessage& message) = 0;
};
