// The split key's compact editor on a real controller's zone: the tuning and
// detection boxes list the factory's own choices and set them by position.

#include "gui/editors/EditorTestSupport.h"

#include <gtest/gtest.h>

using namespace editor_test;

namespace {

// Checks the split key editor in both directions with two tables: change rows start from given
// settings, act on one labelled control and name the settings expected afterwards, while show rows
// set a value and name the text its control must show. Each table has its own fixture because a
// parameterised suite takes one parameter type. A plain test at the end pins the box entries whose
// positions the tables rely on.
class SplitKeyEditorChange : public EditorTest, public ::testing::WithParamInterface<ChangeCase> {};
class SplitKeyEditorShow : public EditorTest, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(SplitKeyEditorChange, ControlChangesTheSetting) {
    runChange(kSplitKey, false, GetParam());
}

TEST_P(SplitKeyEditorShow, SynchroniseShowsTheSetting) {
    runShow(kSplitKey, false, GetParam());
}

// Tuning ids run one ahead of the stored index, so id 3 stores 2, while detection mode ids are
// stored unchanged. Tuning19 starts from 4 so that storing 0 is a visible change.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitKeyEditorChange,
    ::testing::Values(
        ChangeCase{"Tuning31", {}, "Tuning:", chosen(3), {{"tuning", 2}}},
        ChangeCase{"Tuning19", {{"tuning", 4}}, "Tuning:", chosen(1), {{"tuning", 0}}},
        ChangeCase{"Position", {}, "Control:", chosen(1), {{"detectionMode", 1}}},
        ChangeCase{"Touches", {}, "Control:", chosen(2), {{"detectionMode", 2}}},
        ChangeCase{
            "Retrigger", {{"retrigger", 0}}, "Retriggerable", clicked(), {{"retrigger", 1}}}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    Cases, SplitKeyEditorShow,
    ::testing::Values(ShowCase{"Yarman", {{"tuning", 4}}, "Tuning:", "Yarman-24c Maqam Tuning"},
                      ShowCase{"Tuning24", {{"tuning", 1}}, "Tuning:", "24-tone Equal Temperament"},
                      ShowCase{"Both", {{"detectionMode", 3}}, "Control:", "Both"},
                      ShowCase{"Retrigger", {{"retrigger", 1}}, "Retriggerable", "on"}),
    CaseName());

TEST_F(EditorTest, SplitKeyBoxesListTheTuningsAndModes) {
    auto editor = editorFor(kSplitKey, false);
    // Order matters as much as wording: 31-tone is third here, so id 3 stores tuning 2.
    EXPECT_EQ(items(control<juce::ComboBox>(*editor, "Tuning:")),
              (std::vector<std::string>{"19-tone Equal Temperament", "24-tone Equal Temperament",
                                        "31-tone Equal Temperament", "36-tone Equal Temperament",
                                        "Yarman-24c Maqam Tuning"}));
    EXPECT_EQ(items(control<juce::ComboBox>(*editor, "Control:")),
              (std::vector<std::string>{"Position", "Number of Touches", "Both"}));
}

} // namespace
