/*
 * Binds two number fields and the endpoints box to the pitch bend's settings; choosing an endpoint
 * mode can write more than the mode itself.
 */
#include "gui/editors/SonatilePitchBendMappingShortEditor.h"

#include "app/MappingSettingsView.h"

namespace {

// Both the values stored in bendMode and the item ids, as the box reads the setting unconverted.
constexpr int kVariable = 1;
constexpr int kFixed = 2;

} // namespace

SonatilePitchBendMappingShortEditor::SonatilePitchBendMappingShortEditor(
    const MappingFactoryHandle& handle)
    : MappingSettingsEditorComponent(handle) {
    addLabel("Range:", labelCell(0, 0));
    addSettingField("Range:", controlCell(0, 0), "bendRangeSemitones");
    addLabel("Threshold:", labelCell(1, 0));
    addSettingField("Threshold:", controlCell(1, 0), "bendThresholdSemitones");

    addLabel("Endpoints:", labelCell(0, 1));
    // With a threshold of 0.4, choosing Fixed also sends 0.4 as the enable distance and 0 as the
    // buffer. The copy is made only at that choice: the Threshold field does not repeat it.
    // Variable leaves both distances as they are.
    const Writer endpoints = [write = settingWriter("bendMode"),
                              threshold = setting("bendThresholdSemitones"),
                              minEnable = settingWriter("fixedModeMinEnableDistance"),
                              buffer = settingWriter("fixedModeBufferDistance")](
                                 MappingSettingsView& factory, double chosen) {
        if (chosen == kVariable) {
            write(factory, kVariable);
        } else if (chosen == kFixed) {
            write(factory, kFixed);
            minEnable(factory, threshold(factory));
            buffer(factory, 0.0);
        }
    };
    juce::ComboBox& mode =
        addChoiceBox("Endpoints:", controlCell(0, 1), setting("bendMode"), endpoints);
    mode.addItem("Variable", kVariable);
    mode.addItem("Fixed", kFixed);

    setSize(328, 71);
    synchronize();
}
