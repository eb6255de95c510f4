/*
 * Builds a controller per test through ControllerRig, on a temporary folder with simulated MIDI
 * ports, and checks how zones are numbered, how their outputs are stored and restored, and when a
 * zone command is refused. Preferences that a test needs at start are written to the folder before
 * the rig is constructed. Commands go in through the controller or its ZoneService, and results
 * are read back as zone state, stored preferences and the ports' own records of what was opened.
 * Tests that expect a refusal also check that the state around it did not move.
 */
#include "app/ZoneService.h"
#include "WaitUntil.h"
#include "app/ControllerTestSupport.h"
#include "app/MainApplicationController.h"
#include "app/MainApplicationOSCController.h"
#include "devicesim/DeviceSimulator.h"
#include "keyboard/PianoKey.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <ostream>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Zones and zone outputs

TEST_F(ControllerTest, ZoneNumbersCountUpAndRestartAfterClearing) {
    // Zone 1's output is stored although no zone 1 exists yet; it must be picked up when a zone
    // takes that number.
    writePreferences(temp.path(), {{"StartupPreset", "__none__"}, {"MIDIOutputZone1", "Out B"}});
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;

    EXPECT_EQ(c.addZone()->outputPort(), 1);
    EXPECT_EQ(c.zoneMidiOutputId(1), 1); // restored from the stored name
    EXPECT_EQ(c.addZone()->outputPort(), 2);
    // No name is stored for zone 2, so it starts without an output, reported as -1.
    EXPECT_EQ(c.zoneMidiOutputId(2), -1);
    ASSERT_EQ(c.zoneCount(), 3);

    // Clearing leaves one zone, numbered 0, and sets the counter back. The next zone is therefore
    // 1 again, not 3, and finds the stored "Out B" a second time.
    c.clearZones();
    ASSERT_EQ(c.zoneCount(), 1);
    EXPECT_EQ(c.zone(0)->outputPort(), 0);
    EXPECT_EQ(c.addZone()->outputPort(), 1);
    EXPECT_EQ(c.zoneMidiOutputId(1), 1);
}

TEST_F(ControllerTest, ZoneOutputsAreStoredByNameAlsoWhenOpeningFails) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;

    c.selectZoneMidiOutput(0, 2);
    EXPECT_EQ(c.zoneMidiOutputId(0), 2);
    EXPECT_EQ(c.preferences().getValue("MIDIOutputZone0"), "Out C");

    // Opening device 1 now fails. The zone ends with no output, yet the preference moves from "Out
    // C" to "Out B", so the user's choice outlives the failure.
    rig.ports->failingOutputs.insert(1);
    testing::internal::CaptureStdout();
    c.selectZoneMidiOutput(0, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Failed to enable MIDI output port 1)"), std::string::npos);
    EXPECT_EQ(c.zoneMidiOutputId(0), -1);
    EXPECT_EQ(c.preferences().getValue("MIDIOutputZone0"), "Out B");

    // An id without a device has no name to store, so the previous "Out B" is replaced by an empty
    // text.
    c.selectZoneMidiOutput(0, 7); // not in the list
    EXPECT_EQ(c.preferences().getValue("MIDIOutputZone0"), "");

    c.selectZoneMidiOutput(0, 0);
    c.clearZoneMidiOutput(0);
    EXPECT_EQ(c.zoneMidiOutputId(0), -1);
    // The key has to remain with an empty value. The value check alone could not tell this from a
    // missing key, which also reads as empty.
    EXPECT_TRUE(c.preferences().containsKey("MIDIOutputZone0"));
    EXPECT_EQ(c.preferences().getValue("MIDIOutputZone0"), "");
}

// Both rigs use the same folder, one after the other. The second can restore the virtual output
// only if the first, which could not offer it, left the stored choice in place. The stored text
// carries a name after the marker and is still recognised; selecting the output again stores the
// bare marker.
TEST_F(ControllerTest, VirtualOutputIsRestoredOnlyWhereOffered) {
    writePreferences(temp.path(),
                     {{"StartupPreset", "__none__"}, {"MIDIOutputZone0", "__virtual__ Sonatiles"}});
    {
        ControllerRig rig(temp.path(), /*virtualOutput*/ false);
        EXPECT_EQ(rig->zoneMidiOutputId(0), -1);
    }
    {
        ControllerRig rig(temp.path(), /*virtualOutput*/ true);
        EXPECT_EQ(rig->zoneMidiOutputId(0), MidiOutputRouter::kVirtualOutput);
        rig->selectZoneMidiOutput(0, MidiOutputRouter::kVirtualOutput);
        EXPECT_EQ(rig->preferences().getValue("MIDIOutputZone0"), "__virtual__");
    }
}

TEST_F(ControllerTest, AddingAfterAPresetSkipsZoneNumbersInUse) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    c.addZone();
    c.addZone(); // zones 0, 1, 2
    const juce::File preset = temp.child("three.snpreset");
    ASSERT_TRUE(c.savePresetFile(preset));
    c.clearZones(); // next number 1
    ASSERT_TRUE(c.loadPresetFile(preset));
    EXPECT_EQ(c.nextZoneNumber(), 1); // loading leaves the counter alone
    // The loaded zones hold 0, 1 and 2, so counting from 1 passes over 1 and 2 and gives 3; the
    // counter then stands at 4.
    EXPECT_EQ(c.addZone()->outputPort(), 3);
    EXPECT_EQ(c.nextZoneNumber(), 4);
}

// ---------------------------------------------------------------------------
// The zone commands' rules, the same for the windows and the OSC control

TEST_F(ControllerTest, AddZoneRefusesBeyondTheZoneLimitAndAddsAgainOnceOneGoes) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    ZoneService& zones = c.zones();
    ASSERT_EQ(c.zoneCount(), 1);
    // Starts at 1 because the controller already has one zone, so the loop ends exactly at the
    // limit.
    for (int i = 1; i < ZoneService::kMaxZones; ++i)
        ASSERT_NE(c.addZone(), nullptr) << "zone " << i;
    ASSERT_EQ(c.zoneCount(), ZoneService::kMaxZones);
    // Kept to show that a refused add uses up no number.
    const int next = c.nextZoneNumber();

    // Refused both ways in, with nothing changed.
    EXPECT_EQ(c.addZone(), nullptr);
    // Preset to -1 so that a refused add writing to it would be noticed.
    int number = -1;
    EXPECT_EQ(zones.add(&number), ZoneService::Result::LimitReached);
    EXPECT_EQ(number, -1);
    EXPECT_EQ(c.zoneCount(), ZoneService::kMaxZones);
    EXPECT_EQ(c.nextZoneNumber(), next);

    // remove takes a zone number and removeAt a list position. Number 3 is gone after the first
    // call, and with one zone fewer than the limit, position kMaxZones is past the end of the
    // list.
    EXPECT_EQ(zones.remove(3), ZoneService::Result::Done);
    EXPECT_EQ(zones.remove(3), ZoneService::Result::NoSuchZone);
    EXPECT_EQ(zones.removeAt(ZoneService::kMaxZones), ZoneService::Result::NoSuchZone);
    EXPECT_EQ(zones.add(&number), ZoneService::Result::Done);
    // The new zone gets the number the counter held before the refusals, not the freed 3.
    EXPECT_EQ(number, next);
    EXPECT_EQ(c.zoneCount(), ZoneService::kMaxZones);
    // The one limit, wherever a front end reads it.
    EXPECT_EQ(MainApplicationController::kMaxZones, ZoneService::kMaxZones);
    EXPECT_EQ(MainApplicationOSCController::kMaxZones, ZoneService::kMaxZones);
}

// Which outputs stay open once a zone goes: only its virtual output closes;
// a device output and the other zones' outputs stay.
TEST_F(ControllerTest, RemovingAZoneClosesItsVirtualOutputOnly) {
    // Selects the way of removal: by position in the zone list or by zone number. Both reach the
    // same zone here, as zone 1 also stands at position 1.
    struct Case {
        const char* name;
        bool byIndex;
    };
    for (const Case& test : {Case{"ByNumber", false}, Case{"ByListPosition", true}}) {
        SCOPED_TRACE(test.name);
        // A fresh folder for each way, so outputs stored in the first pass are not restored in the
        // second.
        TempFolder folder;
        ControllerRig rig(folder.path(), /*virtualOutput*/ true);
        MainApplicationController& c = *rig;
        ASSERT_NE(c.addZone(), nullptr); // zone 1
        ASSERT_NE(c.addZone(), nullptr); // zone 2
        c.selectZoneMidiOutput(0, 0);
        c.selectZoneMidiOutput(1, MidiOutputRouter::kVirtualOutput);
        c.selectZoneMidiOutput(2, 1);
        ASSERT_EQ(c.zoneMidiOutputId(1), MidiOutputRouter::kVirtualOutput);
        // Counts the ports still open on a device. Records stay in the list after a port closes,
        // so the closed flag has to be checked as well as the device index.
        const auto openOn = [&](int device) {
            int open = 0;
            for (const auto& record : rig.ports->outputRecords())
                open += record.deviceIndex == device && !record.closed ? 1 : 0;
            return open;
        };
        // The virtual output is recorded under device index -2; zone 1 holds the one that is open.
        ASSERT_EQ(openOn(-2), 1);

        const ZoneService::Result removed =
            test.byIndex ? c.zones().removeAt(1) : c.zones().remove(1);
        EXPECT_EQ(removed, ZoneService::Result::Done);
        EXPECT_EQ(c.zoneMidiOutputId(1), -1);
        EXPECT_EQ(openOn(-2), 0);
        // The choice stays stored for a zone that takes the number again.
        EXPECT_EQ(c.preferences().getValue("MIDIOutputZone1"), "__virtual__");

        // A zone with a device output leaves it to the router, as before.
        EXPECT_EQ(c.zones().remove(2), ZoneService::Result::Done);
        // The zone is gone, but its number still maps to device 1, unlike zone 1 above, which fell
        // back to -1.
        EXPECT_EQ(c.zoneMidiOutputId(2), 1);
        EXPECT_EQ(c.zoneMidiOutputId(0), 0);
        EXPECT_EQ(openOn(0), 1);
    }
}

TEST_F(ControllerTest, MpeModeBringsItsDefaultMappingsAndAnOverlapIsRefused) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    ASSERT_NE(c.addZone(), nullptr); // zone 1
    // Both zones share output 0, which is what makes their channels able to collide.
    c.selectZoneMidiOutput(0, 0);
    c.selectZoneMidiOutput(1, 0);
    ZoneService& zones = c.zones();
    // The mapping count before the change, since the mode's default mappings are expected to add
    // to it.
    const std::size_t before = c.mappingFactorySnapshots(0).size();

    EXPECT_EQ(zones.setMode(0, MidiKeyboardSegment::ModeMpe), ZoneService::Result::Done);
    ZoneService::ZoneSnapshot first;
    ASSERT_TRUE(c.zoneSnapshot(0, first));
    EXPECT_EQ(first.mode, MidiKeyboardSegment::ModeMpe);
    EXPECT_GT(c.mappingFactorySnapshots(0).size(), before);

    // Zone 1 with all 15 member channels on the same output would share
    // channels with zone 0: refused, the zone and its mappings unchanged.
    c.withZone(1, [](MidiKeyboardSegment& z) { z.setPolyphony(15); });
    const std::size_t secondBefore = c.mappingFactorySnapshots(1).size();
    // Captured and dropped, so anything printed during the refusal stays out of the test output.
    testing::internal::CaptureStdout();
    EXPECT_EQ(zones.setMode(1, MidiKeyboardSegment::ModeMpe), ZoneService::Result::Refused);
    testing::internal::GetCapturedStdout();
    ZoneService::ZoneSnapshot second;
    ASSERT_TRUE(c.zoneSnapshot(1, second));
    EXPECT_NE(second.mode, MidiKeyboardSegment::ModeMpe);
    EXPECT_EQ(c.mappingFactorySnapshots(1).size(), secondBefore);

    // Zone 0 can leave MPE mode again. Zone 7 does not exist, which is reported as a missing zone
    // rather than as a refusal.
    EXPECT_EQ(zones.setMode(0, MidiKeyboardSegment::ModePolyphonic), ZoneService::Result::Done);
    EXPECT_EQ(zones.setMode(7, MidiKeyboardSegment::ModeMpe), ZoneService::Result::NoSuchZone);
}

} // namespace
