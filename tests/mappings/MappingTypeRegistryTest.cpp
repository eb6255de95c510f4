// The mapping-type registry: each type's names agree with the factory it
// builds, so that a preset element written by a factory is read back as the
// same type.

#include "mappings/MappingTypeRegistry.h"

#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>

namespace {

// Closes the circle from index to preset name, back to the index, and on to the type attribute the
// built factory writes.
TEST(MappingTypeRegistry, EachTypeBuildsAFactoryThatWritesItsOwnPresetType) {
    PianoKeyboard keyboard;
    MidiKeyboardSegment zone(keyboard);
    std::set<std::string> presetNames;
    for (int type = 0; type < MappingTypeRegistry::kNumTypes; ++type) {
        SCOPED_TRACE("type " + std::to_string(type));
        const std::string presetName = MappingTypeRegistry::presetName(type);
        EXPECT_FALSE(MappingTypeRegistry::typeName(type).empty());
        // insert() reports false for a name already in the set, so two types sharing a preset name
        // fail here.
        EXPECT_TRUE(presetNames.insert(presetName).second);
        EXPECT_EQ(MappingTypeRegistry::typeIndex(presetName), type);

        // The factory is not added to the zone, so the test owns it and deletes it before the zone
        // and keyboard go.
        std::unique_ptr<MappingFactory> factory(
            MappingTypeRegistry::createFactory(type, keyboard, zone));
        ASSERT_NE(factory, nullptr);
        const std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
        ASSERT_NE(preset, nullptr);
        EXPECT_EQ(preset->getStringAttribute("type").toStdString(), presetName);
    }
}

TEST(MappingTypeRegistry, UnknownTypesHaveNoNamesAndNoFactory) {
    PianoKeyboard keyboard;
    MidiKeyboardSegment zone(keyboard);
    // -1 and kNumTypes are the nearest values outside the valid range of 0 to kNumTypes - 1.
    for (const int type : {-1, MappingTypeRegistry::kNumTypes, 1000}) {
        EXPECT_EQ(MappingTypeRegistry::typeName(type), "");
        EXPECT_EQ(MappingTypeRegistry::presetName(type), "");
        EXPECT_EQ(MappingTypeRegistry::createFactory(type, keyboard, zone), nullptr);
    }
    // A failed lookup gives -1, which the functions above take as an unknown type in turn.
    for (const char* name : {"", "Theremin", "control", "Pitch Bend"})
        EXPECT_EQ(MappingTypeRegistry::typeIndex(name), -1) << name;
}

} // namespace
