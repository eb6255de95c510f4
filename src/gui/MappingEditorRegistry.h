#pragma once

#include "gui/MappingEditorComponent.h"
#include "gui/MappingFactoryHandle.h"

#include <memory>

class MappingSettingsView;

// Which editors each mapping type has, and building them: the windows'
// table by mapping type (the engine's factories know nothing of editors).
// The factory's view is only looked at for its type (MappingSettingsView::
// typeName); the editor reaches the factory later
// through the handle.
//
// Message thread only.
class MappingEditorRegistry {
public:
    static bool hasShortEditor(MappingSettingsView& factory);
    static bool hasExtendedEditor(MappingSettingsView& factory);
    // The editor for the factory, or null when its type has none.
    static std::unique_ptr<MappingEditorComponent>
    createShortEditor(MappingSettingsView& factory, const MappingFactoryHandle& handle);
    static std::unique_ptr<MappingEditorComponent>
    createExtendedEditor(MappingSettingsView& factory, const MappingFactoryHandle& handle);
};
