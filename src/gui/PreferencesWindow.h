#pragma once

#include "gui/AuxiliaryDocumentWindow.h"
#include "gui/PreferencesComponent.h"
#include "gui/RefreshTickSchedule.h"

#include <juce_gui_basics/juce_gui_basics.h>

class MainApplicationController;

// The "Preferences" window: created hidden by the application and handed to
// the controller, whose "Preferences..." shows it; its close button only
// hides it. While it is shown its panel re-reads the stored preferences
// every 50 ms (on the window's refresh ticks, see RefreshTickSchedule).
//
// Message thread only.
class PreferencesWindow : public AuxiliaryDocumentWindow {
public:
    static constexpr int kSynchronizeIntervalMs = 50;

    explicit PreferencesWindow(MainApplicationController& controller);
    ~PreferencesWindow() override;

    PreferencesComponent& preferencesComponent() { return *panel_; }

    void visibilityChanged() override;

private:
    PreferencesComponent* panel_; // owned as the window's content
    RefreshTickSchedule synchronizing_;
};
