// The control mapping's extended editor on a real controller's zone: the
// compact editor's controls and the output, threshold, direction, 14-bit,
// finger and out-of-range controls, with the states that depend on the input
// type and the controller, and its title.

#include "gui/editors/SonatileControlMappingExtendedEditor.h"
#include "app/MappingSettingsView.h"
#include "gui/editors/EditorTestSupport.h"

#include <gtest/gtest.h>

using namespace editor_test;

namespace {

// Each row of the two tables below runs on its own fixture, so it gets a fresh controller, zone
// and control factory, and no setting carries over from row to row. The fixtures add only a
// parameter type to EditorTest: ChangeCase rows go from a control to the settings, ShowCase rows
// from the settings to a control. The single tests further down use EditorTest directly, because
// they need several steps on one editor.
class ControlExtendedEditorChange : public EditorTest,
                                    public ::testing::WithParamInterface<ChangeCase> {};
class ControlExtendedEditorShow : public EditorTest,
                                  public ::testing::WithParamInterface<ShowCase> {};

// `true` selects the registry's extended editor. runChange() also synchronises once more after the
// action, so a row fails if the control's text then changes, even when the stored value is right.
TEST_P(ControlExtendedEditorChange, ControlChangesTheSetting) {
    runChange(kControl, true, GetParam());
}

// runShow() reads the row's settings back after the synchronise, so a row whose control shows
// something other than the stored value also proves that showing it did not overwrite the setting.
TEST_P(ControlExtendedEditorShow, SynchroniseShowsTheSetting) {
    runShow(kControl, true, GetParam());
}

// An empty `before` starts from the factory's defaults, so the "Ignore" rows rely on those flags
// being off: one click must leave 1. chosen() takes an item id, not a position, and here the id is
// the stored value: chosen(21) leaves midiControllerNumber 21. The Threshold and Direction rows
// first set a relative input type (2 or 3), as type 1 disables the threshold and offers a single
// direction. Typing 0.1 as the low range must move the centre to 0.1 as well.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlExtendedEditorChange,
    ::testing::Values(
        ChangeCase{"Parameter", {}, "Parameter:", chosen(4), {{"inputParameter", 4}}},
        ChangeCase{"RangeLow",
                   {},
                   "Input Range: low",
                   typed("0.1"),
                   {{"inputRangeMin", 0.1}, {"inputRangeCenter", 0.1}}},
        ChangeCase{"ToControl", {}, "To Control:", chosen(21), {{"midiControllerNumber", 21}}},
        ChangeCase{"OutputLow", {}, "Output Range: low", typed("10"), {{"outputRangeMin", 10}}},
        ChangeCase{"OutputHigh", {}, "Output Range: high", typed("100"), {{"outputRangeMax", 100}}},
        ChangeCase{"DefaultOutput", {}, "Default Output:", typed("64"), {{"outputDefault", 64}}},
        ChangeCase{
            "Threshold", {{"inputType", 2}}, "Threshold:", typed("0.2"), {{"threshold", 0.2}}},
        ChangeCase{"Direction", {{"inputType", 3}}, "Direction:", chosen(3), {{"direction", 3}}},
        ChangeCase{"FourteenBit",
                   {{"midiControllerNumber", 7}, {"use14Bit", 0}},
                   "Use 14-bit CC",
                   clicked(),
                   {{"use14Bit", 1}}},
        // Greyed out for the pitch wheel: a click changes nothing.
        ChangeCase{"FourteenBitPitchWheel",
                   {{"midiControllerNumber", 128}, {"use14Bit", 0}},
                   "Use 14-bit CC",
                   clicked(),
                   {{"use14Bit", 0}}},
        ChangeCase{"IgnoreTwo", {}, "Ignore 2 Fingers", clicked(), {{"ignoresTwoFingers", 1}}},
        ChangeCase{"IgnoreThree", {}, "Ignore 3 Fingers", clicked(), {{"ignoresThreeFingers", 1}}},
        ChangeCase{"OutOfRange", {}, "Out of Range:", chosen(3), {{"outOfRangeBehavior", 3}}},
        ChangeCase{"OutOfRangeIgnore",
                   {{"outOfRangeBehavior", 2}},
                   "Out of Range:",
                   chosen(1),
                   {{"outOfRangeBehavior", 1}}}),
    CaseName());

// The expected "[disabled] " keeps its trailing space: it is the prefix from shown() followed by
// an empty field. For controllers 128 to 130 the toggle shows a state fixed by the controller, not
// the stored one: 128 shows "on" over a stored 0, while 129 and 130 show "off" over a stored 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlExtendedEditorShow,
    ::testing::Values(
        ShowCase{"OutputLow", {{"outputRangeMin", 5}}, "Output Range: low", "5.00"},
        ShowCase{"DefaultOutput", {{"outputDefault", 1.5}}, "Default Output:", "1.50"},
        ShowCase{"ThresholdAbsolute",
                 {{"inputType", 1}, {"threshold", 0.4}},
                 "Threshold:",
                 "[disabled] "},
        ShowCase{"ThresholdRelative", {{"inputType", 3}, {"threshold", 0.4}}, "Threshold:", "0.40"},
        ShowCase{"DirectionAbsolute", {{"inputType", 1}, {"direction", 2}}, "Direction:", "Normal"},
        ShowCase{
            "DirectionRelative", {{"inputType", 2}, {"direction", 2}}, "Direction:", "Reverse"},
        ShowCase{"FourteenBitController",
                 {{"midiControllerNumber", 7}, {"use14Bit", 1}},
                 "Use 14-bit CC",
                 "on"},
        ShowCase{"FourteenBitPitchWheel",
                 {{"midiControllerNumber", 128}, {"use14Bit", 0}},
                 "Use 14-bit CC",
                 "[disabled] on"},
        ShowCase{"FourteenBitPressure",
                 {{"midiControllerNumber", 129}, {"use14Bit", 1}},
                 "Use 14-bit CC",
                 "[disabled] off"},
        ShowCase{"FourteenBitAftertouch",
                 {{"midiControllerNumber", 130}, {"use14Bit", 1}},
                 "Use 14-bit CC",
                 "[disabled] off"},
        ShowCase{"OutOfRange", {{"outOfRangeBehavior", 3}}, "Out of Range:", "Extrapolate"},
        ShowCase{"IgnoreThree", {{"ignoresThreeFingers", 1}}, "Ignore 3 Fingers", "on"}),
    CaseName());

TEST_F(EditorTest, ControlThresholdAndDirectionFollowTheInputType) {
    auto editor = editorFor(kControl, true);
    set({{"inputType", 1}, {"threshold", 0.3}, {"direction", 3}});
    // set() writes to the factory behind the editor's back, so the controls are stale until this
    // call.
    editor->synchronize();
    auto& direction = control<juce::ComboBox>(*editor, "Direction:");
    EXPECT_EQ(shown(*editor, "Threshold:"), "[disabled] ");
    EXPECT_EQ(items(direction), (std::vector<std::string>{"Normal"}));
    // Id 1 is selected although the stored direction is 3, which the one-item list cannot show.
    EXPECT_EQ(direction.getSelectedId(), 1);

    // No synchronise follows the choice, so the editor itself has to refresh the threshold and
    // refill the direction box while the change is being notified.
    act(*editor, "Type:", chosen(2));
    EXPECT_EQ(value("inputType"), 2);
    EXPECT_EQ(shown(*editor, "Threshold:"), "0.30");
    EXPECT_EQ(items(direction), (std::vector<std::string>{"Normal", "Reverse", "Always Positive"}));
    // The 3 stored at the start reappears as the third item, which shows that the absolute type
    // only hid it.
    EXPECT_EQ(shown(*editor, "Direction:"), "Always Positive");

    // Back to absolute: "Normal" only again, and the stored direction stays.
    act(*editor, "Type:", chosen(1));
    EXPECT_EQ(shown(*editor, "Threshold:"), "[disabled] ");
    EXPECT_EQ(items(direction), (std::vector<std::string>{"Normal"}));
    EXPECT_EQ(value("direction"), 3);
}

// Walks one editor through controllers 7, 128, 129 and 7 again, with use14Bit set to 0 only once.
// The toggle goes off, forced on, forced off, then back to an enabled "off", each time without a
// synchronise.
TEST_F(EditorTest, ControlChoosingThePitchWheelGreysOutFourteenBit) {
    auto editor = editorFor(kControl, true);
    set({{"midiControllerNumber", 7}, {"use14Bit", 0}});
    editor->synchronize();
    EXPECT_EQ(shown(*editor, "Use 14-bit CC"), "off");
    act(*editor, "To Control:", chosen(128));
    EXPECT_EQ(shown(*editor, "Use 14-bit CC"), "[disabled] on");
    act(*editor, "To Control:", chosen(129));
    EXPECT_EQ(shown(*editor, "Use 14-bit CC"), "[disabled] off");
    act(*editor, "To Control:", chosen(7));
    EXPECT_EQ(shown(*editor, "Use 14-bit CC"), "off");
}

// Both numbers in the title count from zero. The added zone is number 1, and the vibrato takes
// position 0 there so that the control mapping lands on #1; with both at 1, neither can pass by
// being left at 0.
TEST_F(EditorTest, ControlExtendedEditorTitlesNameTheZoneAndPosition) {
    rig->addZone();
    addFactory(kVibrato, 1);
    // The control is added last, so the change counter its handle carries is read after the final
    // change to the zone's list. editorFor() is not used, because it adds to zone 0.
    handle = addFactory(kControl, 1);
    std::unique_ptr<MappingEditorComponent> editor;
    handle.with([&](MappingSettingsView& factory) {
        editor = MappingEditorRegistry::createExtendedEditor(factory, handle);
    });
    // The editor is assigned inside the callback, so it stays null if the callback does not run or
    // the registry returns nothing.
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->getDescription(), "Control (Zone 1, #1)");
    EXPECT_EQ(control<juce::Label>(*editor, "title").getText(), "Control Mapping (Zone 1, #1)");
    EXPECT_EQ(editor->getWidth(), 448);
    EXPECT_EQ(editor->getHeight(), 248);
}

} // namespace
