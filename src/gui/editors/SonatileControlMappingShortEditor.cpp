/*
 * Creates the controls that the compact and the extended editor share, at the places a Layout
 * gives. The public constructor passes the compact layout to the protected one, then sizes and
 * synchronises; a derived editor calls the protected one directly and must do both itself after
 * adding its own controls.
 */
#include "gui/editors/SonatileControlMappingShortEditor.h"

#include "app/MappingSettingsView.h"

SonatileControlMappingShortEditor::SonatileControlMappingShortEditor(
    const MappingFactoryHandle& handle)
    : SonatileControlMappingShortEditor(handle, compactLayout()) {
    setSize(328, 71);
    synchronize();
}

SonatileControlMappingShortEditor::Layout SonatileControlMappingShortEditor::compactLayout() {
    // The two long boxes across the editor, then the range and controller.
    Layout layout;
    layout.parameterLabel = labelCell(0, 0);
    layout.parameter = controlCell(0, 0, 2);
    layout.typeLabel = labelCell(0, 1);
    layout.type = controlCell(0, 1, 2);
    layout.inputRangeLabel = labelCell(0, 2);
    const juce::Rectangle<int> range = controlCell(0, 2);
    // Each half gives up 2 pixels at the centre, which leaves a gap of 4 between the fields.
    layout.inputRangeLow = range.withWidth(range.getWidth() / 2 - 2);
    layout.inputRangeHigh = layout.inputRangeLow.withX(range.getCentreX() + 2);
    layout.controlLabel = labelCell(1, 2);
    layout.control = controlCell(1, 2);
    return layout;
}

SonatileControlMappingShortEditor::SonatileControlMappingShortEditor(
    const MappingFactoryHandle& handle, const Layout& layout)
    : MappingSettingsEditorComponent(handle) {
    addLabel("Parameter:", layout.parameterLabel);
    addSettingChoiceBox("Parameter:", layout.parameter, "inputParameter");
    addLabel("Type:", layout.typeLabel);
    addSettingChoiceBox("Type:", layout.type, "inputType");

    // The low end is also the range's centre.
    addLabel("Input Range:", layout.inputRangeLabel);
    // Typing 0.25 sends 0.25 to both settings, each under its own limits. The field reads back the
    // minimum only, so a centre that differs does not show.
    const Writer low = [min = settingWriter("inputRangeMin"),
                        centre = settingWriter("inputRangeCenter")](MappingSettingsView& factory,
                                                                    double value) {
        min(factory, value);
        centre(factory, value);
    };
    addField("Input Range: low", layout.inputRangeLow, NumberFormat::TwoDecimals,
             setting("inputRangeMin"), low);
    addSettingField("Input Range: high", layout.inputRangeHigh, "inputRangeMax");

    addLabel(layout.controlText, layout.controlLabel);
    // Item ids are the controller numbers themselves, so the setting needs no conversion. Id 0
    // means no selection in a ComboBox, hence the list starts at 1; a stored 0 or 120 matches no
    // item.
    juce::ComboBox& control =
        addChoiceBox(layout.controlText, layout.control, setting("midiControllerNumber"),
                     settingWriter("midiControllerNumber"));
    control.addItem("Pitch Wheel", 128);
    control.addItem("Channel Pressure", 129);
    control.addItem("Poly Aftertouch", 130);
    for (int controller = 1; controller <= 119; ++controller)
        control.addItem(juce::String(controller), controller);
}
