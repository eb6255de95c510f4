#pragma once

#include "device/SonatileDevice.h"
#include "device/SonatileOscEmulator.h"
#include "keyboard/KeyboardDisplay.h"
#include "keyboard/PianoKeyboard.h"
#include "midi/MidiInputController.h"
#include "midi/MidiOutputRouter.h"
#include "midi/ports/MidiPorts.h"
#include "osc/OscUdpReceiver.h"
#include "osc/OscUdpSender.h"

#include <memory>

// The engine objects the controller owns, in the order they are built: the
// OSC sender (it outlives the hub, whose mapping thread may send until the
// hub's destructor has joined it), the keyboard hub, the MIDI devices, the
// MIDI input controller and output router, the OSC receiver, the sensor
// device, its OSC emulator and the keyboard display model. They are
// destroyed in the reverse order. The controller wires them together; only
// the engine's own callers (the controller, the OSC control interface, the
// data logger, the tests) include this header, so that the windows cannot
// reach these objects.
//
// Built and destroyed on the message thread.
struct EngineParts {
    // midiPorts: the MIDI devices to use; null selects the system's
    // (framework and JACK).
    explicit EngineParts(std::unique_ptr<MidiPorts> midiPorts);
    EngineParts(const EngineParts&) = delete;
    EngineParts& operator=(const EngineParts&) = delete;

    OscUdpSender oscSender;
    PianoKeyboard keyboard;
    std::unique_ptr<MidiPorts> midiPorts;
    MidiInputController midiInputController;
    MidiOutputRouter midiOutputRouter;
    OscUdpReceiver oscReceiver;
    SonatileDevice sensorDevice;
    SonatileOscEmulator emulator;
    KeyboardDisplay keyboardDisplay;
};
