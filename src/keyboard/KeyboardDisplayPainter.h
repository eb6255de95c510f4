#pragma once

class KeyboardDisplay;

// What draws a keyboard display's scene into the current OpenGL context. The
// engine knows no OpenGL; the user interface installs its painter in the
// display, and the display's render() hands itself to it.
class KeyboardDisplayPainter {
public:
    virtual ~KeyboardDisplayPainter() = default;

    // The canvas's OpenGL render thread, with its context current. Must not
    // allocate; may take the display's lock only through its snapshot.
    virtual void paint(const KeyboardDisplay& display) = 0;
};
