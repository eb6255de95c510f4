// MPE zones as a user sets them up: chosen by OSC control, on outputs that
// are opened, changed and shared, and kept in presets.

#include "WaitUntil.h"
#include "app/ControllerTestSupport.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Bytes = CapturingMidiPorts::Bytes;

// The configuration message's data byte on a channel: the member count
// announced, or -1 when the messages hold none there.
std::vector<int> configurations(const std::vector<Bytes>& sent, int channel) {
    std::vector<int> counts;
    for (std::size_t i = 0; i + 2 < sent.size(); ++i) {
        const auto cc = [&](std::size_t at, int controller) {
            return sent[at].size() == 3 && sent[at][0] == 0xB0 + channel &&
                   sent[at][1] == controller;
        };
        if (cc(i, 101) && sent[i][2] == 0 && cc(i + 1, 100) && sent[i + 1][2] == 6 && cc(i + 2, 6))
            counts.push_back(sent[i + 2][2]);
    }
    return counts;
}

class MpeOutputTest : public ::testing::Test {
protected:
    // An OSC control command, run to its end on the message thread.
    void command(const std::string& path, const char* mode) {
        ASSERT_TRUE(deliverControlCommand(*rig, path.c_str(), "s", mode));
        ASSERT_TRUE(test_support::pumpUntil([this] { return rig->pendingControlCommands() == 0; }));
    }
    int mode(int zoneNumber) {
        MainApplicationController::ZoneSnapshot snapshot;
        return rig->zoneSnapshot(zoneNumber, snapshot) ? snapshot.mode : -1;
    }
    // The controllers the zone's mappings drive, in list order.
    std::vector<int> mappedControllers(int zoneNumber) {
        std::vector<int> controllers;
        const int count = static_cast<int>(rig->mappingFactorySnapshots(zoneNumber).size());
        for (int i = 0; i < count; ++i)
            rig->withMappingFactory(zoneNumber, i, [&](MappingFactory& factory) {
                controllers.push_back(static_cast<int>(
                    factory.settingValue(factory.settingIndex("midiControllerNumber"))));
            });
        return controllers;
    }

    TempFolder folder;
    ControllerRig rig{folder.path()};
};

TEST_F(MpeOutputTest, ChosenByOscControlWithMappingsThatPlayAtOnce) {
    rig->selectZoneMidiOutput(0, 0);
    rig.ports->clearSent();
    command("/control/segment0/set-midi-mode", "mpe");
    EXPECT_EQ(mode(0), MidiKeyboardSegment::ModeMpe);
    EXPECT_EQ(configurations(rig.ports->sent(0), 0), std::vector<int>{8});
    // Y position to timbre, contact area to pressure.
    EXPECT_EQ(mappedControllers(0), (std::vector<int>{74, MappingZone::kChannelPressure}));

    // Chosen again: announced again, and no second set of mappings.
    command("/control/segment0/set-midi-mode", "mpe zone");
    EXPECT_EQ(configurations(rig.ports->sent(0), 0), (std::vector<int>{8, 8}));
    EXPECT_EQ(mappedControllers(0), (std::vector<int>{74, MappingZone::kChannelPressure}));

    // Anything else that is not a mode changes nothing.
    command("/control/segment0/set-midi-mode", "mp");
    EXPECT_EQ(mode(0), MidiKeyboardSegment::ModeMpe);

    command("/control/segment0/set-midi-mode", "poly");
    EXPECT_EQ(configurations(rig.ports->sent(0), 0), (std::vector<int>{8, 8, 0}));
}

TEST_F(MpeOutputTest, AMappingOfTheKindAlreadyThereIsNotAddedAgain) {
    // A control mapping on channel pressure already: only timbre is added.
    const int index = rig->addMappingFactory(0, 0);
    ASSERT_GE(index, 0);
    ASSERT_TRUE(rig->withMappingFactory(0, index, [](MappingFactory& factory) {
        factory.setSetting(factory.settingIndex("midiControllerNumber"),
                           MappingZone::kChannelPressure);
    }));
    command("/control/segment0/set-midi-mode", "mpe");
    EXPECT_EQ(mappedControllers(0), (std::vector<int>{MappingZone::kChannelPressure, 74}));
}

TEST_F(MpeOutputTest, AnOutputThatOpensHearsTheZoneAndTheOldOneHearsItLeave) {
    command("/control/segment0/set-midi-mode", "mpe");
    rig->selectZoneMidiOutput(0, 0);
    EXPECT_EQ(configurations(rig.ports->sent(0), 0), std::vector<int>{8});

    rig->selectZoneMidiOutput(0, 1);
    EXPECT_EQ(configurations(rig.ports->sent(0), 0), (std::vector<int>{8, 0}));
    EXPECT_EQ(configurations(rig.ports->sent(1), 0), std::vector<int>{8});

    // Reopened: announced again.
    rig->selectZoneMidiOutput(0, 1);
    EXPECT_EQ(configurations(rig.ports->sent(1), 0), (std::vector<int>{8, 0, 8}));
    rig->clearZoneMidiOutput(0);
    EXPECT_EQ(configurations(rig.ports->sent(1), 0), (std::vector<int>{8, 0, 8, 0}));
}

TEST_F(MpeOutputTest, ZonesSharingAnOutputTakeBothLayoutsOrAreRefused) {
    rig->selectZoneMidiOutput(0, 0);
    command("/control/segment0/set-midi-mode", "mpe");
    rig->addZone();
    rig->selectZoneMidiOutput(1, 0);
    ASSERT_TRUE(rig->withZone(1, [](MidiKeyboardSegment& zone) { zone.setPolyphony(6); }));
    command("/control/segment1/set-midi-mode", "mpe");
    EXPECT_EQ(mode(1), MidiKeyboardSegment::ModeMpe);
    MainApplicationController::ZoneSnapshot snapshot;
    ASSERT_TRUE(rig->zoneSnapshot(1, snapshot));
    EXPECT_TRUE(snapshot.mpeUpperZone);
    EXPECT_EQ(configurations(rig.ports->sent(0), 15), std::vector<int>{6});

    // A third MPE zone may not join them there, neither by its mode nor by
    // its output.
    rig->addZone();
    rig->selectZoneMidiOutput(2, 0);
    command("/control/segment2/set-midi-mode", "mpe");
    EXPECT_EQ(mode(2), MidiKeyboardSegment::ModePassThrough);
    rig->selectZoneMidiOutput(2, 1);
    command("/control/segment2/set-midi-mode", "mpe");
    EXPECT_EQ(mode(2), MidiKeyboardSegment::ModeMpe);
    rig->selectZoneMidiOutput(2, 0);
    EXPECT_EQ(rig->zoneMidiOutputId(2), 1);
}

TEST_F(MpeOutputTest, APresetKeepsTheModeAndAnnouncesItWhenLoaded) {
    rig->selectZoneMidiOutput(0, 0);
    command("/control/segment0/set-midi-mode", "mpe");
    const juce::File preset = folder.child("mpe.snpreset");
    ASSERT_TRUE(rig->savePresetFile(preset));
    EXPECT_TRUE(preset.loadFileAsString().contains("name=\"mode\" val=\"4\""));
    EXPECT_TRUE(preset.loadFileAsString().contains("name=\"pitchWheelRange\" val=\"48"));

    command("/control/segment0/set-midi-mode", "off");
    rig.ports->clearSent();
    ASSERT_TRUE(rig->loadPresetFile(preset));
    ASSERT_EQ(rig->zoneNumbers(), std::vector<int>{0});
    EXPECT_EQ(mode(0), MidiKeyboardSegment::ModeMpe);
    EXPECT_EQ(mappedControllers(0), (std::vector<int>{74, MappingZone::kChannelPressure}));
    const std::vector<int> announced = configurations(rig.ports->sent(0), 0);
    ASSERT_FALSE(announced.empty());
    EXPECT_EQ(announced.back(), 8);
}

} // namespace
