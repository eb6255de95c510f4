#pragma once

class DisplayCanvas;

// A drawable OpenGL scene with mouse input. The canvas that shows the scene
// hands it its own pointer, its size in pixels, every frame to render and the
// mouse events, with positions in float pixels from the top-left corner.
class OpenGLDisplayBase {
public:
    virtual ~OpenGLDisplayBase() = default;

    // Message thread: the canvas registers itself (or nullptr before it goes away).
    virtual void setCanvas(DisplayCanvas* canvas) = 0;
    // Message thread: the canvas was resized to width x height pixels.
    virtual void setDisplaySize(float width, float height) = 0;
    // The canvas's OpenGL render thread, once per frame.
    virtual void render() = 0;

    // Message thread: left-button press, drag and release.
    virtual void mouseDown(float x, float y) = 0;
    virtual void mouseDragged(float x, float y) = 0;
    virtual void mouseUp(float x, float y) = 0;
    // Message thread: right-button press, drag and release.
    virtual void rightMouseDown(float x, float y) = 0;
    virtual void rightMouseDragged(float x, float y) = 0;
    virtual void rightMouseUp(float x, float y) = 0;
};
