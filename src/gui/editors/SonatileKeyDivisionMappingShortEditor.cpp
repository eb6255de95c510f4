/*
 * Binds two choice boxes and a toggle directly to settings of the table, which supplies the boxes'
 * items, and synchronises once all three exist.
 */
#include "gui/editors/SonatileKeyDivisionMappingShortEditor.h"

SonatileKeyDivisionMappingShortEditor::SonatileKeyDivisionMappingShortEditor(
    const MappingFactoryHandle& handle)
    : MappingSettingsEditorComponent(handle) {
    addLabel("Tuning:", labelCell(0, 0));
    addSettingChoiceBox("Tuning:", controlCell(0, 0, 2), "tuning");
    addLabel("Control:", labelCell(0, 1));
    addSettingChoiceBox("Control:", controlCell(0, 1, 2), "detectionMode");
    addSettingToggle("Retriggerable", rowCell(2), "retrigger");

    setSize(328, 71);
    synchronize();
}
