#pragma once

#include "keyboard/KeyboardScene.h"

class KeyboardDisplay;
class KeyboardDisplayPainter;
class OpenGLDisplayBase;

// The display window's way to the keyboard display: the drawable scene with
// mouse input that its canvas shows, the painter that draws each frame, and
// the scene's size for the window's proportions. The display model itself,
// which the engine writes, is not handed out.
class DisplayService {
public:
    explicit DisplayService(KeyboardDisplay& display) : display_(display) {}
    DisplayService(const DisplayService&) = delete;
    DisplayService& operator=(const DisplayService&) = delete;

    // Message thread: what a canvas is given to render and to pass the mouse to.
    OpenGLDisplayBase& scene();
    // Message thread, while no canvas renders the display (before the canvas
    // is created and after it is gone). Not owned; nullptr removes it.
    void setPainter(KeyboardDisplayPainter* painter);
    // Any thread: the displayed range and the scene size, read at once.
    KeyboardScene::Geometry geometry() const;

private:
    KeyboardDisplay& display_;
};
