// What the windows will use to reach zones and mapping factories: by zone
// number and by factory position or short name, through the controller, on
// the message thread. A zone or factory deleted by an OSC command (which runs
// on the same thread) while a panel still holds its number makes the next
// call a harmless no-op. And the set-up operations refuse any other thread.

#include "WaitUntil.h"
#include "app/ControllerTestSupport.h"
#include "core/MessageThreadCheck.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>

#include <set>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kVibrato = 1;
constexpr int kPitchBend = 2;

class ZoneAccessTest : public ::testing::Test {
protected:
    // An OSC control command, run to its end on the message thread.
    void command(const char* path, const char* types = "", int value = 0) {
        if (types[0] == 'i')
            ASSERT_TRUE(deliverControlCommand(*rig, path, types, value));
        else
            ASSERT_TRUE(deliverControlCommand(*rig, path, types));
        ASSERT_TRUE(test_support::pumpUntil([this] { return rig->pendingControlCommands() == 0; }));
    }

    TempFolder folder;
    ControllerRig rig{folder.path()};
};

TEST_F(ZoneAccessTest, ZoneNumbersFollowTheListAndSnapshotsShowTheSettings) {
    rig->addZone();
    rig->addZone();
    ASSERT_TRUE(rig->removeZone(1));
    EXPECT_EQ(rig->zoneNumbers(), (std::vector<int>{0, 2}));

    ASSERT_TRUE(rig->withZone(2, [](MidiKeyboardSegment& zone) {
        zone.setModePolyphonic();
        zone.setNoteRange(40, 60);
        zone.setPolyphony(4);
        zone.setOutputChannelLowest(3);
        zone.setOutputTransposition(-12);
        zone.setPitchWheelRange(7.5f);
        zone.setVoiceStealingEnabled(true);
        zone.setUsesKeyboardModWheel(true);
    }));
    rig->selectZoneMidiOutput(2, 1);

    MainApplicationController::ZoneSnapshot z;
    ASSERT_TRUE(rig->zoneSnapshot(2, z));
    EXPECT_EQ(z.number, 2);
    EXPECT_EQ(z.mode, 3);
    EXPECT_EQ(z.noteMin, 40);
    EXPECT_EQ(z.noteMax, 60);
    EXPECT_EQ(z.polyphony, 4);
    EXPECT_EQ(z.outputChannelLowest, 3);
    EXPECT_EQ(z.outputTransposition, -12);
    EXPECT_FLOAT_EQ(z.pitchWheelRange, 7.5f);
    EXPECT_EQ(z.outputDevice, 1);
    EXPECT_TRUE(z.voiceStealing);
    EXPECT_TRUE(z.usesKeyboardModWheel);
    EXPECT_TRUE(z.usesKeyboardPitchWheel); // a new zone passes the pitch wheel on
    EXPECT_EQ(z.channelMask, 0xFFFF);
    EXPECT_EQ(z.factoryCount, 0);

    ASSERT_TRUE(rig->zoneSnapshot(0, z));
    EXPECT_EQ(z.number, 0);
    EXPECT_EQ(z.mode, 1);
    EXPECT_EQ(z.outputDevice, -1);
}

TEST_F(ZoneAccessTest, FactoriesAreReachedByPositionAndByShortName) {
    ASSERT_EQ(rig->addMappingFactory(0, kVibrato), 0);
    ASSERT_EQ(rig->addMappingFactory(0, kPitchBend), 1);
    EXPECT_EQ(rig->addMappingFactory(0, 99), -1);
    EXPECT_EQ(rig->addMappingFactory(5, kVibrato), -1); // no zone 5

    const auto factories = rig->mappingFactorySnapshots(0);
    ASSERT_EQ(factories.size(), 2u);
    EXPECT_EQ(factories[0].index, 0);
    EXPECT_EQ(factories[1].index, 1);
    EXPECT_NE(factories[0].shortName, factories[1].shortName);
    EXPECT_EQ(factories[0].bypassState, 0);

    ASSERT_TRUE(rig->withMappingFactory(0, factories[1].shortName,
                                        [](MappingFactory& f) { f.setBypassed(true); }));
    EXPECT_NE(rig->mappingFactorySnapshots(0)[1].bypassState, 0);
    std::string name;
    ASSERT_TRUE(rig->withMappingFactory(0, 0, [&](MappingFactory& f) { name = f.getShortName(); }));
    EXPECT_EQ(name, factories[0].shortName);

    MainApplicationController::ZoneSnapshot z;
    ASSERT_TRUE(rig->zoneSnapshot(0, z));
    EXPECT_EQ(z.factoryCount, 2);
    const int counter = z.factoriesChangeCounter;
    ASSERT_TRUE(rig->removeMappingFactory(0, 0));
    ASSERT_TRUE(rig->zoneSnapshot(0, z));
    EXPECT_EQ(z.factoryCount, 1);
    EXPECT_NE(z.factoriesChangeCounter, counter);
    EXPECT_EQ(rig->mappingFactorySnapshots(0)[0].shortName, factories[1].shortName);

    // A zone made later never shows a counter an older zone showed, however
    // many changes it goes through.
    std::set<int> seen{counter, z.factoriesChangeCounter};
    rig->clearZones();
    for (int change = 0; change < 6; ++change) {
        ASSERT_TRUE(rig->zoneSnapshot(0, z));
        EXPECT_TRUE(seen.insert(z.factoriesChangeCounter).second) << z.factoriesChangeCounter;
        ASSERT_EQ(rig->addMappingFactory(0, 0), static_cast<int>(change));
    }
}

// A panel holds a zone's number, or a factory's position and short name,
// and the OSC commands delete what it names: every call on it is then a
// no-op, and a new zone does not inherit the old number's tab.
struct Deletion {
    const char* name;
    const char* path; // run through the control interface
    bool zoneGoes;
};

class DeletedOverOscTest : public ZoneAccessTest, public ::testing::WithParamInterface<Deletion> {};

TEST_P(DeletedOverOscTest, CallsOnWhatWentDoNothing) {
    const Deletion& c = GetParam();
    rig->addZone(); // zone number 1 at index 1
    ASSERT_EQ(rig->addMappingFactory(1, kVibrato), 0);
    const std::string shortName = rig->mappingFactorySnapshots(1)[0].shortName;
    std::string path = c.path;
    const std::string marker = "NAME";
    if (const auto at = path.find(marker); at != std::string::npos)
        path.replace(at, marker.size(), shortName);

    if (std::string(c.path) == "/control/delete-segment")
        command(path.c_str(), "i", 1);
    else
        command(path.c_str());

    int calls = 0;
    EXPECT_FALSE(rig->withMappingFactory(1, 0, [&](MappingFactory&) { ++calls; }));
    EXPECT_FALSE(rig->withMappingFactory(1, shortName, [&](MappingFactory&) { ++calls; }));
    EXPECT_FALSE(rig->removeMappingFactory(1, 0));
    EXPECT_TRUE(rig->mappingFactorySnapshots(1).empty());
    EXPECT_EQ(calls, 0);

    MainApplicationController::ZoneSnapshot z;
    EXPECT_EQ(rig->zoneSnapshot(1, z), !c.zoneGoes);
    EXPECT_EQ(rig->withZone(1, [&](MidiKeyboardSegment&) { ++calls; }), !c.zoneGoes);
    EXPECT_EQ(calls, c.zoneGoes ? 0 : 1);
    if (c.zoneGoes) {
        EXPECT_FALSE(rig->removeZone(1));
        EXPECT_EQ(rig->addMappingFactory(1, kVibrato), -1);
        EXPECT_EQ(rig->zoneNumbers(), std::vector<int>{0});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeletedOverOscTest,
    ::testing::Values(Deletion{"ZoneDeleted", "/control/delete-segment", true},
                      Deletion{"PresetCleared", "/control/preset-clear", true},
                      Deletion{"FactoryDeleted", "/control/segment1/mapping/NAME/delete", false}),
    [](const ::testing::TestParamInfo<Deletion>& info) { return std::string(info.param.name); });

#if SONATILES_MESSAGE_THREAD_CHECKS

// A set-up operation called on another thread stops the program, naming
// itself, instead of racing the message thread.
struct OffThreadCall {
    const char* name;
    const char* function;
    std::function<void(MainApplicationController&)> call;
};

class OffThreadCallTest : public ZoneAccessTest,
                          public ::testing::WithParamInterface<OffThreadCall> {};

TEST_P(OffThreadCallTest, AbortsNamingTheOperation) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const OffThreadCall& c = GetParam();
    MainApplicationController& controller = *rig;
    EXPECT_DEATH(
        {
            std::thread other([&] { c.call(controller); });
            other.join();
        },
        std::string(c.function) + " called off the message thread");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OffThreadCallTest,
    ::testing::Values(
        OffThreadCall{"AddZone", "addZone", [](MainApplicationController& c) { c.addZone(); }},
        OffThreadCall{"Zone", "zone", [](MainApplicationController& c) { c.zone(0); }},
        OffThreadCall{
            "WithZone", "zoneWithNumber",
            [](MainApplicationController& c) { c.withZone(0, [](MidiKeyboardSegment&) {}); }},
        OffThreadCall{"LoadPreset", "loadPresetFile",
                      [](MainApplicationController& c) { c.loadPresetPath("/nonexistent"); }},
        OffThreadCall{"OscSetting", "setOscReceivePort",
                      [](MainApplicationController& c) { c.setOscReceivePort(9000); }},
        OffThreadCall{"Logging", "startLogging",
                      [](MainApplicationController& c) { c.startLogging(); }}),
    [](const ::testing::TestParamInfo<OffThreadCall>& info) {
        return std::string(info.param.name);
    });

#endif

TEST(MessageThreadCheckTest, KnowsTheMessageThread) {
    EXPECT_TRUE(MessageThreadCheck::onMessageThread());
    bool elsewhere = true;
    std::thread other([&] { elsewhere = MessageThreadCheck::onMessageThread(); });
    other.join();
    EXPECT_FALSE(elsewhere);
}

} // namespace
