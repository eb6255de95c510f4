#pragma once

#include "gui/AuxiliaryDocumentWindow.h"
#include "gui/KeyboardDisplayRenderer.h"
#include "gui/OpenGLJuceCanvas.h"

#include <memory>

class DisplayService;
class MainApplicationController;

// The keyboard display's window, "Sonatiles Display": an OpenGL canvas
// showing the controller's keyboard display, 300 x 200 pixels at first (then
// fitted to the scene's proportions), resizable with a native title bar,
// with the scene's aspect ratio kept; the close button hides it. Created
// hidden; the controller shows it when the sensor device starts and when the
// user asks for it. It reaches the display through the controller's display
// service: the canvas gets the drawable scene, the renderer is installed as
// its painter.
//
// Message thread only.
class GraphicsDisplayWindow : public AuxiliaryDocumentWindow {
public:
    static constexpr const char* kTitle = "Sonatiles Display";
    static constexpr int kInitialWidth = 300;
    static constexpr int kInitialHeight = 200;
    static constexpr int kMinimumWidth = 100;
    static constexpr int kMinimumHeight = 16;

    explicit GraphicsDisplayWindow(MainApplicationController& controller);
    ~GraphicsDisplayWindow() override;

    // Bounds given by the controller keep the fixed aspect ratio: the width
    // stays and the height follows.
    void setWindowBounds(const Bounds& bounds) override;

    OpenGLJuceCanvas& canvas() { return *canvas_; }
    const KeyboardDisplayRenderer& renderer() const { return renderer_; }

private:
    DisplayService& display_;
    KeyboardDisplayRenderer renderer_;
    std::unique_ptr<OpenGLJuceCanvas> canvas_;
};
