// The release angle mapping's extended editor on a real controller's zone:
// the preset box applies a built-in configuration, and every change by hand
// that alters a value makes the settings custom and empties the preset box.

#include "gui/editors/EditorTestSupport.h"
#include "mappings/releaseangle/SonatileReleaseAngleMappingFactory.h"

#include <gtest/gtest.h>

using namespace editor_test;

namespace {

using F = SonatileReleaseAngleMappingFactory;

// The burst slots, which the settings table does not carry.
class ReleaseAngleEditorTest : public EditorTest {
protected:
    // Registers twelve readers, four for each of slots 0 to 2, under names such as "upNote0".
    // value() looks here before it asks the settings table, so the names work in a row's
    // `expected`. They do not work in `before` or `settings`, since set() looks only in the table.
    // Each lambda copies `slot` because it runs long after the loop has ended.
    ReleaseAngleEditorTest() {
        for (int slot = 0; slot < 3; ++slot) {
            const std::string n = std::to_string(slot);
            extraValues["upNote" + n] = [slot](MappingFactory& f) {
                return dynamic_cast<F&>(f).upNote(slot);
            };
            extraValues["upVelocity" + n] = [slot](MappingFactory& f) {
                return dynamic_cast<F&>(f).upVelocity(slot);
            };
            extraValues["downNote" + n] = [slot](MappingFactory& f) {
                return dynamic_cast<F&>(f).downNote(slot);
            };
            extraValues["downVelocity" + n] = [slot](MappingFactory& f) {
                return dynamic_cast<F&>(f).downVelocity(slot);
            };
        }
    }
};

// Deriving from ReleaseAngleEditorTest rather than EditorTest registers the slot names before a
// row runs.
class ReleaseAngleEditorChange : public ReleaseAngleEditorTest,
                                 public ::testing::WithParamInterface<ChangeCase> {};
class ReleaseAngleEditorShow : public ReleaseAngleEditorTest,
                               public ::testing::WithParamInterface<ShowCase> {};

// `true` selects the extended editor. Only the settings a row lists are compared, so a row without
// currentConfiguration says nothing about the preset.
TEST_P(ReleaseAngleEditorChange, ControlChangesTheSetting) {
    runChange(kReleaseAngle, true, GetParam());
}

TEST_P(ReleaseAngleEditorShow, SynchroniseShowsTheSetting) {
    runShow(kReleaseAngle, true, GetParam());
}

// A preset item's id is its configuration plus one, as id 0 means no selection in a ComboBox:
// chosen(2) stores 1. The Trombone row starts from 1 because a new factory already has 0 and the
// choice would change nothing. In the refused rows 0 differs from what a careless conversion would
// leave: 61.9 would truncate to 61, and 4294967306 is 2^32 + 10, which would wrap to 10 in 32
// bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseAngleEditorChange,
    ::testing::Values(
        ChangeCase{"Trumpet", {}, "Preset:", chosen(2), {{"currentConfiguration", 1}}},
        ChangeCase{"Trombone",
                   {{"currentConfiguration", 1}},
                   "Preset:",
                   chosen(1),
                   {{"currentConfiguration", 0}}},
        ChangeCase{"WindowLength",
                   {},
                   "Window Length:",
                   typed("150"),
                   {{"windowSizeMilliseconds", 150}, {"currentConfiguration", -1}}},
        ChangeCase{"UpEnable",
                   {},
                   "Up Enable",
                   clicked(),
                   {{"upEnabled", 0}, {"currentConfiguration", -1}}},
        ChangeCase{"DownEnable",
                   {},
                   "Down Enable",
                   clicked(),
                   {{"downEnabled", 0}, {"currentConfiguration", -1}}},
        // Stored as a magnitude.
        ChangeCase{"UpSpeed",
                   {},
                   "Up Min. release speed:",
                   typed("-2.5"),
                   {{"upMinimumAngle", 2.5}, {"currentConfiguration", -1}}},
        ChangeCase{
            "DownSpeed", {}, "Down Min. release speed:", typed("3"), {{"downMinimumAngle", 3}}},
        ChangeCase{"UpNote",
                   {},
                   "Up Send notes: 0",
                   typed("72"),
                   {{"upNote0", 72}, {"currentConfiguration", -1}}},
        // A whole-number field takes only a whole number: the slot keeps its
        // note (none, 0).
        ChangeCase{
            "UpNoteNotAWholeNumber", {}, "Up Send notes: 2", typed("61.9"), {{"upNote2", 0}}},
        ChangeCase{"UpNoteOverflow", {}, "Up Send notes: 2", typed("4294967306"), {{"upNote2", 0}}},
        ChangeCase{"UpVelocity", {}, "Up With velocities: 1", typed("99"), {{"upVelocity1", 99}}},
        ChangeCase{"DownNote", {}, "Down Send notes: 1", typed("40"), {{"downNote1", 40}}},
        // Outside 0-127 the factory stores 0.
        ChangeCase{"DownVelocityOutOfRange",
                   {},
                   "Down With velocities: 0",
                   typed("300"),
                   {{"downVelocity0", 0}}}),
    CaseName());

// The Custom row sets only upEnabled, so storing that value on the factory is enough to empty the
// preset box, with no control touched. The window length is shown without decimals, so 87.6 reads
// "88" while the stored value must remain 87.6; the speed field keeps two decimals.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReleaseAngleEditorShow,
    ::testing::Values(
        ShowCase{"Trombone", {{"currentConfiguration", 0}}, "Preset:", "Sample Modeling Trombone"},
        ShowCase{"Trumpet", {{"currentConfiguration", 1}}, "Preset:", "Sample Modeling Trumpet"},
        ShowCase{"Custom", {{"upEnabled", 0}}, "Preset:", ""},
        ShowCase{"WindowLength", {{"windowSizeMilliseconds", 87.6}}, "Window Length:", "88"},
        ShowCase{"UpSpeed", {{"upMinimumAngle", 1.25}}, "Up Min. release speed:", "1.25"},
        ShowCase{"DownEnabled", {{"downEnabled", 0}}, "Down Enable", "off"}),
    CaseName());

// Follows one editor from a built-in preset to custom settings and back to another preset,
// checking the box and the first up note at each stage.
TEST_F(ReleaseAngleEditorTest, EditingAnUpNoteEmptiesThePresetBox) {
    auto editor = editorFor(kReleaseAngle, true);
    auto& preset = control<juce::ComboBox>(*editor, "Preset:");
    EXPECT_EQ(preset.getText(), "Sample Modeling Trombone");
    // Read from the factory, so the test does not depend on which note the preset holds. The cast
    // makes std::to_string give plain digits instead of a decimal fraction.
    const int note = static_cast<int>(value("upNote0"));

    // The same note again is no change.
    act(*editor, "Up Send notes: 0", typed(std::to_string(note) + " "));
    // The trailing space makes the typed text differ from the note's plain digits, so this is more
    // than setting an identical string, and the configuration must still be 0.
    EXPECT_EQ(value("currentConfiguration"), 0);
    EXPECT_EQ(preset.getText(), "Sample Modeling Trombone");

    act(*editor, "Up Send notes: 0", typed(std::to_string(note + 1)));
    // -1 stands for custom settings, which no preset item matches, so the box falls back to id 0.
    EXPECT_EQ(value("currentConfiguration"), -1);
    EXPECT_EQ(preset.getSelectedId(), 0);
    EXPECT_EQ(preset.getText(), "");
    // A ComboBox draws this placeholder when nothing is selected, and getText() does not include
    // it, so an empty look needs its own check.
    EXPECT_EQ(preset.getTextWhenNothingSelected(), "");
    EXPECT_EQ(shown(*editor, "Up Send notes: 0"), std::to_string(note + 1));

    // Choosing a configuration again shows it, with its notes.
    act(*editor, "Preset:", chosen(2));
    EXPECT_EQ(preset.getText(), "Sample Modeling Trumpet");
    // Compared with the factory's own slot, so the field must have been refreshed by the choice
    // alone, as no synchronise is called.
    EXPECT_EQ(shown(*editor, "Up Send notes: 0"),
              std::to_string(static_cast<int>(value("upNote0"))));
}

// The factory is the only one in the first zone, so both numbers are 0. The description leaves out
// the word "Mapping" that the title label carries.
TEST_F(ReleaseAngleEditorTest, TitleNamesTheZoneAndPosition) {
    auto editor = editorFor(kReleaseAngle, true);
    EXPECT_EQ(editor->getDescription(), "Release Angle (Zone 0, #0)");
    EXPECT_EQ(control<juce::Label>(*editor, "title").getText(),
              "Release Angle Mapping (Zone 0, #0)");
}

} // namespace
