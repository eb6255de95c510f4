/*
 * Builds the rows of a mapping factory's settings editor and keeps them in step with the factory.
 * Each control is stored as a record holding its widget and the functions that read and write its
 * value, so one synchronize() can refresh them all. A user's change goes through the record's
 * writer to the factory and is followed by a full synchronize(). The add functions only create
 * controls; values appear with the first synchronize(). Fields also remember the text last shown,
 * which is how typing in progress is told from a stale display.
 */
#include "gui/editors/MappingSettingsEditorComponent.h"

#include "app/MappingSettingsView.h"
#include "core/NumberText.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// A choice box's item id from a reader's value: 0 (none) for a value that is
// not a whole number in the range of ids.
int choiceId(double value) {
    // Checked before the cast, because converting a double outside int's range is undefined.
    if (!std::isfinite(value) || value < INT_MIN || value > INT_MAX)
        return 0;
    return static_cast<int>(value);
}

} // namespace

MappingSettingsEditorComponent::MappingSettingsEditorComponent(const MappingFactoryHandle& handle)
    : handle_(handle) {
    setLookAndFeel(&look_);
}

MappingSettingsEditorComponent::~MappingSettingsEditorComponent() {
    // The component must let go of look_ before that member is destroyed.
    setLookAndFeel(nullptr);
}

juce::Font MappingSettingsEditorComponent::Look::getComboBoxFont(juce::ComboBox& box) {
    // Text takes 70% of the box's height, at most 14: a box 21 high would give 14.7 and gets 14,
    // one 10 high gets 7.
    return juce::Font(juce::jmin(14.0f, static_cast<float>(box.getHeight()) * 0.7f));
}

// An empty result means the text is not a number of the wanted kind; applyField() then leaves the
// factory alone.
std::optional<double> MappingSettingsEditorComponent::parseNumber(const juce::String& text,
                                                                  NumberFormat format) {
    const std::string typed = text.toStdString();
    if (format == NumberFormat::WholeNumber) {
        const std::optional<int> value = NumberText::readInteger(typed);
        return value ? std::optional<double>(*value) : std::nullopt;
    }
    return NumberText::readReal(typed);
}

juce::String MappingSettingsEditorComponent::formatNumber(double value, NumberFormat format) {
    char text[64];
    switch (format) {
    case NumberFormat::TwoDecimals:
        std::snprintf(text, sizeof text, "%.2f", value);
        break;
    case NumberFormat::NoDecimals:
        std::snprintf(text, sizeof text, "%.0f", value);
        break;
    case NumberFormat::WholeNumber:
        // A value that no int can hold gives empty text, so the field shows blank.
        if (!std::isfinite(value) || value < INT_MIN || value > INT_MAX)
            return {};
        std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
        break;
    }
    return juce::String(text);
}

// The returned function keeps the pointer, not a copy of the text, so key must outlive the editor,
// as a string literal does. The index is looked up afresh on every read.
MappingSettingsEditorComponent::Reader MappingSettingsEditorComponent::setting(const char* key) {
    return [key](MappingSettingsView& factory) {
        return factory.settingValue(factory.settingIndex(key));
    };
}

MappingSettingsEditorComponent::Writer
MappingSettingsEditorComponent::settingWriter(const char* key) {
    return [key](MappingSettingsView& factory, double value) {
        const int index = factory.settingIndex(key);
        if (index < 0)
            return;
        // A number beyond a clamped setting's limits, infinity included,
        // stands at the limit; the table limits everything else.
        const MappingSetting& s = factory.settings()[static_cast<std::size_t>(index)];
        // With limits 0 and 1, a typed 5 becomes 1. A typed -0 equals the lower limit, so clamp
        // passes it on unchanged and adding 0.0 makes it plain 0.
        if (s.limit == MappingSetting::Limit::Clamp && !std::isnan(value))
            value = std::clamp(value, s.minimum, s.maximum) + 0.0; // -0 stored as 0
        factory.setSetting(index, value);
    };
}

MappingSettingsEditorComponent::Reader
MappingSettingsEditorComponent::releaseSlot(MappingSettingsView::ReleaseSlot which, int slot) {
    return [which, slot](MappingSettingsView& factory) { return factory.releaseSlot(which, slot); };
}

MappingSettingsEditorComponent::Writer
MappingSettingsEditorComponent::releaseSlotWriter(MappingSettingsView::ReleaseSlot which,
                                                  int slot) {
    return [which, slot](MappingSettingsView& factory, double value) {
        // The cast drops any fraction, so 2.9 would be stored as 2; fields using this writer
        // should parse whole numbers.
        factory.setReleaseSlot(which, slot, static_cast<int>(value));
    };
}

juce::String MappingSettingsEditorComponent::zoneSuffix() const {
    // Zone number 2 and factory index 3 give " (Zone 2, #3)".
    return " (Zone " + juce::String(handle_.zoneNumber()) + ", #" +
           juce::String(handle_.factoryIndex()) + ")";
}

juce::Rectangle<int> MappingSettingsEditorComponent::labelCell(int column, int row) {
    // Columns are 162 pixels apart and rows 23, with cells 21 high: column 1, row 2 starts at x
    // 164, y 48.
    return {2 + column * 162, 2 + row * 23, 76, 21};
}

juce::Rectangle<int> MappingSettingsEditorComponent::controlCell(int column, int row, int columns) {
    const int left = 80 + column * 162;
    // A control in column 0 ends at 160, 80 pixels wide; spanning both columns it runs on to 324,
    // 244 wide. Column 1 starts at 242 and ends at 324 whatever the span.
    const int right = columns > 1 || column == 1 ? 324 : 160;
    return {left, 2 + row * 23, right - left, 21};
}

juce::Rectangle<int> MappingSettingsEditorComponent::rowCell(int row) {
    // Ends at 324, the same right edge as the cells of column 1.
    return {2, 2 + row * 23, 322, 21};
}

juce::Label& MappingSettingsEditorComponent::addLabel(const juce::String& text,
                                                      juce::Rectangle<int> bounds) {
    auto label = std::make_unique<juce::Label>(juce::String(), text);
    label->setFont(juce::Font(13.0f));
    label->setJustificationType(juce::Justification::centredRight);
    label->setColour(juce::Label::textColourId, juce::Colours::black);
    label->setBounds(bounds);
    return own(std::move(label));
}

juce::TextEditor& MappingSettingsEditorComponent::addField(const juce::String& id,
                                                           juce::Rectangle<int> bounds,
                                                           NumberFormat format, Reader read,
                                                           Writer write, Condition enabled) {
    // own() takes the editor over and hands back a reference; the record below keeps only a plain
    // pointer to it.
    juce::TextEditor& editor = own(std::make_unique<juce::TextEditor>(id));
    editor.setComponentID(id);
    editor.setBounds(bounds);
    editor.setMultiLine(false);
    editor.setReturnKeyStartsNewLine(false);
    auto field = std::make_unique<Field>();
    field->editor = &editor;
    field->format = format;
    field->read = std::move(read);
    field->write = std::move(write);
    field->enabled = std::move(enabled);
    // The handlers hold the address of the record itself, which lives on the heap, so it stays
    // valid when fields_ grows and moves its unique_ptrs.
    Field* f = field.get();
    fields_.push_back(std::move(field));
    editor.onReturnKey = [this, f] { applyField(*f); };
    // Leaving the field after Return does not write twice: applyField() has made the text equal to
    // what is shown, and returns at once.
    editor.onFocusLost = [this, f] { applyField(*f); };
    return editor;
}

juce::TextEditor& MappingSettingsEditorComponent::addSettingField(const juce::String& id,
                                                                  juce::Rectangle<int> bounds,
                                                                  const char* key,
                                                                  NumberFormat format) {
    return addField(id, bounds, format, setting(key), settingWriter(key));
}

juce::ComboBox& MappingSettingsEditorComponent::addChoiceBox(const juce::String& id,
                                                             juce::Rectangle<int> bounds,
                                                             Reader read, Writer write) {
    juce::ComboBox& box = own(std::make_unique<juce::ComboBox>(id));
    box.setComponentID(id);
    box.setBounds(bounds);
    box.setTextWhenNothingSelected("(no choices)");
    auto choice = std::make_unique<Choice>();
    choice->box = &box;
    choice->read = std::move(read);
    choice->write = std::move(write);
    Choice* c = choice.get();
    choices_.push_back(std::move(choice));
    box.onChange = [this, c] {
        const int chosen = c->box->getSelectedId();
        // Id 0 means that nothing is selected, so there is no value to write.
        if (chosen != 0)
            applyChange(c->write, chosen);
    };
    return box;
}

juce::ComboBox& MappingSettingsEditorComponent::addSettingChoiceBox(const juce::String& id,
                                                                    juce::Rectangle<int> bounds,
                                                                    const char* key) {
    // The table is the factory type's, fixed for the program's lifetime:
    // read its choices once.
    double minimum = 0.0;
    std::vector<juce::String> names;
    handle_.with([&](MappingSettingsView& factory) {
        const int index = factory.settingIndex(key);
        // An unknown key leaves names empty, and the box then shows "(no choices)".
        if (index < 0)
            return;
        const MappingSetting& s = factory.settings()[static_cast<std::size_t>(index)];
        minimum = s.minimum;
        for (int value = static_cast<int>(s.minimum); value <= static_cast<int>(s.maximum); ++value)
            if (const char* name = s.choiceName(value))
                names.emplace_back(name);
    });
    // Item ids start at 1 because 0 stands for no selection, so reading and writing shift by the
    // minimum in opposite directions. With a minimum of 0, value 2 is shown as id 3, and choosing
    // id 3 writes 2.
    Reader read = [key, minimum](MappingSettingsView& factory) {
        return factory.settingValue(factory.settingIndex(key)) - minimum + 1.0;
    };
    Writer write = [key, minimum](MappingSettingsView& factory, double chosenId) {
        factory.setSetting(factory.settingIndex(key), chosenId - 1.0 + minimum);
    };
    juce::ComboBox& box = addChoiceBox(id, bounds, std::move(read), std::move(write));
    for (std::size_t i = 0; i < names.size(); ++i)
        box.addItem(names[i], static_cast<int>(i) + 1);
    return box;
}

juce::ToggleButton& MappingSettingsEditorComponent::addToggle(const juce::String& text,
                                                              juce::Rectangle<int> bounds,
                                                              Reader read, Writer write,
                                                              Condition enabled) {
    juce::ToggleButton& button = own(std::make_unique<juce::ToggleButton>(text));
    button.setComponentID(text);
    button.setBounds(bounds);
    button.setColour(juce::ToggleButton::textColourId, juce::Colours::black);
    button.setColour(juce::ToggleButton::tickColourId, juce::Colours::black);
    button.setColour(juce::ToggleButton::tickDisabledColourId, juce::Colours::grey);
    auto toggle = std::make_unique<Toggle>();
    toggle->button = &button;
    toggle->read = std::move(read);
    toggle->write = std::move(write);
    toggle->enabled = std::move(enabled);
    Toggle* t = toggle.get();
    toggles_.push_back(std::move(toggle));
    // The button has already flipped when this runs, so its state is the new value, passed as 1 or
    // 0 to fit the shared Writer type.
    button.onClick = [this, t] { applyChange(t->write, t->button->getToggleState() ? 1.0 : 0.0); };
    return button;
}

juce::ToggleButton& MappingSettingsEditorComponent::addSettingToggle(const juce::String& text,
                                                                     juce::Rectangle<int> bounds,
                                                                     const char* key) {
    return addToggle(text, bounds, setting(key), settingWriter(key));
}

void MappingSettingsEditorComponent::synchronize() {
    handle_.with([this](MappingSettingsView& factory) {
        // Runs before any reader or condition, so whatever it prepares is ready for them in the
        // same pass.
        prepareSynchronize(factory);
        for (const auto& field : fields_)
            showField(*field, factory);
        // Sent without notification: otherwise onChange would write back the value just read and
        // call synchronize() again.
        for (const auto& choice : choices_)
            choice->box->setSelectedId(choiceId(choice->read(factory)), juce::dontSendNotification);
        for (const auto& toggle : toggles_) {
            // A toggle without a condition stays enabled.
            toggle->button->setEnabled(toggle->enabled == nullptr || toggle->enabled(factory));
            toggle->button->setToggleState(toggle->read(factory) != 0.0,
                                           juce::dontSendNotification);
        }
    });
}

bool MappingSettingsEditorComponent::isBeingEdited(const Field& field) {
    // Focus alone does not count: a field that was not typed into follows
    // the factory.
    return field.editor->getText() != field.shown;
}

void MappingSettingsEditorComponent::showField(Field& field, MappingSettingsView& factory) {
    // A disabled field is blanked and loses unfinished typing. Its remembered text is blanked too,
    // so that once enabled again it counts as unedited and takes the factory's value.
    if (field.enabled != nullptr && !field.enabled(factory)) {
        field.editor->setEnabled(false);
        field.shown = juce::String();
        field.editor->setText(field.shown, false);
        return;
    }
    field.editor->setEnabled(true);
    if (isBeingEdited(field))
        return;
    const juce::String text = formatNumber(field.read(factory), field.format);
    if (field.editor->getText() != text)
        field.editor->setText(text, false);
    // Remembered text and editor must agree here, or the next pass would take the field for one
    // being edited and stop refreshing it.
    field.shown = text;
}

void MappingSettingsEditorComponent::applyField(Field& field) {
    // Text that was not changed is never written back. A stored 0.123 shown as "0.12" therefore
    // keeps its full precision when the user merely passes through the field.
    if (field.editor->getText() == field.shown)
        return;
    const std::optional<double> value = parseNumber(field.editor->getText(), field.format);
    handle_.with([&](MappingSettingsView& factory) {
        // Text that is not a number of the field's kind changes nothing.
        if (value)
            field.write(factory, *value);
        // What was stored, as the factory's limits made it.
        field.shown = formatNumber(field.read(factory), field.format);
        // Replaces what was typed with what the factory now holds: "abc" returns to the stored
        // number, and 5 in a two-decimal field clamped at 1 becomes "1.00".
        field.editor->setText(field.shown, false);
    });
    // One setting can decide whether other controls are enabled, so all are refreshed, after
    // with() has returned rather than from inside it.
    synchronize();
}

// Shared by choice boxes and toggles, whose values need no parsing. The closing synchronize()
// shows what the factory really stored, even where that differs from the user's choice.
void MappingSettingsEditorComponent::applyChange(const Writer& write, double value) {
    handle_.with([&](MappingSettingsView& factory) { write(factory, value); });
    synchronize();
}

void MappingSettingsEditorComponent::paint(juce::Graphics& g) {
    // The black text set on labels and toggles relies on this light background.
    g.fillAll(juce::Colours::white);
}
