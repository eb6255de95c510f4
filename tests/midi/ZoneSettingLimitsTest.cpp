// The limits of every zone setting hold on every path that sets it. For each
// setting of the zone's table, a value below and above its range, NaN and
// both infinities are given once by the setting's OSC command (when it has
// one), once through the table (as a window would) and once in a loaded
// preset. Each zone is then read back through its preset: the three must be
// the same, and hold what the setting's limits say. The zone's change counter
// moves on every change and on nothing else.

#include "keyboard/PianoKeyboard.h"
#include "midi/MidiInputController.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "midi/ZoneSettings.h"

#include "midi/CapturingMidiPorts.h"
#include "midi/SettingTextSupport.h"
#include "midi/ZoneTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

using zone_test::Command;
using zone_test::resultCode;

namespace {

using Limit = SettingRule::Limit;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

juce::XmlElement* valueOf(juce::XmlElement& segment, const std::string& key) {
    juce::XmlElement* properties = segment.getChildByName("Properties");
    if (properties == nullptr)
        return nullptr;
    for (juce::XmlElement* value : properties->getChildWithTagNameIterator("VALUE"))
        if (value->getStringAttribute("name") == juce::String(key))
            return value;
    return nullptr;
}

using setting_text::presetText;

std::string textOf(const juce::XmlElement& element) {
    return element.toString(juce::XmlElement::TextFormat().singleLine()).toStdString();
}

class ZoneSettingLimitsTest : public ::testing::Test {
protected:
    // A zone as the controller sets one up, with every setting away from
    // its default where that shows whether a value was dropped or reset. The
    // pitch wheel range stays at its default, which a float that is not a
    // number reads as in a preset.
    std::unique_ptr<MidiKeyboardSegment> preparedZone() {
        auto zone = std::make_unique<MidiKeyboardSegment>(keyboard);
        zone->setMidiOutputRouter(&router);
        zone->setOutputPort(2);
        zone->setModePassThrough();
        zone->setChannelMask(0x00F0);
        zone->setNoteRange(36, 96);
        zone->setOutputChannelLowest(3);
        zone->setOutputTransposition(5);
        zone->setDamperPedalEnabled(false);
        zone->setUsesKeyboardPitchWheel(true);
        zone->setPolyphony(8);
        zone->setVoiceStealingEnabled(true);
        return zone;
    }

    // A prepared zone changed by `act` (which returns the command's reply
    // code, or -1), read back through its preset.
    struct Outcome {
        std::string preset;
        int reply = -1;
    };
    Outcome afterwards(const std::function<int(MidiKeyboardSegment&)>& act) {
        std::unique_ptr<MidiKeyboardSegment> zone = preparedZone();
        Outcome outcome;
        if (act)
            outcome.reply = act(*zone);
        outcome.preset = textOf(*zone->getPreset());
        return outcome;
    }

    Outcome byCommand(const ZoneSetting& setting, double input, char tag) {
        return afterwards([&](MidiKeyboardSegment& zone) {
            Command arguments;
            if (tag == 'f')
                arguments.f(static_cast<float>(input));
            else
                arguments.i(static_cast<int>(input));
            return resultCode(zone.handleControlMessage(setting.oscCommand, arguments.types(),
                                                        arguments.count(), arguments.values(),
                                                        arguments.message()));
        });
    }

    Outcome byTable(const ZoneSetting& setting, double input) {
        return afterwards([&](MidiKeyboardSegment& zone) {
            zone.setSetting(MidiKeyboardSegment::settingIndex(setting.key), input);
            return -1;
        });
    }

    Outcome byPreset(const ZoneSetting& setting, double input) {
        const std::unique_ptr<juce::XmlElement> preset = preparedZone()->getPreset();
        juce::XmlElement* value = valueOf(*preset, setting.key);
        EXPECT_NE(value, nullptr) << setting.key;
        if (value != nullptr)
            value->setAttribute("val", presetText(setting, input));
        return afterwards([&](MidiKeyboardSegment& zone) {
            EXPECT_TRUE(zone.loadPreset(*preset));
            return -1;
        });
    }

    static double storedValue(const std::string& text, const std::string& key) {
        const std::unique_ptr<juce::XmlElement> preset = juce::parseXML(text);
        juce::XmlElement* value = preset == nullptr ? nullptr : valueOf(*preset, key);
        return value == nullptr ? kNaN : value->getStringAttribute("val").getDoubleValue();
    }

    PianoKeyboard keyboard;
    CapturingMidiPorts ports;
    MidiOutputRouter router{ports};
};

// The inputs out of a setting's range, and what it should hold afterwards
// (nullopt: what the prepared zone holds).
struct Input {
    double value;
    std::optional<double> stored;
};

std::vector<Input> outOfRangeInputs(const ZoneSetting& setting) {
    const double below = setting.minimum - 1.0;
    const double above = setting.maximum + 1.0;
    std::optional<double> belowStored; // nullopt: dropped
    std::optional<double> aboveStored;
    switch (setting.limit) {
    case Limit::None: // as given; a flag is set by any number but 0
        belowStored = setting.type == SettingRule::Type::Bool ? 1.0 : below;
        aboveStored = setting.type == SettingRule::Type::Bool ? 1.0 : above;
        break;
    case Limit::Clamp:
        belowStored = setting.minimum;
        aboveStored = setting.maximum;
        break;
    case Limit::Mask:
        belowStored = aboveStored = setting.maximum;
        break;
    case Limit::Ignore:
    case Limit::Refuse:
        break;
    case Limit::Reset:
        belowStored = aboveStored = setting.defaultValue;
        break;
    }
    const bool mask = setting.limit == Limit::Mask;
    std::vector<Input> inputs;
    inputs.push_back({mask ? -1.0 : below, belowStored});
    inputs.push_back({mask ? setting.maximum * 2.0 + 1.0 : above, aboveStored});
    for (const double notFinite : {kNaN, kInf, -kInf})
        inputs.push_back({notFinite, std::nullopt});
    return inputs;
}

TEST_F(ZoneSettingLimitsTest, CommandTableAndPresetStoreTheSameLimitedValue) {
    const std::string preparedText = textOf(*preparedZone()->getPreset());
    int checked = 0;
    for (const ZoneSetting& setting : MidiKeyboardSegment::settings()) {
        ASSERT_NE(setting.key, nullptr);
        for (const Input& input : outOfRangeInputs(setting)) {
            SCOPED_TRACE(std::string(setting.key) + " = " + presetText(setting, input.value));
            const double before = storedValue(preparedText, setting.key);
            const double expected = input.stored.value_or(before);

            const Outcome loaded = byPreset(setting, input.value);
            EXPECT_EQ(storedValue(loaded.preset, setting.key), expected);
            // Nothing but the setting differs from the prepared zone.
            if (expected == before) {
                EXPECT_EQ(loaded.preset, preparedText);
            }

            EXPECT_EQ(byTable(setting, input.value).preset, loaded.preset);

            if (setting.oscCommand != nullptr) {
                // A number that is not finite travels as a float.
                const bool finite = std::isfinite(input.value);
                const Outcome commanded =
                    byCommand(setting, input.value, finite ? setting.oscTypeTag() : 'f');
                EXPECT_EQ(commanded.preset, loaded.preset);
                const bool refused = setting.limit == Limit::Refuse || !finite;
                EXPECT_EQ(commanded.reply, refused ? 1 : 0);
            }
            ++checked;
        }
    }
    RecordProperty("cases", checked);
    EXPECT_EQ(checked, 15 * 5);
}

// The table is the preset's "Properties", in the order presets have always
// been written, and describes itself well enough for a window.
TEST_F(ZoneSettingLimitsTest, TableIsThePresetsPropertiesInOrder) {
    const std::unique_ptr<juce::XmlElement> preset = preparedZone()->getPreset();
    const juce::XmlElement* properties = preset->getChildByName("Properties");
    ASSERT_NE(properties, nullptr);
    std::vector<std::string> written;
    for (const juce::XmlElement* value : properties->getChildWithTagNameIterator("VALUE"))
        written.push_back(value->getStringAttribute("name").toStdString());
    const std::vector<std::string> expected = {"outputPort",
                                               "mode",
                                               "channelMask",
                                               "noteMin",
                                               "noteMax",
                                               "outputChannelLowest",
                                               "outputTransposition",
                                               "damperPedalEnabled",
                                               "usesKeyboardChannelPressure",
                                               "usesKeyboardPitchWheel",
                                               "usesKeyboardModWheel",
                                               "usesKeyboardMidiControllers",
                                               "pitchWheelRange",
                                               "retransmitMaxPolyphony",
                                               "useVoiceStealing"};
    EXPECT_EQ(written, expected);

    std::unique_ptr<MidiKeyboardSegment> zone = preparedZone();
    const std::vector<ZoneSetting>& table = MidiKeyboardSegment::settings();
    ASSERT_EQ(table.size(), expected.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        EXPECT_EQ(table[i].key, expected[i]);
        EXPECT_STRNE(table[i].name, "");
        EXPECT_NE(table[i].set, nullptr);
        EXPECT_LE(table[i].minimum, table[i].maximum);
        EXPECT_EQ(MidiKeyboardSegment::settingIndex(expected[i]), static_cast<int>(i));
        // A window's value is the preset's.
        EXPECT_EQ(zone->settingValue(static_cast<int>(i)),
                  properties->getChildByAttribute("name", expected[i])
                      ->getStringAttribute("val")
                      .getDoubleValue());
    }
    EXPECT_TRUE(std::isnan(zone->settingValue(-1)));
    EXPECT_TRUE(std::isnan(zone->settingValue(static_cast<int>(table.size()))));
    EXPECT_EQ(zone->setSetting(static_cast<int>(table.size()), 1.0), SettingRule::Outcome::Refused);
    const ZoneSetting& mode = table[ZoneSettings::kMode];
    EXPECT_STREQ(mode.choiceName(MidiKeyboardSegment::ModeMpe), "MPE");
    EXPECT_EQ(mode.choiceName(MidiKeyboardSegment::ModeMpe + 1), nullptr);
}

// Limits named for the zone, pinned by hand so the table cannot drift from
// them: the path, the input, what is stored and the command's reply.
struct Pin {
    const char* key;
    double input;
    double stored;
    const char* command; // null: through a preset
    char tag;
    int reply;
};

const Pin kPins[] = {
    {"outputTransposition", 60, 5, "/set-transpose", 'i', 1},
    {"outputTransposition", -49, 5, nullptr, 0, -1},
    {"outputTransposition", -48, -48, "/set-transpose", 'i', 0},
    {"pitchWheelRange", 60, 48, "/set-pitchwheel-range", 'i', 0},
    {"pitchWheelRange", 12.5, 12.5, "/set-pitchwheel-range", 'f', 0},
    {"pitchWheelRange", -3, 0, nullptr, 0, -1},
    {"useVoiceStealing", 0, 0, "/set-midi-stealing", 'i', 0},
    {"useVoiceStealing", 7, 1, nullptr, 0, -1},
    // A preset's polyphony goes through the same setter: 0 (a new zone's)
    // and 17 leave the zone's, as they do through the table.
    {"retransmitMaxPolyphony", 0, 8, nullptr, 0, -1},
    {"retransmitMaxPolyphony", 17, 8, nullptr, 0, -1},
    {"retransmitMaxPolyphony", 16, 16, nullptr, 0, -1},
    {"mode", 9, MidiKeyboardSegment::ModeOff, nullptr, 0, -1},
    {"mode", MidiKeyboardSegment::ModePolyphonic, MidiKeyboardSegment::ModePolyphonic, nullptr, 0,
     -1},
    {"noteMin", -5, 0, nullptr, 0, -1},
    {"noteMax", 200, 127, nullptr, 0, -1},
    {"outputChannelLowest", 20, 15, nullptr, 0, -1},
};

void PrintTo(const Pin& pin, std::ostream* os) {
    *os << pin.key << " = " << pin.input;
}

class ZoneSettingPinTest : public ZoneSettingLimitsTest,
                           public ::testing::WithParamInterface<Pin> {};

TEST_P(ZoneSettingPinTest, HoldsOnEveryPath) {
    const Pin& pin = GetParam();
    const int index = MidiKeyboardSegment::settingIndex(pin.key);
    ASSERT_GE(index, 0);
    const ZoneSetting& setting = MidiKeyboardSegment::settings()[static_cast<std::size_t>(index)];
    const Outcome loaded = byPreset(setting, pin.input);
    EXPECT_EQ(storedValue(loaded.preset, pin.key), pin.stored);
    EXPECT_EQ(byTable(setting, pin.input).preset, loaded.preset);
    if (pin.command != nullptr) {
        ASSERT_STREQ(setting.oscCommand, pin.command);
        const Outcome commanded = byCommand(setting, pin.input, pin.tag);
        EXPECT_EQ(commanded.reply, pin.reply);
        EXPECT_EQ(commanded.preset, loaded.preset);
    }
}

INSTANTIATE_TEST_SUITE_P(Zone, ZoneSettingPinTest, ::testing::ValuesIn(kPins),
                         [](const ::testing::TestParamInfo<Pin>& info) {
                             return std::string(info.param.key) + "_" + std::to_string(info.index);
                         });

// The change counter: every write that changes a value moves it, on every
// path; a write of the value held already does not.
TEST_F(ZoneSettingLimitsTest, ChangeCounterMovesOnChangesOnly) {
    std::unique_ptr<MidiKeyboardSegment> zone = preparedZone();
    const std::vector<ZoneSetting>& table = MidiKeyboardSegment::settings();
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].key);
        const int index = static_cast<int>(i);
        const double held = zone->settingValue(index);
        // Another value the setting takes as it is.
        double other = held == table[i].maximum ? table[i].minimum : held + 1.0;
        if (table[i].type == SettingRule::Type::Bool)
            other = held != 0.0 ? 0.0 : 1.0;
        if (table[i].type == SettingRule::Type::Choice)
            other = held == MidiKeyboardSegment::ModeOff ? MidiKeyboardSegment::ModeMonophonic
                                                         : MidiKeyboardSegment::ModeOff;

        int before = zone->changeCounter();
        EXPECT_EQ(zone->setSetting(index, held), SettingRule::Outcome::Stored);
        EXPECT_EQ(zone->changeCounter(), before);

        EXPECT_EQ(zone->setSetting(index, other), SettingRule::Outcome::Stored);
        EXPECT_EQ(zone->settingValue(index), other);
        EXPECT_NE(zone->changeCounter(), before);

        before = zone->changeCounter();
        EXPECT_EQ(zone->setSetting(index, other), SettingRule::Outcome::Stored);
        EXPECT_EQ(zone->changeCounter(), before);
    }

    // Commands: a change moves it, the same value again does not, and a
    // refused value does not either.
    const auto command = [&zone](const char* path, int value) {
        Command arguments;
        arguments.i(value);
        return resultCode(zone->handleControlMessage(path, arguments.types(), arguments.count(),
                                                     arguments.values(), arguments.message()));
    };
    int before = zone->changeCounter();
    EXPECT_EQ(command("/set-transpose", 7), 0);
    EXPECT_NE(zone->changeCounter(), before);
    before = zone->changeCounter();
    EXPECT_EQ(command("/set-transpose", 7), 0);
    EXPECT_EQ(command("/set-transpose", 99), 1);
    EXPECT_EQ(zone->changeCounter(), before);

    // A preset of the zone's own values, with no factories to replace,
    // changes nothing; one with another value does.
    const std::unique_ptr<juce::XmlElement> own = zone->getPreset();
    before = zone->changeCounter();
    ASSERT_TRUE(zone->loadPreset(*own));
    EXPECT_EQ(zone->changeCounter(), before);
    valueOf(*own, "noteMax")->setAttribute("val", "100");
    ASSERT_TRUE(zone->loadPreset(*own));
    EXPECT_NE(zone->changeCounter(), before);

    // The factory list counts as well.
    before = zone->changeCounter();
    zone->addMappingFactory(zone->createMappingFactory(0), true);
    EXPECT_NE(zone->changeCounter(), before);
    before = zone->changeCounter();
    zone->removeAllMappingFactories();
    EXPECT_NE(zone->changeCounter(), before);
    before = zone->changeCounter();
    zone->removeAllMappingFactories();
    EXPECT_EQ(zone->changeCounter(), before);
}

// The channels of a zone, from any caller, are set under one rule: limited
// to the zone's channels, and an MPE zone that would overlap another keeps
// its lowest channel and polyphony.
TEST_F(ZoneSettingLimitsTest, OutputChannelsAreLimitedAndARefusalRestoresThem) {
    MidiInputController input{keyboard, ports};
    input.setMidiOutputRouter(&router);
    MidiKeyboardSegment* first = input.addSegment(0);
    MidiKeyboardSegment* second = input.addSegment(1);
    ASSERT_TRUE(router.enablePort(0, 0));
    ASSERT_TRUE(router.enablePort(1, 0));

    EXPECT_TRUE(second->setOutputChannels(-3, 40));
    EXPECT_EQ(second->outputChannelLowest(), 0);
    EXPECT_EQ(second->polyphony(), 16);

    ASSERT_TRUE(first->setOutputChannels(0, 8));
    ASSERT_TRUE(first->setModeMpe());
    ASSERT_TRUE(second->setOutputChannels(5, 4));
    ASSERT_TRUE(second->setModeMpe());
    ASSERT_TRUE(second->mpeUpperZone());
    const int counter = second->changeCounter();
    // Twelve members would reach the first zone's channels.
    EXPECT_FALSE(second->setOutputChannels(9, 12));
    EXPECT_EQ(second->outputChannelLowest(), 5);
    EXPECT_EQ(second->polyphony(), 4);
    EXPECT_EQ(second->changeCounter(), counter);
    input.removeAllSegments();
}

} // namespace
