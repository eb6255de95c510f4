#pragma once

#include "app/ZoneService.h"
#include "gui/ConfirmingTextEditor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

class KeyboardZoneComponent;
class MainApplicationController;

// The main window's content. The left column controls the sensor device
// (device choice, lowest octave, octave detection, start and stop, status),
// the MIDI inputs and the OSC input and output; the right side holds one tab
// per zone, each a KeyboardZoneComponent, with buttons to add and delete
// zones. It keeps no engine state of its own for long: the main window's
// timer calls synchronize() every 50 ms, which reads the controller's state
// into the controls and follows the zones added and deleted meanwhile.
//
// Message thread only.
class ControlWindowMainComponent : public juce::Component,
                                   private juce::ComboBox::Listener,
                                   private juce::Button::Listener {
public:
    static constexpr int kWidth = 872;
    static constexpr int kHeight = 444;
    static constexpr int kMaxZones = ZoneService::kMaxZones;
    static constexpr int kTabBarDepth = 30;
    // Entry ids of the MIDI input lists; devices follow from kFirstMidiInputId.
    static constexpr int kInputDisabledId = 1;
    static constexpr int kStandaloneId = 2;
    static constexpr int kFirstMidiInputId = 3;

    ControlWindowMainComponent();
    ~ControlWindowMainComponent() override;

    // With no controller every handler does nothing.
    void setMainApplicationController(MainApplicationController* controller);
    // The controller's device-list generation the lists were last filled at.
    void setCurrentDeviceListGeneration(int generation) { shownDeviceGeneration_ = generation; }
    // Fills the sensor device and MIDI input lists from the controller, and
    // closes a selected MIDI input that is no longer listed.
    void updateDeviceLists();
    // Reads the controller's state into the controls (every 50 ms).
    void synchronize();

    // The panel of each zone tab, in tab order.
    KeyboardZoneComponent* zonePanel(int tabIndex) const;

    void paint(juce::Graphics& g) override;
    void resized() override;

    // The controls, for the window's tests.
    juce::ComboBox deviceList, octaveList, keyboardInputList, auxiliaryInputList;
    juce::TextButton detectButton, startButton, addZoneButton, deleteZoneButton;
    juce::ToggleButton oscInputSwitch, oscOutputSwitch, rawFramesSwitch;
    ConfirmingTextEditor oscInputPort, oscHost, oscPort;
    juce::Label status;
    juce::TabbedComponent zoneTabs{juce::TabbedButtonBar::TabsAtTop};
    juce::GroupComponent deviceGroup, midiInputGroup, oscInputGroup, oscOutputGroup;
    juce::Label deviceLabel, octaveLabel, statusCaption, keyboardLabel, auxiliaryLabel,
        oscInputPortLabel, hostLabel, portLabel;

private:
    void comboBoxChanged(juce::ComboBox* box) override;
    void buttonClicked(juce::Button* button) override;

    void keyboardInputChanged();
    void auxiliaryInputChanged();
    void deleteSelectedZone();
    void oscDestinationChanged();
    void oscInputPortChanged();
    void rebuildZoneTabs();
    void rebuildZoneTabPanels();
    // Shows the OSC settings in the fields the user is not typing in.
    void showOscFields();
    // Says in the status line, for a while, why a typed value was refused;
    // empty text ends an earlier notice.
    void showNotice(const juce::String& text);
    // The device id behind a MIDI input entry, -1 for none.
    int midiInputDeviceAt(int entryId) const;
    // The entry of a MIDI input device, 0 when it is not listed.
    int midiInputEntryOf(int deviceId) const;

    MainApplicationController* controller_ = nullptr;
    // Device id behind each device entry of the two MIDI input lists (entry
    // id - 3).
    std::vector<int> midiInputDeviceIds_;
    int shownPrimaryInput_ = -1;
    int shownAuxiliaryInput_ = -1;
    int shownZoneGeneration_ = -1;
    int shownDeviceGeneration_ = -1;
    juce::String notice_;
    juce::uint32 noticeSince_ = 0;
};
