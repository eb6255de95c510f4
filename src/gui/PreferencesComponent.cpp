/*
 * Builds a fixed-size panel whose controls edit the start-up preferences held by the controller. A
 * user's change goes from the listener callbacks straight to the controller, and synchronize()
 * carries the stored values back to the controls without notifications, so the two directions
 * never feed each other. The preset file dialog answers later, through a callback that checks that
 * the panel still exists. The controller is borrowed and may be null.
 */
#include "gui/PreferencesComponent.h"

#include "app/MainApplicationController.h"
#include "core/MessageThreadCheck.h"

PreferencesComponent::PreferencesComponent(MainApplicationController* controller)
    : controller_(controller) {
    setSize(kWidth, kHeight);
    // An opaque component must cover its whole area itself, which paint() does with its fill;
    // nothing behind it is drawn.
    setOpaque(true);
    // Dark text on the light grey panel, whatever the look and feel.
    presetLabel_.setColour(juce::Label::textColourId, juce::Colours::black);
    for (juce::ToggleButton* toggle : {&startDeviceButton_, &detectOctaveButton_}) {
        toggle->setColour(juce::ToggleButton::textColourId, juce::Colours::black);
        toggle->setColour(juce::ToggleButton::tickColourId, juce::Colours::black);
        toggle->setColour(juce::ToggleButton::tickDisabledColourId, juce::Colours::grey);
    }

    presetLabel_.setText("Load preset on startup:", juce::dontSendNotification);
    presetLabel_.setFont(juce::Font(15.0f));
    presetLabel_.setJustificationType(juce::Justification::centredLeft);
    presetLabel_.setBounds(16, 8, 160, 24);
    addAndMakeVisible(presetLabel_);

    presetList_.setEditableText(false);
    presetList_.setJustificationType(juce::Justification::centredLeft);
    presetList_.setTextWhenNoChoicesAvailable("(no choices)");
    presetList_.addItem("None", kPresetNone);
    presetList_.addItem("Vibrato and Pitch Bend", kPresetVibratoPitchBend);
    presetList_.addItem("Last Saved", kPresetLastSaved);
    presetList_.addItem("Choose...", kPresetChoose);
    presetList_.setBounds(16, 32, 264, 24);
    presetList_.addListener(this);
    addAndMakeVisible(presetList_);

    startDeviceButton_.setBounds(16, 64, 208, 24);
    startDeviceButton_.addListener(this);
    addAndMakeVisible(startDeviceButton_);

    detectOctaveButton_.setBounds(16, 88, 272, 24);
    detectOctaveButton_.addListener(this);
    addAndMakeVisible(detectOctaveButton_);

    resetButton_.setBounds(16, 120, 144, 24);
    resetButton_.addListener(this);
    addAndMakeVisible(resetButton_);
}

PreferencesComponent::~PreferencesComponent() = default;

// Only the pointer changes here; the controls keep their old values until the next synchronize().
void PreferencesComponent::setMainApplicationController(MainApplicationController* controller) {
    controller_ = controller;
}

void PreferencesComponent::setPresetChooser(PresetChooser chooser) {
    chooser_ = std::move(chooser);
}

void PreferencesComponent::synchronize() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (controller_ == nullptr)
        return;
    // A notification from here would reach buttonClicked(), which writes the preference and calls
    // synchronize() again.
    startDeviceButton_.setToggleState(controller_->startupStartsDevice(),
                                      juce::dontSendNotification);
    detectOctaveButton_.setToggleState(controller_->startupAutodetects(),
                                       juce::dontSendNotification);
    // Showing the stored choice writes nothing back.
    if (controller_->startupPresetIsNone())
        presetList_.setSelectedId(kPresetNone, juce::dontSendNotification);
    else if (controller_->startupPresetIsVibratoPitchBend())
        presetList_.setSelectedId(kPresetVibratoPitchBend, juce::dontSendNotification);
    else if (controller_->startupPresetIsLastSaved())
        presetList_.setSelectedId(kPresetLastSaved, juce::dontSendNotification);
    else
        presetList_.setText(juce::String::fromUTF8(controller_->startupPresetPath().c_str()),
                            juce::dontSendNotification);
}

void PreferencesComponent::paint(juce::Graphics& g) {
    g.fillAll(juce::Colour(210, 210, 210));
}

void PreferencesComponent::comboBoxChanged(juce::ComboBox* comboBox) {
    if (comboBox != &presetList_ || controller_ == nullptr)
        return;
    // The id is 0 when the box shows text that matches none of its items, as it does for a stored
    // path, so that case falls to the default and writes nothing.
    switch (presetList_.getSelectedId()) {
    case kPresetNone:
        controller_->setStartupPresetNone();
        break;
    case kPresetVibratoPitchBend:
        controller_->setStartupPresetVibratoPitchBend();
        break;
    case kPresetLastSaved:
        controller_->setStartupPresetLastSaved();
        break;
    case kPresetChoose:
        // Nothing is stored until a file is chosen. After a cancelled dialog the old preference
        // still stands, and the next synchronize() replaces "Choose..." with it in the list.
        choosePreset();
        break;
    default: // a stored path shown as text
        break;
    }
}

void PreferencesComponent::buttonClicked(juce::Button* button) {
    if (controller_ == nullptr)
        return;
    // JUCE flips a toggle before it calls the listeners, so getToggleState() is already the new
    // state.
    if (button == &startDeviceButton_)
        controller_->setStartupStartsDevice(startDeviceButton_.getToggleState());
    else if (button == &detectOctaveButton_)
        controller_->setStartupAutodetects(detectOctaveButton_.getToggleState());
    else if (button == &resetButton_)
        controller_->resetPreferences();
    else
        return;
    // A reset can change all the controls at once, so they are read back from the controller.
    synchronize();
}

void PreferencesComponent::choosePreset() {
    // The answer may come after this panel is gone.
    juce::Component::SafePointer<PreferencesComponent> panel(this);
    // The callback holds the weak pointer by value and checks it first. An empty file is what
    // JUCE's dialog returns when cancelled, and it leaves the preference as it was.
    auto chosen = [panel](const juce::File& file) {
        if (panel == nullptr || panel->controller_ == nullptr || file == juce::File())
            return;
        panel->controller_->setStartupPresetPath(file);
        panel->synchronize();
    };
    if (chooser_) {
        chooser_(chosen);
        return;
    }
    // The chooser is kept in a member because an asynchronous dialog needs its FileChooser alive
    // until it answers; a local one would be destroyed on return from this method.
    fileChooser_ =
        std::make_unique<juce::FileChooser>(kChooserTitle, juce::File(), kChooserPattern);
    fileChooser_->launchAsync(
        juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
        [chosen](const juce::FileChooser& dialog) { chosen(dialog.getResult()); });
}
