#pragma once

#include "midi/ports/MidiInputHandler.h"
#include "midi/ports/MidiInputPort.h"
#include "midi/ports/MidiOutputPort.h"

#include <memory>
#include <string>
#include <vector>

// The MIDI devices the program can open. Devices are identified by their
// position in these lists, which hold the framework's devices and the other
// JACK clients' ports, each named so that a user can tell which is which.
class MidiPorts {
public:
    virtual ~MidiPorts() = default;

    // Message thread.
    virtual std::vector<std::string> inputNames() = 0;
    virtual std::vector<std::string> outputNames() = 0;

    // Null when the index is out of range or the device cannot be opened.
    // Message thread.
    virtual std::unique_ptr<MidiInputPort> openInput(int index, MidiInputHandler& handler) = 0;
    virtual std::unique_ptr<MidiOutputPort> openOutput(int index) = 0;

    // A port the program publishes under its own name, where the platform
    // offers such ports (ALSA, JACK). Message thread.
    virtual bool supportsVirtualOutput() = 0;
    virtual std::unique_ptr<MidiOutputPort> openVirtualOutput() = 0;
};
