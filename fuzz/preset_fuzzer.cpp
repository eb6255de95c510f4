// Fuzz target for the preset loader: the bytes become a preset file that the
// application controller loads as the preset commands do, then MIDI from the
// keyboard and emulated touches are played through the zones and mappings
// that loaded, and the result is saved, loaded again and saved again: the two
// saved files must be identical. A load that fails before the zone list is
// read must leave the zones as they were.
//
// One controller (with in-memory MIDI devices and its preferences in a
// temporary folder) serves every input; each input starts from "Clear
// Settings" (zone 0 alone) and ends with every finger lifted and every note
// released.
//
// Input layout:
//   the bytes up to the last NUL byte (all of them when there is none): the
//   preset file
//   after that NUL: a script of 4-byte events, at most kMaxEvents:
//     byte 0  bits 0-2 the event (below), bits 4-7 the MIDI channel, or the
//             finger (taken modulo 3)
//     byte 1  the note (MIDI events: 0-127; touches: the offset from the
//             emulator's lowest note, modulo 80)
//     byte 2  velocity, controller value or position along the key (/255)
//     byte 3  controller number, or the position across the key (/255)
//   events: 0 note on, 1 note off, 2 finger down or moving, 3 finger lifted,
//   4 control change, 5 pitch wheel, 6 channel pressure, 7 polyphonic
//   aftertouch.

#include "app/ControllerTestSupport.h"
#include "app/MainApplicationController.h"
#include "app/PresetFile.h"
#include "device/SonatileOscEmulator.h"
#include "midi/CapturingMidiPorts.h"
#include "midi/MidiKeyboardSegment.h"
#include "osc/OscUdpReceiver.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_events/juce_events.h>
#include <lo/lo.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr std::size_t kMaxEvents = 256;
constexpr int kTouchNotes = 80; // the emulator's lowest note 48 up to 127
constexpr int kFingers = 3;

struct Harness {
    juce::ScopedJuceInitialiser_GUI juce;
    TempFolder folder;
    ControllerRig rig{folder.path()};
    juce::File input = folder.child("input.snpreset");
    juce::File firstSave = folder.child("first.snpreset");
    juce::File secondSave = folder.child("second.snpreset");
    // The zone list of "Clear Settings", which every input starts from.
    juce::String clearedZones;
    std::array<std::array<bool, kFingers>, kTouchNotes> fingersDown{};
    std::array<std::array<bool, 128>, 16> notesOn{};

    Harness() {
        rig->selectMidiInput(0, true);
        rig->clearZones();
        clearedZones = zonesText();
    }

    MainApplicationController& controller() { return *rig; }

    juce::String zonesText() {
        return controller().midiInputController().segmentsXml()->toString();
    }
};

Harness* instance = nullptr;

Harness& harness() {
    if (instance == nullptr)
        instance = new Harness; // lives until the process ends
    return *instance;
}

// The fuzzer's leftovers go with the process; only a normal exit gets here.
void removeTemporaryFolder() {
    if (instance != nullptr)
        instance->folder.path().deleteRecursively();
}

[[noreturn]] void fail(const char* what, const juce::String& first, const juce::String& second) {
    std::fprintf(stderr, "preset_fuzzer: %s\n--- first\n%s\n--- second\n%s\n", what,
                 first.toRawUTF8(), second.toRawUTF8());
    removeTemporaryFolder(); // abort() skips the exit handlers
    std::abort();
}

// A touch as the OSC emulator receives it from another program.
void sendTouch(Harness& h, int offset, int finger, bool down, float position, float horizontal) {
    char path[64];
    std::snprintf(path, sizeof path, "%s/emulation0/note%d/%d%s", OscUdpReceiver::kPrefix, offset,
                  finger + 1, down ? "" : "/");
    lo_arg arguments[2];
    lo_arg* values[2] = {&arguments[0], &arguments[1]};
    OscUdpReceiver& receiver = h.controller().oscReceiver();
    if (down) {
        arguments[0].f = position;
        arguments[1].f = horizontal;
        receiver.dispatchReceivedMessage(OscUdpReceiver::kPrefix, path, "ff", 2, values, &receiver);
    } else {
        arguments[0].i = 0;
        receiver.dispatchReceivedMessage(OscUdpReceiver::kPrefix, path, "i", 1, values, &receiver);
    }
    h.fingersDown[static_cast<std::size_t>(offset)][static_cast<std::size_t>(finger)] = down;
}

void sendMidi(Harness& h, const juce::MidiMessage& message) {
    h.rig.ports->inject(0, message);
    if (message.isNoteOnOrOff()) {
        const auto channel = static_cast<std::size_t>(message.getChannel() - 1);
        const auto note = static_cast<std::size_t>(message.getNoteNumber());
        h.notesOn[channel][note] = message.isNoteOn();
    }
}

void play(Harness& h, const std::uint8_t* script, std::size_t length) {
    const std::size_t events = std::min(length / 4, kMaxEvents);
    for (std::size_t i = 0; i < events; ++i) {
        const std::uint8_t* e = script + 4 * i;
        const int channel = (e[0] >> 4) + 1;
        const int note = e[1] & 0x7F;
        const int value = e[2] & 0x7F;
        switch (e[0] & 0x07) {
        case 0:
            sendMidi(h, juce::MidiMessage::noteOn(channel, note, static_cast<juce::uint8>(value)));
            break;
        case 1:
            sendMidi(h, juce::MidiMessage::noteOff(channel, note, static_cast<juce::uint8>(value)));
            break;
        case 2:
        case 3:
            sendTouch(h, e[1] % kTouchNotes, (e[0] >> 4) % kFingers, (e[0] & 0x07) == 2,
                      static_cast<float>(e[2]) / 255.0f, static_cast<float>(e[3]) / 255.0f);
            break;
        case 4:
            sendMidi(h, juce::MidiMessage::controllerEvent(channel, e[3] & 0x7F, value));
            break;
        case 5:
            sendMidi(h, juce::MidiMessage::pitchWheel(channel, (note << 7) | value));
            break;
        case 6:
            sendMidi(h, juce::MidiMessage::channelPressureChange(channel, value));
            break;
        default:
            sendMidi(h, juce::MidiMessage::aftertouchChange(channel, note, value));
            break;
        }
    }
}

// Lifts every finger and releases every note and pedal the script left on.
void releaseEverything(Harness& h) {
    for (int offset = 0; offset < kTouchNotes; ++offset)
        for (int finger = 0; finger < kFingers; ++finger)
            if (h.fingersDown[static_cast<std::size_t>(offset)][static_cast<std::size_t>(finger)])
                sendTouch(h, offset, finger, false, 0.0f, 0.0f);
    for (int channel = 1; channel <= 16; ++channel) {
        for (int pedal : {64, 66, 67})
            sendMidi(h, juce::MidiMessage::controllerEvent(channel, pedal, 0));
        for (int note = 0; note < 128; ++note)
            if (h.notesOn[static_cast<std::size_t>(channel - 1)][static_cast<std::size_t>(note)])
                sendMidi(h, juce::MidiMessage::noteOff(channel, note));
    }
}

// Gives every zone an output, as a user would, so that what the zones play
// reaches a device.
void openZoneOutputs(Harness& h) {
    MainApplicationController& c = h.controller();
    const PianoKeyboard::KeyDataScope sl(c.keyboard());
    for (int i = 0; i < c.zoneCount(); ++i)
        if (MidiKeyboardSegment* zone = c.zone(i))
            c.midiOutputRouter().enablePort(zone->outputPort(), 0);
}

void checkRoundTrip(Harness& h) {
    MainApplicationController& c = h.controller();
    if (!c.savePresetFile(h.firstSave))
        fail("saving what loaded failed", c.lastPresetError(), {});
    const juce::String first = h.firstSave.loadFileAsString();
    if (!c.loadPresetFile(h.firstSave))
        fail("the saved preset does not load", c.lastPresetError(), first);
    if (!c.savePresetFile(h.secondSave))
        fail("saving the reloaded preset failed", c.lastPresetError(), {});
    const juce::String second = h.secondSave.loadFileAsString();
    if (first != second)
        fail("save, load, save changed the preset", first, second);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Zones and factories print their diagnostics on standard output; keep
    // the fuzzer's own report (standard error) readable.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 0;
    harness();
    std::atexit(removeTemporaryFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Harness& h = harness();
    MainApplicationController& c = h.controller();

    std::size_t fileLength = size;
    while (fileLength > 0 && data[fileLength - 1] != 0)
        --fileLength;
    const std::uint8_t* script = nullptr;
    std::size_t scriptLength = 0;
    if (fileLength == 0) {
        fileLength = size;
    } else {
        script = data + fileLength;
        scriptLength = size - fileLength;
        --fileLength; // the NUL itself
    }

    if (!h.input.replaceWithData(data, fileLength))
        return 0;
    const bool loaded = c.loadPresetFile(h.input);
    if (!loaded) {
        const bool zonesRead =
            c.lastPresetError() == PresetFile::describe(PresetFile::Status::ZonesRejected);
        if (!zonesRead && h.zonesText() != h.clearedZones)
            fail("a preset that failed to load changed the zones", h.clearedZones, h.zonesText());
    } else {
        openZoneOutputs(h);
        if (script != nullptr)
            play(h, script, scriptLength);
        releaseEverything(h);
        checkRoundTrip(h);
    }

    // Back to the state every input starts from.
    c.midiOutputRouter().disableAllPorts();
    h.rig.ports->forgetClosedPorts();
    c.clearZones();
    return 0;
}
