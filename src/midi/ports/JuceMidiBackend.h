#pragma once

#include "midi/ports/MidiInputPort.h"
#include "midi/ports/MidiOutputPort.h"

#include <memory>
#include <string>
#include <vector>

class MidiInputHandler;

// The framework's MIDI devices: ALSA sequencer ports on Linux, CoreMIDI or
// WinMM elsewhere. Where the system's MIDI service is missing (Linux without
// /dev/snd/seq), the lists are empty, nothing can be opened, and the
// backend says so once, on construction, in the application log (standard
// error unless a logger is set); ALSA's own error printing is switched off.
class JuceMidiBackend {
public:
    // The name of the virtual output the program publishes.
    static constexpr const char* virtualOutputName = "Sonatiles";

    // Message thread.
    JuceMidiBackend();

    // Whether the system's MIDI service could be reached. Any thread.
    bool isAvailable() const { return available_; }

    // The devices' names in the framework's order. Message thread.
    std::vector<std::string> inputNames();
    std::vector<std::string> outputNames();

    // Null when the index is out of range or the device cannot be opened.
    // Message thread.
    std::unique_ptr<MidiInputPort> openInput(int index, MidiInputHandler& handler);
    std::unique_ptr<MidiOutputPort> openOutput(int index);

    // Virtual outputs exist with ALSA and CoreMIDI. Message thread.
    bool supportsVirtualOutput() const;
    // A port named "Sonatiles"; null where unsupported or when it fails.
    std::unique_ptr<MidiOutputPort> openVirtualOutput();

private:
    bool available_ = true;
};
