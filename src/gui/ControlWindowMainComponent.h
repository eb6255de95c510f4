#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class MainApplicationController;

// The main window's content: for now a placeholder of the control panel's
// size, with the calls the main window makes of it.
//
// Message thread only.
class ControlWindowMainComponent : public juce::Component {
public:
    static constexpr int kWidth = 872;
    static constexpr int kHeight = 444;

    ControlWindowMainComponent();

    void setMainApplicationController(MainApplicationController* controller);
    // The controller's device-list generation the lists were last filled at.
    void setCurrentDeviceListGeneration(int generation) { shownDeviceGeneration_ = generation; }
    // Fills the device lists from the controller.
    void updateDeviceLists() {}
    // Reads the controller's state into the controls (every 50 ms).
    void synchronize() {}

    void paint(juce::Graphics& g) override;

private:
    MainApplicationController* controller_ = nullptr;
    int shownDeviceGeneration_ = -1;
};
