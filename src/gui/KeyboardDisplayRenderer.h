#pragma once

#include "keyboard/KeyboardDisplayPainter.h"
#include "keyboard/KeyboardScene.h"

#include <atomic>
#include <cstdint>

// Draws a keyboard display's scene with immediate-mode OpenGL: the grey
// clear, the scene transform, the white and black keys with their MIDI tints
// and division lines, then the touch circles. Everything is drawn from the one
// snapshot of the scene the display takes at the start of the frame (its lock
// held only while the touch records are copied) and hands to paint(); nothing
// is allocated.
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
    void paint(const KeyboardScene::Scene& scene) override;

    // Frames drawn so far (a frame of a range that draws nothing is not counted).
    std::uint64_t framesDrawn() const { return framesDrawn_.load(std::memory_order_relaxed); }

private:
    void drawKeys(const KeyboardScene::Scene& scene) const;
    void drawWhiteKey(const KeyboardScene::Scene& scene, int note, float x) const;
    void drawBlackKey(const KeyboardScene::Scene& scene, int note, float x) const;
    void drawTouches(const KeyboardScene::Scene& scene) const;
    void drawCircle(float x, float y, float radius) const;

    // The unit circle, one point per segment boundary (the last repeats the first).
    float circleX_[kCircleSegments + 1];
    float circleY_[kCircleSegments + 1];
    std::atomic<std::uint64_t> framesDrawn_{0};
};
