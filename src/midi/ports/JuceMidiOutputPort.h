#pragma once

#include "midi/ports/MidiOutputPort.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>
#include <string>

// One of the framework's MIDI outputs, or a virtual output it created.
class JuceMidiOutputPort : public MidiOutputPort {
public:
    // Takes an open device; null stays null. Message thread.
    static std::unique_ptr<JuceMidiOutputPort> wrap(std::unique_ptr<juce::MidiOutput> device,
                                                    std::string name);

    // Message thread.
    ~JuceMidiOutputPort() override;

    // MIDI input, mapping scheduler, sensor and message threads: the
    // framework sends at once.
    void sendMessageNow(const juce::MidiMessage& message) override;

    std::string name() const override { return name_; }

private:
    JuceMidiOutputPort(std::unique_ptr<juce::MidiOutput> device, std::string name);

    std::unique_ptr<juce::MidiOutput> device_;
    std::string name_;
};
