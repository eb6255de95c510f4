/*
 * Lays out one row at fixed positions and ties its controls to a factory through the handle.
 * setFactory() swaps the compact editor and forgets what was shown, then synchronize() fills in
 * the type name, the bypass state and the editor's values. Clicks go the other way: bypass is
 * written straight to the factory, while details and deletion are passed to the list, which owns
 * the windows and the question box.
 */
#include "gui/MappingListItem.h"

#include "app/MappingSettingsView.h"
#include "gui/MappingEditorRegistry.h"
#include "gui/MappingListComponent.h"

MappingListItem::MappingListItem(MappingListComponent& list) : list_(list) {
    setSize(kWidth, kHeight);
    // Dark text on the white row, whatever the look and feel.
    for (juce::Label* label : {&typeLabel_, &noSettingsLabel_})
        label->setColour(juce::Label::textColourId, juce::Colours::black);
    bypassButton_.setColour(juce::ToggleButton::textColourId, juce::Colours::black);
    bypassButton_.setColour(juce::ToggleButton::tickColourId, juce::Colours::black);
    bypassButton_.setColour(juce::ToggleButton::tickDisabledColourId, juce::Colours::grey);

    typeLabel_.setText("MappingType", juce::dontSendNotification);
    typeLabel_.setFont(juce::Font(18.0f));
    typeLabel_.setJustificationType(juce::Justification::centred);
    typeLabel_.setBounds(8, 4, 104, 40);
    addAndMakeVisible(typeLabel_);

    bypassButton_.setBounds(24, 44, 72, 24);
    bypassButton_.addListener(this);
    addAndMakeVisible(bypassButton_);

    noSettingsLabel_.setText("(no settings)", juce::dontSendNotification);
    noSettingsLabel_.setFont(juce::Font(15.0f));
    noSettingsLabel_.setJustificationType(juce::Justification::centred);
    noSettingsLabel_.setBounds(208, 24, 150, 24);
    addAndMakeVisible(noSettingsLabel_);

    detailsButton_.setBounds(456, 8, 80, 24);
    detailsButton_.addListener(this);
    addAndMakeVisible(detailsButton_);

    deleteButton_.setBounds(456, 44, 80, 20);
    deleteButton_.addListener(this);
    addAndMakeVisible(deleteButton_);
}

MappingListItem::~MappingListItem() = default;

void MappingListItem::setFactory(const MappingFactoryHandle& handle) {
    handle_ = handle;
    // Two factories can have the same change counter, say 3; without the reset the row would take
    // the new one as already shown and keep the old name and bypass state.
    shownChangeCounter_.reset();
    factoryName_.clear();
    factoryShortName_.clear();
    // Built aside and swapped in after the visit. With a stale handle it stays null, so the row
    // falls back to the "(no settings)" label and a disabled details button.
    std::unique_ptr<MappingEditorComponent> editor;
    bool hasExtendedEditor = false;
    handle_.with([&](MappingSettingsView& factory) {
        factoryName_ = factory.getName();
        factoryShortName_ = factory.getShortName();
        if (MappingEditorRegistry::hasShortEditor(factory))
            editor = MappingEditorRegistry::createShortEditor(factory, handle_);
        hasExtendedEditor = MappingEditorRegistry::hasExtendedEditor(factory);
    });

    // The old editor leaves the row before the assignment below deletes it.
    if (compactEditor_ != nullptr)
        removeChildComponent(compactEditor_.get());
    compactEditor_ = std::move(editor);
    if (compactEditor_ != nullptr) {
        // Spans x 120 to 448, between the divider at 119 and the buttons at 456; the height of 71
        // leaves the row's last pixel line to the separator drawn in paint().
        compactEditor_->setBounds(120, 0, 328, 71);
        addAndMakeVisible(*compactEditor_);
    }
    noSettingsLabel_.setVisible(compactEditor_ == nullptr);
    detailsButton_.setEnabled(hasExtendedEditor);
    synchronize();
}

void MappingListItem::synchronize() {
    // Nothing of the factory changed since the row last showed it; a row
    // being typed in is looked at every time, so that its fields show the
    // values once the typing ends.
    if (!handle_.changedSince(shownChangeCounter_) && !hasKeyboardFocus(true))
        return;
    // Counted before the visit, so a focused row whose handle is stale counts as well.
    ++reads_;
    std::string name;
    int bypass = MappingSettingsView::NotBypassed;
    if (!handle_.with([&](MappingSettingsView& factory) {
            name = factory.getName();
            bypass = factory.bypassState();
        }))
        return;
    typeLabel_.setText(juce::String::fromUTF8(name.c_str()), juce::dontSendNotification);
    // Sent without notification, or showing the state would call buttonClicked() and write it back
    // to the factory.
    bypassButton_.setToggleState(bypass == MappingSettingsView::Bypassed,
                                 juce::dontSendNotification);
    if (compactEditor_ != nullptr)
        compactEditor_->synchronize();
}

void MappingListItem::paint(juce::Graphics& g) {
    g.fillAll(juce::Colours::white);
    g.setColour(juce::Colours::black);
    // In a row 72 high this separator is at y 71, just below the compact editor.
    g.fillRect(0, getHeight() - 1, getWidth(), 1);
    g.drawLine(119.0f, 16.0f, 119.0f, 56.0f, 0.5f);
}

void MappingListItem::buttonClicked(juce::Button* button) {
    if (button == &bypassButton_) {
        // A toggle button flips before it tells its listeners, so this is already the state the
        // user wants. With a stale handle nothing is written.
        const bool bypassed = bypassButton_.getToggleState();
        handle_.with([bypassed](MappingSettingsView& factory) { factory.setBypassed(bypassed); });
    } else if (button == &detailsButton_) {
        list_.showEditorWindow(handle_);
    } else if (button == &deleteButton_) {
        // Only asks; the row stays until the list synchronises after the deletion.
        list_.confirmDeletion(handle_);
    }
}
