#pragma once

#include "app/AuxiliaryWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

// A window the controller shows on request (the keyboard display, the
// preferences): a document window that starts hidden and whose close button
// only hides it, so that the controller's next request shows the same window
// again.
//
// Message thread only.
class AuxiliaryDocumentWindow : public juce::DocumentWindow, public AuxiliaryWindow {
public:
    AuxiliaryDocumentWindow(const juce::String& title, juce::Colour background);
    ~AuxiliaryDocumentWindow() override;

    // AuxiliaryWindow
    void showOnDesktop() override;
    void setFixedAspectRatio(double ratio) override;
    Bounds windowBounds() const override;
    void setWindowBounds(const Bounds& bounds) override;

    // DocumentWindow
    void closeButtonPressed() override;
};
