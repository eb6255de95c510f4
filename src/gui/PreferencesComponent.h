#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

class MainApplicationController;

// The preferences window's panel: the preset loaded at start, whether the
// sensor device starts at start and whether its lowest octave is detected
// after each start, and "Reset to Defaults...". Its controls write the
// controller's preferences at once; synchronize() shows what is stored.
//
// Message thread only.
class PreferencesComponent : public juce::Component,
                             private juce::ComboBox::Listener,
                             private juce::Button::Listener {
public:
    static constexpr int kWidth = 296;
    static constexpr int kHeight = 152;
    // The start-up preset list's items.
    enum PresetItem { kPresetNone = 1, kPresetVibratoPitchBend, kPresetLastSaved, kPresetChoose };
    static constexpr const char* kChooserTitle = "Select a preset...";
    static constexpr const char* kChooserPattern = "*.snpreset";

    // Asks the user for one existing preset file and calls chosen with it,
    // later, from the message loop; cancelling calls nothing.
    using PresetChooser = std::function<void(std::function<void(const juce::File& file)> chosen)>;

    // A null controller makes every control do nothing.
    explicit PreferencesComponent(MainApplicationController* controller = nullptr);
    ~PreferencesComponent() override;

    void setMainApplicationController(MainApplicationController* controller);
    // Replaces the framework's file dialog ("Select a preset...",
    // "*.snpreset"); an empty function restores it.
    void setPresetChooser(PresetChooser chooser);

    // Shows the stored preferences.
    void synchronize();

    juce::ComboBox& startupPresetList() { return presetList_; }
    juce::ToggleButton& startDeviceButton() { return startDeviceButton_; }
    juce::ToggleButton& detectOctaveButton() { return detectOctaveButton_; }
    juce::TextButton& resetButton() { return resetButton_; }

    void paint(juce::Graphics& g) override;

private:
    void comboBoxChanged(juce::ComboBox* comboBox) override;
    void buttonClicked(juce::Button* button) override;
    void choosePreset();

    MainApplicationController* controller_;
    PresetChooser chooser_;
    // The framework's dialog while it is open.
    std::unique_ptr<juce::FileChooser> fileChooser_;
    juce::Label presetLabel_;
    juce::ComboBox presetList_;
    juce::ToggleButton startDeviceButton_{"Start Sonatiles on startup"};
    juce::ToggleButton detectOctaveButton_{"Autodetect Sonatiles octave on each start"};
    juce::TextButton resetButton_{"Reset to Defaults..."};
};
