/*
 * Binds three choice boxes and a toggle to the trigger's settings. The two counts are stored as
 * their item ids, while the note and the release action are converted by a reader and writer pair
 * that must stay each other's inverse. One note choice sets both the note sent on the trigger and
 * the one for the release.
 */
#include "gui/editors/SonatileMultiFingerTriggerMappingShortEditor.h"

#include "app/MappingSettingsView.h"

namespace {

// triggerOffAction with and without a message on release.
constexpr double kSendOnRelease = 2.0;
constexpr double kNothingOnRelease = 1.0;

} // namespace

SonatileMultiFingerTriggerMappingShortEditor::SonatileMultiFingerTriggerMappingShortEditor(
    const MappingFactoryHandle& handle)
    : MappingSettingsEditorComponent(handle) {
    addLabel("Touches:", labelCell(0, 0));
    juce::ComboBox& touches =
        addChoiceBox("Touches:", controlCell(0, 0), setting("numTouchesForTrigger"),
                     settingWriter("numTouchesForTrigger"));
    for (int count = 1; count <= 3; ++count)
        touches.addItem(juce::String(count), count);

    addLabel("Repeat Taps:", labelCell(1, 0));
    juce::ComboBox& taps =
        addChoiceBox("Repeat Taps:", controlCell(1, 0), setting("numConsecutiveTapsForTrigger"),
                     settingWriter("numConsecutiveTapsForTrigger"));
    for (int count = 1; count <= 5; ++count)
        taps.addItem(juce::String(count), count);

    addLabel("Note:", labelCell(0, 1));
    // Ids are shifted by one because id 0 means no selection: note 0 is id 1 and note 60 is id 61.
    // A negative number stands for the key's own note.
    const Reader note = [on = setting("triggerOnNoteNum")](MappingSettingsView& factory) {
        const double value = on(factory);
        return value < 0 ? kSameNoteId : value + 1;
    };
    // Undoes the shift, so id 61 writes 60 and kSameNoteId writes -1. Only the first of the two
    // settings is read back, so a different release note stays hidden until a choice here replaces
    // it.
    const Writer notes = [on = settingWriter("triggerOnNoteNum"),
                          off = settingWriter("triggerOffNoteNum")](MappingSettingsView& factory,
                                                                    double chosen) {
        const double value = chosen == kSameNoteId ? -1.0 : chosen - 1;
        on(factory, value);
        off(factory, value);
    };
    juce::ComboBox& noteBox = addChoiceBox("Note:", controlCell(0, 1), note, notes);
    noteBox.addItem("Same", kSameNoteId);
    for (int number = 0; number <= 127; ++number)
        noteBox.addItem(juce::String(number), number + 1);

    // Any action other than 2 shows as off, and showing it does not alter it; only a click
    // replaces it with 1 or 2.
    const Reader onRelease = [action = setting("triggerOffAction")](MappingSettingsView& factory) {
        return action(factory) == kSendOnRelease ? 1.0 : 0.0;
    };
    const Writer sendOnRelease =
        [action = settingWriter("triggerOffAction")](MappingSettingsView& factory, double on) {
            action(factory, on != 0.0 ? kSendOnRelease : kNothingOnRelease);
        };
    addToggle("Also send on release", rowCell(2), onRelease, sendOnRelease);

    setSize(328, 71);
    synchronize();
}
