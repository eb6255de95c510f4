// Which mapping types have which editors, and the editors the registry
// builds for factories of a real controller's zone.

#include "gui/MappingEditorRegistry.h"
#include "app/MappingSettingsView.h"
#include "gui/editors/EditorTestSupport.h"
#include "gui/editors/SonatileControlMappingExtendedEditor.h"
#include "gui/editors/SonatileControlMappingShortEditor.h"
#include "gui/editors/SonatileKeyDivisionMappingShortEditor.h"
#include "gui/editors/SonatileMultiFingerTriggerMappingShortEditor.h"
#include "gui/editors/SonatilePitchBendMappingShortEditor.h"
#include "gui/editors/SonatileReleaseAngleMappingExtendedEditor.h"
#include "gui/editors/SonatileVibratoMappingShortEditor.h"

#include <gtest/gtest.h>

#include <typeinfo>

using namespace editor_test;

namespace {

// Runs one parameterised check over a table that pairs each listed mapping type with the editor
// classes expected for it. The fixture adds a factory of the type and keeps its handle, then asks
// the registry twice: whether an editor exists, and for the editor itself. Both answers must agree
// with the table, where a null type means that creation has to return null too. The sizes are
// compared only where an extended editor is expected, so rows without one carry 0, 0.
struct RegistryCase {
    const char* name;
    int type;
    const std::type_info* shortEditor;    // null: none
    const std::type_info* extendedEditor; // null: none
    int extendedWidth;
    int extendedHeight;
};

class MappingEditorRegistryTest : public EditorTest,
                                  public ::testing::WithParamInterface<RegistryCase> {};

TEST_P(MappingEditorRegistryTest, BuildsTheEditorsOfTheType) {
    const RegistryCase& c = GetParam();
    handle = addFactory(c.type);
    // The checks run inside the callback because the factory is reached through its handle, and
    // the outer assertion fails the test if the handle reaches none.
    ASSERT_TRUE(handle.with([&](MappingSettingsView& factory) {
        EXPECT_EQ(MappingEditorRegistry::hasShortEditor(factory), c.shortEditor != nullptr);
        EXPECT_EQ(MappingEditorRegistry::hasExtendedEditor(factory), c.extendedEditor != nullptr);
        auto compact = MappingEditorRegistry::createShortEditor(factory, handle);
        auto extended = MappingEditorRegistry::createExtendedEditor(factory, handle);
        if (c.shortEditor == nullptr) {
            EXPECT_EQ(compact, nullptr);
        } else {
            // A failed assertion leaves only this lambda, which is enough to keep the dereferences
            // below away from a null pointer.
            ASSERT_NE(compact, nullptr);
            // Dereferencing makes typeid report the dynamic class, and the match is exact: an
            // editor derived from the expected class would fail.
            EXPECT_EQ(typeid(*compact), *c.shortEditor);
            EXPECT_EQ(compact->getWidth(), 328);
            EXPECT_EQ(compact->getHeight(), 71);
            EXPECT_EQ(compact->getDescription(), "Mapping");
        }
        if (c.extendedEditor == nullptr) {
            EXPECT_EQ(extended, nullptr);
        } else {
            ASSERT_NE(extended, nullptr);
            EXPECT_EQ(typeid(*extended), *c.extendedEditor);
            // Unlike the compact editors, which all share 328 by 71, the extended ones have a size
            // per type, for example 448 by 248 for Control.
            EXPECT_EQ(extended->getWidth(), c.extendedWidth);
            EXPECT_EQ(extended->getHeight(), c.extendedHeight);
        }
    }));
}

// A type given a new editor needs its null replaced here, with the size too if the editor is an
// extended one.
INSTANTIATE_TEST_SUITE_P(
    Types, MappingEditorRegistryTest,
    ::testing::Values(RegistryCase{"Control", kControl, &typeid(SonatileControlMappingShortEditor),
                                   &typeid(SonatileControlMappingExtendedEditor), 448, 248},
                      RegistryCase{"Vibrato", kVibrato, &typeid(SonatileVibratoMappingShortEditor),
                                   nullptr, 0, 0},
                      RegistryCase{"PitchBend", kPitchBend,
                                   &typeid(SonatilePitchBendMappingShortEditor), nullptr, 0, 0},
                      RegistryCase{"SplitKey", kSplitKey,
                                   &typeid(SonatileKeyDivisionMappingShortEditor), nullptr, 0, 0},
                      RegistryCase{"MultiFinger", kMultiFinger,
                                   &typeid(SonatileMultiFingerTriggerMappingShortEditor), nullptr,
                                   0, 0},
                      RegistryCase{"OnsetAngle", kOnsetAngle, nullptr, nullptr, 0, 0},
                      RegistryCase{"ReleaseAngle", kReleaseAngle, nullptr,
                                   &typeid(SonatileReleaseAngleMappingExtendedEditor), 342, 328}),
    CaseName());

} // namespace
