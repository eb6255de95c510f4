// The control mapping's compact editor on a real controller's zone: the
// input parameter, type, range and controller, with the factory's limits.

#include "gui/editors/EditorTestSupport.h"

#include <gtest/gtest.h>

using namespace editor_test;

namespace {

// Checks the compact editor through the same two kinds of table as the extended one, plus one test
// of what its boxes list. Rows pass through runChange or runShow with the extended flag false,
// each on a new factory in zone 0. The controller box has the id "Control:" here but "To Control:"
// in the extended editor, so rows cannot be copied between the two unchanged.
class ControlEditorChange : public EditorTest, public ::testing::WithParamInterface<ChangeCase> {};
class ControlEditorShow : public EditorTest, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(ControlEditorChange, ControlChangesTheSetting) {
    runChange(kControl, false, GetParam());
}

TEST_P(ControlEditorShow, SynchroniseShowsTheSetting) {
    runShow(kControl, false, GetParam());
}

// The limited rows type values outside -1 to 1 and expect the nearest end stored: -3 becomes -1,
// for the centre as well, and 9 becomes 1. runChange then also checks that the field's text stays
// the same after another synchronise. The ids picked in "Control:" are the stored controller
// numbers, not positions in the list: 74 stores 74.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlEditorChange,
    ::testing::Values(
        ChangeCase{"Parameter", {}, "Parameter:", chosen(5), {{"inputParameter", 5}}},
        ChangeCase{"Type", {}, "Type:", chosen(3), {{"inputType", 3}}},
        // The low end is the centre too.
        ChangeCase{"RangeLow",
                   {},
                   "Input Range: low",
                   typed("-0.5"),
                   {{"inputRangeMin", -0.5}, {"inputRangeCenter", -0.5}}},
        ChangeCase{"RangeLowLimited",
                   {},
                   "Input Range: low",
                   typed("-3"),
                   {{"inputRangeMin", -1}, {"inputRangeCenter", -1}}},
        ChangeCase{"RangeHigh", {}, "Input Range: high", typed("0.75"), {{"inputRangeMax", 0.75}}},
        ChangeCase{"RangeHighLimited", {}, "Input Range: high", typed("9"), {{"inputRangeMax", 1}}},
        ChangeCase{"PitchWheel", {}, "Control:", chosen(128), {{"midiControllerNumber", 128}}},
        ChangeCase{"ChannelPressure", {}, "Control:", chosen(129), {{"midiControllerNumber", 129}}},
        ChangeCase{"PolyAftertouch", {}, "Control:", chosen(130), {{"midiControllerNumber", 130}}},
        ChangeCase{"Controller", {}, "Control:", chosen(74), {{"midiControllerNumber", 74}}}),
    CaseName());

// Numbers show with two decimals, as in "0.50" for 0.5, while a plain controller shows as its bare
// number.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlEditorShow,
    ::testing::Values(
        ShowCase{"Parameter", {{"inputParameter", 3}}, "Parameter:", "Contact Area"},
        ShowCase{"Type", {{"inputType", 2}}, "Type:", "1st Touch Relative"},
        ShowCase{"RangeLow", {{"inputRangeMin", -0.25}}, "Input Range: low", "-0.25"},
        ShowCase{"RangeHigh", {{"inputRangeMax", 0.5}}, "Input Range: high", "0.50"},
        ShowCase{"Aftertouch", {{"midiControllerNumber", 130}}, "Control:", "Poly Aftertouch"},
        ShowCase{"Controller", {{"midiControllerNumber", 11}}, "Control:", "11"}),
    CaseName());

TEST_F(EditorTest, ControlBoxListsTheSpecialControllersFirst) {
    auto editor = editorFor(kControl, false);
    auto& box = control<juce::ComboBox>(*editor, "Control:");
    const std::vector<std::string> texts = items(box);
    // Three special entries and the controllers 1 to 119 make 122; there is no entry for 0. This
    // must be an assertion that stops the test, since the slice below reads four elements.
    ASSERT_EQ(texts.size(), 122u);
    EXPECT_EQ(
        std::vector<std::string>(texts.begin(), texts.begin() + 4),
        (std::vector<std::string>{"Pitch Wheel", "Channel Pressure", "Poly Aftertouch", "1"}));
    EXPECT_EQ(texts.back(), "119");
    // The order matters because settings hold one-based item ids: the table above stores parameter
    // 3 and expects "Contact Area", the third text, and type 2 for "1st Touch Relative", the
    // second.
    EXPECT_EQ(items(control<juce::ComboBox>(*editor, "Parameter:")),
              (std::vector<std::string>{"X Position", "Y Position", "Contact Area", "2-Finger Mean",
                                        "2-Finger Distance"}));
    EXPECT_EQ(items(control<juce::ComboBox>(*editor, "Type:")),
              (std::vector<std::string>{"Absolute", "1st Touch Relative", "Note Onset Relative"}));
}

} // namespace
