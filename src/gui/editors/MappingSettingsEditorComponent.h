#pragma once

#include "app/MappingSettingsView.h"
#include "gui/MappingEditorComponent.h"
#include "gui/MappingFactoryHandle.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

// What every concrete mapping editor is made of: text fields, choice boxes
// and toggles, each bound to the factory by a reader (what the control shows)
// and a writer (what a change does). The editor keeps only its handle: every
// read and write goes through it, so an editor whose factory has gone (a
// stale handle) shows what it last showed and changes nothing.
//
// synchronize() sets every control from the factory: a text field being
// edited (it holds typed text not applied yet) is left alone, one that only
// has the focus follows; choice boxes and toggles are set without
// notification, so it never writes back. A text field applies its text on
// Return and on focus loss when it differs from what was last shown, and then
// shows what was stored. Text that is not a number of the field's kind (see
// parseNumber) changes nothing and shows the stored value again; a number
// beyond a clamped setting's limits, or infinite, stands at the limit. After
// every change made through a control the editor synchronises at once, so the
// controls that depend on it follow.
//
// Message thread only.
class MappingSettingsEditorComponent : public MappingEditorComponent {
public:
    enum class NumberFormat {
        TwoDecimals, // "%.2f"
        NoDecimals,  // "%.0f"
        WholeNumber, // "%d"; typed text must be a 32-bit integer
    };

    // What a control shows, read from the factory's view (for a choice box: the id
    // of the item to show, 0 or an id not in the list for none).
    using Reader = std::function<double(MappingSettingsView&)>;
    // What a change of a control does (the typed number, the chosen id, the
    // toggle as 1 or 0).
    using Writer = std::function<void(MappingSettingsView&, double)>;
    // Whether a control is enabled; a disabled text field shows nothing.
    using Condition = std::function<bool(MappingSettingsView&)>;

    ~MappingSettingsEditorComponent() override;

    void synchronize() override;
    void paint(juce::Graphics& g) override;

    const MappingFactoryHandle& handle() const { return handle_; }

    // The value of a typed text (NumberText's readers: a whole number for a
    // whole-number field, a real number or infinity otherwise); nothing for
    // text that is not one.
    static std::optional<double> parseNumber(const juce::String& text, NumberFormat format);
    static juce::String formatNumber(double value, NumberFormat format);

protected:
    explicit MappingSettingsEditorComponent(const MappingFactoryHandle& handle);

    // Called by synchronize with the factory before the bound controls are
    // set (e.g. to refill a choice box whose items depend on a setting).
    virtual void prepareSynchronize(MappingSettingsView& factory) { juce::ignoreUnused(factory); }

    // The setting of the factory's table with the preset key: its reader and
    // its writer, which applies the table's limits (a clamped setting given a
    // number beyond them, infinity included, takes the limit). A key the table lacks
    // reads as NaN and writes nothing.
    static Reader setting(const char* key);
    static Writer settingWriter(const char* key);

    // A reader or writer of a release angle slot, which the table does not
    // carry (a reader gives NaN, a writer does nothing, for a factory of
    // another type).
    static Reader releaseSlot(MappingSettingsView::ReleaseSlot which, int slot);
    static Writer releaseSlotWriter(MappingSettingsView::ReleaseSlot which, int slot);

    // The compact editors' grid: two columns of a label and a control, in
    // three rows; a control may span both columns.
    static juce::Rectangle<int> labelCell(int column, int row);
    static juce::Rectangle<int> controlCell(int column, int row, int columns = 1);
    // A whole row, for a toggle.
    static juce::Rectangle<int> rowCell(int row);

    // " (Zone N, #M)": the zone's number and the factory's position in the
    // zone's list, for the titles of extended editors.
    juce::String zoneSuffix() const;

    // Controls, children of the editor, owned by it. The id of a control is
    // its label's text (or the text given), by which tests and tools find it.
    juce::Label& addLabel(const juce::String& text, juce::Rectangle<int> bounds);
    juce::TextEditor& addField(const juce::String& id, juce::Rectangle<int> bounds,
                               NumberFormat format, Reader read, Writer write,
                               Condition enabled = nullptr);
    juce::TextEditor& addSettingField(const juce::String& id, juce::Rectangle<int> bounds,
                                      const char* key,
                                      NumberFormat format = NumberFormat::TwoDecimals);
    // A box with no item chosen shows "(no choices)".
    juce::ComboBox& addChoiceBox(const juce::String& id, juce::Rectangle<int> bounds, Reader read,
                                 Writer write);
    // A box listing the choices of a Choice setting of the table, item ids
    // 1, 2, ... for its values from the minimum on.
    juce::ComboBox& addSettingChoiceBox(const juce::String& id, juce::Rectangle<int> bounds,
                                        const char* key);
    juce::ToggleButton& addToggle(const juce::String& text, juce::Rectangle<int> bounds,
                                  Reader read, Writer write, Condition enabled = nullptr);
    juce::ToggleButton& addSettingToggle(const juce::String& text, juce::Rectangle<int> bounds,
                                         const char* key);
    // Any other child the editor owns (a group outline, a title).
    template <class C> C& own(std::unique_ptr<C> component) {
        C& ref = *component;
        addAndMakeVisible(ref);
        owned_.push_back(std::move(component));
        return ref;
    }

private:
    struct Field {
        juce::TextEditor* editor = nullptr;
        NumberFormat format = NumberFormat::TwoDecimals;
        Reader read;
        Writer write;
        Condition enabled;
        juce::String shown; // the text synchronize last put there
    };
    struct Choice {
        juce::ComboBox* box = nullptr;
        Reader read;
        Writer write;
    };
    struct Toggle {
        juce::ToggleButton* button = nullptr;
        Reader read;
        Writer write;
        Condition enabled;
    };

    void showField(Field& field, MappingSettingsView& factory);
    void applyField(Field& field);
    void applyChange(const Writer& write, double value);
    static bool isBeingEdited(const Field& field);

    // The controls' look: choice boxes in the labels' smaller font, so the
    // longer choices fit.
    class Look : public juce::LookAndFeel_V4 {
    public:
        juce::Font getComboBoxFont(juce::ComboBox& box) override;
    };

    MappingFactoryHandle handle_;
    // Before the controls, which use it until they go.
    Look look_;
    std::vector<std::unique_ptr<juce::Component>> owned_;
    // Stable addresses: the controls' callbacks point at their entries.
    std::vector<std::unique_ptr<Field>> fields_;
    std::vector<std::unique_ptr<Choice>> choices_;
    std::vector<std::unique_ptr<Toggle>> toggles_;
};
