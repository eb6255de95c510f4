#pragma once

#include "gui/editors/MappingSettingsEditorComponent.h"

// The split key's compact editor: the tuning, what picks a key's segment
// (where it is touched, how many fingers, or both), and retriggering.
//
// Message thread only.
class SonatileKeyDivisionMappingShortEditor : public MappingSettingsEditorComponent {
public:
    explicit SonatileKeyDivisionMappingShortEditor(const MappingFactoryHandle& handle);
};
