// End to end over a real JACK server: notes played by jack_midiseq into
// our JACK input go through the input controller and a polyphonic zone and
// leave the zone's JACK output, read by jack_midi_dump.

#include "keyboard/PianoKeyboard.h"
#include "midi/MidiInputController.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "midi/ports/SystemMidiPorts.h"

#include "midi/JackTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace jacktest;

namespace {

// Sends through the router to one zone's output.
struct RouterZoneOutput {
    MidiOutputRouter& router;
    int zone;
    void sendMessageNow(const juce::MidiMessage& message) { router.sendMessage(zone, message); }
};

int indexOf(const std::vector<std::pair<int, std::string>>& devices, const std::string& name) {
    for (const auto& device : devices)
        if (device.second == name)
            return device.first;
    return -1;
}

TEST(JackRoutingTest, NoteInLeavesThePolyphonicZoneTransposedOnItsAllocatedChannel) {
    TempDir dir;
    JackServer server;
    ASSERT_TRUE(server.start());
    MidiDump synth(dir, "synth");
    // Note 60, velocity 64, channel 1, every quarter second.
    ChildProcess keys({"jack_midiseq", "keys", "12000", "0", "60", "3000"});

    PianoKeyboard keyboard;
    SystemMidiPorts ports;
    MidiOutputRouter router(ports);
    MidiInputController controller(keyboard, ports);
    controller.setMidiOutputRouter(&router);

    MidiKeyboardSegment* zone = controller.addSegment(0);
    ASSERT_NE(zone, nullptr);
    zone->setModePolyphonic();
    zone->setOutputChannelLowest(5);
    zone->setPolyphony(3); // channels 5, 6 and 7
    zone->setOutputTransposition(12);

    int synthIndex = -1;
    int keysIndex = -1;
    ASSERT_TRUE(waitFor([&] {
        synth.restartIfEnded();
        keys.restartIfEnded();
        synthIndex = indexOf(router.availableMidiDevices(), "JACK: synth:input");
        keysIndex = indexOf(controller.availableMidiDevices(), "JACK: keys:out");
        return synthIndex >= 0 && keysIndex >= 0;
    }));
    ASSERT_TRUE(waitFor([&] { return router.enablePort(0, synthIndex); }));
    RouterZoneOutput zoneOutput{router, 0};
    ASSERT_TRUE(primeDump(zoneOutput, synth));
    ASSERT_TRUE(waitFor([&] { return controller.enablePort(keysIndex, true); }));

    // 60 + 12 on the zone's first channel (0x95: channel 5 counted from 0);
    // the polyphonic release sends velocity 64.
    const Bytes noteOn{0x95, 0x48, 0x40};
    const Bytes noteOff{0x85, 0x48, 0x40};
    ASSERT_TRUE(waitFor([&] {
        const auto printed = synth.messages();
        return std::count(printed.begin(), printed.end(), noteOn) >= 2 &&
               std::count(printed.begin(), printed.end(), noteOff) >= 2;
    })) << synth.text();
    for (const auto& message : synth.messages())
        EXPECT_TRUE(message == noteOn || message == noteOff) << synth.text();

    controller.disableAllPorts(false);
    router.disableAllPorts();
}

} // namespace
