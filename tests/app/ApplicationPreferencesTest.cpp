/*
 * Drives a controller through preferences kept in a temporary folder and checks both directions:
 * what its setters store, and what stored values make it do at start-up. Each test builds a
 * ControllerRig on the fixture's folder. The start-up tests write the preferences first, then
 * build the rig, call runStartupActions() and look at the resulting mappings, device state or
 * window. Where a test uses two rigs, the first goes out of scope before the second is built, so
 * they never work on the folder side by side.
 */
#include "app/EngineParts.h"
#include "app/MainApplicationController.h"
#include "app/PreferencesTestSupport.h"
#include "devicesim/DeviceSimulator.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// One destination is added but 2 are expected, so the count includes one the controller already
// had, and both outlive the reset. The stored keys are compared as a whole map: a leftover key
// fails as much as a missing one.
TEST_F(PreferencesTest, ResetRemovesEverythingButChangesNoRunningState) {
    ControllerRig rig(temp.path());
    rig->setOscSendEnabled(true);
    rig->addOscDestination("10.0.0.1", "1234");
    rig->setStartupStartsDevice(true);
    rig->resetPreferences();
    EXPECT_TRUE(rig->oscSendEnabled());
    EXPECT_EQ(rig->oscDestinations().size(), 2u);
    PreferenceMap now;
    const juce::StringPairArray& all = rig->preferences().getAllProperties();
    for (int i = 0; i < all.size(); ++i)
        now[all.getAllKeys()[i].toStdString()] = all.getAllValues()[i].toStdString();
    EXPECT_EQ(now, kFirstRunKeys);
}

TEST_F(PreferencesTest, StartupChoicesAreReadAndWritten) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    // A missing key has to read as the choice of no preset, with an empty path.
    c.preferences().removeValue("StartupPreset");
    EXPECT_TRUE(c.startupPresetIsNone());
    EXPECT_FALSE(c.startupPresetIsVibratoPitchBend());
    EXPECT_FALSE(c.startupPresetIsLastSaved());
    EXPECT_EQ(c.startupPresetPath(), "");

    c.setStartupPresetLastSaved();
    EXPECT_TRUE(c.startupPresetIsLastSaved());
    EXPECT_FALSE(c.startupPresetIsNone());
    c.setStartupPresetPath(temp.child("p.snpreset"));
    EXPECT_EQ(c.startupPresetPath(), temp.child("p.snpreset").getFullPathName().toStdString());
    c.setStartupPresetNone();
    EXPECT_EQ(c.preferences().getValue("StartupPreset"), "__none__");
    c.setStartupStartsDevice(true);
    EXPECT_TRUE(c.startupStartsDevice());
    // Written past the setter, just after true was read back, so the false below can only come
    // from how this text is read.
    c.preferences().setValue("StartupStartSonatiles", "garbage");
    EXPECT_FALSE(c.startupStartsDevice());
}

// Start-up preset choices: which mapping set zone 0 has after the start-up
// actions. A preset with one zone and a Control mapping is stored as
// "saved.snpreset".
struct StartupCase {
    const char* name;
    const char* startupPreset;      // nullptr: absent
    const char* lastSaved;          // nullptr: absent; "<saved>": the saved preset
    std::vector<std::string> types; // mapping types of zone 0 afterwards
};

// GoogleTest prints a parameter with this operator; without it a failing case would show as raw
// bytes.
std::ostream& operator<<(std::ostream& out, const StartupCase& c) {
    return out << c.name;
}

class StartupPresetTest : public PreferencesTest,
                          public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupPresetTest, LoadsWhatTheChoiceNames) {
    const StartupCase& p = GetParam();
    const juce::File saved = temp.child("saved.snpreset");
    {
        // This rig only makes the preset file. Factory 0 is the one the cases expect back as
        // "Control".
        ControllerRig rig(temp.path());
        MidiKeyboardSegment* z = rig->zone(0);
        z->addMappingFactory(z->createMappingFactory(0), true);
        ASSERT_TRUE(rig->savePresetFile(saved));
    }
    PreferenceMap keys{{"StartupAutodetectSonatilesOctave", "0"}};
    // The cases are built before the temporary folder exists, so "<saved>" marks where the real
    // path goes. A nullptr must not get here, as no std::string can be made from it; both callers
    // test for it first.
    const auto expand = [&](const char* v) {
        return std::string(v) == "<saved>" ? saved.getFullPathName().toStdString() : std::string(v);
    };
    if (p.startupPreset != nullptr)
        keys["StartupPreset"] = expand(p.startupPreset);
    if (p.lastSaved != nullptr)
        keys["LastSavedPreset"] = expand(p.lastSaved);
    writePreferences(temp.path(), keys);

    ControllerRig rig(temp.path());
    rig->runStartupActions();
    // Gathered from all zones in order, so a mapping that landed outside zone 0 would fail the
    // comparison too.
    std::vector<std::string> types;
    for (int i = 0; i < rig->zoneCount(); ++i)
        if (auto preset = rig->zone(i)->getPreset())
            for (const juce::XmlElement* f : preset->getChildWithTagNameIterator("MappingFactory"))
                types.push_back(f->getStringAttribute("type").toStdString());
    EXPECT_EQ(types, p.types);
    EXPECT_FALSE(rig->deviceErrorOccurred());
}

// The lambda turns each name into the end of the test's name, as in
// Cases/StartupPresetTest.LoadsWhatTheChoiceNames/LastSaved, so names must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupPresetTest,
    ::testing::Values(StartupCase{"Absent", nullptr, "<saved>", {}},
                      StartupCase{"None", "__none__", "<saved>", {}},
                      StartupCase{
                          "VibratoPitchBend", "__vib_pb__", nullptr, {"Vibrato", "PitchBend"}},
                      StartupCase{"LastSaved", "__last__", "<saved>", {"Control"}},
                      StartupCase{"LastSavedAbsent", "__last__", nullptr, {}},
                      StartupCase{"LastSavedEmpty", "__last__", "", {}},
                      StartupCase{"Path", "<saved>", nullptr, {"Control"}},
                      StartupCase{"MissingPath", "/no/such/preset.snpreset", nullptr, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// A device path that does not exist is passed over silently: nothing opens and no error is
// reported.
TEST_F(PreferencesTest, DeviceAutoStartNeedsAnExistingDevice) {
    writePreferences(temp.path(), {{"StartupPreset", "__none__"},
                                   {"StartupStartSonatiles", "1"},
                                   {"SonatilesDevice", "/dev/no-such-sensor"}});
    {
        ControllerRig rig(temp.path());
        rig->runStartupActions();
        EXPECT_FALSE(rig->sensorDevice().isOpen());
        EXPECT_FALSE(rig->deviceErrorOccurred());
        EXPECT_EQ(rig->deviceErrorMessage(), "");
    }

    // Declared before the rig so that it is destroyed after it, and opened before ptyPath() is put
    // into the preferences.
    DeviceSimulator sim;
    ASSERT_TRUE(sim.open());
    writePreferences(temp.path(), {{"StartupPreset", "__none__"},
                                   {"StartupStartSonatiles", "1"},
                                   {"StartupAutodetectSonatilesOctave", "0"},
                                   {"SonatilesDevice", sim.ptyPath()}});
    ControllerRig rig(temp.path());
    FakeWindow window;
    rig->setKeyboardDisplayWindow(&window);
    rig->runStartupActions();
    EXPECT_TRUE(rig->sensorDeviceRunning());
    EXPECT_FALSE(rig->octaveAutodetectActive());
    EXPECT_EQ(window.shown, 1);
    // The window is declared after the rig and so destroyed first; detaching it keeps the
    // controller from holding a dangling pointer.
    rig->setKeyboardDisplayWindow(nullptr);
}

} // namespace
