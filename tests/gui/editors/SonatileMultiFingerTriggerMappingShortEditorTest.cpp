// The multi-finger trigger's compact editor on a real controller's zone: one
// "Note:" box sets both trigger notes ("Same" for the key's own), and the
// release toggle chooses what the release sends.

#include "gui/editors/SonatileMultiFingerTriggerMappingShortEditor.h"
#include "gui/editors/EditorTestSupport.h"

#include <gtest/gtest.h>

using namespace editor_test;

namespace {

// Exercises the mapping between item ids and stored settings, with change rows that act on a
// control and show rows that read one back. Touch and tap ids equal the stored number, whereas a
// note's id is the note plus one, which gives note 0 the id 1, since JUCE reserves id 0 for
// nothing selected. The id held here is the separate one whose choice stores -1.
constexpr int kSame = SonatileMultiFingerTriggerMappingShortEditor::kSameNoteId;

class MultiFingerEditorChange : public EditorTest,
                                public ::testing::WithParamInterface<ChangeCase> {};
class MultiFingerEditorShow : public EditorTest, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(MultiFingerEditorChange, ControlChangesTheSetting) {
    runChange(kMultiFinger, false, GetParam());
}

TEST_P(MultiFingerEditorShow, SynchroniseShowsTheSetting) {
    runShow(kMultiFinger, false, GetParam());
}

// NoteSame starts the two notes at different values, 50 and 52, so the row proves that one choice
// overwrites both. The release rows fix their starting action because a click toggles: 1 becomes
// 2, and 2 goes back to 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiFingerEditorChange,
    ::testing::Values(
        ChangeCase{"Touches", {}, "Touches:", chosen(3), {{"numTouchesForTrigger", 3}}},
        ChangeCase{
            "RepeatTaps", {}, "Repeat Taps:", chosen(4), {{"numConsecutiveTapsForTrigger", 4}}},
        ChangeCase{"NoteSame",
                   {{"triggerOnNoteNum", 50}, {"triggerOffNoteNum", 52}},
                   "Note:",
                   chosen(kSame),
                   {{"triggerOnNoteNum", -1}, {"triggerOffNoteNum", -1}}},
        // Item "60" has id 61.
        ChangeCase{"Note60",
                   {},
                   "Note:",
                   chosen(61),
                   {{"triggerOnNoteNum", 60}, {"triggerOffNoteNum", 60}}},
        ChangeCase{
            "Note0", {}, "Note:", chosen(1), {{"triggerOnNoteNum", 0}, {"triggerOffNoteNum", 0}}},
        ChangeCase{"SendOnRelease",
                   {{"triggerOffAction", 1}},
                   "Also send on release",
                   clicked(),
                   {{"triggerOffAction", 2}}},
        ChangeCase{"NothingOnRelease",
                   {{"triggerOffAction", 2}},
                   "Also send on release",
                   clicked(),
                   {{"triggerOffAction", 1}}}),
    CaseName());

// The note rows set only the on note, so the box must take its text from that one. A tap count of
// 9 has no item, and the box then shows empty text rather than a nearby choice.
INSTANTIATE_TEST_SUITE_P(
    Cases, MultiFingerEditorShow,
    ::testing::Values(
        ShowCase{"Same", {{"triggerOnNoteNum", -1}}, "Note:", "Same"},
        ShowCase{"Note60", {{"triggerOnNoteNum", 60}}, "Note:", "60"},
        ShowCase{"Touches", {{"numTouchesForTrigger", 1}}, "Touches:", "1"},
        ShowCase{"RepeatTaps", {{"numConsecutiveTapsForTrigger", 5}}, "Repeat Taps:", "5"},
        ShowCase{"RepeatTapsNotListed", {{"numConsecutiveTapsForTrigger", 9}}, "Repeat Taps:", ""},
        ShowCase{"ReleaseOn", {{"triggerOffAction", 2}}, "Also send on release", "on"},
        // Only action 2 counts as sending on release.
        ShowCase{"ReleaseNoteOff", {{"triggerOffAction", 3}}, "Also send on release", "off"}),
    CaseName());

} // namespace
