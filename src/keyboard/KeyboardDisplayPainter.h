#pragma once

#include "keyboard/KeyboardScene.h"

// What draws a keyboard display's scene into the current OpenGL context. The
// engine knows no OpenGL; the user interface installs its painter in the
// display, and the display's render() hands it the frame's snapshot of the
// scene.
class KeyboardDisplayPainter {
public:
    virtual ~KeyboardDisplayPainter() = default;

    // The canvas's OpenGL render thread, with its context current. scene is
    // the display's copy for this frame, valid for the call only. Must not
    // allocate.
    virtual void paint(const KeyboardScene::Scene& scene) = 0;
};
