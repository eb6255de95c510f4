#pragma once

#include "keyboard/DisplayCanvas.h"
#include "keyboard/OpenGLDisplayBase.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_opengl/juce_opengl.h>

#include <atomic>
#include <cstdint>

// A component that shows an OpenGL scene: it attaches an OpenGL context to
// itself with itself as the renderer, renders the display on the context's
// render thread, gives it the mouse (left button to mouseDown/Dragged/Up,
// right button to the right-button operations, positions in float pixels
// from the top-left corner) and its size on every resize.
//
// Repaints coalesce: a request only raises a flag, and the first request
// after a frame wakes the message thread through an eventfd (a non-blocking
// write; no lock, no allocation), which asks the context for a frame, at
// most once per refresh period of the screen. So the canvas draws at most at
// the screen's rate, and only while something changed, however often the
// sensor thread asks.
//
// Without a display, or when OpenGL cannot be used on it, no context is
// attached: the canvas paints a plain notice instead, and the program says
// once on standard output that the keyboard display is unavailable.
//
// Message thread, but for requestRepaint() (any thread) and the
// OpenGLRenderer callbacks (the render thread).
class OpenGLJuceCanvas : public juce::Component,
                         public juce::OpenGLRenderer,
                         public DisplayCanvas,
                         private juce::Timer {
public:
    static constexpr const char* kUnavailableMessage =
        "Keyboard display unavailable: OpenGL cannot be used on this display";

    explicit OpenGLJuceCanvas(OpenGLDisplayBase& display);
    ~OpenGLJuceCanvas() override;

    OpenGLJuceCanvas(const OpenGLJuceCanvas&) = delete;
    OpenGLJuceCanvas& operator=(const OpenGLJuceCanvas&) = delete;

    // Whether an OpenGL context is attached (there is a display with OpenGL).
    bool usesOpenGL() const { return usesOpenGL_; }
    // Frames rendered so far; any thread.
    std::uint64_t framesRendered() const { return framesRendered_.load(); }
    // The shortest time between two frames, from the screen's refresh rate.
    double framePeriodMs() const { return framePeriodMs_; }
    // The context, for work on its render thread (benchmarks, read-backs).
    juce::OpenGLContext& openGLContext() { return context_; }

    // Whether OpenGL can be used here: a display exists and offers an OpenGL
    // frame buffer configuration. Probed once per process.
    static bool openGLAvailable();

    // Any thread; never blocks, never allocates.
    void requestRepaint() override;

    // juce::OpenGLRenderer, render thread.
    void newOpenGLContextCreated() override;
    void renderOpenGL() override;
    void openGLContextClosing() override;

    // juce::Component
    void paint(juce::Graphics& g) override;
    void resized() override;
    void visibilityChanged() override;
    void mouseDown(const juce::MouseEvent& event) override;
    void mouseDrag(const juce::MouseEvent& event) override;
    void mouseUp(const juce::MouseEvent& event) override;

private:
    void repaintEventArrived();
    void askForFrame();
    void timerCallback() override;

    OpenGLDisplayBase& display_;
    juce::OpenGLContext context_;
    bool usesOpenGL_ = false;
    double framePeriodMs_ = 1000.0 / 60.0;
    // Message thread: when a frame was last asked for.
    double lastFrameRequestMs_ = -1.0e9;

    // Raised by a request, lowered by the render thread as it starts a frame.
    std::atomic<bool> dirty_{false};
    // Written by requests, read on the message thread; -1 without a context.
    int wakeFd_ = -1;
    std::atomic<std::uint64_t> framesRendered_{0};
};
