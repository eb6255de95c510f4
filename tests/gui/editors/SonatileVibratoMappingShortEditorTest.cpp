// The vibrato's compact editor on a real controller's zone: each control
// changes the factory's setting through the same limits as OSC and presets,
// and shows a setting changed elsewhere at the next synchronise.

#include "gui/editors/SonatileVibratoMappingShortEditor.h"
#include "gui/editors/EditorTestSupport.h"

#include <gtest/gtest.h>

using namespace editor_test;

namespace {

// Runs tables of cases against the vibrato's compact editor, in both directions between control
// and setting. The two parameterised fixtures add only a case type to EditorTest, so one test body
// per direction serves each row through a shared helper. A change row gives starting settings, the
// label that finds the control, an action and the settings expected afterwards; a show row gives
// settings, a label and the expected text. The last test drives the controls directly, to check
// the text left after refused input and the contents of the combo box.
class VibratoEditorChange : public EditorTest, public ::testing::WithParamInterface<ChangeCase> {};
class VibratoEditorShow : public EditorTest, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(VibratoEditorChange, ControlChangesTheSetting) {
    runChange(kVibrato, false, GetParam());
}

TEST_P(VibratoEditorShow, SynchroniseShowsTheSetting) {
    runShow(kVibrato, false, GetParam());
}

// Rows with refused input start from a value of their own, 2.5 or 0.25, so that a write of a limit
// or zero would show. 1e309 is past the largest double, about 1.8e308, and so counts as infinite.
INSTANTIATE_TEST_SUITE_P(
    Cases, VibratoEditorChange,
    ::testing::Values(
        ChangeCase{"Range", {}, "Range:", typed("3.5"), {{"vibratoRange", 3.5}}},
        // Text that is not a number changes nothing; an infinite number
        // stands at the limit.
        ChangeCase{"RangeNotANumber",
                   {{"vibratoRange", 2.5}},
                   "Range:",
                   typed("abc"),
                   {{"vibratoRange", 2.5}}},
        ChangeCase{"RangeInfinite", {}, "Range:", typed("1e309"), {{"vibratoRange", 127}}},
        ChangeCase{
            "ThresholdInfinite", {}, "Threshold:", typed("inf"), {{"vibratoOnsetThresholdX", 1.0}}},
        ChangeCase{"ThresholdNaN",
                   {{"vibratoOnsetThresholdX", 0.25}},
                   "Threshold:",
                   typed("nan"),
                   {{"vibratoOnsetThresholdX", 0.25}}},
        ChangeCase{"RangeAboveLimit", {}, "Range:", typed("500"), {{"vibratoRange", 127}}},
        ChangeCase{"Threshold", {}, "Threshold:", typed("0.5"), {{"vibratoOnsetThresholdX", 0.5}}},
        ChangeCase{
            "ThresholdAboveLimit", {}, "Threshold:", typed("2"), {{"vibratoOnsetThresholdX", 1.0}}},
        ChangeCase{"ControlController", {}, "Control:", chosen(7), {{"vibratoControl", 7}}},
        ChangeCase{"ControlPitchWheel",
                   {{"vibratoControl", 7}},
                   "Control:",
                   chosen(128),
                   {{"vibratoControl", 128}}}),
    CaseName());

// The threshold's text is rounded to two decimals, 0.127 to 0.13, so it can differ from the stored
// value.
INSTANTIATE_TEST_SUITE_P(
    Cases, VibratoEditorShow,
    ::testing::Values(ShowCase{"Range", {{"vibratoRange", 2.25}}, "Range:", "2.25"},
                      ShowCase{
                          "Threshold", {{"vibratoOnsetThresholdX", 0.127}}, "Threshold:", "0.13"},
                      ShowCase{"PitchWheel", {{"vibratoControl", 128}}, "Control:", "Pitch Wheel"},
                      ShowCase{"Controller", {{"vibratoControl", 64}}, "Control:", "64"},
                      // Channel pressure is not among the box's choices.
                      ShowCase{"ControllerNotListed", {{"vibratoControl", 129}}, "Control:", ""}),
    CaseName());

TEST_F(EditorTest, VibratoRangeNotANumberShowsTheStoredValueAgain) {
    auto editor = editorFor(kVibrato, false);
    auto& range = control<juce::TextEditor>(*editor, "Range:");
    // Read before typing, so the check needs no knowledge of the default or its format.
    const juce::String stored = range.getText();
    const double before = value("vibratoRange");
    typeInto(range, "abc");
    pressReturn(range);
    EXPECT_EQ(value("vibratoRange"), before);
    EXPECT_EQ(range.getText(), stored);
    auto& box = control<juce::ComboBox>(*editor, "Control:");
    EXPECT_EQ(box.getNumItems(), 121);
    // Takes a position, not an id: the pitch wheel comes first, ahead of 120 other choices.
    EXPECT_EQ(box.getItemId(0), 128);
    EXPECT_EQ(box.getTextWhenNothingSelected(), "(no choices)");
}

} // namespace
