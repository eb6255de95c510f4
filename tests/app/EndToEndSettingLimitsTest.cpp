// End-to-end: the running program given out-of-range mapping settings once
// by OSC commands over UDP and once in a preset loaded over OSC saves the
// same preset both times, with the values limited as the mapping types
// specify.

#include "app/EndToEndSupport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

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

class EndToEndSettingLimitsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::sonatilesProgram().existsAsFile())
            GTEST_SKIP() << "the sonatiles program is not built: "
                         << e2e::sonatilesProgram().getFullPathName();
    }
    void TearDown() override { app.kill(); }

    bool send(const std::string& path, const std::vector<std::string>& arguments = {}) {
        return e2e::sendCommand(port, path, arguments);
    }
    std::string save(const char* name) {
        const juce::File file = folder.child(name);
        EXPECT_TRUE(send("/control/preset-save", {"s", file.getFullPathName().toStdString()}));
        EXPECT_EQ(osc.nextReply(), "/sonatiles/control/result i 0") << app.outputs();
        return file.loadFileAsString().toStdString();
    }

    TempFolder folder;
    e2e::SonatilesProcess app{folder.path()};
    e2e::OscOutput osc;
    const int port = osctest::freeUdpPort();
};

TEST_F(EndToEndSettingLimitsTest, CommandsAndALoadedPresetStoreTheSameLimitedValues) {
    ASSERT_TRUE(osc.ready());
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
}

} // namespace
