#pragma once

#include "gui/MappingEditorComponent.h"
#include "gui/MappingFactoryHandle.h"

#include <memory>

class MappingFactory;

// Which editors each mapping type has, and building them: the windows'
// table by mapping type (the engine's factories know nothing of editors).
// The factory is only looked at for its type; the editor reaches it later
// through the handle.
//
// Message thread only.
class MappingEditorRegistry {
public:
    static bool hasShortEditor(MappingFactory& factory);
    static bool hasExtendedEditor(MappingFactory& factory);
    // The editor for the factory, or null when its type has none.
    static std::unique_ptr<MappingEditorComponent>
    createShortEditor(MappingFactory& factory, const MappingFactoryHandle& handle);
    static std::unique_ptr<MappingEditorComponent>
    createExtendedEditor(MappingFactory& factory, const MappingFactoryHandle& handle);
};
