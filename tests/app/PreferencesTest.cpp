#include "SmallDisk.h"
#include "WaitUntil.h"
#include "app/ControllerTestSupport.h"
#include "app/MainApplicationController.h"
#include "app/PreferencesFile.h"
#include "app/UserFolders.h"
#include "devicesim/DeviceSimulator.h"
#include "midi/MidiKeyboardSegment.h"
#include "osc/OscUdpTestSupport.h"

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

// The copies of unreadable preferences files kept beside the file.
juce::Array<juce::File> setAsideCopies(const juce::File& folder) {
    return folder.findChildFiles(juce::File::findFiles, false, "Sonatiles.properties.broken-*");
}

// "Sonatiles.properties.broken-" followed by the date and time, YYYYMMDD-HHMMSS.
bool isDatedCopyName(const std::string& name) {
    const std::string prefix = "Sonatiles.properties.broken-";
    const std::string shape = "dddddddd-dddddd";
    if (name.size() != prefix.size() + shape.size() || name.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const char c = name[prefix.size() + i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i])
            return false;
    }
    return true;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

std::string fileBytes(const juce::File& file) {
    juce::MemoryBlock data;
    if (!file.loadFileAsData(data))
        return "<unreadable>";
    if (data.getSize() == 0)
        return {};
    return std::string(static_cast<const char*>(data.getData()), data.getSize());
}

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
    // Nothing was rewritten by applying them, and a readable file stays.
    EXPECT_EQ(readPreferences(temp.path()), expected);
    EXPECT_FALSE(c.preferencesErrorOccurred());
    EXPECT_TRUE(setAsideCopies(temp.path()).isEmpty());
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
    std::string message;
    testing::internal::CaptureStderr();
    {
        ControllerRig rig(temp.path());
        EXPECT_EQ(rig->zoneCount(), 1);
        EXPECT_FALSE(rig->oscSendEnabled());
        EXPECT_EQ(rig->oscDestinations().size(), 1u);
        EXPECT_TRUE(rig->startupPresetIsVibratoPitchBend());
        EXPECT_TRUE(rig->startupAutodetects());
        rig->runStartupActions();
        EXPECT_EQ(rig->zone(0)->mappingFactories().size(), 2u);
        EXPECT_TRUE(rig->preferencesErrorOccurred());
        message = rig->preferencesErrorMessage();
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(readPreferences(temp.path()), kFirstRunKeys);

    // The damaged file is kept, byte for byte, under a dated name beside the
    // new one, and the message says where.
    const juce::Array<juce::File> copies = setAsideCopies(temp.path());
    ASSERT_EQ(copies.size(), 1);
    EXPECT_TRUE(isDatedCopyName(copies[0].getFileName().toStdString())) << copies[0].getFileName();
    EXPECT_EQ(fileBytes(copies[0]), content);
    EXPECT_NE(message.find(file.getFullPathName().toStdString()), std::string::npos) << message;
    EXPECT_NE(message.find("moved to " + copies[0].getFullPathName().toStdString()),
              std::string::npos)
        << message;
    EXPECT_NE(printed.find(message), std::string::npos) << printed;
}

std::string binaryHeaderWithHugeCount() {
    // The framework's binary form: magic number 0x1a2b3c4d (little-endian),
    // then a count, then strings; here a count that is a lie.
    std::string s("\x4d\x3c\x2b\x1a\xff\xff\xff\x7f", 8);
    s += std::string(1000, '\x01');
    return s;
}

std::string repeated(const std::string& text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

// A well-formed preferences file with `keys` keys and one value padded to
// `padding` bytes.
std::string manyKeys(int keys, std::size_t padding) {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>\n";
    for (int i = 0; i < keys; ++i)
        text += "<VALUE name=\"Key" + std::to_string(i) + "\" val=\"" +
                (i == 0 ? std::string(padding, 'x') : std::string()) + "\"/>\n";
    return text + "</PROPERTIES>\n";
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
        GarbageCase{"RandomBytes", randomBytes(2 * 1024 * 1024)},
        // These hung or crashed the framework's parser at every start.
        GarbageCase{"InstructionThenText", "<?xml version=\"1.0\"?><PROPERTIES><VALUE "
                                           "name=\"OSCTransmitEnabled\" val=\"1\"/><?x?>b"
                                           "</PROPERTIES>"},
        GarbageCase{"DeepNesting", "<PROPERTIES>" + repeated("<VALUE>", 100000) +
                                       repeated("</VALUE>", 100000) + "</PROPERTIES>"},
        GarbageCase{"HexReferenceCutShort", "<PROPERTIES><VALUE name=\"a\" val=\"&#x"},
        // These took the framework many seconds to load.
        GarbageCase{"Huge", manyKeys(1, 2 * 1024 * 1024)},
        GarbageCase{"TooManyKeys", manyKeys(PreferencesFile::kMaximumKeys + 1, 0)},
        // The framework looks for the document element in the first 8 KB only.
        GarbageCase{"DocumentElementFarIn",
                    "<!--" + std::string(9000, 'c') +
                        "--><PROPERTIES><VALUE name=\"OSCTransmitEnabled\" val=\"1\"/>"
                        "</PROPERTIES>"}),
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

TEST_F(PreferencesTest, FilesAtTheLimitsLoadWhereTheyAre) {
    const juce::File file = preferencesFileIn(temp.path());
    const std::string farIn = "<!--" + std::string(8000, 'c') +
                              "--><PROPERTIES><VALUE name=\"OSCTransmitEnabled\" val=\"1\"/>"
                              "</PROPERTIES>";
    for (const std::string& content :
         {manyKeys(PreferencesFile::kMaximumKeys, 0),
          manyKeys(1, static_cast<std::size_t>(PreferencesFile::kMaximumFileSize) - 200), farIn}) {
        ASSERT_TRUE(file.replaceWithData(content.data(), content.size()));
        ControllerRig rig(temp.path());
        EXPECT_FALSE(rig->preferencesErrorOccurred()) << rig->preferencesErrorMessage();
        EXPECT_GE(rig->preferences().getAllProperties().size(), 1);
        EXPECT_TRUE(setAsideCopies(temp.path()).isEmpty());
    }
}

// The listen address of OSC input, from the preferences: only complete
// numeric addresses are taken; anything else listens on loopback, and says so.
TEST_F(PreferencesTest, ReceiveAddressMustBeACompleteNumericAddress) {
    struct Case {
        const char* stored;
        const char* listening;
    };
    for (const Case& c :
         {Case{"0", "127.0.0.1"}, Case{"1.2.3", "127.0.0.1"}, Case{"127.1", "127.0.0.1"},
          Case{"0x7f.0.0.1", "127.0.0.1"}, Case{"localhost", "127.0.0.1"}, Case{"", "127.0.0.1"},
          Case{" 127.0.0.2", "127.0.0.1"}, Case{"127.0.0.2 ", "127.0.0.1"},
          Case{"::1%lo", "127.0.0.1"}, Case{"127.0.0.2", "127.0.0.2"}, Case{"0.0.0.0", "0.0.0.0"},
          Case{"::1", "::1"}}) {
        SCOPED_TRACE(std::string("stored \"") + c.stored + "\"");
        const int port = osctest::freeUdpPort();
        ASSERT_GT(port, 0);
        writePreferences(temp.path(), {{"StartupPreset", "__none__"},
                                       {"OSCReceiveAddress", c.stored},
                                       {"OSCReceivePort", std::to_string(port)},
                                       {"OSCReceiveEnabled", "1"}});
        const bool fallsBack = std::string(c.stored) != c.listening;
        testing::internal::CaptureStderr();
        {
            ControllerRig rig(temp.path());
            EXPECT_EQ(rig->oscReceiveAddress(), c.listening);
            EXPECT_EQ(rig->oscReceiver().port(), port);
            const std::string listening = c.listening;
            if (listening.find(':') == std::string::npos) {
                // Bound where it says, and nowhere else.
                EXPECT_FALSE(osctest::UdpSocket(c.listening, port).isOpen());
                if (listening != "0.0.0.0") {
                    const char* other = listening == "127.0.0.1" ? "127.0.0.3" : "127.0.0.1";
                    EXPECT_TRUE(osctest::UdpSocket(other, port).isOpen());
                }
            }
        }
        const std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(printed.find("The preference \"OSCReceiveAddress\" is \"" +
                               std::string(c.stored) +
                               "\", not a complete numeric IPv4 or IPv6 "
                               "address; OSC input listens on 127.0.0.1") != std::string::npos,
                  fallsBack)
            << printed;
        // What the user stored is kept.
        EXPECT_EQ(readPreferences(temp.path())["OSCReceiveAddress"], c.stored);
    }
}

// Stored texts that look like XML: the framework parses every value when it
// saves, and some texts hang or overflow its parser. A host given over OSC can
// be any text; it is saved, the program still quits, and the next start reads
// it back exactly.
TEST_F(PreferencesTest, ValuesThatLookLikeXmlAreSavedAndReadBackExactly) {
    const std::string deep = [] {
        std::string text;
        for (int i = 0; i < 30000; ++i)
            text += "<a>";
        return text;
    }();
    const std::string texts[] = {"<a><?x?>b",   "<a><?x?>b</a>", deep,    "<!DOCTYPE a><a/>",
                                 "<b>bold</b>", "  <unclosed",   "<a>&#x"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        {
            ControllerRig rig(temp.path());
            rig->clearOscDestinations();
            ASSERT_EQ(rig->addOscDestination(text, "9100"), 0);
        }
        ControllerRig rig(temp.path());
        const auto destinations = rig->oscDestinations();
        ASSERT_EQ(destinations.size(), 1u);
        EXPECT_EQ(destinations[0].host, text);
    }
}

// Writes that fail on a real disk: a read-only folder and a full disk. The
// failure is said once, on standard error and in the status; the file on the
// disk stays as it was.
class SmallDiskTest : public PreferencesTest {
protected:
    void SetUp() override {
        if (!disk.mounted())
            GTEST_SKIP() << disk.why();
    }

    test_support::SmallDisk disk{64};
};

class PreferencesDiskTest : public SmallDiskTest, public ::testing::WithParamInterface<bool> {
protected:
    bool readOnly() const { return GetParam(); }
    bool breakTheDisk() { return readOnly() ? disk.makeReadOnly() : disk.fill(); }
};

TEST_P(PreferencesDiskTest, FailedWriteIsReportedOnceAndKeepsTheFile) {
    writePreferences(disk.folder(), {{"StartupPreset", "__none__"}, {"OSCTransmitEnabled", "1"}});
    const juce::File file = preferencesFileIn(disk.folder());
    const std::string before = fileBytes(file);
    ASSERT_TRUE(breakTheDisk());

    std::string message;
    testing::internal::CaptureStderr();
    {
        ControllerRig rig(disk.folder());
        EXPECT_FALSE(rig->preferencesErrorOccurred());
        rig->setStartupStartsDevice(true);
        // The timed save fails ...
        const auto deadline = juce::Time::getMillisecondCounter() + 15000;
        while (!rig->preferencesErrorOccurred() && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
        message = rig->preferencesErrorMessage();
        // ... and so does the one at shutdown, unreported this time.
        rig->setOscSendEnabled(false);
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "The preferences could not be written to " +
                           file.getFullPathName().toStdString() +
                           "; the file there was left as it was");
    EXPECT_EQ(occurrences(printed, "could not be written"), 1u) << printed;
    EXPECT_EQ(fileBytes(file), before);
    // The failed saves left nothing beside it (but the disk's filler).
    for (const juce::File& left :
         disk.folder().findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
        EXPECT_TRUE(left == file || left.getFileName() == "filler") << left.getFileName();

    // With room again, the next run saves as usual.
    if (!readOnly()) {
        disk.empty();
        ControllerRig rig(disk.folder());
        rig->setStartupStartsDevice(true);
        EXPECT_TRUE(dynamic_cast<PreferencesFile&>(rig->preferences()).saveIfNeededAndReport());
        EXPECT_EQ(readPreferences(disk.folder())["StartupStartSonatiles"], "1");
        EXPECT_FALSE(rig->preferencesErrorOccurred());
    }
}

TEST_F(SmallDiskTest, UnreadableFileThatCannotBeMovedIsLeftAlone) {
    const juce::File file = preferencesFileIn(disk.folder());
    ASSERT_TRUE(file.replaceWithText("<PROPERTIES><VALUE name=\"OSCTransmitEnabled\" val=\"1\"/>"
                                     "<?x?>b</PROPERTIES>"));
    const std::string before = fileBytes(file);
    ASSERT_TRUE(disk.makeReadOnly());

    testing::internal::CaptureStderr();
    std::string message;
    {
        ControllerRig rig(disk.folder());
        EXPECT_TRUE(rig->startupPresetIsVibratoPitchBend()); // the defaults, for this run
        message = rig->preferencesErrorMessage();
        rig->setStartupStartsDevice(true);
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("could not be moved aside"), std::string::npos) << message;
    EXPECT_NE(message.find("will not be saved"), std::string::npos) << message;
    EXPECT_NE(printed.find(message), std::string::npos) << printed;
    EXPECT_EQ(occurrences(printed, "could not be written"), 0u) << printed;
    EXPECT_EQ(fileBytes(file), before);
}

INSTANTIATE_TEST_SUITE_P(Disks, PreferencesDiskTest, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "ReadOnlyFolder" : "FullDisk");
                         });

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
