// The keyboard display's window with a real controller on a private X
// server: its size and proportions, shown by the controller and hidden by
// its close button, and what it shows on the screen.
#include "XServerChildTest.h"

#include "WaitUntil.h"
#include "app/ControllerTestSupport.h"
#include "gui/GraphicsDisplayWindow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

struct DisplayWindowRig {
    TempFolder folder;
    ControllerRig controller{folder.path()};
    std::unique_ptr<GraphicsDisplayWindow> window =
        std::make_unique<GraphicsDisplayWindow>(*controller);

    DisplayWindowRig() { controller->setKeyboardDisplayWindow(window.get()); }
    ~DisplayWindowRig() {
        controller->setKeyboardDisplayWindow(nullptr);
        window.reset();
    }
};

// What the window shows on the X screen, read with imagemagick's import.
juce::Image screenshotOf(const std::string& windowId, const juce::File& folder) {
    const juce::File png = folder.getChildFile("display.png");
    png.deleteFile();
    const char* display = std::getenv("DISPLAY");
    if (!xtest::runTool({"import", "-window", windowId, png.getFullPathName().toStdString()},
                        display != nullptr ? display : "")
             .ok())
        return {};
    return juce::ImageFileFormat::loadFrom(png);
}

bool near(juce::Colour seen, juce::Colour expected) {
    return std::abs(seen.getRed() - expected.getRed()) <= 3 &&
           std::abs(seen.getGreen() - expected.getGreen()) <= 3 &&
           std::abs(seen.getBlue() - expected.getBlue()) <= 3;
}

TEST(GraphicsDisplayWindow, HasTheScenesProportionsAndHidesOnClose) {
    if (!xtest::inChildWithXServer())
        return;
    DisplayWindowRig rig;
    GraphicsDisplayWindow& window = *rig.window;
    KeyboardDisplay& display = rig.controller->keyboardDisplay();

    EXPECT_EQ(window.getName(), "Sonatiles Display");
    EXPECT_FALSE(window.isVisible()) << "created hidden";
    EXPECT_TRUE(window.isResizable());
    EXPECT_TRUE(window.isUsingNativeTitleBar());
    ASSERT_TRUE(window.canvas().usesOpenGL());
    // The controller's range 36..72 is 24.9 x 8 key units: 300 wide keeps
    // 300 / 3.1125 = 96 pixels of height.
    ASSERT_EQ(window.getContentComponent(), &window.canvas());
    EXPECT_EQ(window.canvas().getWidth(), 300);
    EXPECT_EQ(window.canvas().getHeight(), 96);
    ASSERT_NE(window.getConstrainer(), nullptr);
    EXPECT_NEAR(window.getConstrainer()->getFixedAspectRatio(), 24.9 / 8.0, 1e-6);

    rig.controller->showKeyboardDisplayWindow();
    ASSERT_TRUE(test_support::pumpUntil([&] { return window.isShowing(); }));
    EXPECT_TRUE(
        test_support::pumpUntil([&] { return window.canvas().framesRendered() > 0; }, 30000));

    // Bounds from the controller keep the ratio: the width stays.
    window.setWindowBounds({40, 60, 600, 600});
    EXPECT_EQ(window.getWidth(), 600);
    EXPECT_EQ(window.getHeight(), static_cast<int>(std::lround(600 / (24.9 / 8.0))));
    EXPECT_FLOAT_EQ(display.pixelWidth(), 600.0f) << "a resize reaches the display";
    EXPECT_FLOAT_EQ(display.pixelHeight(), static_cast<float>(window.getHeight()));

    // The close button hides the window; the controller shows the same one again.
    window.closeButtonPressed();
    EXPECT_FALSE(window.isVisible());
    rig.controller->showKeyboardDisplayWindow();
    ASSERT_TRUE(test_support::pumpUntil([&] { return window.isShowing(); }));
    const std::uint64_t frames = window.canvas().framesRendered();
    display.setMidiActiveForKey(60, true);
    EXPECT_TRUE(
        test_support::pumpUntil([&] { return window.canvas().framesRendered() > frames; }, 30000))
        << "it draws again once shown again";
}

TEST(GraphicsDisplayWindow, ShowsTouchesOnTheScreen) {
    if (!xtest::inChildWithXServer())
        return;
    DisplayWindowRig rig;
    GraphicsDisplayWindow& window = *rig.window;
    KeyboardDisplay& display = rig.controller->keyboardDisplay();
    window.setWindowBounds({0, 50, 996, 320}); // 40 pixels per key unit
    rig.controller->showKeyboardDisplayWindow();
    const char* x = std::getenv("DISPLAY");
    std::string id;
    ASSERT_TRUE(test_support::pumpUntil(
        [&] {
            const xtest::ToolResult found = xtest::runTool(
                {"xdotool", "search", "--onlyvisible", "--name", "^Sonatiles Display$"}, x);
            id = found.ok() ? found.output.substr(0, found.output.find('\n')) : "";
            return !id.empty();
        },
        30000));

    // A big finger on the front of the lowest C, and middle C sounding.
    float locs[3] = {0.15f, -1.0f, -1.0f};
    float sizes[3] = {1.0f, 0.0f, 0.0f};
    display.setTouchForKey(36, KeyTouchFrame(1, locs, sizes, 0.5f, true));
    display.setMidiActiveForKey(60, true);
    const std::uint64_t frames = window.canvas().framesRendered();
    ASSERT_TRUE(
        test_support::pumpUntil([&] { return window.canvas().framesRendered() > frames; }, 30000));
    test_support::pumpUntil([] { return false; }, 200);

    // Scene point (X, Y) is at pixel ((X + 0.4) x 40, (7.2 - Y) x 40) from the top left.
    const juce::Image shot = screenshotOf(id, rig.folder.path());
    ASSERT_TRUE(shot.isValid());
    ASSERT_EQ(shot.getWidth(), 996);
    ASSERT_EQ(shot.getHeight(), 320);
    auto pixel = [&](float sx, float sy) {
        return shot.getPixelAt(static_cast<int>((sx + 0.4f) * 40.0f),
                               static_cast<int>((7.2f - sy) * 40.0f));
    };
    const float touchY = 0.15f / 0.34210527f * 2.3f;
    EXPECT_TRUE(near(pixel(0.5f, touchY), juce::Colour(255, 0, 255))) << "the finger";
    EXPECT_TRUE(near(pixel(0.5f + 0.5f, touchY), juce::Colour(255, 0, 255))) << "its size";
    EXPECT_TRUE(near(pixel(-0.2f, 3.0f), juce::Colour(204, 204, 204))) << "the margin";
    EXPECT_TRUE(near(pixel(14 * 1.1f + 0.5f, 1.0f), juce::Colour(255, 204, 204)))
        << "middle C sounding";
    EXPECT_TRUE(near(pixel(1.6f, 1.0f), juce::Colour(255, 255, 255))) << "D";
}

} // namespace
