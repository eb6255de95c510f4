/*
 * Binds two choice boxes and a toggle to the settings table through the factory class's key
 * constants, so the choices and limits come from the table, and synchronises once all three exist.
 */
#include "gui/editors/SonatileKeyDivisionMappingShortEditor.h"

#include "mappings/keydivision/SonatileKeyDivisionMappingFactory.h"

SonatileKeyDivisionMappingShortEditor::SonatileKeyDivisionMappingShortEditor(
    const MappingFactoryHandle& handle)
    : MappingSettingsEditorComponent(handle) {
    using F = SonatileKeyDivisionMappingFactory;
    addLabel("Tuning:", labelCell(0, 0));
    addSettingChoiceBox("Tuning:", controlCell(0, 0, 2), F::kTuningKey);
    addLabel("Control:", labelCell(0, 1));
    addSettingChoiceBox("Control:", controlCell(0, 1, 2), F::kDetectionModeKey);
    addSettingToggle("Retriggerable", rowCell(2), F::kRetriggerKey);

    setSize(328, 71);
    synchronize();
}
