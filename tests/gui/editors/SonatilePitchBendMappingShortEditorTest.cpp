// The pitch bend's compact editor on a real controller's zone: the range and
// threshold are stored as typed, and choosing fixed endpoints takes the
// current threshold as the distance that enables the bend.

#include "gui/editors/EditorTestSupport.h"

#include <gtest/gtest.h>

using namespace editor_test;

namespace {

class PitchBendEditorChange : public EditorTest,
                              public ::testing::WithParamInterface<ChangeCase> {};
class PitchBendEditorShow : public EditorTest, public ::testing::WithParamInterface<ShowCase> {};

TEST_P(PitchBendEditorChange, ControlChangesTheSetting) {
    runChange(kPitchBend, false, GetParam());
}

TEST_P(PitchBendEditorShow, SynchroniseShowsTheSetting) {
    runShow(kPitchBend, false, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PitchBendEditorChange,
    ::testing::Values(
        ChangeCase{"Range", {}, "Range:", typed("12"), {{"bendRangeSemitones", 12}}},
        ChangeCase{"RangeNegative", {}, "Range:", typed("-3.5"), {{"bendRangeSemitones", -3.5}}},
        // Text that is not a number changes nothing.
        ChangeCase{"RangeNotANumber",
                   {{"bendRangeSemitones", 5}},
                   "Range:",
                   typed("x1"),
                   {{"bendRangeSemitones", 5}}},
        ChangeCase{
            "Threshold", {}, "Threshold:", typed("0.75"), {{"bendThresholdSemitones", 0.75}}},
        ChangeCase{"Fixed",
                   {{"bendThresholdSemitones", 0.35}, {"fixedModeBufferDistance", 0.5}},
                   "Endpoints:",
                   chosen(2),
                   {{"bendMode", 2},
                    {"fixedModeMinEnableDistance", 0.35},
                    {"fixedModeBufferDistance", 0}}},
        // Back to variable endpoints keeps the fixed mode's distances.
        ChangeCase{"Variable",
                   {{"bendMode", 2}, {"fixedModeMinEnableDistance", 0.4}},
                   "Endpoints:",
                   chosen(1),
                   {{"bendMode", 1}, {"fixedModeMinEnableDistance", 0.4}}}),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    Cases, PitchBendEditorShow,
    ::testing::Values(ShowCase{"Range", {{"bendRangeSemitones", 7}}, "Range:", "7.00"},
                      ShowCase{
                          "Threshold", {{"bendThresholdSemitones", 0.3}}, "Threshold:", "0.30"},
                      ShowCase{"Variable", {{"bendMode", 1}}, "Endpoints:", "Variable"},
                      ShowCase{"Fixed", {{"bendMode", 2}}, "Endpoints:", "Fixed"}),
    CaseName());

} // namespace
