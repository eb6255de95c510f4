// End-to-end: a user adds a vibrato from the zone panel's "Add Mapping..."
// menu, types a new range into its compact editor, rocks a key on the
// simulator in standalone mode and hears the vibrato follow the range (its
// values over OSC), then saves the preset with Ctrl+S through the file
// chooser. The built program in a private X server, driven with xdotool.

#include "XvfbServer.h"
#include "app/EndToEndSupport.h"
#include "devicesim/DeviceSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Where the user clicks, in the main window (the menu bar is 24 pixels, the
// zone tab's panel starts 32 pixels below the window's content top and 320
// from its left): "Add Mapping..." and the first row's "Range:" field.
constexpr int kAddMappingX = 320 + 440 + 52, kAddMappingY = 24 + 32 + 144 + 10;
constexpr int kRangeFieldX = 567, kRangeFieldY = 240;
constexpr int kRockedKey = 12; // the simulator's key: note 60 on its first board

class MappingEditingEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::sonatilesProgram().existsAsFile())
            GTEST_SKIP() << "the sonatiles program is not built";
        if (!x.running())
            GTEST_SKIP() << "no X server (Xvfb) could be started";
        ASSERT_TRUE(osc.ready());
        ASSERT_TRUE(simulator.open());
        receivePort = osctest::freeUdpPort();
        app.setDisplay(x.display());
        PreferenceMap preferences = e2e::oscPreferences(osc.port(), receivePort);
        preferences["SonatilesDevice"] = simulator.ptyPath();
        preferences["StartupStartSonatiles"] = "1";
        preferences["StartupAutodetectSonatilesOctave"] = "0";
        preferences["MIDIInputPrimary"] = "__standalone__";
        writePreferences(app.preferencesFolder(), preferences);
        ASSERT_TRUE(app.launch({}));
        ASSERT_TRUE(app.waitForOutput("is running with its windows", e2e::kStartTimeout))
            << app.outputs();
        window = x.waitForWindow("Sonatiles");
        ASSERT_FALSE(window.empty()) << app.outputs();
        ASSERT_TRUE(simulator.waitForScanning(true, 20000)) << app.outputs();
        // Starting the device shows the display window, which takes the
        // focus once mapped: the user's clicks and keys come after that.
        ASSERT_FALSE(x.waitForWindow("Sonatiles Display").empty()) << app.outputs();
        ASSERT_TRUE(x.settleFocus(window));
    }
    void TearDown() override { app.kill(); }

    std::string seenSample() const {
        std::map<std::string, int> counts;
        std::string text;
        for (const std::string& line : osc.seen()) {
            const std::string p = line.substr(0, line.find(' '));
            if (++counts[p] <= 3)
                text += line + "\n";
        }
        return text;
    }
    void clickAt(int windowX, int windowY) {
        const xtest::XvfbServer::Geometry g = x.geometry(window);
        x.xdotool({"mousemove", std::to_string(g.x + windowX), std::to_string(g.y + windowY),
                   "click", "1"});
    }
    void keys(const std::vector<std::string>& names) {
        std::vector<std::string> arguments{"key", "--delay", "50"};
        arguments.insert(arguments.end(), names.begin(), names.end());
        x.xdotool(arguments);
    }
    // The zone's mappings' short names, over OSC control.
    std::vector<std::string> mappings() {
        e2e::sendCommand(receivePort, "/control/segment0/list-mappings");
        const std::string reply = osc.waitForPrefix("/sonatiles/control/segment0/list-mappings");
        std::vector<std::string> names;
        for (std::size_t at = reply.find('"'); at != std::string::npos;) {
            const std::size_t end = reply.find('"', at + 1);
            if (end == std::string::npos)
                break;
            names.push_back(reply.substr(at + 1, end - at - 1));
            at = reply.find('"', end + 1);
        }
        return names;
    }
    // Rocks the key, and gives the largest vibrato value the mapping sent on
    // its path meanwhile. The vibrato starts only once the rocking is
    // recognised, which a loaded machine's late frames can prevent: a rock
    // that brought none is made again, up to three times.
    double rockAndMeasure(const std::string& path) {
        double largest = 0.0;
        for (int attempt = 0; attempt < 3 && largest <= 0.0; ++attempt)
            largest = rockOnce(path);
        return largest;
    }
    double rockOnce(const std::string& path) {
        // A finger near the front of the key, rocked side to side five times
        // a second for a second and a half, by 0.45 of the key's width each
        // way: the vibrato's filtered rocking then peaks about half again
        // above the onset threshold (at 0.3 it sat within a few per cent of
        // it, and whether a rock was recognised was chance).
        std::thread finger([this] {
            const auto start = std::chrono::steady_clock::now();
            for (;;) {
                const double t =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                if (t > 1.5)
                    break;
                simulator.setTouch(kRockedKey, {{0.2f, 0.7f}});
                simulator.setHorizontal(
                    kRockedKey,
                    static_cast<float>(
                        0.5 + 0.45 * std::sin(2.0 * juce::MathConstants<double>::pi * 5.0 * t)));
                std::this_thread::sleep_for(2ms);
            }
            simulator.clearTouch(kRockedKey);
        });
        double largest = 0.0;
        osc.waitFor(
            [&](const std::string& line) {
                if (line.rfind(path + " if ", 0) == 0) {
                    const std::string args = line.substr(path.size() + 4);
                    const std::size_t space = args.find(' ');
                    if (space != std::string::npos)
                        largest = std::max(largest, std::fabs(std::stod(args.substr(space + 1))));
                }
                return false;
            },
            3s);
        finger.join();
        std::this_thread::sleep_for(500ms);
        return largest;
    }

    // The vibrato range a preset file holds, or a negative number.
    static double vibratoRangeIn(const juce::File& file) {
        const std::unique_ptr<juce::XmlElement> preset = juce::parseXML(file);
        double range = -1.0;
        std::function<void(const juce::XmlElement&)> look = [&](const juce::XmlElement& element) {
            if (element.getStringAttribute("name") == "vibratoRange")
                range = element.getDoubleAttribute("val");
            for (const juce::XmlElement* child : element.getChildIterator())
                look(*child);
        };
        if (preset != nullptr)
            look(*preset);
        return range;
    }
    // The zone's vibrato range as the engine holds it, through a preset
    // saved over OSC control.
    double engineVibratoRange() {
        const juce::File probe = folder.child("probe.snpreset");
        probe.deleteFile();
        e2e::sendCommand(receivePort, "/control/preset-save",
                         {"s", probe.getFullPathName().toStdString()});
        osctest::waitUntil([&] { return probe.existsAsFile() && vibratoRangeIn(probe) >= 0; }, 5s);
        return vibratoRangeIn(probe);
    }

    xtest::XvfbServer x{1280, 1024};
    TempFolder folder;
    e2e::SonatilesProcess app{folder.path()};
    e2e::OscOutput osc;
    DeviceSimulator simulator;
    int receivePort = 0;
    std::string window;
};

TEST_F(MappingEditingEndToEndTest, AVibratoAddedAndEditedInTheWindowFollowsItsNewRangeAndIsSaved) {
    const std::vector<std::string> before = mappings();

    // "Add Mapping..." > "Vibrato", the menu's second item.
    bool menuOpened = false;
    for (int attempt = 0; attempt < 3 && !menuOpened; ++attempt) {
        clickAt(kAddMappingX, kAddMappingY);
        menuOpened = !x.waitForWindow("menu", 10s).empty();
    }
    ASSERT_TRUE(menuOpened);
    keys({"Down", "Down", "Return"});
    std::vector<std::string> after;
    ASSERT_TRUE(osctest::waitUntil(
        [&] {
            after = mappings();
            return after.size() == before.size() + 1;
        },
        10s));
    const std::string vibrato = after.back();
    ASSERT_EQ(vibrato.rfind("vibrato", 0), 0u) << vibrato;
    const std::string path = "/sonatiles/mapping/segment0/" + vibrato;

    // Its default range, as the key is rocked.
    const double atDefaultRange = rockAndMeasure(path);
    ASSERT_GT(atDefaultRange, 0.05) << "no vibrato on " << path << "\n" << seenSample();
    EXPECT_LE(atDefaultRange, 1.25 + 1e-3);

    // A new range typed into the compact editor and confirmed with Return
    // (typed again, as a user would, while a slow program has not taken it).
    bool taken = false;
    for (int attempt = 0; attempt < 4 && !taken; ++attempt) {
        clickAt(kRangeFieldX, kRangeFieldY);
        keys({"ctrl+a"});
        x.xdotool({"type", "--delay", "30", "3.5"});
        keys({"Return"});
        taken =
            osctest::waitUntil([&] { return std::fabs(engineVibratoRange() - 3.5) < 1e-6; }, 10s);
    }
    ASSERT_TRUE(taken) << "the typed range was not taken";

    // The same rock now swings up to 3.5/1.25 times as far.
    const double atNewRange = rockAndMeasure(path);
    EXPECT_GT(atNewRange, atDefaultRange * 2.0) << atDefaultRange << " then " << atNewRange;
    EXPECT_LE(atNewRange, 3.5 + 1e-3);

    // Ctrl+S, the path typed into the chooser's file field, Return.
    const juce::File saved = folder.child("edited.snpreset");
    std::string chooser;
    for (int attempt = 0; attempt < 4 && chooser.empty(); ++attempt) {
        ASSERT_TRUE(x.settleFocus(window));
        keys({"ctrl+s"});
        chooser = x.waitForWindow("Save preset...", 10s);
    }
    ASSERT_FALSE(chooser.empty());
    // A dialog that has only just shown may not take keys yet: the path is
    // typed again while the chooser stays and nothing was saved.
    for (int attempt = 0; attempt < 4 && !saved.existsAsFile(); ++attempt) {
        if (x.findWindow("Save preset...").empty())
            break;
        ASSERT_TRUE(x.settleFocus(chooser));
        const xtest::XvfbServer::Geometry g = x.geometry(chooser);
        x.xdotool({"mousemove", std::to_string(g.x + g.width / 2),
                   std::to_string(g.y + g.height - 63), "click", "1"});
        keys({"ctrl+a"});
        x.xdotool({"type", "--delay", "20", saved.getFullPathName().toStdString()});
        // Return takes the typed name, and Return again (or once more, for a
        // slow dialog) presses the default "Save".
        keys({"Return"});
        for (int press = 0;
             press < 3 && !osctest::waitUntil([&] { return saved.existsAsFile(); }, 3s); ++press)
            if (!x.findWindow("Save preset...").empty())
                keys({"Return"});
    }
    if (!saved.existsAsFile())
        x.screenshot("root", folder.child("unsaved.png").getFullPathName().toStdString());
    ASSERT_TRUE(osctest::waitUntil([&] { return saved.existsAsFile(); }, 20s))
        << "no preset saved at " << saved.getFullPathName();
    // The vibrato's element holds the new range.
    EXPECT_TRUE(
        osctest::waitUntil([&] { return std::fabs(vibratoRangeIn(saved) - 3.5) < 1e-6; }, 10s))
        << saved.loadFileAsString();
}

} // namespace
