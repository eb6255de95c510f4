#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

class ApplicationPreferences;
class MidiInputController;
class MidiOutputRouter;
class PianoKeyboard;

// The MIDI ports: the primary and auxiliary inputs, the standalone mode (the
// sensor keyboard plays without a MIDI keyboard) and each zone's output, with
// the preferences that remember them ("MIDIInputPrimary",
// "MIDIInputAuxiliary", "MIDIOutputZone" + zone number).
//
// Threads: message thread; the getters marked "any thread" read atomics or
// the lists' own locks.
class MidiPortsService {
public:
    // Every reference must outlive this object.
    MidiPortsService(PianoKeyboard& keyboard, MidiInputController& input, MidiOutputRouter& router,
                     ApplicationPreferences& values);
    MidiPortsService(const MidiPortsService&) = delete;
    MidiPortsService& operator=(const MidiPortsService&) = delete;

    std::vector<std::pair<int, std::string>> listInputDevices();
    std::vector<std::pair<int, std::string>> listOutputDevices();
    // Opens the input as primary or auxiliary and stores its name.
    void selectInput(int deviceId, bool primary);
    void clearPrimaryInput();
    void clearAuxiliaryInputs();
    // Any thread.
    int primaryInputId() const;
    std::vector<int> auxiliaryInputIds() const;

    void enterStandaloneMode();
    void leaveStandaloneMode();
    // Any thread.
    bool standaloneMode() const { return standaloneMode_.load(); }

    // Opens the device (MidiOutputRouter::kVirtualOutput: the virtual output,
    // where offered) for the zone number and stores its name, also when
    // opening fails. The notes the zones still sound on the old output get
    // their note-offs there first; so they do when the output is cleared. An
    // MPE zone keeps its output when its channels would overlap the MPE
    // zones already on the new one.
    void selectZoneOutput(int zoneNumber, int deviceId);
    void clearZoneOutput(int zoneNumber);
    // Any thread.
    int zoneOutputId(int zoneNumber) const;
    // Opens the output stored for a new zone's number, if any.
    void restoreZoneOutput(int zoneNumber);
    // Closes the zone number's output if it is the virtual one, which no
    // other zone can reach again; the stored choice stays.
    void closeVirtualOutput(int zoneNumber);

    // The stored inputs (or the standalone mode) are opened.
    void applyPreferences();

private:
    // Ends the notes sounding on a zone number's output, then closes it.
    void releaseZoneOutput(int zoneNumber);

    PianoKeyboard& keyboard_;
    MidiInputController& input_;
    MidiOutputRouter& router_;
    ApplicationPreferences& values_;
    std::atomic<bool> standaloneMode_{false};
};
