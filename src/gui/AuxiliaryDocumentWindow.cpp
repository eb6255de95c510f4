/*
 * Implements the window operations on top of a JUCE document window, which joins the desktop when
 * it is first shown and stays there, invisible, after being closed.
 */
#include "gui/AuxiliaryDocumentWindow.h"

#include "core/MessageThreadCheck.h"

AuxiliaryDocumentWindow::AuxiliaryDocumentWindow(const juce::String& title, juce::Colour background)
    : juce::DocumentWindow(title, background, juce::DocumentWindow::allButtons, false) {
    setUsingNativeTitleBar(true);
}

AuxiliaryDocumentWindow::~AuxiliaryDocumentWindow() = default;

void AuxiliaryDocumentWindow::showOnDesktop() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // A hidden window is still on the desktop, so a later request skips this and keeps the
    // existing native window.
    if (!isOnDesktop())
        addToDesktop(getDesktopWindowStyleFlags() | juce::ComponentPeer::windowHasCloseButton);
    setVisible(true);
    toFront(true);
}

void AuxiliaryDocumentWindow::setFixedAspectRatio(double ratio) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    if (ratio > 0.0) {
        // The ratio lives in the constrainer, which a window lacks until it has limits; setting
        // wide ones, 1 to 65536 pixels, installs the default constrainer.
        if (getConstrainer() == nullptr)
            setResizeLimits(1, 1, 1 << 16, 1 << 16);
        getConstrainer()->setFixedAspectRatio(ratio);
    } else if (getConstrainer() != nullptr) {
        getConstrainer()->setFixedAspectRatio(0.0);
    }
}

AuxiliaryWindow::Bounds AuxiliaryDocumentWindow::windowBounds() const {
    const juce::Rectangle<int> b = getBounds();
    return {b.getX(), b.getY(), b.getWidth(), b.getHeight()};
}

void AuxiliaryDocumentWindow::setWindowBounds(const Bounds& bounds) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    setBounds(bounds.x, bounds.y, bounds.width, bounds.height);
}

void AuxiliaryDocumentWindow::closeButtonPressed() {
    setVisible(false);
}
