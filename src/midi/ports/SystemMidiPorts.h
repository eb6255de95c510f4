#pragma once

#include "midi/ports/JackMidiBackend.h"
#include "midi/ports/JuceMidiBackend.h"
#include "midi/ports/MidiPorts.h"

#include <memory>
#include <string>
#include <vector>

// The program's MIDI devices: the framework's first, then the other JACK
// clients' ports, named "JACK: client:port". Indices are positions in these
// combined lists at the time of the call. The virtual output is a JACK port
// while a JACK server runs, otherwise the framework's (ALSA, CoreMIDI).
class SystemMidiPorts : public MidiPorts {
public:
    // Message thread.
    explicit SystemMidiPorts(const std::string& jackClientName = "Sonatiles");
    ~SystemMidiPorts() override;

    // Message thread.
    std::vector<std::string> inputNames() override;
    std::vector<std::string> outputNames() override;

    // Message thread.
    std::unique_ptr<MidiInputPort> openInput(int index, MidiInputHandler& handler) override;
    std::unique_ptr<MidiOutputPort> openOutput(int index) override;

    // Message thread.
    bool supportsVirtualOutput() override;
    std::unique_ptr<MidiOutputPort> openVirtualOutput() override;

    // The two halves. Message thread.
    JuceMidiBackend& framework() { return framework_; }
    JackMidiBackend& jack() { return jack_; }

private:
    JuceMidiBackend framework_;
    JackMidiBackend jack_;
};
