#pragma once

#include <string>

class MappingFactory;
class MappingZone;
class PianoKeyboard;

// The seven mapping types a zone can hold, by type index (0-6, the order of
// "/add-mapping" and of the user interface's list): each type's display
// name, the "type" attribute of its preset element, and how to build its
// factory. Zones ask here instead of knowing the types themselves.
// Stateless; any thread.
class MappingTypeRegistry {
public:
    static constexpr int kNumTypes = 7;

    // Display name of a type 0-6, "" otherwise.
    static std::string typeName(int typeIndex);
    // The preset "type" attribute of a type 0-6, "" otherwise.
    static std::string presetName(int typeIndex);
    // The type index of a preset "type" attribute, -1 when unknown.
    static int typeIndex(const std::string& presetName);

    // A new factory of the type for a zone of the keyboard, or null for an
    // index outside 0-6. The caller owns it. Message or OSC thread.
    static MappingFactory* createFactory(int typeIndex, PianoKeyboard& keyboard, MappingZone& zone);
};
