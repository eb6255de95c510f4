#include "gui/MappingEditorRegistry.h"

// No editor is built yet: every type shows "(no settings)".

bool MappingEditorRegistry::hasShortEditor(MappingFactory&) {
    return false;
}

bool MappingEditorRegistry::hasExtendedEditor(MappingFactory&) {
    return false;
}

std::unique_ptr<MappingEditorComponent>
MappingEditorRegistry::createShortEditor(MappingFactory&, const MappingFactoryHandle&) {
    return nullptr;
}

std::unique_ptr<MappingEditorComponent>
MappingEditorRegistry::createExtendedEditor(MappingFactory&, const MappingFactoryHandle&) {
    return nullptr;
}
