// Damaged numbers in a preset: every float key of the zone and of every
// mapping type, given "nan", "inf", "-inf" or 1e308 (a double, but no float),
// loads as its key's default, and the preset saved afterwards is exactly the
// undamaged one, with no "inf" or "nan" in it.

#include "mappings/ZoneRig.h"
#include "mappings/releaseangle/SonatileReleaseAngleMappingFactory.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace zone_rig;

namespace {

struct FloatKey {
    const char* type; // the "MappingFactory" type, or "" for the zone's Properties
    const char* key;
};

const FloatKey kFloatKeys[] = {
    {"", "pitchWheelRange"},
    {"Control", "inputRangeMin"},
    {"Control", "inputRangeMax"},
    {"Control", "inputRangeCenter"},
    {"Control", "outputRangeMin"},
    {"Control", "outputRangeMax"},
    {"Control", "outputDefault"},
    {"Control", "threshold"},
    {"Vibrato", "inputRangeMin"},
    {"Vibrato", "inputRangeMax"},
    {"Vibrato", "inputRangeCenter"},
    {"Vibrato", "vibratoRange"},
    {"Vibrato", "vibratoPrescaler"},
    {"Vibrato", "vibratoTimeout"},
    {"Vibrato", "vibratoOnsetThresholdX"},
    {"Vibrato", "vibratoOnsetThresholdY"},
    {"Vibrato", "vibratoOnsetRatioX"},
    {"Vibrato", "vibratoOnsetRatioY"},
    {"PitchBend", "inputRangeMin"},
    {"PitchBend", "inputRangeMax"},
    {"PitchBend", "inputRangeCenter"},
    {"PitchBend", "bendRangeSemitones"},
    {"PitchBend", "bendThresholdSemitones"},
    {"PitchBend", "bendThresholdKeyLength"},
    {"PitchBend", "fixedModeMinEnableDistance"},
    {"PitchBend", "fixedModeBufferDistance"},
    {"KeyDivision", "inputRangeMin"},
    {"KeyDivision", "inputRangeMax"},
    {"KeyDivision", "inputRangeCenter"},
    {"MultiFingerTrigger", "inputRangeMin"},
    {"MultiFingerTrigger", "inputRangeMax"},
    {"MultiFingerTrigger", "inputRangeCenter"},
    {"MultiFingerTrigger", "maxTapSpacing"}, // a double: 1e308 is a number for it
    {"OnsetAngle", "inputRangeMin"},
    {"OnsetAngle", "inputRangeMax"},
    {"OnsetAngle", "inputRangeCenter"},
    {"ReleaseAngle", "inputRangeMin"},
    {"ReleaseAngle", "inputRangeMax"},
    {"ReleaseAngle", "inputRangeCenter"},
    {"ReleaseAngle", "upMinimumAngle"},
    {"ReleaseAngle", "downMinimumAngle"},
    {"ReleaseAngle", "windowSizeMilliseconds"},
};

const char* const kNotNumbers[] = {"nan", "NaN", "inf", "-inf", "1e308", "-1e308"};

juce::XmlElement* valueElement(juce::XmlElement& segment, const FloatKey& key) {
    for (juce::XmlElement* child : segment.getChildIterator()) {
        const bool isTarget = *key.type == '\0' ? child->getTagName() == "Properties"
                                                : child->getTagName() == "MappingFactory" &&
                                                      child->getStringAttribute("type") == key.type;
        if (!isTarget)
            continue;
        for (juce::XmlElement* value : child->getChildWithTagNameIterator("VALUE"))
            if (value->getStringAttribute("name") == key.key)
                return value;
    }
    return nullptr;
}

class PresetValuesTest : public ::testing::Test {
protected:
    // A zone with one factory of every type, as a user would make them; the
    // release angle factory holds custom settings, so that its values are
    // read at all.
    PresetValuesTest() {
        for (int type = 0; type < MidiKeyboardSegment::kNumMappingTypes; ++type)
            rig.zone->addMappingFactory(rig.zone->createMappingFactory(type), true);
        for (MappingFactory* factory : rig.zone->mappingFactories())
            if (auto* release = dynamic_cast<SonatileReleaseAngleMappingFactory*>(factory)) {
                release->setUpEnabled(false);
                release->setUpEnabled(true);
            }
        reference = rig.zone->getPreset();
    }

    // Loads the segment into a new zone and saves that zone's preset.
    std::string reload(const juce::XmlElement& segment) {
        MidiKeyboardSegment zone(rig.keyboard);
        zone.setMidiOutputRouter(&rig.router);
        EXPECT_TRUE(zone.loadPreset(segment));
        return presetText(*zone.getPreset());
    }

    ZoneRig rig;
    std::unique_ptr<juce::XmlElement> reference;
};

TEST_F(PresetValuesTest, NonFiniteFloatsLoadAsTheirKeysDefaults) {
    const std::string expected = presetText(*reference);
    ASSERT_EQ(reload(*reference), expected) << "an undamaged preset does not come back exactly";

    for (const FloatKey& key : kFloatKeys) {
        for (const char* text : kNotNumbers) {
            const bool isDouble = std::string(key.key) == "maxTapSpacing";
            if (isDouble && std::string(text).find("e308") != std::string::npos)
                continue;
            SCOPED_TRACE(std::string(*key.type == '\0' ? "zone" : key.type) + " " + key.key +
                         " = " + text);
            juce::XmlElement damaged(*reference);
            juce::XmlElement* value = valueElement(damaged, key);
            ASSERT_NE(value, nullptr);
            value->setAttribute("val", text);
            const std::string saved = reload(damaged);
            EXPECT_EQ(saved, expected);
            EXPECT_EQ(juce::String(saved).containsIgnoreCase("inf"), false);
            EXPECT_EQ(juce::String(saved).containsIgnoreCase("nan"), false);
        }
    }
}

// A setting its setter refuses keeps the factory's value, and what depends on
// it (the vibrato controller decides the output set-up the base reads) is
// made to agree with what stayed, so the preset saved afterwards is the
// undamaged one.
TEST_F(PresetValuesTest, RefusedSettingsLoadConsistently) {
    const std::string expected = presetText(*reference);
    const struct {
        FloatKey key;
        const char* text;
    } cases[] = {
        {{"Vibrato", "vibratoControl"}, "256"},
        {{"Vibrato", "vibratoControl"}, "131"},
        {{"Vibrato", "vibratoControl"}, "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key.type) + " " + c.key.key + " = " + c.text);
        juce::XmlElement damaged(*reference);
        juce::XmlElement* value = valueElement(damaged, c.key);
        ASSERT_NE(value, nullptr);
        value->setAttribute("val", c.text);
        // The output set-up the base reads disagrees with the default
        // controller that stays.
        valueElement(damaged, {c.key.type, "outOfRangeBehavior"})->setAttribute("val", 1);
        valueElement(damaged, {c.key.type, "midiControllerNumber"})->setAttribute("val", 676);
        EXPECT_EQ(reload(damaged), expected);
    }
}

} // namespace
