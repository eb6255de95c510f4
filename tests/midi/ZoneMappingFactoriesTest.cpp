// The zone building real mapping factories: by type, through "/add-mapping",
// and from preset elements.

#include "midi/ZoneTestSupport.h"

#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>
#include <limits>
#include <memory>
#include <set>
#include <string>

namespace {

using zone_test::Command;
using zone_test::resultCode;

class ZoneMappingFactoriesTest : public ::testing::Test {
protected:
    // The port number shows up in the factories' control paths: port 3 gives
    // "/sonatiles/mapping/segment3/".
    ZoneMappingFactoriesTest() { zone.setOutputPort(3); }

    // Hands the zone a path and arguments directly, without any OSC transport, and returns the
    // reply for resultCode to read.
    OscMessage* command(const char* path, const Command& c) {
        return zone.handleControlMessage(path, c.types(), c.count(), c.values(), c.message());
    }

    PianoKeyboard keyboard;
    MidiKeyboardSegment zone{keyboard};
};

TEST_F(ZoneMappingFactoriesTest, EveryTypeIsBuiltNamedAndAdded) {
    // Indexed by the type number passed to createMappingFactory, so the order must follow the
    // types.
    const char* const names[] = {
        "Control",      "Vibrato",       "Pitch\nBend", "Split\nKeys", "Multi-Finger\nTrigger",
        "Onset\nAngle", "Release\nAngle"};
    std::set<std::string> shortNames;
    for (int type = 0; type < 7; ++type) {
        MappingFactory* factory = zone.createMappingFactory(type);
        ASSERT_NE(factory, nullptr) << "type " << type;
        EXPECT_EQ(factory->getName(), names[type]);
        // Creating a factory does not add it to the zone. The short name and the control path
        // built from it are checked only after this call.
        zone.addMappingFactory(factory, true);
        EXPECT_FALSE(factory->getShortName().empty());
        // insert() reports false for a name already in the set, so two factories sharing a short
        // name fail here.
        EXPECT_TRUE(shortNames.insert(factory->getShortName()).second);
        EXPECT_EQ(factory->getControlName(),
                  "/sonatiles/mapping/segment3/" + factory->getShortName());
    }
    // Types just outside 0-6 on either side give null and add nothing, as the counts of seven
    // below confirm.
    EXPECT_EQ(zone.createMappingFactory(7), nullptr);
    EXPECT_EQ(zone.createMappingFactory(-1), nullptr);
    EXPECT_EQ(zone.mappingFactories().size(), 7u);
    EXPECT_EQ(zone.splitter().factories().size(), 7u);

    zone.removeAllMappingFactories();
    EXPECT_TRUE(zone.mappingFactories().empty());
}

// Two vibrato factories added without a name must still be told apart, since commands are
// addressed by short name. The optional string after the type sets that name instead.
TEST_F(ZoneMappingFactoriesTest, AddMappingCommandGivesDistinctAutomaticNames) {
    EXPECT_EQ(resultCode(command("/add-mapping", Command().i(1))), 0);
    EXPECT_EQ(resultCode(command("/add-mapping", Command().i(1))), 0);
    EXPECT_EQ(resultCode(command("/add-mapping", Command().i(0).s("expression"))), 0);

    const std::vector<MappingFactory*> factories = zone.mappingFactories();
    ASSERT_EQ(factories.size(), 3u);
    EXPECT_NE(factories[0]->getShortName(), factories[1]->getShortName());
    EXPECT_EQ(factories[2]->getShortName(), "expression");
    // Commands reach a factory by its short name.
    const std::string bypass = "/mapping/expression/set-bypass";
    EXPECT_EQ(resultCode(command(bypass.c_str(), Command().i(1))), 0);
    EXPECT_EQ(factories[2]->bypassState(), MappingFactory::Bypassed);
}

TEST_F(ZoneMappingFactoriesTest, PresetWithEveryTypeRoundTrips) {
    for (int type = 0; type < 7; ++type)
        zone.addMappingFactory(zone.createMappingFactory(type), true);
    const std::unique_ptr<juce::XmlElement> saved = zone.getPreset();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->getNumChildElements(), 8); // Properties + seven factories

    MidiKeyboardSegment restored(keyboard);
    restored.setOutputPort(3);
    ASSERT_TRUE(restored.loadPreset(*saved));
    EXPECT_EQ(restored.mappingFactories().size(), 7u);
    const std::unique_ptr<juce::XmlElement> again = restored.getPreset();
    // The false makes attribute order count too, so the second preset must match the first in the
    // order of its attributes as well as in content.
    EXPECT_TRUE(again->isEquivalentTo(saved.get(), false)) << saved->toString() << "\n---\n"
                                                           << again->toString();
}

// Two kinds of bad preset are treated differently: an unknown type is passed over and the rest
// loads, while a known type with a missing key fails the whole load.
TEST_F(ZoneMappingFactoriesTest, UnknownTypesAreSkippedAndABrokenFactoryFailsTheLoad) {
    zone.addMappingFactory(zone.createMappingFactory(1), true);
    std::unique_ptr<juce::XmlElement> preset = zone.getPreset();
    auto* unknown = new juce::XmlElement("MappingFactory");
    unknown->setAttribute("type", "Theremin");
    // The preset takes ownership of the element. Placed first, it is met before the vibrato
    // factory, so loading has to carry on past it.
    preset->prependChildElement(unknown);

    MidiKeyboardSegment restored(keyboard);
    ASSERT_TRUE(restored.loadPreset(*preset));
    ASSERT_EQ(restored.mappingFactories().size(), 1u);
    EXPECT_EQ(restored.mappingFactories()[0]->getName(), "Vibrato");

    // Without one of its common keys the vibrato factory cannot load.
    juce::XmlElement* vibrato = preset->getChildByAttribute("type", "Vibrato");
    ASSERT_NE(vibrato, nullptr);
    // The true deletes the removed element. The unknown type is still in the preset, but it loaded
    // above, so the failure below comes from the missing key alone.
    vibrato->removeChildElement(vibrato->getChildByAttribute("name", "activeNotes"), true);
    MidiKeyboardSegment broken(keyboard);
    EXPECT_FALSE(broken.loadPreset(*preset));
    // A failed load leaves no factory behind in the zone.
    EXPECT_TRUE(broken.mappingFactories().empty());
}

// A setting given a number that is not finite, by the zone's or a factory's
// command, fails and changes nothing: NaN would otherwise be stored, played
// and saved.
TEST_F(ZoneMappingFactoriesTest, SettingsRefuseNumbersThatAreNotFinite) {
    for (int type = 0; type < 7; ++type)
        zone.addMappingFactory(zone.createMappingFactory(type), true);
    // Added in type order, so a type number is also the index of its factory in this list.
    const std::vector<MappingFactory*> factories = zone.mappingFactories();

    const struct {
        int type; // the factory's type, or -1 for the zone's own command
        const char* command;
        // How many floats the command takes; each position is tested in turn.
        int floats;
    } cases[] = {
        {-1, "/set-pitchwheel-range", 1}, {0, "/set-input-range-min", 1},
        {0, "/set-input-range-max", 1},   {0, "/set-input-range-center", 1},
        {0, "/set-output-range-min", 1},  {0, "/set-output-range-max", 1},
        {0, "/set-output-default", 1},    {1, "/set-vibrato-range", 1},
        {1, "/set-vibrato-prescaler", 1}, {1, "/set-vibrato-timeout", 1},
        {1, "/set-vibrato-threshold", 1}, {2, "/set-bend-range", 1},
        {2, "/set-bend-threshold", 1},    {2, "/set-bend-fixed-endpoints", 2},
    };
    const float notNumbers[] = {std::numeric_limits<float>::quiet_NaN(),
                                std::numeric_limits<float>::infinity(),
                                -std::numeric_limits<float>::infinity()};
    for (const auto& c : cases) {
        const std::string path = c.type < 0
                                     ? std::string(c.command)
                                     : "/mapping/" + factories[c.type]->getShortName() + c.command;
        // Taken anew for each case, because the valid command ending the previous case may have
        // changed a setting.
        const std::unique_ptr<juce::XmlElement> before = zone.getPreset();
        for (const float notNumber : notNumbers) {
            for (int at = 0; at < c.floats; ++at) {
                SCOPED_TRACE(path + " " + std::to_string(notNumber) + " at " + std::to_string(at));
                Command arguments;
                // Only one argument is bad at a time. For the two-float command this gives (NaN,
                // 0.5) and then (0.5, NaN), so a check of the first value alone would not pass.
                for (int i = 0; i < c.floats; ++i)
                    arguments.f(i == at ? notNumber : 0.5f);
                EXPECT_EQ(resultCode(command(path.c_str(), arguments)), 1);
                // The result code alone could hide a value stored before the refusal; comparing
                // whole presets also catches a change to some other setting.
                EXPECT_TRUE(zone.getPreset()->isEquivalentTo(before.get(), false));
            }
        }
        // The same command with a number works.
        Command number;
        for (int i = 0; i < c.floats; ++i)
            number.f(0.5f);
        // Success with 0.5 shows that the refusals above came from the value and not from a wrong
        // path or argument count.
        EXPECT_EQ(resultCode(command(path.c_str(), number)), 0) << path;
    }
}

} // namespace
