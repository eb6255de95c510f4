// End-to-end: the built program with its windows, in a private X server,
// driven with xdotool as a user would (keys, clicks on the menu bar, the
// corner resizer) and watched from outside: its windows, its OSC control
// replies, the sensor device simulator it scans, its exit.

#include "XvfbServer.h"
#include "app/EndToEndSupport.h"
#include "devicesim/DeviceSimulator.h"

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* kReady = "is running with its windows";
constexpr int kPanelWidth = 872;
constexpr int kPanelHeight = 444;
constexpr int kMenuBarHeight = 24;
// Where the menu bar's titles are, from the window's left edge.
constexpr int kMenuX[] = {24, 74, 139, 218};

// A value of a "name value" pair list as oscdump prints it.
long long pairValue(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\" ";
    const std::size_t at = line.find(key);
    if (at == std::string::npos)
        return -1;
    return std::stoll(line.substr(at + key.size()));
}

// The pixels that differ between two screenshots: how many, and the box
// around them. Some levels of difference in a channel do not count: a
// region drawn again after a menu uncovers it can come out that much apart
// at the panels' antialiased edges.
struct Difference {
    int count = 0;
    juce::Rectangle<int> box;
};

bool clearlyDifferent(juce::Colour a, juce::Colour b) {
    constexpr int kTolerance = 16;
    return std::abs(a.getRed() - b.getRed()) > kTolerance ||
           std::abs(a.getGreen() - b.getGreen()) > kTolerance ||
           std::abs(a.getBlue() - b.getBlue()) > kTolerance;
}

Difference difference(const juce::File& a, const juce::File& b) {
    const juce::Image first = juce::ImageFileFormat::loadFrom(a);
    const juce::Image second = juce::ImageFileFormat::loadFrom(b);
    Difference d;
    if (!first.isValid() || first.getBounds() != second.getBounds())
        return {-1, {}};
    int left = first.getWidth(), top = first.getHeight(), right = -1, bottom = -1;
    for (int y = 0; y < first.getHeight(); ++y)
        for (int x = 0; x < first.getWidth(); ++x)
            if (clearlyDifferent(first.getPixelAt(x, y), second.getPixelAt(x, y))) {
                ++d.count;
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (d.count > 0)
        d.box = {left, top, right - left + 1, bottom - top + 1};
    return d;
}

class SonatilesApplicationTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::sonatilesProgram().existsAsFile())
            GTEST_SKIP() << "the sonatiles program is not built";
        if (!x.running())
            GTEST_SKIP() << "no X server (Xvfb) could be started";
        ASSERT_TRUE(osc.ready());
        receivePort = osctest::freeUdpPort();
        app.setDisplay(x.display());
    }
    void TearDown() override { app.kill(); }

    // Starts the program with its windows, driven over OSC; the main
    // window's id.
    std::string startProgram(const std::vector<std::string>& args = {},
                             const PreferenceMap& extra = {}) {
        PreferenceMap preferences = e2e::oscPreferences(osc.port(), receivePort);
        for (const auto& [key, value] : extra)
            preferences[key] = value;
        writePreferences(app.preferencesFolder(), preferences);
        if (!app.launch(args) || !app.waitForOutput(kReady, e2e::kStartTimeout))
            return {};
        return x.waitForWindow("Sonatiles");
    }

    bool send(const std::string& path, const std::vector<std::string>& args = {}) {
        return e2e::sendCommand(receivePort, path, args);
    }
    // One value of the status report, or of the menus' state.
    long long status(const std::string& name) {
        send("/control/status");
        return pairValue(osc.waitForPrefix("/sonatiles/control/status "), name);
    }
    long long appStatus(const std::string& name) {
        send("/control/app-status");
        return pairValue(osc.waitForPrefix("/sonatiles/control/app-status "), name);
    }

    // Keys typed into the main window, as a user types them.
    void type(const std::string& window, const std::string& keys) {
        EXPECT_TRUE(x.settleFocus(window));
        x.xdotool({"key", "--clearmodifiers", keys});
    }
    // Types the keys again until the condition holds: a window whose modal
    // dialog has only just gone, on a slow (sanitized) build, can still be
    // ignoring keys for a moment, as a user would see and type again.
    bool typeUntil(const std::string& window, const std::string& keys,
                   const std::function<bool()>& done) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            type(window, keys);
            if (osctest::waitUntil(done, 8s))
                return true;
        }
        return false;
    }
    // Opens menu `index` of the window's menu bar with a click, and waits
    // for the pop-up (the framework names its window "menu") to be drawn. A
    // click that came before a slow program was ready is made again.
    void openMenu(const std::string& window, int index) {
        bool open = false;
        for (int attempt = 0; attempt < 3 && !open; ++attempt) {
            const xtest::XvfbServer::Geometry g = x.geometry(window);
            x.xdotool({"mousemove", std::to_string(g.x + kMenuX[index]), std::to_string(g.y + 12),
                       "click", "1"});
            open = !x.waitForWindow("menu", 10s).empty();
        }
        EXPECT_TRUE(open) << "menu " << index << " did not open";
        std::this_thread::sleep_for(300ms);
    }
    // Chooses from menu `index` with the keys until the condition holds: a
    // pop-up that has only just been drawn on a slow (sanitized) build can
    // still miss the keys, and is then closed and opened again.
    // `sentAt`, when given, receives when the keys were last sent.
    bool chooseUntil(const std::string& window, int index, const std::vector<std::string>& keys,
                     const std::function<bool()>& done, e2e::Clock::time_point* sentAt = nullptr) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            EXPECT_TRUE(x.settleFocus(window));
            openMenu(window, index);
            std::vector<std::string> arguments{"key", "--delay", "100"};
            arguments.insert(arguments.end(), keys.begin(), keys.end());
            x.xdotool(arguments);
            if (sentAt != nullptr)
                *sentAt = e2e::Clock::now();
            if (osctest::waitUntil(done, 10s))
                return true;
            if (!x.findWindow("menu").empty()) {
                x.xdotool({"key", "Escape"});
                windowGone("menu");
            }
        }
        return false;
    }
    // Presses the key in the window with the title until the window goes
    // (a dialog that has only just appeared may not take keys yet).
    bool closeWithKey(const std::string& title, const std::string& key) {
        for (int attempt = 0; attempt < 5; ++attempt) {
            const std::string id = x.findWindow(title);
            if (id.empty())
                return true;
            x.xdotool({"windowfocus", "--sync", id});
            x.xdotool({"key", key});
            if (windowGone(title, 4s))
                return true;
        }
        return false;
    }
    // A screenshot of the whole screen once it has stopped changing (two
    // pictures in a row the same), so that nothing is still being drawn.
    juce::File screenshot(const std::string& name) {
        const juce::File file = folder.child(name.c_str());
        const juce::File previous = folder.child(("previous-" + name).c_str());
        for (int attempt = 0; attempt < 20; ++attempt) {
            EXPECT_TRUE(x.screenshot("root", file.getFullPathName().toStdString()));
            if (attempt > 0 && difference(previous, file).count == 0)
                break;
            file.copyFileTo(previous);
            std::this_thread::sleep_for(200ms);
        }
        return file;
    }
    bool windowGone(const std::string& title, std::chrono::milliseconds timeout = 10s) {
        return osctest::waitUntil([&] { return x.findWindow(title).empty(); }, timeout);
    }
    // Waits for the program to end by itself: the seconds it took, or -1.
    double secondsToExit(e2e::Clock::time_point since) {
        if (!app.waitForExit(e2e::kStartTimeout))
            return -1.0;
        return std::chrono::duration<double>(e2e::Clock::now() - since).count();
    }

    xtest::XvfbServer x{1280, 2400};
    TempFolder folder;
    e2e::SonatilesProcess app{folder.path()};
    e2e::OscOutput osc;
    int receivePort = 0;
};

TEST_F(SonatilesApplicationTest, MainWindowAppearsCentredAtThePanelsSizePlusTheMenuBar) {
    const std::string window = startProgram();
    ASSERT_FALSE(window.empty()) << app.outputs();
    const xtest::XvfbServer::Geometry start = x.geometry(window);
    ASSERT_TRUE(start.valid);
    EXPECT_EQ(start.width, kPanelWidth);
    EXPECT_EQ(start.height, kPanelHeight + kMenuBarHeight);
    EXPECT_EQ(start.x, (1280 - start.width) / 2);
    EXPECT_EQ(start.y, (2400 - start.height) / 2);
}

// The window manager resizes a window with the platform's title bar, within
// the limits the window gives it: here with the mouse, as a user drags
// (Alt and the right button, openbox's way).
TEST_F(SonatilesApplicationTest, MainWindowKeepsItsWidthAndItsHeightGrowsTo2048AtMost) {
    ASSERT_TRUE(x.startWindowManager()) << "openbox did not start";
    const std::string window = startProgram();
    ASSERT_FALSE(window.empty()) << app.outputs();
    ASSERT_TRUE(x.xdotool({"windowmove", "--sync", window, "100", "30"}).ok());
    // The framework counts the frame's sides in a window's width, so the
    // inside is the panel's width less the frame's sides here.
    std::this_thread::sleep_for(500ms);
    const int width = x.geometry(window).width;
    EXPECT_GE(width, kPanelWidth - 4);
    EXPECT_LE(width, kPanelWidth);
    const int startHeight = x.geometry(window).height;
    EXPECT_GE(startHeight, kPanelHeight + kMenuBarHeight);

    auto drag = [&](int dx, int dy) {
        const xtest::XvfbServer::Geometry g = x.geometry(window);
        const int fromX = g.x + g.width - 40, fromY = g.y + g.height - 40;
        x.xdotool({"mousemove", std::to_string(fromX), std::to_string(fromY)});
        x.xdotool({"keydown", "alt", "mousedown", "3"});
        for (int step = 1; step <= 6; ++step) {
            x.xdotool({"mousemove", std::to_string(fromX + dx * step / 6),
                       std::to_string(std::max(0, fromY + dy * step / 6))});
            std::this_thread::sleep_for(30ms);
        }
        x.xdotool({"mouseup", "3", "keyup", "alt"});
        std::this_thread::sleep_for(500ms);
        return x.geometry(window);
    };
    EXPECT_EQ(drag(300, 0).width, width);
    EXPECT_EQ(drag(-300, 0).width, width);
    const xtest::XvfbServer::Geometry taller = drag(0, 400);
    EXPECT_EQ(taller.width, width);
    EXPECT_GT(taller.height, startHeight + 300);
    const xtest::XvfbServer::Geometry tallest = drag(0, 2300);
    EXPECT_EQ(tallest.width, width);
    EXPECT_LE(tallest.height, 2048);
    EXPECT_GT(tallest.height, 1900);
}

TEST_F(SonatilesApplicationTest, MenusOpenTicksFollowTheControllerAndFileQuitEnds) {
    const std::string window = startProgram();
    ASSERT_FALSE(window.empty()) << app.outputs();
    // Each menu opens below its title, as tall as its items and rules.
    const juce::File closed = screenshot("closed.png");
    int heights[4] = {};
    for (int i = 0; i < 4; ++i) {
        openMenu(window, i);
        const Difference open = difference(closed, screenshot("menu" + std::to_string(i) + ".png"));
        x.xdotool({"key", "Escape"});
        EXPECT_TRUE(windowGone("menu"));
        ASSERT_GT(open.count, 1000) << "menu " << i << " did not open";
        heights[i] = open.box.getHeight();
    }
    // Edit: 7 items and 2 rules; Control: 5 and 3; File: 4 and 2; Window: 2.
    EXPECT_GT(heights[1], heights[2]);
    EXPECT_GT(heights[2], heights[0]);
    EXPECT_GT(heights[0], heights[3]);

    // "Record Log File" is ticked once the controller records (started over
    // OSC control): the two pictures of the menu differ in a tick's space.
    openMenu(window, 2);
    const juce::File unticked = screenshot("unticked.png");
    x.xdotool({"key", "Escape"});
    EXPECT_TRUE(windowGone("menu"));
    app.desktop().createDirectory();
    ASSERT_TRUE(send("/control/log-start"));
    ASSERT_EQ(osc.nextReply(), "/sonatiles/control/result i 0");
    ASSERT_EQ(appStatus("logging"), 1);
    openMenu(window, 2);
    const Difference tick = difference(unticked, screenshot("ticked.png"));
    EXPECT_GT(tick.count, 10);
    EXPECT_LT(tick.box.getWidth(), 24) << tick.box.toString();
    EXPECT_LT(tick.box.getHeight(), 24) << tick.box.toString();

    // "Enable Experimental Mappings", chosen from the menu (two items up
    // from the last), turns the controller's flag on.
    x.xdotool({"key", "Escape"});
    EXPECT_TRUE(windowGone("menu"));
    EXPECT_TRUE(chooseUntil(window, 2, {"Up", "Up", "Return"},
                            [&] { return appStatus("experimentalMappings") == 1; }));

    // File > Quit, the menu's last item.
    const auto quit = e2e::Clock::now();
    EXPECT_TRUE(chooseUntil(window, 0, {"Up", "Return"}, [&] { return !app.running(); }));
    const double seconds = secondsToExit(quit);
    EXPECT_GE(seconds, 0.0) << app.outputs();
    EXPECT_EQ(app.exitCode(), 0) << app.outputs();
}

TEST_F(SonatilesApplicationTest, ShortcutsRunTheirCommandsAndTheEditKeysDoNothing) {
    const std::string window = startProgram();
    ASSERT_FALSE(window.empty()) << app.outputs();

    const long long generation = appStatus("deviceListGeneration");
    EXPECT_TRUE(typeUntil(window, "ctrl+r",
                          [&] { return appStatus("deviceListGeneration") > generation; }));

    // The file choosers open, and Escape cancels them.
    for (const auto& [keys, title] :
         {std::pair{"ctrl+o", "Select a preset..."}, std::pair{"ctrl+s", "Save preset..."}}) {
        const std::string chooserTitle = title;
        EXPECT_TRUE(typeUntil(window, keys, [&] { return !x.findWindow(chooserTitle).empty(); }))
            << keys;
        EXPECT_TRUE(closeWithKey(title, "Escape")) << keys;
    }

    EXPECT_TRUE(
        typeUntil(window, "ctrl+2", [&] { return !x.findWindow("Sonatiles Display").empty(); }));
    // The display window takes the keyboard focus once it is mapped, which
    // on a loaded machine is a while after it shows: the keys below go to
    // the main window only after that.
    osctest::waitUntil([&] { return x.xdotool({"getwindowfocus"}).output != window; }, 5s);
    std::this_thread::sleep_for(500ms);

    for (const char* keys :
         {"ctrl+z", "ctrl+shift+z", "ctrl+x", "ctrl+c", "ctrl+v", "Delete", "ctrl+a"})
        type(window, keys);
    EXPECT_EQ(status("zones"), 1);
    EXPECT_TRUE(app.running());

    EXPECT_TRUE(typeUntil(window, "ctrl+q", [&] { return !app.running(); })) << app.outputs();
    EXPECT_TRUE(app.waitForExit(e2e::kStartTimeout)) << app.outputs();
    EXPECT_EQ(app.exitCode(), 0) << app.outputs();
}

// Raising a window is the window manager's work: these run with one.
TEST_F(SonatilesApplicationTest, WindowCommandsBringTheirWindowsToTheFront) {
    ASSERT_TRUE(x.startWindowManager()) << "openbox did not start";
    const std::string window = startProgram();
    ASSERT_FALSE(window.empty()) << app.outputs();
    auto active = [&] { return x.xdotool({"getactivewindow", "getwindowname"}).output; };

    EXPECT_TRUE(typeUntil(window, "ctrl+2", [&] { return active() == "Sonatiles Display"; }))
        << active();
    ASSERT_TRUE(x.settleFocus(window)) << active();
    x.xdotool({"key", "ctrl+1"});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(active(), "Sonatiles");

    // "Preferences...", the Control menu's last item.
    EXPECT_TRUE(chooseUntil(window, 2, {"Up", "Return"}, [&] { return active() == "Preferences"; }))
        << active();
}

TEST_F(SonatilesApplicationTest, ClearSettingsAsksFirst) {
    const std::string window = startProgram();
    ASSERT_FALSE(window.empty()) << app.outputs();
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(send("/control/add-segment"));
        ASSERT_EQ(osc.nextReply(), "/sonatiles/control/result i 0");
    }
    ASSERT_EQ(status("zones"), 3);

    // Escape is the box's Cancel, Return its OK.
    for (const auto& [answer, zones] : {std::pair{"Escape", 3}, std::pair{"Return", 1}}) {
        openMenu(window, 0);
        x.xdotool({"key", "Down", "Return"});
        ASSERT_FALSE(x.waitForWindow("Clear settings", 20s).empty()) << answer;
        EXPECT_TRUE(closeWithKey("Clear settings", answer)) << answer;
        EXPECT_TRUE(osctest::waitUntil([&] { return status("zones") == zones; }, 10s)) << answer;
    }
    // The zone left is zone 0, which answers its own commands.
    ASSERT_TRUE(send("/control/segment0/set-range", {"ii", "40", "80"}));
    EXPECT_EQ(osc.nextReply(), "/sonatiles/control/result i 0");
}

// Every way of quitting, with the sensor device scanning: the device hears
// its stop command while the main window is still there, and the program
// ends with 0 within a second.
TEST_F(SonatilesApplicationTest, EveryWayOfQuittingStopsTheDeviceFirst) {
    ASSERT_TRUE(x.startWindowManager()) << "openbox did not start";
    // Each way quits, and gives when it did.
    struct Way {
        const char* name;
        std::function<e2e::Clock::time_point(const std::string& window)> quit;
    };
    const auto now = [] { return e2e::Clock::now(); };
    const Way ways[] = {
        {"Ctrl+Q", [&](const std::string& w) { return type(w, "ctrl+q"), now(); }},
        {"File > Quit",
         [&](const std::string& w) {
             // Chosen once the menu has gone with the keys.
             e2e::Clock::time_point chosen = now();
             EXPECT_TRUE(chooseUntil(
                 w, 0, {"Up", "Return"}, [&] { return x.findWindow("menu").empty(); }, &chosen));
             return chosen;
         }},
        {"the close button", [&](const std::string& w) { return type(w, "alt+F4"), now(); }},
        {"SIGINT", [&](const std::string&) { return ::kill(app.pid(), SIGINT), now(); }},
        {"SIGTERM", [&](const std::string&) { return ::kill(app.pid(), SIGTERM), now(); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        DeviceSimulator simulator;
        ASSERT_TRUE(simulator.open());
        const std::string window = startProgram({}, {{"SonatilesDevice", simulator.ptyPath()},
                                                     {"StartupStartSonatiles", "1"},
                                                     {"StartupAutodetectSonatilesOctave", "0"}});
        ASSERT_FALSE(window.empty()) << app.outputs();
        ASSERT_TRUE(simulator.waitForScanning(true, 20000)) << app.outputs();
        // Starting the device showed the display window.
        ASSERT_FALSE(x.waitForWindow("Sonatiles Display", 20s).empty());
        ASSERT_TRUE(x.settleFocus(window));

        const auto begin = way.quit(window);
        // Watch both: the window must outlive scanning.
        bool windowWentFirst = false;
        while (simulator.isScanning() && e2e::Clock::now() - begin < 10s) {
            if (x.findWindow("Sonatiles").empty() && simulator.isScanning())
                windowWentFirst = true;
        }
        EXPECT_FALSE(simulator.isScanning()) << "no stop command";
        EXPECT_FALSE(windowWentFirst);
        const double seconds = secondsToExit(begin);
        EXPECT_GE(seconds, 0.0) << app.outputs();
        EXPECT_LT(seconds, e2e::kSanitized ? 3.0 : 1.0);
        EXPECT_EQ(app.exitCode(), 0) << app.outputs();
    }
}

TEST_F(SonatilesApplicationTest, TwoCopiesRunAtOnce) {
    TempFolder otherFolder;
    e2e::SonatilesProcess other{otherFolder.path()};
    other.setDisplay(x.display());
    ASSERT_FALSE(startProgram().empty()) << app.outputs();
    writePreferences(other.preferencesFolder(), {{"StartupPreset", "__none__"}});
    ASSERT_TRUE(other.launch({}));
    ASSERT_TRUE(other.waitForOutput(kReady, e2e::kStartTimeout)) << other.outputs();
    EXPECT_TRUE(osctest::waitUntil(
        [&] {
            const auto found = x.xdotool({"search", "--onlyvisible", "--name", "^Sonatiles$"});
            return std::count(found.output.begin(), found.output.end(), '\n') == 1;
        },
        10s));
    EXPECT_TRUE(app.running());
    EXPECT_GE(other.terminate(), 0.0) << other.outputs();
    EXPECT_EQ(other.exitCode(), 0) << other.outputs();
    EXPECT_GE(app.terminate(), 0.0) << app.outputs();
    EXPECT_EQ(app.exitCode(), 0) << app.outputs();
}

TEST_F(SonatilesApplicationTest, DemoWithWindowsStreamsAndQuittingStopsTheSimulator) {
    const std::string window = startProgram({"--demo"});
    ASSERT_FALSE(window.empty()) << app.outputs();
    EXPECT_NE(app.stdoutText().find("Demo: simulated sensor device on /dev/"), std::string::npos);
    EXPECT_TRUE(osctest::waitUntil([&] { return status("centroidFrames") > 100; }, 20s));
    EXPECT_EQ(status("scanning"), 1);
    // Starting the device showed the display window.
    EXPECT_FALSE(x.waitForWindow("Sonatiles Display", 10s).empty());
    const std::vector<pid_t> children = app.children();
    ASSERT_EQ(children.size(), 1u);

    const auto quit = e2e::Clock::now();
    type(window, "ctrl+q");
    EXPECT_GE(secondsToExit(quit), 0.0) << app.outputs();
    EXPECT_EQ(app.exitCode(), 0) << app.outputs();
    EXPECT_TRUE(::kill(children[0], 0) != 0 && errno == ESRCH) << "the simulator lives on";
    EXPECT_EQ(readPreferences(app.preferencesFolder()).count("SonatilesDevice"), 0u);
}

TEST_F(SonatilesApplicationTest, AnXServerThatRefusesMeansHeadless) {
    app.setDisplay(":" + std::to_string(std::stoi(x.display().substr(1)) + 1000));
    writePreferences(app.preferencesFolder(), {{"StartupPreset", "__none__"}});
    ASSERT_TRUE(app.start({})) << app.outputs();
    const std::string out = app.stdoutText();
    EXPECT_EQ(out.rfind("Sonatiles: no display (the X server at DISPLAY=", 0), 0u) << out;
    EXPECT_NE(out.find("refused the connection); running headless.\n"), std::string::npos) << out;
    EXPECT_GE(app.terminate(), 0.0) << app.outputs();
    EXPECT_EQ(app.exitCode(), 0);
}

} // namespace
