#pragma once

#include "gui/MappingEditorComponent.h"
#include "gui/MappingFactoryHandle.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <optional>
#include <string>

class MappingListComponent;

// One row of a zone's mapping list: the mapping type, a bypass switch, the
// factory's compact editor (or "(no settings)"), "Details..." for its
// extended editor and "Delete...". The row names its factory by a handle and
// is given a fresh one whenever the zone's list of factories changes.
//
// Message thread only.
class MappingListItem : public juce::Component, private juce::Button::Listener {
public:
    static constexpr int kWidth = 544;
    static constexpr int kHeight = 72;

    explicit MappingListItem(MappingListComponent& list);
    ~MappingListItem() override;

    // Shows the factory the handle names: builds its compact editor, enables
    // "Details..." when it has an extended editor, and synchronises.
    void setFactory(const MappingFactoryHandle& handle);
    const MappingFactoryHandle& factoryHandle() const { return handle_; }
    // The type's display name and the short name of the factory the row was
    // given.
    const std::string& factoryName() const { return factoryName_; }
    const std::string& factoryShortName() const { return factoryShortName_; }
    // Shows the factory's name and bypass state; the compact editor
    // synchronises too.
    void synchronize();
    // How many times synchronise read the factory (the others skipped it).
    int reads() const { return reads_; }

    // The controls, for the zone panel's tests and screenshots.
    juce::Label& typeLabel() { return typeLabel_; }
    juce::ToggleButton& bypassButton() { return bypassButton_; }
    juce::Label& noSettingsLabel() { return noSettingsLabel_; }
    juce::TextButton& detailsButton() { return detailsButton_; }
    juce::TextButton& deleteButton() { return deleteButton_; }
    // The compact editor, null when the factory has none.
    MappingEditorComponent* compactEditor() { return compactEditor_.get(); }

    void paint(juce::Graphics& g) override;

private:
    void buttonClicked(juce::Button* button) override;

    MappingListComponent& list_;
    MappingFactoryHandle handle_;
    // The factory's change counter when the row last showed it.
    std::optional<std::uint64_t> shownChangeCounter_;
    int reads_ = 0;
    std::string factoryName_;
    std::string factoryShortName_;
    juce::Label typeLabel_;
    juce::ToggleButton bypassButton_{"Bypass"};
    std::unique_ptr<MappingEditorComponent> compactEditor_;
    juce::Label noSettingsLabel_;
    juce::TextButton detailsButton_{"Details..."};
    juce::TextButton deleteButton_{"Delete..."};
};
