#pragma once

// Reading back what the keyboard display renders, for the pixel tests: a
// painter that draws with the real renderer and then copies the frame out of
// the OpenGL context, and a canvas of a known size on the desktop of the
// test's private X server to render it in.
//
// Before drawing, the painter fills the frame with a marker colour (pure
// blue, which the scene never draws), so that a frame the renderer leaves
// alone shows it. Frames are numbered by the version the test set before
// asking for them: frameAfterChange() returns the first frame whose drawing
// started after the change.

#include "WaitUntil.h"
#include "gui/KeyboardDisplayRenderer.h"
#include "gui/OpenGLJuceCanvas.h"
#include "keyboard/KeyboardDisplay.h"

#include <juce_opengl/juce_opengl.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <vector>

namespace displaytest {

struct Rgb {
    int r = 0, g = 0, b = 0;
    bool near(Rgb other, int tolerance = 3) const {
        return std::abs(r - other.r) <= tolerance && std::abs(g - other.g) <= tolerance &&
               std::abs(b - other.b) <= tolerance;
    }
};

inline std::ostream& operator<<(std::ostream& out, Rgb c) {
    return out << "(" << c.r << ", " << c.g << ", " << c.b << ")";
}

// The scene's colours, at 8 bits.
constexpr Rgb kGrey{204, 204, 204};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};
constexpr Rgb kWhiteSounding{255, 204, 204};
constexpr Rgb kBlackSounding{179, 0, 0};
constexpr Rgb kMagenta{255, 0, 255};
constexpr Rgb kGreen{0, 255, 0};
constexpr Rgb kMarker{0, 0, 255};

// A frame read back: rows from the bottom, as OpenGL gives them.
struct Frame {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;

    // The pixel at (x, y) counted from the bottom-left corner.
    Rgb at(int x, int y) const {
        if (x < 0 || y < 0 || x >= width || y >= height)
            return Rgb{-1000, -1000, -1000};
        const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 4;
        return Rgb{rgba[i], rgba[i + 1], rgba[i + 2]};
    }
    int count(Rgb colour) const {
        int n = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                n += at(x, y).near(colour) ? 1 : 0;
        return n;
    }
};

class ReadBackPainter : public KeyboardDisplayPainter {
public:
    void paint(const KeyboardScene::Scene& scene) override {
        using namespace juce::gl;
        const std::uint64_t version = requested_.load(std::memory_order_acquire);
        GLint viewport[4] = {0, 0, 0, 0};
        glGetIntegerv(GL_VIEWPORT, viewport);
        glClearColor(0.0f, 0.0f, 1.0f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        renderer_.paint(scene);
        glFinish();
        Frame frame;
        frame.width = viewport[2];
        frame.height = viewport[3];
        frame.rgba.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glReadPixels(0, 0, frame.width, frame.height, GL_RGBA, GL_UNSIGNED_BYTE, frame.rgba.data());
        const std::lock_guard<std::mutex> lock(mutex_);
        frame_ = std::move(frame);
        drawn_ = version;
    }

    // Test thread: the frame drawn after everything the test did so far.
    Frame frameAfterChange(KeyboardDisplay& display) {
        const std::uint64_t version = requested_.fetch_add(1) + 1;
        display.repaint();
        const bool drawn = test_support::pumpUntil(
            [&] {
                const std::lock_guard<std::mutex> lock(mutex_);
                return drawn_ >= version;
            },
            30000);
        const std::lock_guard<std::mutex> lock(mutex_);
        return drawn ? frame_ : Frame{};
    }

private:
    KeyboardDisplayRenderer renderer_;
    std::atomic<std::uint64_t> requested_{0};
    std::mutex mutex_;
    Frame frame_;
    std::uint64_t drawn_ = 0;
};

// A canvas for the display on the desktop, width x height pixels, with the
// read-back painter installed for its lifetime.
class ReadBackCanvas {
public:
    ReadBackCanvas(KeyboardDisplay& display, int width, int height) : display_(display) {
        display_.setPainter(&painter);
        canvas = std::make_unique<OpenGLJuceCanvas>(display_);
        canvas->setBounds(0, 0, width, height);
        canvas->addToDesktop(0);
        canvas->setVisible(true);
    }
    ~ReadBackCanvas() {
        canvas.reset();
        display_.setPainter(nullptr);
    }

    Frame frame() { return painter.frameAfterChange(display_); }

    ReadBackPainter painter;
    std::unique_ptr<OpenGLJuceCanvas> canvas;

private:
    KeyboardDisplay& display_;
};

} // namespace displaytest
