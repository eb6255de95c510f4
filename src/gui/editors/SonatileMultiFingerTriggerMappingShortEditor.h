#pragma once

#include "gui/editors/MappingSettingsEditorComponent.h"

// The multi-finger trigger's compact editor: how many touches, tapped how
// many times, trigger which note (the key's own or a fixed one), and whether
// the release sends too.
//
// Message thread only.
class SonatileMultiFingerTriggerMappingShortEditor : public MappingSettingsEditorComponent {
public:
    explicit SonatileMultiFingerTriggerMappingShortEditor(const MappingFactoryHandle& handle);

    // The "Note:" box's id of the key's own note; notes 0-127 are ids 1-128.
    static constexpr int kSameNoteId = 256;
};
