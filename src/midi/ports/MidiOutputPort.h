#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <string>

// An open MIDI output: a device of the framework's, a JACK port, or a
// virtual port of our own.
class MidiOutputPort {
public:
    virtual ~MidiOutputPort() = default;

    // Sends the message at once. Called from the MIDI input, mapping
    // scheduler, sensor and message threads; never blocks for long (a JACK
    // port queues it for its process callback).
    virtual void sendMessageNow(const juce::MidiMessage& message) = 0;

    // The name shown to the user.
    virtual std::string name() const = 0;
};
