// The keyboard display's drawing, read back pixel by pixel from a real OpenGL
// context (Mesa's llvmpipe on a private Xvfb; each test runs in a child
// process, see XServerChildTest.h). The scene is the range 36..72 (22 white
// keys, 24.9 x 8 key units) at 20 pixels per key unit, so every point of the
// key geometry has a known pixel.
#include "DisplayReadBack.h"
#include "XServerChildTest.h"

#include "keyboard/KeyboardDisplay.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using displaytest::Frame;
using displaytest::Rgb;
using namespace displaytest;

constexpr float kScale = 20.0f;

KeyTouchFrame touchFrame(float horizontal, std::initializer_list<std::pair<float, float>> fingers) {
    float locs[3] = {-1.0f, -1.0f, -1.0f};
    float sizes[3] = {0.0f, 0.0f, 0.0f};
    int count = 0;
    for (const auto& finger : fingers) {
        locs[count] = finger.first;
        sizes[count] = finger.second;
        ++count;
    }
    return KeyTouchFrame(count, locs, sizes, horizontal, true);
}

class KeyboardDisplayRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xtest::isXServerChild())
            return;
        display.setKeyboardRange(36, 72);
        canvas = std::make_unique<ReadBackCanvas>(
            display, static_cast<int>(std::lround(display.totalWidth() * kScale)),
            static_cast<int>(std::lround(display.totalHeight() * kScale)));
        ASSERT_TRUE(canvas->canvas->usesOpenGL());
    }
    void TearDown() override { canvas.reset(); }

    // A fresh frame, checked for its size.
    Frame frame() {
        Frame f = canvas->frame();
        EXPECT_EQ(f.width, 498);
        EXPECT_EQ(f.height, 160);
        return f;
    }

    // The pixel under a point of the scene, in key units from the front-left
    // corner of the lowest key (y towards the back of the keys).
    static Rgb at(const Frame& f, float x, float y) {
        return f.at(static_cast<int>(std::floor((x + 0.4f) * kScale)),
                    static_cast<int>(std::floor((y + 0.8f) * kScale)));
    }

    // Whether a horizontal line of this colour crosses x near height y (the
    // rows just around it: a 1-pixel line may fall on either side).
    static bool lineNear(const Frame& f, float x, float y, Rgb colour) {
        const int px = static_cast<int>(std::floor((x + 0.4f) * kScale));
        const int py = static_cast<int>(std::floor((y + 0.8f) * kScale));
        for (int row = py - 1; row <= py + 1; ++row)
            if (f.at(px, row).near(colour))
                return true;
        return false;
    }

    // Left edge of a white key, from its ordinal among the displayed white keys.
    static float whiteLeft(int ordinal) { return ordinal * 1.1f; }

    KeyboardDisplay display;
    std::unique_ptr<ReadBackCanvas> canvas;
};

struct Probe {
    const char* what;
    float x, y;
    Rgb colour;
};

void expectProbes(const Frame& f, std::initializer_list<Probe> probes) {
    for (const Probe& p : probes) {
        const Rgb seen = f.at(static_cast<int>(std::floor((p.x + 0.4f) * kScale)),
                              static_cast<int>(std::floor((p.y + 0.8f) * kScale)));
        EXPECT_TRUE(seen.near(p.colour)) << p.what << ": " << seen << ", expected " << p.colour;
    }
}

TEST_F(KeyboardDisplayRendererTest, ClearsToGreyAndFillsWhiteAndBlackKeys) {
    if (!xtest::inChildWithXServer())
        return;
    const Frame f = frame();
    ASSERT_GT(f.width, 0);
    EXPECT_EQ(f.count(kMarker), 0) << "the clear covers the whole frame";
    expectProbes(f, {
                        {"left margin", -0.2f, 3.0f, kGrey},
                        {"bottom margin", 0.5f, -0.4f, kGrey},
                        {"top margin", 0.5f, 6.8f, kGrey},
                        {"right margin", 21 * 1.1f + 1.2f, 3.0f, kGrey},
                        {"gap between C and D fronts", 1.05f, 1.0f, kGrey},
                        {"C front", 0.5f, 1.0f, kWhite},
                        {"C back (lowest key: from 0)", 0.1f, 5.0f, kWhite},
                        {"between C's back and C sharp", 0.65f, 5.0f, kGrey},
                        {"C sharp", 0.95f, 4.4f, kBlack},
                        {"below C sharp (2.3 to 2.4)", 0.95f, 2.35f, kGrey},
                        {"D back", 1.1f + 0.22f + 0.29f, 5.0f, kWhite},
                        {"E to F, no black key: E's back", 3.1f, 4.0f, kWhite},
                        {"E to F, no black key: F's back", 3.4f, 4.0f, kWhite},
                        {"F sharp", 3.3f + 0.66f + 0.25f, 4.0f, kBlack},
                        {"highest C's back runs to its right edge", 21 * 1.1f + 0.9f, 5.0f, kWhite},
                    });
}

TEST_F(KeyboardDisplayRendererTest, TintsKeysWhoseMidiNoteSounds) {
    if (!xtest::inChildWithXServer())
        return;
    display.setMidiActiveForKey(36, true); // C
    display.setMidiActiveForKey(37, true); // C sharp
    display.setMidiActiveForKey(72, true); // the highest C
    const Frame f = frame();
    expectProbes(f, {
                        {"sounding C front", 0.5f, 1.0f, kWhiteSounding},
                        {"sounding C back", 0.3f, 5.0f, kWhiteSounding},
                        {"sounding C sharp", 0.95f, 4.4f, kBlackSounding},
                        {"sounding highest C", 21 * 1.1f + 0.5f, 1.0f, kWhiteSounding},
                        {"silent D", 1.6f, 1.0f, kWhite},
                        {"silent D sharp", 2.25f, 4.4f, kBlack},
                    });

    display.setMidiActiveForKey(36, false);
    display.setMidiActiveForKey(37, false);
    const Frame after = frame();
    expectProbes(after, {
                            {"C after its note-off", 0.5f, 1.0f, kWhite},
                            {"C sharp after its note-off", 0.95f, 4.4f, kBlack},
                        });
}

TEST_F(KeyboardDisplayRendererTest, DrawsTouchesWithTheirPositionAndSize) {
    if (!xtest::inChildWithXServer())
        return;
    // E (40): a finger on the front with a horizontal position: centre
    // (2.2 + 0.5, 0.1 / 0.34210527 x 2.3), radius 0.5 x 0.5 + 0.1 = 0.35.
    display.setTouchForKey(40, touchFrame(0.5f, {{0.1f, 0.5f}}));
    // G (43), no horizontal position: on the back part's middle line,
    // x = 4.4 + 0.14 + 0.28, y = 2.3 + (0.7 - 0.34210527) / 0.65789473 x 4.1,
    // radius 0.12 x 0.5 + 0.1 = 0.16.
    display.setTouchForKey(43, touchFrame(-1.0f, {{0.7f, 0.12f}}));
    // F sharp (42, left edge 3.96): centre (3.96 + 0.45 x 0.5, 2.4 + 0.5 x 4), radius 0.15.
    display.setTouchForKey(42, touchFrame(0.45f, {{0.5f, 0.1f}}));
    // A sharp (46, left edge 6.46), no horizontal position: on the centre
    // line x = 6.71, y = 2.4 + 0.25 x 4, radius 0.06 x 0.5 + 0.1 = 0.13.
    display.setTouchForKey(46, touchFrame(-1.0f, {{0.25f, 0.06f}}));
    // C (36): two fingers on the front, one on the back half of the key.
    display.setTouchForKey(36, touchFrame(0.5f, {{0.05f, 0.0f}, {0.25f, 0.0f}}));

    // Each circle is probed at its centre and just inside and just outside
    // its radius (by 0.05 key units, a pixel) along the axes.
    struct Circle {
        const char* key;
        float x, y, radius;
        Rgb fill, around;
    };
    const Circle circles[] = {
        {"E, front", 2.7f, 0.1f / 0.34210527f * 2.3f, 0.35f, kMagenta, kWhite},
        {"G, back", 4.82f, 2.3f + (0.7f - 0.34210527f) / 0.65789473f * 4.1f, 0.16f, kMagenta,
         kWhite},
        {"F sharp", 4.185f, 4.4f, 0.15f, kGreen, kBlack},
        {"A sharp, centre line", 6.71f, 3.4f, 0.13f, kGreen, kBlack},
    };
    const float eX = circles[0].x, eY = circles[0].y;
    const float gX = circles[1].x, gY = circles[1].y;
    const Frame f = frame();
    for (const Circle& c : circles) {
        const float in = c.radius - 0.05f, out = c.radius + 0.05f;
        const Probe probes[] = {
            {"centre", c.x, c.y, c.fill},
            {"inside, right", c.x + in, c.y, c.fill},
            {"inside, left", c.x - in, c.y, c.fill},
            {"inside, up", c.x, c.y + in, c.fill},
            {"inside, down", c.x, c.y - in, c.fill},
            {"outside, right", c.x + out, c.y, c.around},
            {"outside, left", c.x - out, c.y, c.around},
            {"outside, up", c.x, c.y + out, c.around},
            {"outside, down", c.x, c.y - out, c.around},
        };
        for (const Probe& p : probes)
            EXPECT_TRUE(at(f, p.x, p.y).near(p.colour))
                << c.key << " " << p.what << ": " << at(f, p.x, p.y) << ", expected " << p.colour;
    }
    expectProbes(f, {
                        {"C: first finger", 0.5f, 0.05f / 0.34210527f * 2.3f, kMagenta},
                        {"C: second finger", 0.5f, 0.25f / 0.34210527f * 2.3f, kMagenta},
                        {"C: between its fingers", 0.5f, 0.15f / 0.34210527f * 2.3f, kWhite},
                        {"untouched D", 1.6f, 1.0f, kWhite},
                    });

    // A touch that ends is no longer drawn; one outside the range never is.
    display.clearTouchForKey(40);
    display.setTouchForKey(80, touchFrame(0.5f, {{0.1f, 1.0f}}));
    const Frame after = frame();
    expectProbes(after, {
                            {"E after its touch ended", eX, eY, kWhite},
                            {"G still touched", gX, gY, kMagenta},
                        });
    display.clearAllTouches();
    EXPECT_EQ(frame().count(kMagenta) + frame().count(kGreen), 0);
}

TEST_F(KeyboardDisplayRendererTest, DrawsDivisionLinesTheLargestEntryWinning) {
    if (!xtest::inChildWithXServer())
        return;
    // Middle C (60) is the 15th white key: left edge 15.4, back section from 15.4 to 16.0.
    // C sharp (61) is at 16.1..16.6.
    const float c = whiteLeft(14);
    const float cBack = c + 0.3f, cFront = c + 0.8f, cSharp = c + 0.7f + 0.25f;
    int two = 0, three = 0;

    display.setKeyDivisions(&two, 60, 60, 2);
    Frame f = frame();
    EXPECT_TRUE(lineNear(f, cBack, 3.2f, kBlack)) << "halves: a line across the back at 3.2";
    EXPECT_FALSE(lineNear(f, cFront, 6.4f / 3.0f, kBlack)) << "no third line yet";
    EXPECT_TRUE(at(f, cSharp, 4.4f).near(kBlack)) << "C sharp is not divided";

    // A second entry over 58..62 with 3 divisions covers middle C too: 3 wins.
    display.setKeyDivisions(&three, 58, 62, 3);
    f = frame();
    EXPECT_TRUE(lineNear(f, cFront, 6.4f / 3.0f, kBlack))
        << "a third at 2.13 (1/3 <= 0.342) is across the front";
    EXPECT_TRUE(lineNear(f, cBack, 6.4f * 2.0f / 3.0f, kBlack)) << "two thirds across the back";
    EXPECT_FALSE(lineNear(f, cBack, 3.2f, kBlack)) << "the half line is gone";
    EXPECT_TRUE(lineNear(f, cSharp, 2.4f + 4.0f / 3.0f, kWhite)) << "white lines on C sharp";
    EXPECT_TRUE(lineNear(f, cSharp, 2.4f + 8.0f / 3.0f, kWhite));
    EXPECT_FALSE(lineNear(f, c + 0.5f, 1.0f, kBlack)) << "no line through the front's middle";

    // Removing the larger entry brings the 2 divisions back.
    display.removeKeyDivisions(&three);
    f = frame();
    EXPECT_TRUE(lineNear(f, cBack, 3.2f, kBlack));
    EXPECT_FALSE(lineNear(f, cFront, 6.4f / 3.0f, kBlack));
    EXPECT_TRUE(at(f, cSharp, 2.4f + 4.0f / 3.0f).near(kBlack)) << "C sharp undivided again";
}

TEST_F(KeyboardDisplayRendererTest, AnEmptyRangeDrawsNothingNotEvenTheClear) {
    if (!xtest::inChildWithXServer())
        return;
    EXPECT_EQ(frame().count(kMarker), 0);
    display.setKeyboardRange(0, 0);
    display.setMidiActiveForKey(0, true);
    const Frame f = frame();
    ASSERT_GT(f.width, 0);
    EXPECT_EQ(f.count(kMarker), f.width * f.height) << "every pixel keeps what was there";
    display.setKeyboardRange(36, 72);
    EXPECT_EQ(frame().count(kMarker), 0);
}

} // namespace
