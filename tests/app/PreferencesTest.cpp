#include "app/ControllerTestSupport.h"
#include "app/MainApplicationController.h"
#include "app/UserFolders.h"
#include "devicesim/DeviceSimulator.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace {

int freeUdpPort() {
    juce::DatagramSocket probe;
    if (!probe.bindToPort(0, "127.0.0.1"))
        return 0;
    return probe.getBoundPort();
}

// Sets an environment variable for the scope of a test.
class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            hadValue_ = true;
            old_ = old;
        }
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnvironment() {
        if (hadValue_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    bool hadValue_ = false;
};

const PreferenceMap kFirstRunKeys{{"StartupPreset", "__vib_pb__"},
                                  {"StartupAutodetectSonatilesOctave", "1"}};

class PreferencesTest : public ::testing::Test {
protected:
    TempFolder temp;
};

TEST_F(PreferencesTest, WrittenSettingsAreHonouredByTheNextStart) {
    const int port = freeUdpPort();
    ASSERT_GT(port, 0);
    {
        ControllerRig rig(temp.path());
        MainApplicationController& c = *rig;
        c.setSensorLowestMidiNote(36);
        c.selectMidiInput(1, true);
        c.selectMidiInput(2, false);
        c.setOscSendEnabled(true);
        c.setOscSendRawFrames(true);
        c.clearOscDestinations();
        ASSERT_EQ(c.addOscDestination("127.0.0.1", "9100"), 0);
        c.setOscReceivePort(port);
        ASSERT_TRUE(c.setOscReceiveEnabled(true));
        c.selectZoneMidiOutput(0, 2);
        c.setStartupPresetNone();
        c.setStartupAutodetects(false);
    }

    const PreferenceMap written = readPreferences(temp.path());
    const PreferenceMap expected{{"SonatilesLowestMIDINote", "36"},
                                 {"MIDIInputPrimary", "In B"},
                                 {"MIDIInputAuxiliary", "In C"},
                                 {"OSCTransmitEnabled", "1"},
                                 {"OSCTransmitRawDataEnabled", "1"},
                                 {"OSCTransmitHost0", "127.0.0.1"},
                                 {"OSCTransmitPort0", "9100"},
                                 {"OSCTransmitProtocol0", "1"},
                                 {"OSCReceivePort", std::to_string(port)},
                                 {"OSCReceiveEnabled", "1"},
                                 {"MIDIOutputZone0", "Out C"},
                                 {"StartupPreset", "__none__"},
                                 {"StartupAutodetectSonatilesOctave", "0"}};
    EXPECT_EQ(written, expected);

    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    EXPECT_EQ(c.sensorLowestMidiNote(), 36);
    EXPECT_EQ(c.emulator().lowestMidiNote(), 36);
    EXPECT_EQ(c.primaryMidiInputId(), 1);
    EXPECT_EQ(c.auxiliaryMidiInputIds(), std::vector<int>{2});
    EXPECT_TRUE(c.oscSendEnabled());
    EXPECT_TRUE(c.oscSendRawFrames());
    ASSERT_EQ(c.oscDestinations().size(), 1u); // no default next to a stored one
    EXPECT_EQ(c.oscDestinations()[0].port, "9100");
    EXPECT_TRUE(c.oscReceiveEnabled());
    EXPECT_EQ(c.oscReceiver().port(), port);
    EXPECT_EQ(c.zoneMidiOutputId(0), 2);
    EXPECT_TRUE(c.startupPresetIsNone());
    EXPECT_FALSE(c.startupAutodetects());
    // Nothing was rewritten by applying them.
    EXPECT_EQ(readPreferences(temp.path()), expected);
}

TEST_F(PreferencesTest, ChangesAreSavedAfterTheDelayWithoutWaitingForShutdown) {
    ControllerRig rig(temp.path());
    rig->setStartupStartsDevice(true);
    EXPECT_EQ(readPreferences(temp.path()).count("StartupStartSonatiles"), 0u);

    const auto deadline = juce::Time::getMillisecondCounter() + 15000;
    while (readPreferences(temp.path()).count("StartupStartSonatiles") == 0 &&
           juce::Time::getMillisecondCounter() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    EXPECT_EQ(readPreferences(temp.path())["StartupStartSonatiles"], "1");
}

struct GarbageCase {
    const char* name;
    std::string content;
};

std::ostream& operator<<(std::ostream& out, const GarbageCase& c) {
    return out << c.name;
}

class GarbagePreferencesTest : public PreferencesTest,
                               public ::testing::WithParamInterface<GarbageCase> {};

TEST_P(GarbagePreferencesTest, GiveTheFirstRunDefaults) {
    const juce::File file = temp.path().getChildFile("Sonatiles.properties");
    const std::string& content = GetParam().content;
    // replaceWithData deletes the file for no data; an empty file is wanted.
    ASSERT_TRUE(content.empty() ? file.create().wasOk()
                                : file.replaceWithData(content.data(), content.size()));
    ASSERT_TRUE(file.existsAsFile());
    {
        ControllerRig rig(temp.path());
        EXPECT_EQ(rig->zoneCount(), 1);
        EXPECT_FALSE(rig->oscSendEnabled());
        EXPECT_EQ(rig->oscDestinations().size(), 1u);
        EXPECT_TRUE(rig->startupPresetIsVibratoPitchBend());
        EXPECT_TRUE(rig->startupAutodetects());
        rig->runStartupActions();
        EXPECT_EQ(rig->zone(0)->mappingFactories().size(), 2u);
    }
    EXPECT_EQ(readPreferences(temp.path()), kFirstRunKeys);
}

std::string binaryHeaderWithHugeCount() {
    // The framework's binary form: magic number 0x1a2b3c4d (little-endian),
    // then a count, then strings; here a count that is a lie.
    std::string s("\x4d\x3c\x2b\x1a\xff\xff\xff\x7f", 8);
    s += std::string(1000, '\x01');
    return s;
}

std::string randomBytes(std::size_t size) {
    juce::Random random(1234);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(random.nextInt(256));
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GarbagePreferencesTest,
    ::testing::Values(
        GarbageCase{"Empty", ""}, GarbageCase{"Text", "this is not a preferences file\n"},
        GarbageCase{"TruncatedXml", "<?xml version=\"1.0\"?><PROPERTIES><VALUE name=\"OSCTr"},
        GarbageCase{"OtherDocument", "<SonatilesPreset><VALUE name=\"OSCTransmitEnabled\" "
                                     "val=\"1\"/></SonatilesPreset>"},
        GarbageCase{"BinaryHeaderWithHugeCount", binaryHeaderWithHugeCount()},
        GarbageCase{"RandomBytes", randomBytes(2 * 1024 * 1024)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PreferencesTest, ValuesOutOfRangeAreSkipped) {
    writePreferences(temp.path(), {{"StartupPreset", "__none__"},
                                   {"SonatilesLowestMIDINote", "200"},
                                   {"OSCReceivePort", "70000"},
                                   {"MIDIInputPrimary", "Unplugged keyboard"},
                                   {"MIDIInputAuxiliary", "Also gone"},
                                   {"MIDIOutputZone0", "Gone too"},
                                   {"OSCReceiveAddress", "not-an-address"}});
    {
        ControllerRig rig(temp.path());
        EXPECT_EQ(rig->sensorLowestMidiNote(), 48);
        EXPECT_EQ(rig->oscReceivePort(), 8001);
        EXPECT_EQ(rig->primaryMidiInputId(), -1);
        EXPECT_TRUE(rig->auxiliaryMidiInputIds().empty());
        EXPECT_EQ(rig->zoneMidiOutputId(0), -1);
        EXPECT_EQ(rig->oscReceiveAddress(), "127.0.0.1");
    }
    // The names stay, for when the devices come back.
    const PreferenceMap kept = readPreferences(temp.path());
    EXPECT_EQ(kept.at("MIDIInputPrimary"), "Unplugged keyboard");
    EXPECT_EQ(kept.at("MIDIOutputZone0"), "Gone too");
    EXPECT_EQ(kept.at("SonatilesLowestMIDINote"), "200");
}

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

std::ostream& operator<<(std::ostream& out, const StartupCase& c) {
    return out << c.name;
}

class StartupPresetTest : public PreferencesTest,
                          public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupPresetTest, LoadsWhatTheChoiceNames) {
    const StartupCase& p = GetParam();
    const juce::File saved = temp.child("saved.snpreset");
    {
        ControllerRig rig(temp.path());
        MidiKeyboardSegment* z = rig->zone(0);
        z->addMappingFactory(z->createMappingFactory(0), true);
        ASSERT_TRUE(rig->savePresetFile(saved));
    }
    PreferenceMap keys{{"StartupAutodetectSonatilesOctave", "0"}};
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
    std::vector<std::string> types;
    for (int i = 0; i < rig->zoneCount(); ++i)
        if (auto preset = rig->zone(i)->getPreset())
            for (const juce::XmlElement* f : preset->getChildWithTagNameIterator("MappingFactory"))
                types.push_back(f->getStringAttribute("type").toStdString());
    EXPECT_EQ(types, p.types);
    EXPECT_FALSE(rig->deviceErrorOccurred());
}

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
    rig->setKeyboardDisplayWindow(nullptr);
}

// ---------------------------------------------------------------------------
// Folders

TEST_F(PreferencesTest, ConfigFolderFollowsXdgConfigHome) {
    const juce::File home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    {
        ScopedEnvironment env("XDG_CONFIG_HOME", temp.path().getFullPathName().toRawUTF8());
        EXPECT_EQ(UserFolders::configDirectory(), temp.path());
        EXPECT_EQ(UserFolders::preferencesFolder(), temp.child("Sonatiles"));
    }
    {
        ScopedEnvironment env("XDG_CONFIG_HOME", "relative/path");
        EXPECT_EQ(UserFolders::configDirectory(), home.getChildFile(".config"));
    }
    {
        ScopedEnvironment env("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(UserFolders::preferencesFolder(), home.getChildFile(".config/Sonatiles"));
    }
}

TEST(UserFoldersTest, DesktopFolderFromUserDirs) {
    const juce::File home("/home/player");
    struct Case {
        const char* contents;
        const char* expected; // "" = none named
    };
    for (const Case& c :
         {Case{"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/player/Desktop"},
          Case{"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
               "/home/player/Schreibtisch"},
          Case{"XDG_DESKTOP_DIR=\"/data/desk\"", "/data/desk"},
          Case{"XDG_DESKTOP_DIR=\"$HOME\"", "/home/player"},
          Case{"XDG_DESKTOP_DIR=$HOME/unquoted", ""}, Case{"XDG_DESKTOP_DIR=\"relative\"", ""},
          Case{"", ""}, Case{"\x01\x02garbage", ""}}) {
        const juce::File got = UserFolders::desktopDirectoryFromUserDirs(c.contents, home);
        EXPECT_EQ(got.getFullPathName(), juce::String(c.expected)) << c.contents;
    }
}

TEST_F(PreferencesTest, LoggingFolderIsTheDesktopAndIsCreatedOnDemand) {
    const juce::File config = temp.child("config");
    config.createDirectory();
    const juce::File desk = temp.child("my desk");
    config.getChildFile("user-dirs.dirs")
        .replaceWithText("XDG_DESKTOP_DIR=\"" + desk.getFullPathName() + "\"\n");
    ScopedEnvironment env("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8());
    EXPECT_EQ(UserFolders::desktopDirectory(), desk);

    ControllerRig rig(temp.child("prefs"));
    EXPECT_EQ(rig->loggingDirectory(), desk.getFullPathName().toStdString());
    EXPECT_FALSE(desk.exists()); // not created just by starting
    EXPECT_TRUE(rig->prepareLoggingDirectory());
    EXPECT_TRUE(desk.isDirectory());
    EXPECT_FALSE(rig->loggingErrorOccurred());

    // A folder that cannot exist (below a regular file) is reported.
    const juce::File blocker = temp.child("a file");
    blocker.replaceWithText("x");
    rig->setLoggingDirectory(blocker.getChildFile("logs").getFullPathName().toStdString());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rig->prepareLoggingDirectory());
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rig->loggingErrorOccurred());
    EXPECT_EQ(rig->loggingErrorMessage(),
              "Cannot create log folder " +
                  blocker.getChildFile("logs").getFullPathName().toStdString());
    EXPECT_NE(printed.find(rig->loggingErrorMessage()), std::string::npos);
    rig->clearLoggingError();
    EXPECT_FALSE(rig->loggingErrorOccurred());
    EXPECT_EQ(rig->loggingErrorMessage(), "");
}

} // namespace
