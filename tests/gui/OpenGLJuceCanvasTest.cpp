// The display canvas: the pointer as the display sees it, repaints that
// coalesce into at most one frame per refresh period and none while nothing
// changes, and a program that runs on without OpenGL.
#include "DisplayReadBack.h"
#include "WaitUntil.h"
#include "XServerChildTest.h"

#include "gui/KeyboardDisplayRenderer.h"
#include "gui/OpenGLJuceCanvas.h"
#include "keyboard/KeyboardDisplay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

class ClickRecorder : public KeyClickListener {
public:
    void keyClicked(int note) override { clicked.push_back(note); }
    void keyRightClicked(int note) override { rightClicked.push_back(note); }
    std::vector<int> clicked;
    std::vector<int> rightClicked;
};

// The component's own mouse handlers, called as the framework calls them.
juce::MouseEvent mouseEvent(juce::Component& component, float x, float y,
                            juce::ModifierKeys buttons) {
    const juce::Point<float> at(x, y);
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at, buttons,
                            juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f,
                            &component, &component, juce::Time::getCurrentTime(), at,
                            juce::Time::getCurrentTime(), 1, false);
}

const juce::ModifierKeys kLeft(juce::ModifierKeys::leftButtonModifier);
const juce::ModifierKeys kRight(juce::ModifierKeys::rightButtonModifier);

// Range 36..72 on a canvas of 498 x 160 pixels: 20 pixels per key unit, so
// the pixel (px, py) is the scene point (px / 20 - 0.4, 7.2 - py / 20).
TEST(OpenGLJuceCanvas, GivesTheDisplayTheKeyUnderThePointer) {
    KeyboardDisplay display;
    display.setKeyboardRange(36, 72);
    OpenGLJuceCanvas canvas(display);
    canvas.setSize(498, 160);
    EXPECT_FLOAT_EQ(display.pixelWidth(), 498.0f);
    EXPECT_FLOAT_EQ(display.pixelHeight(), 160.0f);
    ClickRecorder clicks;
    display.addKeyClickListener(&clicks);

    struct Case {
        const char* where;
        float px, py;
        int key;
    };
    const Case cases[] = {
        {"front of the lowest C", 18, 120, 36},
        {"gap between the C and D fronts", 29, 120, -1},
        {"C sharp", 27, 60, 37},
        {"between C's back and C sharp", 21, 60, -1},
        {"below C sharp, beside C's back", 27, 97, -1},
        {"back of D", 40, 60, 38},
        {"F sharp", 92, 60, 42},
        {"back of E, where F has no black key", 70, 60, 40},
        {"front of the highest C", 474, 120, 72},
        {"left margin", 4, 120, -1},
        {"right margin", 494, 120, -1},
        {"bottom margin", 18, 156, -1},
        {"top margin", 27, 4, -1},
        {"outside the canvas", -30, 120, -1},
    };
    for (const Case& c : cases) {
        canvas.mouseDown(mouseEvent(canvas, c.px, c.py, kLeft));
        EXPECT_EQ(display.highlightedKey(), c.key) << c.where;
        canvas.mouseUp(mouseEvent(canvas, c.px, c.py, kLeft));
        EXPECT_EQ(display.highlightedKey(), -1) << c.where;
    }
    std::vector<int> expectedClicks;
    for (const Case& c : cases)
        if (c.key >= 0)
            expectedClicks.push_back(c.key);
    EXPECT_EQ(clicks.clicked, expectedClicks) << "a release clicks the highlighted key";

    // A drag moves the highlight; the release clicks where it ended.
    clicks.clicked.clear();
    canvas.mouseDown(mouseEvent(canvas, 18, 120, kLeft));
    canvas.mouseDrag(mouseEvent(canvas, 40, 60, kLeft));
    EXPECT_EQ(display.highlightedKey(), 38);
    canvas.mouseUp(mouseEvent(canvas, 40, 60, kLeft));
    EXPECT_EQ(clicks.clicked, std::vector<int>{38});

    // The right button right-clicks at once and highlights nothing.
    canvas.mouseDown(mouseEvent(canvas, 27, 60, kRight));
    canvas.mouseDrag(mouseEvent(canvas, 40, 60, kRight));
    canvas.mouseUp(mouseEvent(canvas, 40, 60, kRight));
    EXPECT_EQ(clicks.rightClicked, std::vector<int>{37});
    EXPECT_EQ(display.highlightedKey(), -1);
    EXPECT_EQ(clicks.clicked, std::vector<int>{38});

    // A resize re-maps the pixels: at twice the size the same key is at twice the position.
    canvas.setSize(996, 320);
    canvas.mouseDown(mouseEvent(canvas, 54, 120, kLeft));
    EXPECT_EQ(display.highlightedKey(), 37);
    canvas.mouseUp(mouseEvent(canvas, 54, 120, kLeft));
    display.removeKeyClickListener(&clicks);
}

// A stream of changes far faster than the screen (a sensor thread at 16
// boards x 1 kHz) is drawn at most once per refresh period, and nothing is
// drawn once the changes stop.
TEST(OpenGLJuceCanvas, CoalescesRepaintsToTheRefreshRate) {
    if (!xtest::inChildWithXServer())
        return;
    KeyboardDisplay display;
    display.setKeyboardRange(21, 108);
    KeyboardDisplayRenderer renderer;
    display.setPainter(&renderer);
    {
        OpenGLJuceCanvas canvas(display);
        ASSERT_TRUE(canvas.usesOpenGL());
        canvas.setBounds(0, 0, 800, 110);
        canvas.addToDesktop(0);
        canvas.setVisible(true);
        ASSERT_TRUE(test_support::pumpUntil([&] { return canvas.framesRendered() > 0; }, 30000));

        std::atomic<bool> stop{false};
        std::atomic<long> requests{0};
        std::thread sensor([&] {
            float locs[3] = {0.5f, -1.0f, -1.0f};
            float sizes[3] = {0.5f, 0.0f, 0.0f};
            while (!stop.load()) {
                for (int board = 0; board < 16; ++board) {
                    locs[0] = static_cast<float>(requests.load() % 100) / 100.0f;
                    display.setTouchForKey(48 + board, KeyTouchFrame(1, locs, sizes, 0.5f, true));
                    ++requests;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const std::uint64_t before = canvas.framesRendered();
        const double start = juce::Time::getMillisecondCounterHiRes();
        test_support::pumpUntil([] { return false; }, 2000);
        const double seconds = (juce::Time::getMillisecondCounterHiRes() - start) / 1000.0;
        const std::uint64_t frames = canvas.framesRendered() - before;
        stop = true;
        sensor.join();

        const double refreshHz = 1000.0 / canvas.framePeriodMs();
        EXPECT_GT(requests.load(), 1000) << "the writer ran";
        EXPECT_GE(frames, 2u) << "the changes were drawn";
        EXPECT_LE(static_cast<double>(frames), seconds * refreshHz + 3.0)
            << frames << " frames in " << seconds << " s for " << requests.load() << " requests";

        // Once the last change is drawn, nothing more is.
        test_support::pumpUntil([] { return false; }, 300);
        const std::uint64_t settled = canvas.framesRendered();
        test_support::pumpUntil([] { return false; }, 1000);
        EXPECT_EQ(canvas.framesRendered(), settled) << "no frame while nothing changes";

        // And a single change after the rest is drawn.
        display.setMidiActiveForKey(60, true);
        EXPECT_TRUE(
            test_support::pumpUntil([&] { return canvas.framesRendered() > settled; }, 30000));
    }
    display.setPainter(nullptr);
}

// Without OpenGL the canvas attaches no context and paints a notice, the
// program says so once on standard output however many canvases it makes,
// and everything else goes on.
void expectRunsOnWithoutOpenGL() {
    KeyboardDisplay display;
    display.setKeyboardRange(36, 72);
    for (int i = 0; i < 2; ++i) {
        OpenGLJuceCanvas canvas(display);
        EXPECT_FALSE(canvas.usesOpenGL());
        canvas.setSize(498, 160);
        if (juce::Desktop::getInstance().getDisplays().displays.size() > 0) {
            canvas.addToDesktop(0);
            canvas.setVisible(true);
        }
        display.setTouchForKey(60, KeyTouchFrame());
        display.setMidiActiveForKey(60, true);
        test_support::pumpUntil([] { return false; }, 200);
        const juce::Image notice = canvas.createComponentSnapshot(canvas.getLocalBounds());
        EXPECT_EQ(notice.getPixelAt(2, 2), juce::Colour::fromFloatRGBA(0.8f, 0.8f, 0.8f, 1.0f));
        canvas.mouseDown(mouseEvent(canvas, 18, 120, kLeft));
        EXPECT_EQ(display.highlightedKey(), 36);
        canvas.mouseUp(mouseEvent(canvas, 18, 120, kLeft));
    }
    EXPECT_EQ(display.canvas(), nullptr);
}

size_t occurrences(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

TEST(OpenGLJuceCanvas, RunsOnWithoutAnXDisplay) {
    std::string output;
    xtest::ChildOptions options;
    options.withoutServer = true;
    options.output = &output;
    if (!xtest::inChildWithXServer(options)) {
        EXPECT_EQ(occurrences(output, OpenGLJuceCanvas::kUnavailableMessage), 1u) << output;
        return;
    }
    EXPECT_TRUE(juce::Desktop::getInstance().getDisplays().displays.isEmpty());
    expectRunsOnWithoutOpenGL();
}

TEST(OpenGLJuceCanvas, RunsOnWhenTheDisplayHasNoOpenGL) {
    std::string output;
    xtest::ChildOptions options;
    options.serverArguments = {"-extension", "GLX"};
    options.output = &output;
    if (!xtest::inChildWithXServer(options)) {
        EXPECT_EQ(occurrences(output, OpenGLJuceCanvas::kUnavailableMessage), 1u) << output;
        return;
    }
    EXPECT_FALSE(juce::Desktop::getInstance().getDisplays().displays.isEmpty());
    expectRunsOnWithoutOpenGL();
}

} // namespace
