// The display's pointer handling: which key a pixel lies on, the
// highlighted key, and the click listeners it tells.

#include "keyboard/KeyboardDisplay.h"
#include "keyboard/KeyboardDisplayTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

using keyboard_display_test::ClickRecorder;
using keyboard_display_test::CountingCanvas;

namespace {

// Range 36..72 (C to C, 22 white keys) drawn at 20 pixels per key unit.
class KeyboardDisplayPointerTest : public ::testing::Test {
protected:
    static constexpr float kScale = 20.0f;

    void SetUp() override {
        display.setKeyboardRange(36, 72);
        display.setDisplaySize(display.totalWidth() * kScale, display.totalHeight() * kScale);
        display.addKeyClickListener(&clicks);
    }

    // Pixel position of a point in key coordinates (origin at the front-left
    // corner of the lowest key, y up towards the back of the keys).
    float pxFor(float keyX) const { return (keyX + 0.4f) * kScale; }
    float pyFor(float keyY) const { return (8.0f - 0.8f - keyY) * kScale; }
    int keyAt(float keyX, float keyY) const {
        return display.keyForLocation(pxFor(keyX), pyFor(keyY));
    }

    KeyboardDisplay display;
    ClickRecorder clicks;
};

TEST_F(KeyboardDisplayPointerTest, MapsPositionsToKeys) {
    struct Case {
        const char* name;
        float x, y;
        int note;
    };
    const Case cases[] = {
        {"front centre of the lowest key", 0.5f, 1.0f, 36},
        {"front centre of E", 2.2f + 0.5f, 1.0f, 40},
        {"front of C below C sharp", 0.95f, 1.0f, 36},
        {"gap between white fronts", 1.05f, 1.0f, -1},
        {"C sharp", 0.95f, 4.0f, 37},
        {"C sharp near its top", 0.95f, 6.3f, 37},
        {"D sharp, over E's slot", 2.25f, 4.0f, 39},
        {"back of D", 1.6f, 5.0f, 38},
        {"between C's back and C sharp", 0.65f, 5.0f, -1},
        {"below C sharp, beside C's back", 0.95f, 2.35f, -1},
        {"F sharp", 3.3f + 0.66f + 0.25f, 4.0f, 42},
        {"E to F: no black key", 3.25f, 4.0f, -1},
        {"back of the highest key up to its right edge", 21 * 1.1f + 0.9f, 5.0f, 72},
        {"front of the highest key", 21 * 1.1f + 0.5f, 1.0f, 72},
        {"left margin", -0.2f, 1.0f, -1},
        {"right margin", 21 * 1.1f + 1.2f, 1.0f, -1},
        {"bottom margin", 0.5f, -0.4f, -1},
        {"top margin", 0.95f, 6.6f, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(keyAt(c.x, c.y), c.note) << c.name;

    // Outside the canvas and not-a-number positions.
    EXPECT_EQ(display.keyForLocation(-5.0f, pyFor(1.0f)), -1);
    EXPECT_EQ(display.keyForLocation(pxFor(0.5f), 10000.0f), -1);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(display.keyForLocation(nan, pyFor(1.0f)), -1);
    EXPECT_EQ(display.keyForLocation(pxFor(0.5f), nan), -1);
}

TEST_F(KeyboardDisplayPointerTest, NoKeyWithoutADrawableSceneOrPixelSize) {
    display.setDisplaySize(0.0f, 0.0f);
    EXPECT_EQ(keyAt(0.5f, 1.0f), -1);
    display.setDisplaySize(display.totalWidth() * kScale, display.totalHeight() * kScale);
    EXPECT_EQ(keyAt(0.5f, 1.0f), 36);
    display.setKeyboardRange(36, 36); // nothing is drawn for a single-note range
    EXPECT_EQ(keyAt(0.5f, 1.0f), -1);
    display.setKeyboardRange(37, 37); // only a black key: no white slot to hit
    EXPECT_EQ(keyAt(0.5f, 1.0f), -1);
}

TEST_F(KeyboardDisplayPointerTest, MouseUpClicksTheHighlightedKeyThenClearsIt) {
    CountingCanvas canvas;
    display.setCanvas(&canvas);

    display.mouseDown(pxFor(0.5f), pyFor(1.0f));
    EXPECT_EQ(display.highlightedKey(), 36);
    display.mouseDragged(pxFor(0.95f), pyFor(4.0f));
    EXPECT_EQ(display.highlightedKey(), 37);
    EXPECT_TRUE(clicks.clicked.empty());
    const int before = canvas.requests.load();
    display.mouseUp(pxFor(5.0f), pyFor(1.0f)); // the release point does not matter
    EXPECT_EQ(clicks.clicked, std::vector<int>{37});
    EXPECT_EQ(display.highlightedKey(), -1);
    EXPECT_GT(canvas.requests.load(), before);

    // Dragged off the keys: the release clicks nothing.
    display.mouseDown(pxFor(0.5f), pyFor(1.0f));
    display.mouseDragged(pxFor(-0.2f), pyFor(1.0f));
    EXPECT_EQ(display.highlightedKey(), -1);
    display.mouseUp(pxFor(0.5f), pyFor(1.0f));
    EXPECT_EQ(clicks.clicked, std::vector<int>{37});

    // The right button clicks the key under the pointer at once, and nothing in a margin.
    display.rightMouseDown(pxFor(1.6f), pyFor(5.0f));
    display.rightMouseDown(pxFor(0.5f), pyFor(-0.4f));
    display.rightMouseDragged(pxFor(0.5f), pyFor(1.0f));
    display.rightMouseUp(pxFor(0.5f), pyFor(1.0f));
    EXPECT_EQ(clicks.rightClicked, std::vector<int>{38});
    EXPECT_EQ(display.highlightedKey(), -1);
    EXPECT_EQ(clicks.clicked, std::vector<int>{37});
    display.setCanvas(nullptr);
}

// Listeners that change the list while a click is being told.
class ListChangingListener : public ClickRecorder {
public:
    void keyClicked(int note) override {
        ClickRecorder::keyClicked(note);
        if (onClick)
            onClick();
    }
    std::function<void()> onClick;
};

TEST_F(KeyboardDisplayPointerTest, EveryListenerIsToldOnceInOrderAndRemovedOnesNoMore) {
    ListChangingListener first, second, third;
    display.removeKeyClickListener(&clicks);
    display.removeKeyClickListener(&clicks); // not there any more: nothing happens
    display.addKeyClickListener(&first);
    display.addKeyClickListener(&second);
    display.addKeyClickListener(&first); // already there: still told once
    display.addKeyClickListener(nullptr);
    std::vector<const char*> order;
    first.onClick = [&] { order.push_back("first"); };
    second.onClick = [&] {
        order.push_back("second");
        // Removes itself and the one after it, and adds a newcomer: the
        // newcomer hears the next click, not this one.
        display.removeKeyClickListener(&second);
        display.removeKeyClickListener(&third);
        display.addKeyClickListener(&clicks);
    };
    display.addKeyClickListener(&third);

    display.mouseDown(pxFor(0.5f), pyFor(1.0f));
    display.mouseUp(pxFor(0.5f), pyFor(1.0f));
    EXPECT_EQ(order, (std::vector<const char*>{"first", "second"}));
    EXPECT_EQ(first.clicked, std::vector<int>{36});
    EXPECT_EQ(second.clicked, std::vector<int>{36});
    EXPECT_TRUE(third.clicked.empty());
    EXPECT_TRUE(clicks.clicked.empty());

    display.mouseDown(pxFor(2.7f), pyFor(1.0f));
    display.mouseUp(pxFor(2.7f), pyFor(1.0f));
    display.rightMouseDown(pxFor(1.6f), pyFor(5.0f));
    EXPECT_EQ(first.clicked, (std::vector<int>{36, 40}));
    EXPECT_EQ(second.clicked, std::vector<int>{36});
    EXPECT_EQ(clicks.clicked, std::vector<int>{40});
    EXPECT_EQ(first.rightClicked, std::vector<int>{38});
    EXPECT_EQ(clicks.rightClicked, std::vector<int>{38});
    EXPECT_TRUE(second.rightClicked.empty());

    // With every listener gone a click still clears the highlight.
    display.removeKeyClickListener(&first);
    display.removeKeyClickListener(&clicks);
    display.mouseDown(pxFor(0.5f), pyFor(1.0f));
    display.mouseUp(pxFor(0.5f), pyFor(1.0f));
    display.rightMouseDown(pxFor(1.6f), pyFor(5.0f));
    EXPECT_EQ(display.highlightedKey(), -1);
    EXPECT_EQ(first.clicked, (std::vector<int>{36, 40}));
}

} // namespace
