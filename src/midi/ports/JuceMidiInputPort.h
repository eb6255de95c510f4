#pragma once

#include "midi/ports/MidiInputPort.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <memory>
#include <string>

class MidiInputHandler;

// One of the framework's MIDI inputs (ALSA, CoreMIDI or WinMM). Its messages
// reach the handler on the framework's MIDI input thread.
class JuceMidiInputPort : public MidiInputPort, private juce::MidiInputCallback {
public:
    // Null when the device cannot be opened. Message thread.
    static std::unique_ptr<JuceMidiInputPort> open(const juce::MidiDeviceInfo& device,
                                                   MidiInputHandler& handler);

    // Stops and closes the device. Message thread.
    ~JuceMidiInputPort() override;

    // Message thread.
    void start() override;
    // Message thread. When it returns, no further message is delivered.
    void stop() override;

    std::string name() const override { return name_; }

private:
    JuceMidiInputPort(std::string name, MidiInputHandler& handler);

    // The framework's MIDI input thread.
    void handleIncomingMidiMessage(juce::MidiInput* source,
                                   const juce::MidiMessage& message) override;

    std::string name_;
    MidiInputHandler& handler_;
    std::unique_ptr<juce::MidiInput> device_;
    std::atomic<bool> started_{false};
    // Held while a message is delivered, so that stop() can wait for it.
    juce::CriticalSection deliveryLock_;
};
