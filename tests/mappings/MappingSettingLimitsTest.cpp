// The limits of every mapping setting hold on every path that sets it. For
// each setting of each of the seven types, an out-of-range value (below the
// minimum, above the maximum, and for floats a number that is not finite) is
// given once by the setting's OSC command through the zone's "/mapping/..."
// route, once by an editor (setSetting) and once in a loaded preset. Each
// factory is then read back through its preset: the three must be the same,
// and hold what the setting's limits say.

#include "mappings/ZoneRig.h"
#include "mappings/releaseangle/SonatileReleaseAngleMappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/SettingTextSupport.h"
#include "midi/ZoneTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace zone_rig;
using zone_test::Command;
using zone_test::resultCode;

namespace {

using Limit = MappingSetting::Limit;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The release angle factory's five values are in its presets only while its
// settings are custom; every factory of that type in these tests is made so.
void prepare(MappingFactory& factory) {
    if (auto* release = dynamic_cast<SonatileReleaseAngleMappingFactory*>(&factory)) {
        release->setUpEnabled(false);
        release->setUpEnabled(true);
    }
}

// The VALUE child of a key.
juce::XmlElement* valueOf(juce::XmlElement& preset, const std::string& key) {
    for (juce::XmlElement* value : preset.getChildWithTagNameIterator("VALUE"))
        if (value->getStringAttribute("name") == juce::String(key))
            return value;
    return nullptr;
}

using setting_text::presetText;

class MappingSettingLimitsTest : public ::testing::Test {
protected:
    struct Outcome {
        std::string preset; // the factory's preset, as text
        int reply = -1;     // the command's "/result", -1 for none
    };

    // A fresh factory of the type in a zone of its own, changed by `act`,
    // read back through its preset.
    Outcome afterwards(int type,
                       const std::function<int(MidiKeyboardSegment&, MappingFactory&)>& act) {
        MidiKeyboardSegment zone(rig.keyboard);
        zone.setMidiOutputRouter(&rig.router);
        MappingFactory* factory = zone.createMappingFactory(type);
        EXPECT_NE(factory, nullptr);
        if (factory == nullptr)
            return {};
        zone.addMappingFactory(factory, true);
        prepare(*factory);
        Outcome outcome;
        if (act)
            outcome.reply = act(zone, *factory);
        const std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
        outcome.preset = zone_rig::presetText(*preset);
        return outcome;
    }

    // The preset of a fresh factory of the type.
    std::unique_ptr<juce::XmlElement> reference(int type) {
        return juce::parseXML(afterwards(type, nullptr).preset);
    }

    Outcome byCommand(int type, const std::string& key, double input) {
        return afterwards(type, [&](MidiKeyboardSegment& zone, MappingFactory& factory) {
            const MappingSetting& setting = settingOf(factory, key);
            Command arguments;
            if (setting.oscTypeTag() == 'f')
                arguments.f(static_cast<float>(input));
            else
                arguments.i(static_cast<int>(input));
            const std::string path =
                "/mapping/" + factory.getShortName() + std::string(setting.oscCommand);
            return resultCode(zone.handleControlMessage(path.c_str(), arguments.types(),
                                                        arguments.count(), arguments.values(),
                                                        arguments.message()));
        });
    }

    Outcome byEditor(int type, const std::string& key, double input) {
        return afterwards(type, [&](MidiKeyboardSegment&, MappingFactory& factory) {
            factory.setSetting(factory.settingIndex(key), input);
            return -1;
        });
    }

    Outcome byPreset(int type, const std::string& key, double input) {
        const std::unique_ptr<juce::XmlElement> preset = reference(type);
        return afterwards(type, [&](MidiKeyboardSegment&, MappingFactory& factory) {
            juce::XmlElement* value = valueOf(*preset, key);
            EXPECT_NE(value, nullptr) << key;
            if (value != nullptr)
                value->setAttribute("val", presetText(settingOf(factory, key), input));
            EXPECT_TRUE(factory.loadPreset(preset.get()));
            return -1;
        });
    }

    static const MappingSetting& settingOf(MappingFactory& factory, const std::string& key) {
        const int index = factory.settingIndex(key);
        EXPECT_GE(index, 0) << key;
        return factory.settings().at(static_cast<std::size_t>(std::max(index, 0)));
    }

    // The value of a key in a preset's text.
    static double storedValue(const std::string& presetText, const std::string& key) {
        const std::unique_ptr<juce::XmlElement> preset = juce::parseXML(presetText);
        juce::XmlElement* value = preset == nullptr ? nullptr : valueOf(*preset, key);
        return value == nullptr ? kNaN : value->getStringAttribute("val").getDoubleValue();
    }

    ZoneRig rig;
};

// The inputs out of a setting's range, and what it should hold afterwards
// given what a fresh factory holds (nullopt: unchanged).
struct Input {
    double value;
    std::optional<double> stored;
};

std::vector<Input> outOfRangeInputs(const MappingSetting& setting) {
    std::vector<Input> inputs;
    const double below = setting.minimum - 1.0;
    const double above = setting.maximum + 1.0;
    const bool aboveFits = setting.isFloating() || above <= std::numeric_limits<int32_t>::max();
    switch (setting.limit) {
    case Limit::None:
        break;
    case Limit::Clamp:
        inputs.push_back({below, setting.minimum});
        if (aboveFits)
            inputs.push_back({above, setting.maximum});
        break;
    case Limit::Mask:
        inputs.push_back({-1.0, setting.maximum});
        inputs.push_back({setting.maximum * 2.0 + 1.0, setting.maximum});
        break;
    case Limit::Ignore:
    case Limit::Refuse:
        inputs.push_back({below, std::nullopt});
        inputs.push_back({above, std::nullopt});
        break;
    case Limit::Reset:
        inputs.push_back({below, setting.defaultValue});
        if (aboveFits)
            inputs.push_back({above, setting.defaultValue});
        break;
    }
    if (setting.isFloating())
        for (const double notFinite : {kNaN, kInf, -kInf})
            inputs.push_back({notFinite, std::nullopt});
    return inputs;
}

TEST_F(MappingSettingLimitsTest, CommandEditorAndPresetStoreTheSameLimitedValue) {
    int checked = 0;
    for (int type = 0; type < MidiKeyboardSegment::kNumMappingTypes; ++type) {
        MidiKeyboardSegment zone(rig.keyboard);
        std::unique_ptr<MappingFactory> probe(zone.createMappingFactory(type));
        ASSERT_NE(probe, nullptr);
        const std::vector<MappingSetting>& table = probe->settings();
        ASSERT_FALSE(table.empty()) << MidiKeyboardSegment::mappingTypeName(type);
        const std::unique_ptr<juce::XmlElement> fresh = reference(type);
        const std::string freshText = zone_rig::presetText(*fresh);

        for (const MappingSetting& setting : table) {
            ASSERT_NE(setting.key, nullptr);
            // In a preset, a configuration other than 0 and 1 stands for
            // custom settings saved with their values, which no command or
            // editor selects: its preset path is its own type's test.
            if (std::string(setting.key) == "currentConfiguration")
                continue;
            for (const Input& input : outOfRangeInputs(setting)) {
                SCOPED_TRACE(MidiKeyboardSegment::mappingTypeName(type) + " " + setting.key +
                             " = " + presetText(setting, input.value));
                const double before = storedValue(freshText, setting.key);
                const double expected = input.stored.value_or(before);

                const Outcome loaded = byPreset(type, setting.key, input.value);
                EXPECT_EQ(static_cast<float>(storedValue(loaded.preset, setting.key)),
                          static_cast<float>(expected));
                // Nothing but the setting differs from a fresh factory.
                if (expected == before) {
                    EXPECT_EQ(loaded.preset, freshText);
                }

                if (setting.set != nullptr) {
                    EXPECT_EQ(byEditor(type, setting.key, input.value).preset, loaded.preset);
                }

                if (setting.oscCommand != nullptr) {
                    const Outcome commanded = byCommand(type, setting.key, input.value);
                    EXPECT_EQ(commanded.preset, loaded.preset);
                    const bool refused = setting.limit == Limit::Refuse ||
                                         (setting.isFloating() && !std::isfinite(input.value));
                    EXPECT_EQ(commanded.reply, refused ? 1 : 0);
                }
                ++checked;
            }
        }
    }
    // Every type's floats, and the limited settings of five types.
    RecordProperty("cases", checked);
    EXPECT_GT(checked, 150);
}

// What an editor enumerates: every setting has a name and a key of its own,
// no two share a command (the second would never be reached), and a choice
// names every value of its range.
TEST_F(MappingSettingLimitsTest, TablesAreWellFormedForEditors) {
    for (int type = 0; type < MidiKeyboardSegment::kNumMappingTypes; ++type) {
        SCOPED_TRACE(MidiKeyboardSegment::mappingTypeName(type));
        MidiKeyboardSegment zone(rig.keyboard);
        std::unique_ptr<MappingFactory> factory(zone.createMappingFactory(type));
        ASSERT_NE(factory, nullptr);
        std::set<std::string> keys, commands;
        for (const MappingSetting& setting : factory->settings()) {
            ASSERT_NE(setting.key, nullptr);
            SCOPED_TRACE(setting.key);
            EXPECT_STRNE(setting.name, "");
            EXPECT_TRUE(keys.insert(setting.key).second);
            if (setting.oscCommand != nullptr) {
                EXPECT_TRUE(commands.insert(setting.oscCommand).second);
            }
            EXPECT_NE(setting.get, nullptr);
            EXPECT_LE(setting.minimum, setting.maximum);
            if (setting.type == MappingSetting::Type::Choice) {
                ASSERT_NE(setting.choiceNames, nullptr);
                for (int value = static_cast<int>(setting.minimum); value <= setting.maximum;
                     ++value)
                    EXPECT_NE(setting.choiceName(value), nullptr) << value;
                EXPECT_EQ(setting.choiceName(static_cast<int>(setting.maximum) + 1), nullptr);
            }
        }
    }
}

// The limits the mapping types are specified with, pinned by hand so the
// tables cannot drift from them.
struct Pin {
    const char* type; // mapping type name
    const char* key;
    double input;
    double stored;
    int reply; // of the command, when the setting has one
};

const Pin kPins[] = {
    {"Vibrato", "vibratoRange", 500.0, 127.0, 0},
    {"Vibrato", "vibratoRange", 0.0, 0.01, 0},
    {"Vibrato", "vibratoOnsetThresholdX", -1.0, 0.0, 0},
    {"Vibrato", "vibratoOnsetThresholdX", 1.5, 1.0, 0},
    {"Vibrato", "vibratoControl", 131.0, 128.0, 0},
    {"Vibrato", "activeNotes", 0x1FFF, 0xFFF, 0},
    {"Control", "inputRangeMin", -3.0, -1.0, 0},
    {"Control", "inputRangeMax", 2.5, 1.0, 0},
    {"Control", "inputRangeCenter", -1.5, -1.0, 0},
    {"Control", "inputParameter", 6.0, 2.0, 0},
    {"Control", "inputParameter", 0.0, 2.0, 0},
    {"Control", "inputType", 4.0, 1.0, 0},
    {"Control", "direction", 7.0, 7.0, 0}, // stored whatever its value
    {"Split Key", "tuning", 5.0, 1.0, 1},
    {"Split Key", "tuning", -1.0, 1.0, 1},
    {"Split Key", "detectionMode", 0.0, 3.0, 1},
    {"Split Key", "detectionMode", 4.0, 3.0, 1},
    {"Multi-Finger Trigger", "numTouchesForTrigger", 4.0, 3.0, -1},
    {"Multi-Finger Trigger", "numTouchesForTrigger", 0.0, 1.0, -1},
    {"Multi-Finger Trigger", "numConsecutiveTapsForTrigger", 0.0, 1.0, -1},
    {"Pitch Bend", "bendRangeSemitones", 48.0, 48.0, 0}, // no limit
};

void PrintTo(const Pin& pin, std::ostream* os) {
    *os << pin.type << " " << pin.key << " = " << pin.input;
}

class MappingSettingPinTest : public MappingSettingLimitsTest,
                              public ::testing::WithParamInterface<Pin> {};

TEST_P(MappingSettingPinTest, HoldsOnEveryPath) {
    const Pin& pin = GetParam();
    int type = -1;
    for (int t = 0; t < MidiKeyboardSegment::kNumMappingTypes; ++t)
        if (MidiKeyboardSegment::mappingTypeName(t) == pin.type)
            type = t;
    ASSERT_GE(type, 0) << pin.type;

    const Outcome loaded = byPreset(type, pin.key, pin.input);
    EXPECT_FLOAT_EQ(static_cast<float>(storedValue(loaded.preset, pin.key)),
                    static_cast<float>(pin.stored));
    EXPECT_EQ(byEditor(type, pin.key, pin.input).preset, loaded.preset);
    if (pin.reply >= 0) {
        const Outcome commanded = byCommand(type, pin.key, pin.input);
        EXPECT_EQ(commanded.reply, pin.reply);
        EXPECT_EQ(commanded.preset, loaded.preset);
    }
}

INSTANTIATE_TEST_SUITE_P(Parts, MappingSettingPinTest, ::testing::ValuesIn(kPins),
                         [](const ::testing::TestParamInfo<Pin>& info) {
                             std::string name =
                                 std::string(info.param.key) + "_" + std::to_string(info.index);
                             return name;
                         });

} // namespace
