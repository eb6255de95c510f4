/*
 * Finds the editors for a mapping by looking its type name up in a constant table of creator
 * functions. The has and create methods share that lookup, so they agree on which editors exist. A
 * missing entry and a null creator are treated alike: false from the former, a null pointer from
 * the latter.
 */
#include "gui/MappingEditorRegistry.h"

#include "gui/editors/SonatileControlMappingExtendedEditor.h"
#include "gui/editors/SonatileControlMappingShortEditor.h"
#include "gui/editors/SonatileKeyDivisionMappingShortEditor.h"
#include "gui/editors/SonatileMultiFingerTriggerMappingShortEditor.h"
#include "gui/editors/SonatilePitchBendMappingShortEditor.h"
#include "gui/editors/SonatileReleaseAngleMappingExtendedEditor.h"
#include "gui/editors/SonatileVibratoMappingShortEditor.h"

#include <string>

namespace {

using Creator = std::unique_ptr<MappingEditorComponent> (*)(const MappingFactoryHandle&);

// One mapping type's editors; null where it has none. A type not listed
// (the onset angle) has neither.
struct Entry {
    const char* typeName; // as MappingSettingsView::typeName gives it
    Creator shortEditor;
    Creator extendedEditor;
};

// Gives every editor class the same plain function signature, so the table can hold a pointer to
// it. Editor must be constructible from a handle.
template <class Editor>
std::unique_ptr<MappingEditorComponent> create(const MappingFactoryHandle& handle) {
    return std::make_unique<Editor>(handle);
}

// ReleaseAngle, for example, has no short editor, so hasShortEditor gives false and
// hasExtendedEditor true.
const Entry kEntries[] = {
    {"Vibrato", &create<SonatileVibratoMappingShortEditor>, nullptr},
    {"PitchBend", &create<SonatilePitchBendMappingShortEditor>, nullptr},
    {"Control", &create<SonatileControlMappingShortEditor>,
     &create<SonatileControlMappingExtendedEditor>},
    {"MultiFingerTrigger", &create<SonatileMultiFingerTriggerMappingShortEditor>, nullptr},
    {"KeyDivision", &create<SonatileKeyDivisionMappingShortEditor>, nullptr},
    {"ReleaseAngle", nullptr, &create<SonatileReleaseAngleMappingExtendedEditor>},
};

// The std::string makes the comparison one of text, case included, not of pointers. The result
// points into the static table and stays valid.
const Entry* entryFor(MappingSettingsView& factory) {
    const std::string type = factory.typeName();
    for (const Entry& entry : kEntries)
        if (type == entry.typeName)
            return &entry;
    return nullptr;
}

} // namespace

bool MappingEditorRegistry::hasShortEditor(MappingSettingsView& factory) {
    const Entry* entry = entryFor(factory);
    return entry != nullptr && entry->shortEditor != nullptr;
}

bool MappingEditorRegistry::hasExtendedEditor(MappingSettingsView& factory) {
    const Entry* entry = entryFor(factory);
    return entry != nullptr && entry->extendedEditor != nullptr;
}

// The factory only selects the entry; the editor itself receives the handle. The caller owns the
// result and must expect null.
std::unique_ptr<MappingEditorComponent>
MappingEditorRegistry::createShortEditor(MappingSettingsView& factory,
                                         const MappingFactoryHandle& handle) {
    const Entry* entry = entryFor(factory);
    if (entry == nullptr || entry->shortEditor == nullptr)
        return nullptr;
    return entry->shortEditor(handle);
}

// For "Vibrato" the entry is found but its extended creator is null, so the result is null.
std::unique_ptr<MappingEditorComponent>
MappingEditorRegistry::createExtendedEditor(MappingSettingsView& factory,
                                            const MappingFactoryHandle& handle) {
    const Entry* entry = entryFor(factory);
    if (entry == nullptr || entry->extendedEditor == nullptr)
        return nullptr;
    return entry->extendedEditor(handle);
}
