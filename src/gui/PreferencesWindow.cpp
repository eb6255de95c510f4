/*
 * Hosts the preferences panel and polls the stored values through a timer that runs only while the
 * window is visible.
 */
#include "gui/PreferencesWindow.h"

PreferencesWindow::PreferencesWindow(MainApplicationController& controller)
    : AuxiliaryDocumentWindow("Preferences", juce::Colour(211, 211, 211)),
      panel_(new PreferencesComponent(&controller)) {
    // The window takes ownership and fits itself to the panel's size.
    setContentOwned(panel_, true);
    setResizable(false, false);
    setTopLeftPosition(60, 60);
    setVisible(false);
}

PreferencesWindow::~PreferencesWindow() {
    stopTimer();
}

void PreferencesWindow::visibilityChanged() {
    AuxiliaryDocumentWindow::visibilityChanged();
    // Hidden, it reads nothing.
    if (isVisible()) {
        // Read at once, so no old values show until the first tick.
        panel_->synchronize();
        startTimer(kSynchronizeIntervalMs);
    } else {
        stopTimer();
    }
}

void PreferencesWindow::timerCallback() {
    panel_->synchronize();
}
