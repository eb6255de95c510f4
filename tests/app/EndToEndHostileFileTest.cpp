// End-to-end: hostile and damaged files through every door they can come in
// by: a preset loaded over OSC, the start-up preset, and the preferences file
// at start. Each time the program answers or says what went wrong, keeps
// running, still quits promptly on SIGTERM, and loses nothing stored. A
// setting out of range in a preset is limited as its command limits it.

#include "app/EndToEndSupport.h"
#include "app/PreferencesFile.h"
#include "app/PresetFile.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// A program that is not stuck quits in well under this.
constexpr double kQuitSeconds = e2e::kSanitized ? 5.0 : 1.0;

std::string repeated(const std::string& text, int times) {
    std::string result;
    result.reserve(text.size() * static_cast<std::size_t>(times));
    for (int i = 0; i < times; ++i)
        result += text;
    return result;
}

std::string randomBytes(std::size_t size) {
    juce::Random random(12);
    std::string s(size, '\0');
    for (char& c : s)
        c = static_cast<char>(random.nextInt(256));
    return s;
}

// A well-formed document with the given document element and body.
std::string document(const std::string& element, const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + element + ">" + body + "</" + element +
           ">\n";
}

const std::string kPresetBody = "<KeyboardSegments><Segment><Properties>"
                                "<VALUE name=\"outputPort\" val=\"0\"/><VALUE name=\"noteMin\" "
                                "val=\"0\"/></Properties></Segment></KeyboardSegments>";
const std::string kPreferencesBody = "<VALUE name=\"OSCTransmitEnabled\" val=\"1\"/>"
                                     "<VALUE name=\"StartupPreset\" val=\"__none__\"/>";

struct HostileInput {
    const char* name;
    // The file's bytes, for a document with this element and this (valid)
    // body, and the size limit of the door.
    std::function<std::string(const std::string& element, const std::string& body,
                              juce::int64 limit)>
        make;
};

const std::vector<HostileInput>& hostileInputs() {
    static const std::vector<HostileInput> inputs{
        // 100,000 levels crashed the framework's parser (stack overflow).
        {"DeepNesting",
         [](const std::string& e, const std::string&, juce::int64) {
             return document(e, repeated("<a>", 100000) + repeated("</a>", 100000));
         }},
        // The framework's parser looped for ever on this.
        {"InstructionThenText", [](const std::string& e, const std::string&,
                                   juce::int64) { return "<" + e + "><?x?>b</" + e + ">\n"; }},
        {"Truncated",
         [](const std::string& e, const std::string& body, juce::int64) {
             const std::string whole = document(e, body);
             return whole.substr(0, whole.size() / 2);
         }},
        {"Garbage",
         [](const std::string&, const std::string&, juce::int64) { return randomBytes(4096); }},
        {"Empty",
         [](const std::string&, const std::string&, juce::int64) { return std::string(); }},
        {"Huge",
         [](const std::string& e, const std::string& body, juce::int64 limit) {
             return document(e, body + "<!--" + std::string(static_cast<std::size_t>(limit), 'x') +
                                    "-->");
         }},
    };
    return inputs;
}

void writeBytes(const juce::File& file, const std::string& bytes) {
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    if (bytes.empty())
        ASSERT_TRUE(file.create().wasOk());
    else
        ASSERT_TRUE(file.replaceWithData(bytes.data(), bytes.size()));
}

std::string fileBytes(const juce::File& file) {
    juce::MemoryBlock data;
    if (!file.loadFileAsData(data) || data.getSize() == 0)
        return {};
    return std::string(static_cast<const char*>(data.getData()), data.getSize());
}

// One out-of-range setting of a factory of the zone.
struct OutOfRange {
    const char* type;    // the factory's preset type
    const char* command; // its command, after "/mapping/<short name>"
    char tag;            // the argument's type
    const char* value;   // as oscsend and a preset write it
    const char* key;     // the preset key
    double stored;       // what both paths store
};

const OutOfRange kCases[] = {
    {"Vibrato", "/set-vibrato-range", 'f', "500", "vibratoRange", 127.0},
    {"Vibrato", "/set-vibrato-threshold", 'f', "-1", "vibratoOnsetThresholdX", 0.0},
    {"Vibrato", "/set-active-notes", 'i', "8191", "activeNotes", 4095.0},
    {"Control", "/set-input-range-min", 'f', "-3", "inputRangeMin", -1.0},
    {"Control", "/set-input-parameter", 'i', "9", "inputParameter", 2.0},
};

// The factory element of a preset type in a preset file's text.
juce::XmlElement* factoryOf(juce::XmlElement& preset, const char* type) {
    juce::XmlElement* segments = preset.getChildByName("KeyboardSegments");
    juce::XmlElement* segment = segments == nullptr ? nullptr : segments->getChildByName("Segment");
    if (segment == nullptr)
        return nullptr;
    for (juce::XmlElement* factory : segment->getChildWithTagNameIterator("MappingFactory"))
        if (factory->getStringAttribute("type") == type)
            return factory;
    return nullptr;
}

juce::XmlElement* valueOf(juce::XmlElement& preset, const OutOfRange& c) {
    juce::XmlElement* factory = factoryOf(preset, c.type);
    if (factory == nullptr)
        return nullptr;
    for (juce::XmlElement* value : factory->getChildWithTagNameIterator("VALUE"))
        if (value->getStringAttribute("name") == c.key)
            return value;
    return nullptr;
}

class EndToEndHostileFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::sonatilesProgram().existsAsFile())
            GTEST_SKIP() << "the sonatiles program is not built: "
                         << e2e::sonatilesProgram().getFullPathName();
    }
    void TearDown() override { app.kill(); }

    // Saves the running program's preset to the file over OSC; its text.
    std::string savePreset(e2e::OscOutput& osc, int port, const juce::File& file) {
        EXPECT_TRUE(e2e::sendCommand(port, "/control/preset-save",
                                     {"s", file.getFullPathName().toStdString()}));
        EXPECT_EQ(osc.nextReply(), "/sonatiles/control/result i 0") << app.outputs();
        return file.loadFileAsString().toStdString();
    }

    // SIGTERM ends the run promptly and well.
    void quitsPromptly() {
        const double seconds = app.signalAndWait(SIGTERM, e2e::kStartTimeout);
        EXPECT_GE(seconds, 0.0) << "did not quit on SIGTERM\n" << app.outputs();
        EXPECT_LT(seconds, kQuitSeconds) << app.outputs();
        EXPECT_EQ(app.exitCode(), 0) << app.outputs();
    }

    TempFolder folder;
    e2e::SonatilesProcess app{folder.path()};
};

TEST_F(EndToEndHostileFileTest, PresetLoadedOverOscFailsWithAReplyAndKeepsTheZones) {
    e2e::OscOutput osc;
    ASSERT_TRUE(osc.ready());
    const int port = osctest::freeUdpPort();
    PreferenceMap preferences = e2e::oscPreferences(osc.port(), port);
    preferences["StartupPreset"] = "__vib_pb__"; // zone 0 gets two mappings
    writePreferences(app.preferencesFolder(), preferences);
    ASSERT_TRUE(app.start({"--headless"})) << app.outputs();

    const std::string zoneKept = "/sonatiles/control/segment0/list-mappings/result iss 2";
    for (const HostileInput& input : hostileInputs()) {
        SCOPED_TRACE(input.name);
        const juce::File preset = folder.child("hostile.snpreset");
        writeBytes(preset, input.make(PresetFile::kDocumentElement, kPresetBody,
                                      PresetFile::kMaximumFileSize));
        ASSERT_TRUE(e2e::sendCommand(port, "/control/preset-load",
                                     {"s", preset.getFullPathName().toStdString()}));
        EXPECT_EQ(osc.nextReply(), "/sonatiles/control/result i 1") << app.outputs();
        ASSERT_TRUE(e2e::sendCommand(port, "/control/segment0/list-mappings"));
        EXPECT_EQ(osc.nextReply().rfind(zoneKept, 0), 0u) << app.outputs();
    }
    ASSERT_TRUE(app.running()) << app.outputs();
    quitsPromptly();
    EXPECT_EQ(readPreferences(app.preferencesFolder()), preferences);
}

TEST_F(EndToEndHostileFileTest, StartupPresetThatFailsIsReportedAndTheProgramRuns) {
    for (const HostileInput& input : hostileInputs()) {
        SCOPED_TRACE(input.name);
        const juce::File preset = folder.child("startup.snpreset");
        const std::string bytes =
            input.make(PresetFile::kDocumentElement, kPresetBody, PresetFile::kMaximumFileSize);
        writeBytes(preset, bytes);
        const PreferenceMap preferences{{"StartupPreset", preset.getFullPathName().toStdString()},
                                        {"StartupAutodetectSonatilesOctave", "0"}};
        writePreferences(app.preferencesFolder(), preferences);

        ASSERT_TRUE(app.start({"--headless"})) << app.outputs();
        EXPECT_NE(app.stderrText().find("The start-up preset " +
                                        preset.getFullPathName().toStdString() + " was not loaded"),
                  std::string::npos)
            << app.outputs();
        quitsPromptly();
        // The first zone is still there, and nothing stored is gone.
        EXPECT_NE(app.stdoutText().find(" zones 1\n"), std::string::npos) << app.outputs();
        EXPECT_EQ(readPreferences(app.preferencesFolder()), preferences);
        EXPECT_EQ(fileBytes(preset), bytes);
    }
}

TEST_F(EndToEndHostileFileTest, UnreadablePreferencesAreKeptAsideAndReported) {
    const juce::File file = preferencesFileIn(app.preferencesFolder());
    for (const HostileInput& input : hostileInputs()) {
        SCOPED_TRACE(input.name);
        for (const juce::File& old : app.preferencesFolder().findChildFiles(
                 juce::File::findFiles, false, "Sonatiles.properties*"))
            old.deleteFile();
        const std::string bytes =
            input.make("PROPERTIES", kPreferencesBody, PreferencesFile::kMaximumFileSize);
        writeBytes(file, bytes);

        ASSERT_TRUE(app.start({"--headless"})) << app.outputs();
        const juce::Array<juce::File> copies = app.preferencesFolder().findChildFiles(
            juce::File::findFiles, false, "Sonatiles.properties.broken-*");
        ASSERT_EQ(copies.size(), 1) << app.outputs();
        EXPECT_EQ(fileBytes(copies[0]), bytes);
        const std::string said = app.stderrText();
        EXPECT_NE(said.find("The preferences file " + file.getFullPathName().toStdString() +
                            " could not be read"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("moved to " + copies[0].getFullPathName().toStdString()),
                  std::string::npos)
            << said;
        quitsPromptly();
        // The defaults of a first run are written beside the copy.
        EXPECT_EQ(readPreferences(app.preferencesFolder())["StartupPreset"], "__vib_pb__");
        EXPECT_EQ(fileBytes(copies[0]), bytes);
    }
}

// Numbers that are not finite, in a preset loaded over OSC and in the
// start-up preset: they load as their keys' defaults, and the preset saved
// afterwards is the undamaged one.
TEST_F(EndToEndHostileFileTest, NonFiniteNumbersInPresetsLoadAsDefaultsThroughEveryDoor) {
    e2e::OscOutput osc;
    ASSERT_TRUE(osc.ready());
    const int port = osctest::freeUdpPort();
    PreferenceMap preferences = e2e::oscPreferences(osc.port(), port);
    preferences["StartupPreset"] = "__vib_pb__";
    writePreferences(app.preferencesFolder(), preferences);
    const auto save = [&](const juce::File& file) { return savePreset(osc, port, file); };

    ASSERT_TRUE(app.start({"--headless"})) << app.outputs();
    const std::string undamaged = save(folder.child("undamaged.snpreset"));
    // Floats of the built-in preset's zone and mappings, damaged.
    juce::String text(undamaged);
    const std::pair<const char*, const char*> damages[] = {{"pitchWheelRange", "nan"},
                                                           {"vibratoRange", "inf"},
                                                           {"vibratoPrescaler", "nan"},
                                                           {"bendRangeSemitones", "-inf"},
                                                           {"inputRangeMax", "1e308"}};
    for (const auto& [key, value] : damages) {
        const juce::String from = juce::String("name=\"") + key + "\" val=\"";
        ASSERT_TRUE(text.contains(from)) << key;
        const int at = text.indexOf(from) + from.length();
        text = text.substring(0, at) + value + text.substring(text.indexOfChar(at, '"'));
    }
    const juce::File damaged = folder.child("damaged.snpreset");
    ASSERT_TRUE(damaged.replaceWithText(text));

    ASSERT_TRUE(e2e::sendCommand(port, "/control/preset-load",
                                 {"s", damaged.getFullPathName().toStdString()}));
    EXPECT_EQ(osc.nextReply(), "/sonatiles/control/result i 0") << app.outputs();
    EXPECT_EQ(save(folder.child("after-load.snpreset")), undamaged);
    quitsPromptly();

    preferences["StartupPreset"] = damaged.getFullPathName().toStdString();
    writePreferences(app.preferencesFolder(), preferences);
    ASSERT_TRUE(app.start({"--headless"})) << app.outputs();
    EXPECT_EQ(save(folder.child("after-start.snpreset")), undamaged);
    quitsPromptly();
}

// Out-of-range mapping settings, given once by OSC commands and once in a
// preset loaded over OSC: both save the same preset, with the values limited
// as the mapping types specify.
TEST_F(EndToEndHostileFileTest, OutOfRangeSettingsAreLimitedAlikeByCommandAndPreset) {
    e2e::OscOutput osc;
    ASSERT_TRUE(osc.ready());
    const int port = osctest::freeUdpPort();
    const auto send = [&](const std::string& path, const std::vector<std::string>& arguments) {
        return e2e::sendCommand(port, path, arguments);
    };
    const auto save = [&](const char* name) { return savePreset(osc, port, folder.child(name)); };
    PreferenceMap preferences = e2e::oscPreferences(osc.port(), port);
    preferences["StartupPreset"] = "__vib_pb__"; // a zone with vibrato and pitch bend
    writePreferences(app.preferencesFolder(), preferences);
    ASSERT_TRUE(app.start({"--headless"})) << app.outputs();

    ASSERT_TRUE(send("/control/segment0/add-mapping", {"i", "0"})); // a control mapping
    ASSERT_EQ(osc.nextReply(), "/sonatiles/control/result i 0") << app.outputs();
    const std::string original = save("original.snpreset");
    const std::unique_ptr<juce::XmlElement> preset = juce::parseXML(original);
    ASSERT_NE(preset, nullptr) << original;

    // Each factory's short name, from its control path's last part.
    const auto shortName = [&](const char* type) {
        juce::XmlElement* factory = factoryOf(*preset, type);
        EXPECT_NE(factory, nullptr) << type;
        if (factory == nullptr)
            return std::string();
        for (juce::XmlElement* value : factory->getChildWithTagNameIterator("VALUE"))
            if (value->getStringAttribute("name") == "controlName")
                return value->getStringAttribute("val")
                    .fromLastOccurrenceOf("/", false, false)
                    .toStdString();
        return std::string();
    };

    for (const OutOfRange& c : kCases) {
        SCOPED_TRACE(std::string(c.type) + c.command + " " + c.value);
        ASSERT_TRUE(send("/control/segment0/mapping/" + shortName(c.type) + c.command,
                         {std::string(1, c.tag), c.value}));
        EXPECT_EQ(osc.nextReply(), "/sonatiles/control/result i 0") << app.outputs();
    }
    const std::string commanded = save("commanded.snpreset");

    for (const OutOfRange& c : kCases) {
        juce::XmlElement* value = valueOf(*preset, c);
        ASSERT_NE(value, nullptr) << c.key;
        value->setAttribute("val", c.value);
    }
    const juce::File damaged = folder.child("out-of-range.snpreset");
    ASSERT_TRUE(preset->writeTo(damaged));
    ASSERT_TRUE(send("/control/preset-load", {"s", damaged.getFullPathName().toStdString()}));
    EXPECT_EQ(osc.nextReply(), "/sonatiles/control/result i 0") << app.outputs();
    const std::string loaded = save("loaded.snpreset");

    EXPECT_EQ(loaded, commanded);
    const std::unique_ptr<juce::XmlElement> saved = juce::parseXML(loaded);
    ASSERT_NE(saved, nullptr);
    for (const OutOfRange& c : kCases) {
        SCOPED_TRACE(c.key);
        juce::XmlElement* value = valueOf(*saved, c);
        ASSERT_NE(value, nullptr);
        EXPECT_DOUBLE_EQ(value->getDoubleAttribute("val"), c.stored);
    }
    quitsPromptly();
}

} // namespace
