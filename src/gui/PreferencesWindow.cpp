/*
 * Keeps the preferences panel in step with the stored values, on a repeating schedule and again as
 * the window appears, reading nothing while hidden.
 */
#include "gui/PreferencesWindow.h"

PreferencesWindow::PreferencesWindow(MainApplicationController& controller)
    : AuxiliaryDocumentWindow("Preferences", juce::Colour(211, 211, 211)),
      panel_(new PreferencesComponent(&controller)),
      synchronizing_(*this, kSynchronizeIntervalMs, [this] {
          // Hidden, it reads nothing.
          if (isVisible())
              panel_->synchronize();
      }) {
    // The window deletes the panel from here on; panel_ stays a plain pointer to it.
    setContentOwned(panel_, true);
    setResizable(false, false);
    setTopLeftPosition(60, 60);
    setVisible(false);
}

PreferencesWindow::~PreferencesWindow() = default;

void PreferencesWindow::visibilityChanged() {
    AuxiliaryDocumentWindow::visibilityChanged();
    // Shown, it reads the stored preferences at once.
    if (isVisible())
        panel_->synchronize();
}
