#include "gui/GraphicsDisplayWindow.h"

#include "app/MainApplicationController.h"
#include "core/MessageThreadCheck.h"

GraphicsDisplayWindow::GraphicsDisplayWindow(MainApplicationController& controller)
    : AuxiliaryDocumentWindow(kTitle, juce::Colours::lightgrey),
      display_(controller.keyboardDisplay()) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // The painter is in place before any frame can be rendered.
    display_.setPainter(&renderer_);
    canvas_ = std::make_unique<OpenGLJuceCanvas>(display_);
    canvas_->setSize(kInitialWidth, kInitialHeight);
    setContentNonOwned(canvas_.get(), true);
    setResizable(true, false);
    const KeyboardDisplay::Geometry g = display_.geometry();
    if (g.totalWidth > 0.0f && g.totalHeight > 0.0f) {
        setFixedAspectRatio(static_cast<double>(g.totalWidth) / g.totalHeight);
        setBoundsConstrained(getBounds());
    }
}

GraphicsDisplayWindow::~GraphicsDisplayWindow() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    clearContentComponent();
    // The canvas stops rendering before the painter goes.
    canvas_.reset();
    display_.setPainter(nullptr);
}

void GraphicsDisplayWindow::setWindowBounds(const Bounds& bounds) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    setBoundsConstrained({bounds.x, bounds.y, bounds.width, bounds.height});
}
