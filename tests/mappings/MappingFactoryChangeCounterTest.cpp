// A mapping factory's change counter moves on every write that changes a
// value and stays on a write of the value already there. For each setting of
// each of the seven types: the value it holds, written back, leaves the
// counter; another value in its range moves it, whether written by an editor
// (setSetting), by the setting's OSC command through the zone's
// "/mapping/..." route, or in a loaded preset. Then the same for bypass, the
// name and the commands of several arguments.

#include "mappings/ZoneRig.h"
#include "mappings/releaseangle/SonatileReleaseAngleMappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/ZoneTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace zone_rig;
using zone_test::Command;
using zone_test::resultCode;

namespace {

using Limit = MappingSetting::Limit;
using Type = MappingSetting::Type;

// A value in the setting's range other than `current`: a step towards the
// middle of the range, or for an open range one step up.
double otherValue(const MappingSetting& setting, double current) {
    if (setting.type == Type::Bool)
        return current != 0.0 ? 0.0 : 1.0;
    if (setting.limit == Limit::Mask)
        return static_cast<double>(static_cast<std::int64_t>(current) ^ 1);
    const bool bounded = setting.limit != Limit::None && setting.minimum < setting.maximum;
    if (!bounded)
        return current + 1.0;
    if (setting.isFloating())
        return current < setting.maximum ? (current + setting.maximum) / 2.0
                                         : (current + setting.minimum) / 2.0;
    return current < setting.maximum ? current + 1.0 : current - 1.0;
}

// The VALUE child of a key.
juce::XmlElement* valueOf(juce::XmlElement& preset, const std::string& key) {
    for (juce::XmlElement* value : preset.getChildWithTagNameIterator("VALUE"))
        if (value->getStringAttribute("name") == juce::String(key))
            return value;
    return nullptr;
}

std::string typeName(int type) {
    return MidiKeyboardSegment::mappingTypeName(type);
}

// One write and whether it must move the counter.
struct Step {
    const char* what;
    std::function<void()> act;
    bool moves;
};

void expectSteps(const MappingFactory& factory, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::uint64_t before = factory.changeCounter();
        step.act();
        if (step.moves) {
            EXPECT_GT(factory.changeCounter(), before);
        } else {
            EXPECT_EQ(factory.changeCounter(), before);
        }
    }
}

class MappingFactoryChangeCounterTest : public ::testing::Test {
protected:
    // How a value reaches the setting; returns false where the path does not
    // apply (no setter, no command).
    using Write = std::function<bool(MappingFactory&, const MappingSetting&, double)>;

    struct Path {
        const char* name;
        Write write;
    };

    // A fresh factory of the type, on the rig's zone.
    MappingFactory* freshFactory(int type) {
        rig.zone->removeAllMappingFactories();
        MappingFactory* factory = rig.zone->createMappingFactory(type);
        if (factory != nullptr)
            rig.zone->addMappingFactory(factory, true);
        return factory;
    }

    bool byEditor(MappingFactory& factory, const MappingSetting& setting, double value) {
        if (setting.set == nullptr)
            return false;
        factory.setSetting(factory.settingIndex(setting.key), value);
        return true;
    }

    bool byCommand(MappingFactory& factory, const MappingSetting& setting, double value) {
        if (setting.oscCommand == nullptr)
            return false;
        Command arguments;
        if (setting.oscTypeTag() == 'f')
            arguments.f(static_cast<float>(value));
        else
            arguments.i(static_cast<int>(value));
        EXPECT_EQ(command(factory, setting.oscCommand, arguments), 0);
        return true;
    }

    bool byPreset(MappingFactory& factory, const MappingSetting& setting, double value) {
        const std::unique_ptr<juce::XmlElement> preset(factory.getPreset());
        juce::XmlElement* entry = valueOf(*preset, setting.key);
        if (entry == nullptr)
            return false; // a key the type writes only in some states
        entry->setAttribute("val", setting.isFloating() ? juce::String(value, 6)
                                                        : juce::String(static_cast<int>(value)));
        EXPECT_TRUE(factory.loadPreset(preset.get()));
        return true;
    }

    // A command to the factory through the zone's route; its "/result".
    int command(MappingFactory& factory, const char* path, const Command& arguments) {
        const std::string route = "/mapping/" + factory.getShortName() + path;
        return resultCode(rig.zone->handleControlMessage(route.c_str(), arguments.types(),
                                                         arguments.count(), arguments.values(),
                                                         arguments.message()));
    }

    ZoneRig rig;
};

TEST_F(MappingFactoryChangeCounterTest, EveryPathMovesTheCounterOnlyForANewValue) {
    const Path paths[] = {
        {"editor", [this](MappingFactory& f, const MappingSetting& s,
                          double v) { return byEditor(f, s, v); }},
        {"command", [this](MappingFactory& f, const MappingSetting& s,
                           double v) { return byCommand(f, s, v); }},
        {"preset", [this](MappingFactory& f, const MappingSetting& s,
                          double v) { return byPreset(f, s, v); }},
    };
    int moved = 0;
    for (int type = 0; type < MidiKeyboardSegment::kNumMappingTypes; ++type) {
        MappingFactory* probe = freshFactory(type);
        ASSERT_NE(probe, nullptr) << typeName(type);
        const std::size_t count = probe->settings().size();
        for (std::size_t index = 0; index < count; ++index) {
            for (const Path& path : paths) {
                MappingFactory* factory = freshFactory(type);
                ASSERT_NE(factory, nullptr);
                const MappingSetting& setting = factory->settings()[index];
                SCOPED_TRACE(typeName(type) + " " + setting.key + " by " + path.name);
                const int at = static_cast<int>(index);
                const double current = factory->settingValue(at);

                const std::uint64_t start = factory->changeCounter();
                if (!path.write(*factory, setting, current))
                    continue;
                EXPECT_EQ(factory->changeCounter(), start) << "the same value moved it";

                const double other = otherValue(setting, current);
                ASSERT_TRUE(path.write(*factory, setting, other));
                if (factory->settingValue(at) == current) {
                    // A setting that its type sets up by its own rules after
                    // a preset has loaded (the input range of the pitch
                    // wheel types) keeps its value; the load may count the
                    // step in between, which costs a reader one look.
                    continue;
                }
                EXPECT_GT(factory->changeCounter(), start) << "a new value left it";
                ++moved;

                // Writing the new value once more is no change either.
                const std::uint64_t afterChange = factory->changeCounter();
                path.write(*factory, setting, factory->settingValue(at));
                EXPECT_EQ(factory->changeCounter(), afterChange);
            }
        }
    }
    // Every setting of the seven types on most of its paths.
    RecordProperty("moved", moved);
    EXPECT_GT(moved, 150);
}

TEST_F(MappingFactoryChangeCounterTest, AnUnchangedPresetLoadLeavesTheCounter) {
    for (int type = 0; type < MidiKeyboardSegment::kNumMappingTypes; ++type) {
        SCOPED_TRACE(typeName(type));
        MappingFactory* factory = freshFactory(type);
        ASSERT_NE(factory, nullptr);
        // Away from the defaults, where a load passes through other values
        // on its way (the converter set-up before the type's own settings).
        const std::vector<MappingSetting>& table = factory->settings();
        for (std::size_t index = 0; index < table.size(); ++index) {
            const int at = static_cast<int>(index);
            factory->setSetting(at, otherValue(table[index], factory->settingValue(at)));
        }
        const std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
        const std::uint64_t start = factory->changeCounter();
        ASSERT_TRUE(factory->loadPreset(preset.get()));
        ASSERT_TRUE(factory->loadPreset(preset.get()));
        EXPECT_EQ(factory->changeCounter(), start);

        // The control name alone is a change too.
        preset->getChildByAttribute("name", "controlName")->setAttribute("val", "/elsewhere");
        ASSERT_TRUE(factory->loadPreset(preset.get()));
        EXPECT_GT(factory->changeCounter(), start);

        // A preset that fails to load changes nothing.
        const std::uint64_t loaded = factory->changeCounter();
        EXPECT_FALSE(factory->loadPreset(nullptr));
        EXPECT_EQ(factory->changeCounter(), loaded);
    }
}

TEST_F(MappingFactoryChangeCounterTest, BypassAndNameMoveItOnlyWhenTheyChange) {
    MappingFactory* factory = freshFactory(0);
    ASSERT_NE(factory, nullptr);
    const std::string name = factory->getShortName();
    ASSERT_FALSE(name.empty());

    const std::vector<Step> steps = {
        {"bypass off again", [&] { factory->setBypassed(false); }, false},
        {"bypass on", [&] { factory->setBypassed(true); }, true},
        {"bypass on again", [&] { factory->setBypassed(true); }, false},
        {"bypass off", [&] { factory->setBypassed(false); }, true},
        {"same name", [&] { factory->setName(name); }, false},
        {"empty name (ignored)", [&] { factory->setName(""); }, false},
        {"new name", [&] { factory->setName("renamed"); }, true},
    };
    expectSteps(*factory, steps);
}

// The release angle type's bursts are outside its table; its editor writes
// them through their own setters.
TEST_F(MappingFactoryChangeCounterTest, ReleaseAngleBurstSettersMoveItOnlyForNewValues) {
    SonatileReleaseAngleMappingFactory* factory =
        rig.addFactory<SonatileReleaseAngleMappingFactory>();
    const int note = factory->upNote(0);
    const int velocity = factory->downVelocity(1);
    const std::vector<Step> steps = {
        {"same up note", [&] { factory->setUpNote(0, note); }, false},
        {"new up note", [&] { factory->setUpNote(0, note == 64 ? 65 : 64); }, true},
        {"same down velocity", [&] { factory->setDownVelocity(1, velocity); }, false},
        {"new down velocity", [&] { factory->setDownVelocity(1, velocity == 90 ? 91 : 90); }, true},
        {"slot out of range", [&] { factory->setUpNote(99, 60); }, false},
    };
    expectSteps(*factory, steps);
}

// The commands of several arguments, written by hand in their types: the
// first sending of `first` may change the factory, a second one must not,
// and `second` must.
struct Sent {
    const char* path;
    std::function<void(Command&)> arguments;
};
struct HandWritten {
    const char* type;
    Sent first;
    Sent second;
};

TEST_F(MappingFactoryChangeCounterTest, CommandsOfSeveralArgumentsMoveItOnlyForNewValues) {
    const auto none = [](Command&) {};
    const Sent fixed{"/set-bend-fixed-endpoints", [](Command& c) { c.f(0.25f).f(0.05f); }};
    const HandWritten commands[] = {
        {"Control",
         {"/set-ignores-multiple-fingers", [](Command& c) { c.i(1).i(1); }},
         {"/set-ignores-multiple-fingers", [](Command& c) { c.i(0).i(1); }}},
        {"Control",
         {"/set-direction", [](Command& c) { c.s("reverse"); }},
         {"/set-direction", [](Command& c) { c.s("normal"); }}},
        {"Control",
         {"/set-midi-controller", [](Command& c) { c.i(7); }},
         {"/set-midi-controller", [](Command& c) { c.i(9); }}},
        {"Control",
         {"/set-midi-controller", [](Command& c) { c.i(7).i(0); }},
         {"/set-midi-controller", [](Command& c) { c.i(7).i(1); }}},
        {"Pitch Bend",
         {"/set-bend-ignores-multiple-fingers", [](Command& c) { c.i(1).i(1); }},
         {"/set-bend-ignores-multiple-fingers", [](Command& c) { c.i(1).i(0); }}},
        {"Pitch Bend",
         fixed,
         {"/set-bend-fixed-endpoints", [](Command& c) { c.f(0.5f).f(0.05f); }}},
        {"Pitch Bend", fixed, {"/set-bend-variable-endpoints", none}},
        {"Pitch Bend", {"/set-bend-variable-endpoints", none}, fixed},
    };
    for (const HandWritten& hand : commands) {
        SCOPED_TRACE(std::string(hand.type) + " " + hand.first.path + " then " + hand.second.path);
        int type = -1;
        for (int t = 0; t < MidiKeyboardSegment::kNumMappingTypes; ++t)
            if (typeName(t) == hand.type)
                type = t;
        ASSERT_GE(type, 0);
        MappingFactory* factory = freshFactory(type);
        ASSERT_NE(factory, nullptr);
        const auto send = [&](const Sent& sent) {
            Command arguments;
            sent.arguments(arguments);
            return command(*factory, sent.path, arguments);
        };

        ASSERT_EQ(send(hand.first), 0);
        const std::uint64_t start = factory->changeCounter();
        ASSERT_EQ(send(hand.first), 0);
        EXPECT_EQ(factory->changeCounter(), start) << "the same values moved it";
        ASSERT_EQ(send(hand.second), 0);
        EXPECT_GT(factory->changeCounter(), start) << "new values left it";
    }
}

} // namespace
