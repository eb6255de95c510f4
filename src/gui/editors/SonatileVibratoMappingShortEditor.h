#pragma once

#include "gui/editors/MappingSettingsEditorComponent.h"

// The vibrato's compact editor: its range, its onset threshold across the
// key and the controller it drives (the pitch wheel or a MIDI controller).
//
// Message thread only.
class SonatileVibratoMappingShortEditor : public MappingSettingsEditorComponent {
public:
    explicit SonatileVibratoMappingShortEditor(const MappingFactoryHandle& handle);
};
