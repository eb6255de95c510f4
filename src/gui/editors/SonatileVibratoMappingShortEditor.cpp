/*
 * Binds the vibrato's range, onset threshold and controller to the settings table, filling the
 * controller box before the first synchronisation so that the stored number can find its item.
 */
#include "gui/editors/SonatileVibratoMappingShortEditor.h"

SonatileVibratoMappingShortEditor::SonatileVibratoMappingShortEditor(
    const MappingFactoryHandle& handle)
    : MappingSettingsEditorComponent(handle) {
    addLabel("Range:", labelCell(0, 0));
    addSettingField("Range:", controlCell(0, 0), "vibratoRange");
    addLabel("Threshold:", labelCell(1, 0));
    addSettingField("Threshold:", controlCell(1, 0), "vibratoOnsetThresholdX");

    addLabel("Control:", labelCell(0, 1));
    juce::ComboBox& control =
        addChoiceBox("Control:", controlCell(0, 1, 2), setting("vibratoControl"),
                     settingWriter("vibratoControl"));
    // Ids equal the stored numbers, with 128 for the pitch wheel above the controllers' 1 to 120.
    control.addItem("Pitch Wheel", 128);
    for (int controller = 1; controller <= 120; ++controller)
        control.addItem(juce::String(controller), controller);

    setSize(328, 71);
    synchronize();
}
