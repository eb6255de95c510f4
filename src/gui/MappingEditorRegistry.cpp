/*
 * Picks a mapping type's editors from a static table. Each public method finds the factory's row
 * through entryFor, which tries the rows' type tests in order, and then looks at one of the two
 * creator fields. The has and create methods read the same fields, so their answers agree for a
 * given factory. Supporting another type takes one more row in kEntries.
 */
#include "gui/MappingEditorRegistry.h"

#include "gui/editors/SonatileControlMappingExtendedEditor.h"
#include "gui/editors/SonatileControlMappingShortEditor.h"
#include "gui/editors/SonatileKeyDivisionMappingShortEditor.h"
#include "gui/editors/SonatileMultiFingerTriggerMappingShortEditor.h"
#include "gui/editors/SonatilePitchBendMappingShortEditor.h"
#include "gui/editors/SonatileReleaseAngleMappingExtendedEditor.h"
#include "gui/editors/SonatileVibratoMappingShortEditor.h"
#include "mappings/control/SonatileControlMappingFactory.h"
#include "mappings/keydivision/SonatileKeyDivisionMappingFactory.h"
#include "mappings/multifinger/SonatileMultiFingerTriggerMappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/releaseangle/SonatileReleaseAngleMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"

namespace {

using Creator = std::unique_ptr<MappingEditorComponent> (*)(const MappingFactoryHandle&);

// One mapping type's editors; null where it has none. A type not listed
// (the onset angle) has neither.
struct Entry {
    // Tests whether a factory belongs to this row; it must not be null, since entryFor calls it
    // unchecked.
    bool (*isType)(MappingFactory&);
    Creator shortEditor;
    Creator extendedEditor;
};

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing. It also accepts
// classes derived from Factory.
template <class Factory> bool isA(MappingFactory& factory) {
    return dynamic_cast<Factory*>(&factory) != nullptr;
}

// Each instantiation has the same signature, so its address fits Creator whatever the editor
// class. The result converts to the base pointer, whose virtual destructor deletes the editor
// correctly.
template <class Editor>
std::unique_ptr<MappingEditorComponent> create(const MappingFactoryHandle& handle) {
    return std::make_unique<Editor>(handle);
}

// The first matching row wins, so a factory class derived from another listed one would have to
// come before it. For example, the release angle row has a null short creator: hasShortEditor
// gives false and hasExtendedEditor gives true.
const Entry kEntries[] = {
    {&isA<SonatileVibratoMappingFactory>, &create<SonatileVibratoMappingShortEditor>, nullptr},
    {&isA<SonatilePitchBendMappingFactory>, &create<SonatilePitchBendMappingShortEditor>, nullptr},
    {&isA<SonatileControlMappingFactory>, &create<SonatileControlMappingShortEditor>,
     &create<SonatileControlMappingExtendedEditor>},
    {&isA<SonatileMultiFingerTriggerMappingFactory>,
     &create<SonatileMultiFingerTriggerMappingShortEditor>, nullptr},
    {&isA<SonatileKeyDivisionMappingFactory>, &create<SonatileKeyDivisionMappingShortEditor>,
     nullptr},
    {&isA<SonatileReleaseAngleMappingFactory>, nullptr,
     &create<SonatileReleaseAngleMappingExtendedEditor>},
};

// The returned pointer refers to the static table, so callers need not free it; null means no row
// matched.
const Entry* entryFor(MappingFactory& factory) {
    for (const Entry& entry : kEntries)
        if (entry.isType(factory))
            return &entry;
    return nullptr;
}

} // namespace

bool MappingEditorRegistry::hasShortEditor(MappingFactory& factory) {
    const Entry* entry = entryFor(factory);
    // Two different nulls mean no editor: the type has no row, or its row lacks this kind.
    return entry != nullptr && entry->shortEditor != nullptr;
}

bool MappingEditorRegistry::hasExtendedEditor(MappingFactory& factory) {
    const Entry* entry = entryFor(factory);
    return entry != nullptr && entry->extendedEditor != nullptr;
}

std::unique_ptr<MappingEditorComponent>
MappingEditorRegistry::createShortEditor(MappingFactory& factory,
                                         const MappingFactoryHandle& handle) {
    // The factory only selects the row, while the editor receives the handle. Both must therefore
    // name the same factory, or an editor of the wrong type is built.
    const Entry* entry = entryFor(factory);
    if (entry == nullptr || entry->shortEditor == nullptr)
        return nullptr;
    return entry->shortEditor(handle);
}

std::unique_ptr<MappingEditorComponent>
MappingEditorRegistry::createExtendedEditor(MappingFactory& factory,
                                            const MappingFactoryHandle& handle) {
    const Entry* entry = entryFor(factory);
    if (entry == nullptr || entry->extendedEditor == nullptr)
        return nullptr;
    return entry->extendedEditor(handle);
}
