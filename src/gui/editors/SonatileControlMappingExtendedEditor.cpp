/*
 * Builds the larger editor of the control mapping on a grid of two columns and seven rows. The
 * base constructor places the shared controls by extendedLayout, then this constructor adds the
 * rest, each bound to settings by key, and sizes and synchronises the editor last. Some controls
 * depend on the input type or the controller number: their readers and conditions look these up
 * again whenever they run, so they follow a change without handlers of their own.
 */
#include "gui/editors/SonatileControlMappingExtendedEditor.h"

#include "app/MappingSettingsView.h"

namespace {

// The columns of the extended editor: a label and a control each.
constexpr int kLeft = 4;
constexpr int kRight = 226;
constexpr int kLabelWidth = 100;
constexpr int kControlWidth = 116;
constexpr int kRowHeight = 22;

// Row 0 starts at 32, below the title, which ends at 28; row 6, the last in use, runs from 212 to
// 234, within the height of 248.
int rowTop(int row) {
    return 32 + row * 30;
}
juce::Rectangle<int> label(int x, int row) {
    return {x, rowTop(row), kLabelWidth, kRowHeight};
}
juce::Rectangle<int> control(int x, int row) {
    return {x + kLabelWidth + 2, rowTop(row), kControlWidth, kRowHeight};
}
// From 106, where the left column's controls start, to 444, where the right column's end.
juce::Rectangle<int> across(int row) {
    return control(kLeft, row).withRight(control(kRight, row).getRight());
}
juce::Rectangle<int> lowHalf(int x, int row) {
    return control(x, row).withWidth(kControlWidth / 2 - 2);
}
// In the left column the control runs from 106 to 222 with its centre at 164, so the low field
// covers 106 to 162 and the high one 166 to 222.
juce::Rectangle<int> highHalf(int x, int row) {
    return lowHalf(x, row).withX(control(x, row).getCentreX() + 2);
}

// NaN, which a missing key reads as, equals neither value and so counts as absolute.
bool isRelative(double inputType) {
    return inputType == 2.0 || inputType == 3.0;
}

// These numbers are also the item ids the base class gives its controller box, so the two must be
// changed together.
constexpr double kPitchWheel = 128;
constexpr double kChannelPressure = 129;
constexpr double kPolyAftertouch = 130;

} // namespace

// Static, because it runs before the base class is constructed and so has no object to use.
SonatileControlMappingExtendedEditor::Layout
SonatileControlMappingExtendedEditor::extendedLayout() {
    Layout layout;
    // The two long boxes across the editor.
    layout.parameterLabel = label(kLeft, 0);
    layout.parameter = across(0);
    layout.typeLabel = label(kLeft, 1);
    layout.type = across(1);
    layout.inputRangeLabel = label(kLeft, 2);
    layout.inputRangeLow = lowHalf(kLeft, 2);
    layout.inputRangeHigh = highHalf(kLeft, 2);
    layout.controlLabel = label(kLeft, 3);
    layout.control = control(kLeft, 3);
    layout.controlText = "To Control:";
    return layout;
}

SonatileControlMappingExtendedEditor::SonatileControlMappingExtendedEditor(
    const MappingFactoryHandle& handle)
    : SonatileControlMappingShortEditor(handle, extendedLayout()) {
    auto title = std::make_unique<juce::Label>("title", "Control Mapping" + zoneSuffix());
    title->setFont(juce::Font(16.0f, juce::Font::bold));
    title->setColour(juce::Label::textColourId, juce::Colours::black);
    title->setBounds(4, 4, 440, 24);
    title->setComponentID("title");
    title_ = &own(std::move(title));

    addLabel("Output Range:", label(kRight, 2));
    addSettingField("Output Range: low", lowHalf(kRight, 2), "outputRangeMin");
    addSettingField("Output Range: high", highHalf(kRight, 2), "outputRangeMax");
    addLabel("Default Output:", label(kRight, 3));
    addSettingField("Default Output:", control(kRight, 3), "outputDefault");

    // The lambdas below capture this by value, since they are called long after the constructor
    // has returned.
    const Reader inputType = setting("inputType");
    addLabel("Threshold:", label(kLeft, 4));
    addField("Threshold:", control(kLeft, 4), NumberFormat::TwoDecimals, setting("threshold"),
             settingWriter("threshold"),
             [inputType](MappingSettingsView& factory) { return isRelative(inputType(factory)); });

    // A relative type may read in any direction; an absolute one only as it
    // is.
    addLabel("Direction:", label(kRight, 4));
    // For an absolute type this gives id 1 whatever is stored, without writing it: a stored 2
    // shows again once the type is relative.
    const Reader direction = [inputType,
                              stored = setting("direction")](MappingSettingsView& factory) {
        return isRelative(inputType(factory)) ? stored(factory) : 1.0;
    };
    // The box has no items yet; prepareSynchronize fills it through this pointer, which must
    // therefore be set before synchronize is called.
    direction_ =
        &addChoiceBox("Direction:", control(kRight, 4), direction, settingWriter("direction"));

    addLabel("Out of Range:", label(kLeft, 5));
    addSettingChoiceBox("Out of Range:", control(kLeft, 5), "outOfRangeBehavior");

    // Only a 7-bit controller has a 14-bit form; the pitch wheel always is
    // one, the aftertouch types never.
    const Reader controller = setting("midiControllerNumber");
    const Reader fourteenBit = [controller,
                                stored = setting("use14Bit")](MappingSettingsView& factory) {
        const double number = controller(factory);
        if (number == kPitchWheel)
            return 1.0;
        if (number == kChannelPressure || number == kPolyAftertouch)
            return 0.0;
        return stored(factory);
    };
    // Enabled only where the reader shows the stored flag: 74 leaves the toggle free, while 128
    // shows it on and 129 shows it off, both disabled.
    addToggle("Use 14-bit CC", control(kRight, 5).withX(kRight), fourteenBit,
              settingWriter("use14Bit"), [controller](MappingSettingsView& factory) {
                  const double number = controller(factory);
                  return number >= 0.0 && number <= 127.0;
              });
    addSettingToggle("Ignore 2 Fingers", control(kLeft, 6).withX(kLeft), "ignoresTwoFingers");
    addSettingToggle("Ignore 3 Fingers", control(kRight, 6).withX(kRight), "ignoresThreeFingers");

    setSize(448, 248);
    // Comes last because it uses title_ and direction_ and sets the controls added above.
    synchronize();
}

juce::String SonatileControlMappingExtendedEditor::getDescription() {
    return "Control" + zoneSuffix();
}

void SonatileControlMappingExtendedEditor::prepareSynchronize(MappingSettingsView& factory) {
    title_->setText("Control Mapping" + zoneSuffix(), juce::dontSendNotification);
    const int listsAll =
        isRelative(factory.settingValue(factory.settingIndex("inputType"))) ? 1 : 0;
    const int index = factory.settingIndex("direction");
    // Refilling drops the box's selection, so it is done only when the list differs: a change from
    // type 1 to 2 refills it, one from 2 to 3 does not.
    if (listsAll == directionListsAll_ || index < 0)
        return;
    directionListsAll_ = listsAll;
    // The directions' names are the table's: "Normal", "Reverse", "Always
    // Positive", ids as their values.
    const MappingSetting& directions = factory.settings()[static_cast<std::size_t>(index)];
    // Silent, so that emptying the box is not taken for a choice and written to the factory.
    direction_->clear(juce::dontSendNotification);
    const int last = listsAll == 1 ? static_cast<int>(directions.maximum) : 1;
    for (int value = 1; value <= last; ++value)
        if (const char* name = directions.choiceName(value))
            direction_->addItem(name, value);
}
