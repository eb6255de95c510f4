#include "gui/GraphicsDisplayWindow.h"

#include "app/DisplayService.h"
#include "app/MainApplicationController.h"
#include "core/MessageThreadCheck.h"

#include <algorithm>

GraphicsDisplayWindow::GraphicsDisplayWindow(MainApplicationController& controller)
    : AuxiliaryDocumentWindow(kTitle, juce::Colours::lightgrey), display_(controller.display()) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // The painter is in place before any frame can be rendered.
    display_.setPainter(&renderer_);
    canvas_ = std::make_unique<OpenGLJuceCanvas>(display_.scene());
    canvas_->setSize(kInitialWidth, kInitialHeight);
    setContentNonOwned(canvas_.get(), true);
    setResizable(true, false);
    // A document window's own minimum (128 x 128) would not let a wide
    // keyboard keep its proportions.
    setResizeLimits(kMinimumWidth, kMinimumHeight, 32768, 32768);
    const KeyboardScene::Geometry g = display_.geometry();
    if (g.totalWidth > 0.0f && g.totalHeight > 0.0f) {
        setFixedAspectRatio(static_cast<double>(g.totalWidth) / g.totalHeight);
        setWindowBounds(windowBounds());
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
    // The framework's constrainer may move either side to keep the ratio;
    // the controller expects the width to stay.
    int width = bounds.width;
    int height = bounds.height;
    if (const juce::ComponentBoundsConstrainer* limits = getConstrainer()) {
        width = juce::jlimit(limits->getMinimumWidth(), limits->getMaximumWidth(), width);
        const double ratio = limits->getFixedAspectRatio();
        if (ratio > 0.0)
            height = juce::roundToInt(width / ratio);
        height = juce::jlimit(limits->getMinimumHeight(), limits->getMaximumHeight(), height);
    }
    setBounds(bounds.x, bounds.y, std::max(1, width), std::max(1, height));
}
