#pragma once

#include "gui/editors/MappingSettingsEditorComponent.h"

// The pitch bend's compact editor: the bend range, the dead zone, and
// whether the endpoints are variable or fixed. Choosing fixed endpoints
// takes the current threshold as the distance that enables the bend.
//
// Message thread only.
class SonatilePitchBendMappingShortEditor : public MappingSettingsEditorComponent {
public:
    explicit SonatilePitchBendMappingShortEditor(const MappingFactoryHandle& handle);
};
