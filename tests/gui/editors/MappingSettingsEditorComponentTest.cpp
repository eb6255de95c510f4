// What every mapping editor does alike: numbers read and shown, a field being
// typed into left alone by synchronise until it loses focus, and an editor
// whose factory was deleted (over OSC) doing nothing when used.

#include "gui/editors/MappingSettingsEditorComponent.h"
#include "gui/editors/EditorTestSupport.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <limits>
#include <optional>

using namespace editor_test;

namespace {

using Format = MappingSettingsEditorComponent::NumberFormat;

struct ParseCase {
    const char* text;
    Format format;
    std::optional<double> value; // nothing: refused
};

class ParseNumber : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseNumber, TextReadsAsItsNumberOrIsRefused) {
    const ParseCase& c = GetParam();
    EXPECT_EQ(MappingSettingsEditorComponent::parseNumber(c.text, c.format), c.value) << c.text;
}

constexpr double kInfinity = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseNumber,
    ::testing::Values(ParseCase{"1.5", Format::TwoDecimals, 1.5},
                      ParseCase{" -0.25", Format::TwoDecimals, -0.25},
                      ParseCase{"abc", Format::TwoDecimals, std::nullopt},
                      ParseCase{"", Format::TwoDecimals, std::nullopt},
                      ParseCase{"2.5kg", Format::TwoDecimals, std::nullopt},
                      // Not a number; an infinite one, which a clamped setting takes as its
                      // limit.
                      ParseCase{"nan", Format::TwoDecimals, std::nullopt},
                      ParseCase{"inf", Format::TwoDecimals, kInfinity},
                      ParseCase{"1e999", Format::TwoDecimals, kInfinity},
                      ParseCase{"12.7", Format::WholeNumber, std::nullopt},
                      ParseCase{"-3", Format::WholeNumber, -3},
                      ParseCase{"-3x", Format::WholeNumber, std::nullopt},
                      ParseCase{"x3", Format::WholeNumber, std::nullopt},
                      ParseCase{"99999999999", Format::WholeNumber, std::nullopt},
                      ParseCase{"-2147483648", Format::WholeNumber, -2147483648.0}));

TEST(FormatNumber, FormatsAsTheirFields) {
    EXPECT_EQ(MappingSettingsEditorComponent::formatNumber(1.0 / 3, Format::TwoDecimals), "0.33");
    EXPECT_EQ(MappingSettingsEditorComponent::formatNumber(99.6, Format::NoDecimals), "100");
    EXPECT_EQ(MappingSettingsEditorComponent::formatNumber(64, Format::WholeNumber), "64");
    EXPECT_EQ(MappingSettingsEditorComponent::formatNumber(std::nan(""), Format::WholeNumber), "");
}

// A command for the factory of zone 0 at `index`, by its short name, run to
// its end on the message thread as the OSC receiver delivers it.
class EditorOscTest : public EditorTest {
protected:
    void mappingCommand(int index, const std::string& command, const char* types, ...) {
        const auto factories = rig->mappingFactorySnapshots(0);
        ASSERT_LT(index, static_cast<int>(factories.size()));
        const std::string path = "/control/segment0/mapping/" +
                                 factories[static_cast<std::size_t>(index)].shortName + command;
        va_list args;
        va_start(args, types);
        const bool handled = deliverControlCommandV(*rig, path.c_str(), types, args);
        va_end(args);
        ASSERT_TRUE(handled) << path;
        ASSERT_TRUE(test_support::pumpUntil([this] { return rig->pendingControlCommands() == 0; }));
    }
};

TEST_F(EditorOscTest, TypedFieldIsNotOverwrittenUntilItLosesFocus) {
    auto editor = editorFor(kVibrato, false);
    auto& range = control<juce::TextEditor>(*editor, "Range:");
    auto& threshold = control<juce::TextEditor>(*editor, "Threshold:");
    typeInto(range, "3");

    // Another program changes both settings meanwhile.
    mappingCommand(0, "/set-vibrato-range", "f", 2.0);
    mappingCommand(0, "/set-vibrato-threshold", "f", 0.5);
    editor->synchronize();
    EXPECT_EQ(range.getText(), "3");
    EXPECT_EQ(threshold.getText(), "0.50");
    EXPECT_FLOAT_EQ(static_cast<float>(value("vibratoRange")), 2.0f);

    loseFocus(range);
    EXPECT_FLOAT_EQ(static_cast<float>(value("vibratoRange")), 3.0f);
    EXPECT_EQ(range.getText(), "3.00");

    // Applied, it follows the factory again.
    mappingCommand(0, "/set-vibrato-range", "f", 2.0);
    editor->synchronize();
    EXPECT_EQ(range.getText(), "2.00");

    // Focus passing through a field that was not typed into writes nothing
    // back: 1.004 stays, although it shows as "1.00".
    mappingCommand(0, "/set-vibrato-range", "f", 1.004);
    editor->synchronize();
    loseFocus(range);
    pressReturn(range);
    EXPECT_FLOAT_EQ(static_cast<float>(value("vibratoRange")), 1.004f);
}

// Every control of an editor used once: typed into with Return, its first
// and last items picked, clicked.
void useEveryControl(juce::Component& editor) {
    for (juce::Component* child : editor.getChildren()) {
        if (auto* field = dynamic_cast<juce::TextEditor*>(child)) {
            typeInto(*field, "5");
            pressReturn(*field);
            loseFocus(*field);
        } else if (auto* box = dynamic_cast<juce::ComboBox*>(child)) {
            if (box->getNumItems() > 0) {
                box->setSelectedItemIndex(0, juce::sendNotificationSync);
                box->setSelectedItemIndex(box->getNumItems() - 1, juce::sendNotificationSync);
            }
        } else if (auto* toggle = dynamic_cast<juce::ToggleButton*>(child)) {
            toggle->triggerClick();
            drainMessages();
        }
    }
}

juce::String presetOf(MainApplicationController& controller, int index) {
    juce::String text;
    controller.withMappingFactory(0, index, [&](MappingFactory& factory) {
        std::unique_ptr<juce::XmlElement> preset(factory.getPreset());
        text = preset->toString();
    });
    return text;
}

struct StaleCase {
    const char* name;
    int type;
    bool extended;
};

class StaleEditor : public EditorOscTest, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(StaleEditor, EditorOfADeletedFactoryChangesNothing) {
    const StaleCase& c = GetParam();
    auto editor = editorFor(c.type, c.extended);
    ASSERT_NE(editor, nullptr);
    const std::string shownBefore = shown(*editor, "title");

    mappingCommand(0, "/delete", "");
    EXPECT_FALSE(handle.current());
    // A new factory of the same type takes the deleted one's place.
    ASSERT_EQ(rig->addMappingFactory(0, c.type), 0);
    const juce::String before = presetOf(*rig, 0);

    useEveryControl(*editor);
    editor->synchronize();
    EXPECT_EQ(presetOf(*rig, 0), before);
    EXPECT_EQ(shown(*editor, "title"), shownBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleEditor,
                         ::testing::Values(StaleCase{"Vibrato", kVibrato, false},
                                           StaleCase{"PitchBend", kPitchBend, false},
                                           StaleCase{"Control", kControl, false},
                                           StaleCase{"ControlExtended", kControl, true},
                                           StaleCase{"MultiFinger", kMultiFinger, false},
                                           StaleCase{"SplitKey", kSplitKey, false},
                                           StaleCase{"ReleaseAngle", kReleaseAngle, true}),
                         CaseName());

// The same use on a current editor does change its factory: the stale test
// above is not vacuous.
TEST_F(EditorOscTest, EveryControlOfACurrentEditorReachesItsFactory) {
    auto editor = editorFor(kControl, true);
    const juce::String before = presetOf(*rig, 0);
    useEveryControl(*editor);
    EXPECT_NE(presetOf(*rig, 0), before);
}

} // namespace
