#pragma once

#include "keyboard/KeyboardDisplay.h"
#include "keyboard/KeyboardDisplayPainter.h"

#include <atomic>
#include <cstdint>

// Draws a keyboard display's scene with immediate-mode OpenGL: the grey
// clear, the scene transform, the white and black keys with their MIDI tints
// and division lines, then the touch circles. Everything is drawn from one
// snapshot of the display taken at the start of the frame (the display's lock
// is held only while the touch records are copied); nothing is allocated.
//
// paint() runs on the canvas's OpenGL render thread with the context current;
// framesDrawn() may be read from any thread.
class KeyboardDisplayRenderer : public KeyboardDisplayPainter {
public:
    // Circles are made of this many segments (one every 5 degrees).
    static constexpr int kCircleSegments = 72;
    // Keys walked at most in one frame, so that a nonsensical range cannot
    // stall the render thread.
    static constexpr int kMaxKeysDrawn = 1024;

    KeyboardDisplayRenderer();

    // Render thread.
    void paint(const KeyboardDisplay& display) override;

    // Frames drawn so far (a frame of a range that draws nothing is not counted).
    std::uint64_t framesDrawn() const { return framesDrawn_.load(std::memory_order_relaxed); }

private:
    void drawKeys(const KeyboardDisplay::Scene& scene) const;
    void drawWhiteKey(const KeyboardDisplay::Scene& scene, int note, float x) const;
    void drawBlackKey(const KeyboardDisplay::Scene& scene, int note, float x) const;
    void drawTouches(const KeyboardDisplay::Scene& scene) const;
    void drawCircle(float x, float y, float radius) const;

    // The unit circle, one point per segment boundary (the last repeats the first).
    float circleX_[kCircleSegments + 1];
    float circleY_[kCircleSegments + 1];
    // The frame's copy of the display; written and read on the render thread only.
    KeyboardDisplay::Scene scene_;
    std::atomic<std::uint64_t> framesDrawn_{0};
};
