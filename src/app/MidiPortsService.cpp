/*
 * Opens, closes and remembers the MIDI inputs and each zone number's output. Calls act on the
 * input controller or the output router, and the choice is stored as a device name, which
 * applyPreferences and restoreZoneOutput later turn back into an id. Changing an output follows a
 * fixed order: check the MPE channels, end the old notes and detach the port under the key-data
 * lock, destroy the port outside it, open the new one, then tell the zone. Standalone mode is an
 * atomic flag plus a switch in each zone, stored under the primary input's key.
 */
#include "app/MidiPortsService.h"

#include "app/ApplicationPreferences.h"
#include "core/LogSink.h"
#include "core/MessageThreadCheck.h"
#include "keyboard/PianoKeyboard.h"
#include "midi/MidiInputController.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"

#include <memory>

using Prefs = ApplicationPreferences;

namespace {

// Decodes the bytes as UTF-8 explicitly, because juce::String's plain char* constructor expects
// ASCII and would not keep an accented device name intact.
juce::String toJuce(const std::string& text) {
    return juce::String::fromUTF8(text.c_str());
}

} // namespace

MidiPortsService::MidiPortsService(PianoKeyboard& keyboard, MidiInputController& input,
                                   MidiOutputRouter& router, ApplicationPreferences& values)
    : keyboard_(keyboard), input_(input), router_(router), values_(values) {}

std::vector<std::pair<int, std::string>> MidiPortsService::listInputDevices() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return input_.availableMidiDevices();
}

std::vector<std::pair<int, std::string>> MidiPortsService::listOutputDevices() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    return router_.availableMidiDevices();
}

void MidiPortsService::selectInput(int deviceId, bool primary) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    input_.enablePort(deviceId, primary);
    // The name is read back from the id and stored whatever came of enablePort. Each role has one
    // key, so a second auxiliary selection replaces the first one's stored name, and
    // applyPreferences reopens the later one.
    values_.set(primary ? Prefs::kKeyMidiInputPrimary : Prefs::kKeyMidiInputAuxiliary,
                toJuce(input_.deviceName(deviceId)));
}

void MidiPortsService::clearPrimaryInput() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    values_.set(Prefs::kKeyMidiInputPrimary, juce::String());
    // A negative id means that no primary input is open; then only the stored choice is cleared.
    const int primary = input_.primaryPort();
    if (primary >= 0)
        input_.disablePort(primary);
}

void MidiPortsService::clearAuxiliaryInputs() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    values_.set(Prefs::kKeyMidiInputAuxiliary, juce::String());
    input_.disableAllPorts(true);
}

int MidiPortsService::primaryInputId() const {
    return input_.primaryPort();
}

std::vector<int> MidiPortsService::auxiliaryInputIds() const {
    return input_.auxiliaryPorts();
}

void MidiPortsService::enterStandaloneMode() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    standaloneMode_ = true;
    {
        // Zone removal takes keyDataLock too, so the zones stay while walked.
        const PianoKeyboard::KeyDataScope sl(keyboard_);
        for (int i = 0; i < input_.segmentCount(); ++i)
            if (MidiKeyboardSegment* z = input_.segment(i))
                z->enableStandaloneMode();
    }
    // The marker takes the place of a device name under the primary key, so applyPreferences
    // enters this mode again instead of opening a device. It is written after the block above has
    // released the key-data lock.
    values_.set(Prefs::kKeyMidiInputPrimary, juce::String(Prefs::kStandaloneInput));
}

void MidiPortsService::leaveStandaloneMode() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    standaloneMode_ = false;
    {
        const PianoKeyboard::KeyDataScope sl(keyboard_);
        for (int i = 0; i < input_.segmentCount(); ++i)
            if (MidiKeyboardSegment* z = input_.segment(i))
                if (z->isStandalone())
                    z->disableStandaloneMode();
    }
    // The stored choice is cleared only while it is still the standalone marker. If selectInput(3,
    // true) ran in the meantime, the key already holds device 3's name, and clearing it would lose
    // that choice.
    if (values_.text(Prefs::kKeyMidiInputPrimary) == Prefs::kStandaloneInput)
        values_.set(Prefs::kKeyMidiInputPrimary, juce::String());
}

void MidiPortsService::selectZoneOutput(int zoneNumber, int deviceId) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    const bool virtualOutput = deviceId == MidiOutputRouter::kVirtualOutput;
    // No zone may carry this number, or the number may be negative. The output is still handled by
    // number then, and only the steps that need the zone object are skipped.
    MidiKeyboardSegment* const z = zoneNumber >= 0 ? input_.segmentWithNumber(zoneNumber) : nullptr;
    // This test has to come before releaseZoneOutput and the preference write: a refused request
    // then leaves the sounding notes, the open port and the stored name untouched.
    if (z != nullptr && z->mode() == MidiKeyboardSegment::ModeMpe &&
        !z->mpeZoneFits(deviceId, z->polyphony())) {
        // Two MPE zones that share a channel on one synthesizer would play
        // each other's notes: the zone keeps the output it has.
        LogSink::outf("MIDI output port %d not enabled for zone %d: its MPE zone would overlap "
                      "the MPE zones already there",
                      deviceId, zoneNumber);
        return;
    }
    // The old output is given up only for a device id or for a virtual output the platform offers.
    // Asking for an unsupported virtual output therefore does not silence the zone's present one.
    if (deviceId >= 0 || (virtualOutput && router_.supportsVirtualOutput()))
        releaseZoneOutput(zoneNumber);
    if (virtualOutput || deviceId >= 0) {
        // The zone hears of the new output only after it has opened; outputOpened is the
        // counterpart of the outputClosing call in releaseZoneOutput.
        if (!router_.enablePort(zoneNumber, deviceId))
            LogSink::outf("Failed to enable MIDI output port %d)", deviceId);
        else if (z != nullptr)
            z->outputOpened();
    }
    const juce::String name =
        virtualOutput ? juce::String(Prefs::kVirtualOutput) : toJuce(router_.deviceName(deviceId));
    values_.set(Prefs::midiOutputZoneKey(zoneNumber), name);
}

void MidiPortsService::clearZoneOutput(int zoneNumber) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    values_.set(Prefs::midiOutputZoneKey(zoneNumber), juce::String());
    releaseZoneOutput(zoneNumber);
}

int MidiPortsService::zoneOutputId(int zoneNumber) const {
    return router_.enabledPort(zoneNumber);
}

// Works in two stages, with the port's ownership held in old between them. The note-offs and the
// MPE farewell go out through the port, so both must come before detach takes it from the router.
void MidiPortsService::releaseZoneOutput(int zoneNumber) {
    std::unique_ptr<MidiOutputPort> old;
    {
        // The notes sounding on the output end there, and the output leaves
        // the router before any zone can send another note to it.
        const PianoKeyboard::KeyDataScope sl(keyboard_);
        input_.releaseNotesOnOutput(zoneNumber);
        // An MPE zone tells the synthesizer it leaves.
        if (MidiKeyboardSegment* z = input_.segmentWithNumber(zoneNumber))
            z->outputClosing();
        old = router_.detach(zoneNumber);
    }
    // Closed without the key-data lock: closing may wait for the MIDI
    // system, whose input threads take that lock.
    old.reset();
}

void MidiPortsService::restoreZoneOutput(int zoneNumber) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    const juce::String key = Prefs::midiOutputZoneKey(zoneNumber);
    if (!values_.has(key))
        return;
    const juce::String name = values_.text(key);
    // The virtual output has no device index to look up, so it is opened directly here. This path
    // neither releases an earlier output nor writes the preference again.
    if (name.startsWith(Prefs::kVirtualOutput)) {
        // Platforms without a virtual output have nothing to restore.
        if (router_.supportsVirtualOutput() &&
            router_.enablePort(zoneNumber, MidiOutputRouter::kVirtualOutput))
            if (MidiKeyboardSegment* z = input_.segmentWithNumber(zoneNumber))
                z->outputOpened();
        return;
    }
    // A device that is not found gives a negative index. Nothing is opened then and the stored
    // name stays, so a later restore can succeed once the device is present again.
    const int id = router_.deviceIndex(name.toStdString());
    if (id >= 0)
        selectZoneOutput(zoneNumber, id);
}

void MidiPortsService::closeVirtualOutput(int zoneNumber) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // Any other output of this zone number stays open. Because the preference is not touched,
    // restoreZoneOutput can open a virtual output again for a new zone with the same number.
    if (router_.enabledPort(zoneNumber) == MidiOutputRouter::kVirtualOutput)
        router_.disablePort(zoneNumber);
}

void MidiPortsService::applyPreferences() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (values_.has(Prefs::kKeyMidiInputPrimary)) {
        const juce::String name = values_.text(Prefs::kKeyMidiInputPrimary);
        // The primary key holds either the standalone marker or a device name, so the marker has
        // to be recognised before the text is looked up as a device.
        if (name == Prefs::kStandaloneInput) {
            enterStandaloneMode();
        } else {
            const int id = input_.deviceIndex(name.toStdString());
            if (id >= 0)
                selectInput(id, true);
        }
    }
    if (values_.has(Prefs::kKeyMidiInputAuxiliary)) {
        // The auxiliary input is restored independently of the primary, also in standalone mode.
        // As above, a device that is not found is skipped and its stored name is kept.
        const int id =
            input_.deviceIndex(values_.text(Prefs::kKeyMidiInputAuxiliary).toStdString());
        if (id >= 0)
            selectInput(id, false);
    }
}
