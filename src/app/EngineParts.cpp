/*
 * Builds the engine objects, replacing null ports first because the input controller and router
 * dereference midiPorts while being constructed.
 */
#include "app/EngineParts.h"

#include "midi/ports/SystemMidiPorts.h"

EngineParts::EngineParts(std::unique_ptr<MidiPorts> ports)
    : midiPorts(ports != nullptr ? std::move(ports) : std::make_unique<SystemMidiPorts>()),
      midiInputController(keyboard, *midiPorts), midiOutputRouter(*midiPorts),
      sensorDevice(&keyboard), emulator(keyboard, oscReceiver) {}
