// Fuzz target for the OSC receive path: each input is one UDP datagram,
// parsed by liblo itself (messages and bundles, nested ones included) on a
// server that is never started, and delivered through the receiver's own
// liblo method to its listeners, the OSC control interface and the touch
// emulator, and from there to the zones, the mapping factories and the keys
// of a real application controller. Bundle contents stamped for later are
// delivered at the end of the input, as if their time had come.
//
// Commands that reach files or devices (loading and saving presets, opening
// and listing sensor devices, anything about logging or recording) are taken
// out by a method registered ahead of the receiver's.
//
// One controller (with in-memory MIDI devices and its preferences in a
// temporary folder) serves every input. Replies are built and handed to the
// OSC sender, which has no destination. After each input every finger is
// lifted and the controller is put back as it started: one zone, no MIDI
// input, no standalone mode or octave detection, the same preferences.

#include "app/ControllerTestSupport.h"
#include "app/MainApplicationController.h"
#include "device/SonatileOscEmulator.h"
#include "midi/CapturingMidiPorts.h"
#include "osc/OscUdpReceiver.h"

#include <juce_events/juce_events.h>
#include <lo/lo.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void ignoreError(int, const char*, const char*) {}

// Paths with any of these reach files or devices.
constexpr const char* kLeftOut[] = {"preset-load",     "preset-save", "sn-start",
                                    "sn-list-devices", "log",         "record"};

// liblo method ahead of the receiver's: 0 (taken, so liblo goes no further)
// for a left-out command, 1 for the rest.
int leaveOutFilesAndDevices(const char* path, const char*, lo_arg**, int, lo_message, void*) {
    if (path == nullptr)
        return 0;
    for (const char* word : kLeftOut)
        if (std::strstr(path, word) != nullptr)
            return 0;
    return 1;
}

struct Harness {
    juce::ScopedJuceInitialiser_GUI juce;
    TempFolder folder;
    ControllerRig rig{folder.path()};
    lo_server server = nullptr;
    juce::StringPairArray initialPreferences;
    int initialLowestNote = 0;
    std::vector<std::uint8_t> datagram;

    Harness() {
        MainApplicationController& c = controller();
        c.clearOscDestinations();
        c.setOscSendEnabled(true);
        initialPreferences = c.preferences().getAllProperties();
        initialLowestNote = c.sensorLowestMidiNote();
        server = lo_server_new_with_proto(nullptr, LO_UDP, ignoreError);
        if (server == nullptr) {
            std::fprintf(stderr, "osc_fuzzer: no liblo server\n");
            std::abort();
        }
        lo_server_add_method(server, nullptr, nullptr, leaveOutFilesAndDevices, nullptr);
        lo_server_add_method(server, nullptr, nullptr, OscUdpReceiver::handleIncoming,
                             &c.oscReceiver());
    }

    MainApplicationController& controller() { return *rig; }
};

Harness* instance = nullptr;

Harness& harness() {
    if (instance == nullptr)
        instance = new Harness; // lives until the process ends
    return *instance;
}

void removeTemporaryFolder() {
    if (instance != nullptr)
        instance->folder.path().deleteRecursively();
}

// Lifts every emulated finger, through the emulator's own messages.
void liftEveryFinger(Harness& h) {
    MainApplicationController& c = h.controller();
    OscUdpReceiver& receiver = c.oscReceiver();
    const int lowest = c.emulator().lowestMidiNote();
    c.emulator().setLowestMidiNote(0);
    lo_arg zero;
    zero.i = 0;
    lo_arg* values[1] = {&zero};
    for (int note = 0; note < 128; ++note) {
        if (c.emulator().frame(note).count == 0)
            continue;
        for (int finger = 1; finger <= 3; ++finger) {
            char path[64];
            std::snprintf(path, sizeof path, "%s/emulation0/note%d/%d/", OscUdpReceiver::kPrefix,
                          note, finger);
            receiver.dispatchReceivedMessage(OscUdpReceiver::kPrefix, path, "i", 1, values,
                                             &receiver);
        }
    }
    c.emulator().setLowestMidiNote(lowest);
}

void restoreController(Harness& h) {
    MainApplicationController& c = h.controller();
    liftEveryFinger(h);
    if (c.standaloneMode())
        c.leaveStandaloneMode();
    if (c.octaveAutodetectActive())
        c.stopOctaveAutodetect();
    if (c.primaryMidiInputId() >= 0)
        c.clearPrimaryMidiInput();
    if (!c.auxiliaryMidiInputIds().empty())
        c.clearAuxiliaryMidiInputs();
    if (c.sensorLowestMidiNote() != h.initialLowestNote)
        c.setSensorLowestMidiNote(h.initialLowestNote);
    c.midiOutputRouter().disableAllPorts();
    // Stored zone outputs would be restored by the zone that clearZones adds.
    if (c.preferences().getAllProperties() != h.initialPreferences) {
        c.preferences().clear();
        const juce::StringPairArray& initial = h.initialPreferences;
        for (int i = 0; i < initial.size(); ++i)
            c.preferences().setValue(initial.getAllKeys()[i], initial.getAllValues()[i]);
    }
    c.clearZones();
    h.rig.ports->forgetClosedPorts();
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
    // liblo wants a writable buffer.
    h.datagram.assign(data, data + size);
    lo_server_dispatch_data(h.server, h.datagram.data(), h.datagram.size());
    // Bundle contents stamped for later: turning the queue off delivers them.
    lo_server_enable_queue(h.server, 0, 1);
    lo_server_enable_queue(h.server, 1, 0);
    restoreController(h);
    return 0;
}
