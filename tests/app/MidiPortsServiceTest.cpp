/*
 * Checks that the chosen MIDI inputs are saved by device name, and that standalone mode is saved
 * as a special name in place of the primary input. The mode applies to existing and new zones
 * alike and is restored from the preferences when a controller is built. The last test follows one
 * touch frame from the keyboard to the recorded MIDI output.
 */
#include "WaitUntil.h"
#include "app/ControllerTestSupport.h"
#include "app/EngineParts.h"
#include "app/MainApplicationController.h"
#include "devicesim/DeviceSimulator.h"
#include "keyboard/PianoKey.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <ostream>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// MIDI inputs and standalone mode

TEST_F(ControllerTest, MidiInputsAndStandaloneModeWriteTheirPreferences) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;

    // The flag picks the primary input (true) or an auxiliary one (false). The id is a position in
    // the rig's device list, so 1 is saved as In B.
    c.selectMidiInput(1, true);
    EXPECT_EQ(c.primaryMidiInputId(), 1);
    EXPECT_EQ(c.preferences().getValue("MIDIInputPrimary"), "In B");
    c.selectMidiInput(3, false);
    EXPECT_EQ(c.auxiliaryMidiInputIds(), std::vector<int>{3});
    EXPECT_EQ(c.preferences().getValue("MIDIInputAuxiliary"), "In D");

    c.clearAuxiliaryMidiInputs();
    EXPECT_TRUE(c.auxiliaryMidiInputIds().empty());
    EXPECT_EQ(c.primaryMidiInputId(), 1);
    EXPECT_EQ(c.preferences().getValue("MIDIInputAuxiliary"), "");
    c.clearPrimaryMidiInput();
    EXPECT_EQ(c.primaryMidiInputId(), -1);
    EXPECT_EQ(c.preferences().getValue("MIDIInputPrimary"), "");

    c.selectMidiInput(9, true); // out of range: nothing opens, the name is ""
    EXPECT_EQ(c.primaryMidiInputId(), -1);
    EXPECT_EQ(c.preferences().getValue("MIDIInputPrimary"), "");

    c.enterStandaloneMode();
    EXPECT_TRUE(c.standaloneMode());
    EXPECT_TRUE(c.zone(0)->isStandalone());
    // A zone added while the mode is on has to take it over, and must lose it again below along
    // with zone 0.
    EXPECT_TRUE(c.addZone()->isStandalone());
    EXPECT_EQ(c.preferences().getValue("MIDIInputPrimary"), "__standalone__");

    c.leaveStandaloneMode();
    EXPECT_FALSE(c.standaloneMode());
    EXPECT_FALSE(c.zone(0)->isStandalone());
    EXPECT_FALSE(c.zone(1)->isStandalone());
    EXPECT_EQ(c.preferences().getValue("MIDIInputPrimary"), "");

    // Leaving does not wipe a real device's name.
    c.selectMidiInput(0, true);
    c.leaveStandaloneMode();
    EXPECT_EQ(c.preferences().getValue("MIDIInputPrimary"), "In A");
}

TEST_F(ControllerTest, StandaloneZonePlaysNotesFromTouches) {
    // Written before the rig is built, because the mode and the zone's output are expected right
    // after construction.
    writePreferences(temp.path(), {{"StartupPreset", "__none__"},
                                   {"MIDIInputPrimary", "__standalone__"},
                                   {"MIDIOutputZone0", "Out A"}});
    ControllerRig rig(temp.path());
    ASSERT_TRUE(rig->standaloneMode());
    ASSERT_TRUE(rig->zone(0)->isStandalone());
    ASSERT_EQ(rig->zoneMidiOutputId(0), 0);

    const float location = 0.5f, size = 0.4f;
    KeyTouchFrame frame(1, &location, &size, -1.0f, true);
    {
        // Held while the key is touched and released before the output is read.
        const PianoKeyboard::KeyDataScope sl(rig->keyboard());
        rig->keyboard().key(60)->touchInsertFrame(frame, rig->keyboard().currentTimestamp());
    }
    // Read with no wait, so the note has to leave during touchInsertFrame.
    const auto outputs = rig.ports->outputRecords();
    ASSERT_FALSE(outputs.empty());
    bool noteOn = false;
    // Looks for a note-on of note 60 on any channel; the mask drops the channel bits, and other
    // messages may surround it.
    for (const auto& bytes : outputs[0].messages)
        noteOn = noteOn || (bytes.size() == 3 && (bytes[0] & 0xF0) == 0x90 && bytes[1] == 60);
    EXPECT_TRUE(noteOn);
}

} // namespace
