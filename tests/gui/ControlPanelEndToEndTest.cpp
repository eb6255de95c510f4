// End to end: the built program with its windows on a private X server,
// driven with xdotool as a user works with the control panel and the zone
// panel: the sensor device found by a rescan, started and stopped; a zone
// added; and a zone set up for the standalone keyboard whose touches reach
// a JACK MIDI client as transposed notes on the chosen channel.

#include "PanelTestSupport.h"
#include "XvfbServer.h"
#include "app/DeviceSimulatorProcess.h"
#include "app/EndToEndSupport.h"
#include "midi/JackTestSupport.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/ports/JackMidiBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr const char* kReadyText = "is running with its windows";
constexpr int kPanelHeight = 444;
// Where the zone panel sits in the control panel: the tabs' left edge and
// the tab bar's depth.
constexpr int kZoneX = 320;
constexpr int kZoneY = 30;

class ControlPanelEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::sonatilesProgram().existsAsFile())
            GTEST_SKIP() << "the sonatiles program is not built";
        ASSERT_TRUE(x.running()) << "Xvfb did not start";
        ASSERT_TRUE(osc.ready());
        receivePort = osctest::freeUdpPort();
        app.setDisplay(x.display());
    }
    void TearDown() override {
        if (app.running()) {
            EXPECT_GE(app.terminate(), 0.0) << app.outputs();
            EXPECT_EQ(app.exitCode(), 0) << app.outputs();
        }
    }

    // Starts the program with its windows and finds the main window's panel.
    void startProgram() {
        writePreferences(app.preferencesFolder(), e2e::oscPreferences(osc.port(), receivePort));
        ASSERT_TRUE(app.launch({})) << app.outputs();
        ASSERT_TRUE(app.waitForOutput(kReadyText, e2e::kStartTimeout)) << app.outputs();
        window = x.waitForWindow("Sonatiles");
        ASSERT_FALSE(window.empty()) << app.outputs();
        ASSERT_TRUE(test_support::waitUntil([this] {
            geometry = x.geometry(window);
            return geometry.valid && geometry.height >= kPanelHeight;
        })) << "no geometry for the main window";
        // The panel fills the window below the menu bar.
        panelX = geometry.x;
        panelY = geometry.y + geometry.height - kPanelHeight;
    }

    // A click at a point of the control panel, as the mouse does it.
    void click(int x0, int y0) {
        // Without --sync, which waits for a move that never comes when the
        // pointer is there already.
        ASSERT_TRUE(
            x.xdotool({"mousemove", std::to_string(panelX + x0), std::to_string(panelY + y0)})
                .ok());
        std::this_thread::sleep_for(150ms);
        ASSERT_TRUE(x.xdotool({"click", "1"}).ok());
        std::this_thread::sleep_for(300ms);
    }
    // Opens a list at its bounds and picks the entry at a position of its
    // menu (entries as high as the list, below it).
    void choose(juce::Rectangle<int> list, int position) {
        click(list.getCentreX(), list.getCentreY());
        std::this_thread::sleep_for(300ms);
        click(list.getCentreX(),
              list.getBottom() + 4 + position * list.getHeight() + list.getHeight() / 2);
    }
    // Clicks into a text field, replaces its text by typing, and presses
    // Return.
    void typeInto(juce::Rectangle<int> field, const std::string& text) {
        // The first click after a menu closed may only end the menu's grab.
        click(field.getCentreX(), field.getCentreY());
        click(field.getCentreX(), field.getCentreY());
        ASSERT_TRUE(x.xdotool({"key", "ctrl+a"}).ok());
        ASSERT_TRUE(x.xdotool({"type", "--delay", "50", text}).ok());
        ASSERT_TRUE(x.xdotool({"key", "Return"}).ok());
        std::this_thread::sleep_for(300ms);
    }
    // A setting of zone 0 as the engine holds it (the text of its "VALUE"
    // in a preset saved over OSC control), or an empty text.
    std::string zoneValue(const std::string& name) {
        const juce::File probe = folder.child("probe.snpreset");
        probe.deleteFile();
        e2e::sendCommand(receivePort, "/control/preset-save",
                         {"s", probe.getFullPathName().toStdString()});
        std::string value;
        test_support::waitUntil(
            [&] {
                const std::unique_ptr<juce::XmlElement> preset = juce::parseXML(probe);
                if (preset == nullptr)
                    return false;
                const juce::XmlElement* zone = preset->getChildByName("Segment");
                if (zone == nullptr)
                    for (const juce::XmlElement* child : preset->getChildIterator())
                        if ((zone = child->getChildByName("Segment")) != nullptr)
                            break;
                const juce::XmlElement* properties =
                    zone != nullptr ? zone->getChildByName("Properties") : nullptr;
                if (properties == nullptr)
                    return false;
                for (const juce::XmlElement* entry :
                     properties->getChildWithTagNameIterator("VALUE"))
                    if (entry->getStringAttribute("name") == juce::String(name))
                        value = entry->getStringAttribute("val").toStdString();
                return true;
            },
            5000);
        return value;
    }
    // Does the gesture until zone 0's setting holds the value: a click or
    // keys that a slow program missed are made again, as a user would.
    void until(const std::function<void()>& gesture, const std::string& name,
               const std::string& value) {
        std::string held;
        for (int attempt = 0; attempt < 4 && held != value; ++attempt) {
            gesture();
            test_support::waitUntil([&] { return (held = zoneValue(name)) == value; }, 5000);
        }
        ASSERT_EQ(held, value) << name << "\n" << screenshot((name + ".png").c_str());
    }
    void key(const std::string& keys) {
        ASSERT_TRUE(x.xdotool({"key", keys}).ok());
        std::this_thread::sleep_for(300ms);
    }

    // The status report until it holds the text (as "name value"); the last
    // reply.
    std::string statusWhen(const std::string& wanted) {
        std::string reply;
        test_support::waitUntil(
            [&] {
                if (!e2e::sendCommand(receivePort, "/control/status"))
                    return false;
                reply = osc.waitForPrefix("/sonatiles/control/status", 2000ms);
                return reply.find(wanted) != std::string::npos;
            },
            20000);
        return reply;
    }

    // Saves a screenshot of the main window for a failure message.
    std::string screenshot(const char* name) {
        const juce::File file = folder.child(name);
        x.screenshot(window, file.getFullPathName().toStdString());
        if (const char* dir = std::getenv("SONATILES_SNAPSHOT_DIR"))
            file.copyFileTo(juce::File(dir).getChildFile(name));
        return "screenshot " + file.getFullPathName().toStdString();
    }

    // What jack_lsp says of the dump's input port and its connections.
    std::string connections() const {
        return xtest::runTool({"jack_lsp", "-c", "panel_dump:input"}, x.display()).output;
    }
    // Whether a port of the program is connected to the dump's input.
    bool dumpConnected() const {
        const std::string lines = connections();
        return lines.find("\n   ") != std::string::npos;
    }

    // Sensor device in the list: the simulator, pressing key 12 (note 60)
    // over and over, behind a link of the test's own.
    void startSimulator() {
        std::string error;
        ASSERT_TRUE(simulator.start(e2e::devicesimProgram(),
                                    {"--no-scan-on-start", "--gesture", "press"}, error))
            << error;
        link = std::make_unique<paneltest::SerialDeviceLink>(simulator.ptyPath());
        ASSERT_TRUE(link->made()) << "cannot add a link under /dev/serial/by-id";
    }

    TempFolder folder;
    const SerialPortsLock serialPorts;
    xtest::XvfbServer x;
    e2e::OscOutput osc;
    DeviceSimulatorProcess simulator;
    std::unique_ptr<paneltest::SerialDeviceLink> link;
    e2e::SonatilesProcess app{folder.path()};
    int receivePort = 0;
    std::string window;
    xtest::XvfbServer::Geometry geometry;
    int panelX = 0, panelY = 0;
};

// The control panel's bounds of the controls the tests use.
const juce::Rectangle<int> kDeviceList{72, 32, 224, 24};
const juce::Rectangle<int> kKeyboardInputList{80, 168, 216, 24};
const juce::Point<int> kStartButton{216 + 40, 96 + 12};
const juce::Point<int> kAddButton{776 + 19, 4 + 10};
// The zone panel's, inside the control panel.
const juce::Rectangle<int> kOutputDeviceList{kZoneX + 264, kZoneY + 32, 264, 24};
const juce::Rectangle<int> kModeList{kZoneX + 264, kZoneY + 64, 152, 24};
const juce::Rectangle<int> kFirstChannel{kZoneX + 264, kZoneY + 96, 32, 24};
const juce::Rectangle<int> kLastChannel{kZoneX + 320, kZoneY + 96, 32, 24};
const juce::Rectangle<int> kTransposition{kZoneX + 472, kZoneY + 96, 56, 24};

TEST_F(ControlPanelEndToEndTest, RescanFindsTheSimulatorStartRunsItAndStopStopsIt) {
    startProgram();
    startSimulator();
    // Rescan Devices from the keyboard, then the first entry of the list.
    click(4, 430); // the panel has the focus
    key("ctrl+r");
    choose(kDeviceList, 0);
    click(kStartButton.x, kStartButton.y);
    const std::string running = statusWhen("\"scanning\" 1");
    ASSERT_NE(running.find("\"scanning\" 1"), std::string::npos) << running << "\n"
                                                                 << screenshot("start.png") << "\n"
                                                                 << app.outputs();
    // Touches flow: the simulator's presses come out as OSC.
    EXPECT_EQ(osc.waitForPrefix("/sonatiles/on i 60"), "/sonatiles/on i 60") << app.outputs();
    screenshot("running.png");

    click(kStartButton.x, kStartButton.y);
    const std::string stopped = statusWhen("\"scanning\" 0");
    EXPECT_NE(stopped.find("\"scanning\" 0"), std::string::npos) << stopped << "\n"
                                                                 << screenshot("stop.png");
}

TEST_F(ControlPanelEndToEndTest, AddMakesAZoneAndItsTab) {
    startProgram();
    const juce::File before = folder.child("before.png");
    ASSERT_TRUE(x.screenshot(window, before.getFullPathName().toStdString()));
    click(kAddButton.x, kAddButton.y);
    const std::string status = statusWhen("\"zones\" 2");
    EXPECT_NE(status.find("\"zones\" 2"), std::string::npos) << status << "\n"
                                                             << app.outputs() << "\n"
                                                             << screenshot("add.png");
    // The new tab is drawn beside the first one, in the tab bar.
    const juce::File after = folder.child("after.png");
    ASSERT_TRUE(x.screenshot(window, after.getFullPathName().toStdString()));
    const juce::Image a = juce::ImageFileFormat::loadFrom(before);
    const juce::Image b = juce::ImageFileFormat::loadFrom(after);
    ASSERT_TRUE(a.isValid() && b.isValid());
    const int top = b.getHeight() - kPanelHeight;
    int changed = 0;
    for (int y = top + 4; y < top + kZoneY - 4; ++y)
        for (int px = kZoneX + 90; px < kZoneX + 160; ++px)
            if (a.getPixelAt(px, y) != b.getPixelAt(px, y))
                ++changed;
    EXPECT_GT(changed, 50) << screenshot("add.png");
}

TEST_F(ControlPanelEndToEndTest, StandaloneTouchesReachJackAsTransposedNotesOnTheZonesChannel) {
    jacktest::JackServer server;
    ASSERT_TRUE(server.start()) << "jackd -d dummy did not start";
    jacktest::TempDir dumpFolder;
    jacktest::MidiDump dump(dumpFolder, "panel_dump");
    ASSERT_TRUE(jacktest::waitFor([&] {
        dump.restartIfEnded();
        return JackMidiClient::open("panel_probe") != nullptr;
    }));
    startSimulator();
    startProgram();

    // The dump's position among the program's MIDI outputs (the zone's list
    // has "Disabled" first, then the outputs in this order).
    const std::string dumpName = JackMidiBackend::displayName("panel_dump:input");
    int position = -1;
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            e2e::sendCommand(receivePort, "/control/list-midi-out");
            const std::string list = osc.waitForPrefix("/list-midi-out/result", 2000ms);
            const auto at = list.find("\"" + dumpName + "\"");
            if (at == std::string::npos)
                return false;
            position = 0;
            for (std::size_t q = list.find('"'); q < at;
                 q = list.find('"', list.find('"', q + 1) + 1))
                ++position;
            return true;
        },
        30000))
        << "the program does not list " << dumpName;

    // Zone 0: the dump as its output, polyphonic on channels 3 to 5,
    // transposed up 5 semitones; the keyboard input is the sensor device.
    // The dump's port takes a connection only once its client is active;
    // until then the choice is made again, as a user would.
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            choose(kOutputDeviceList, 0); // "Disabled"
            choose(kOutputDeviceList, 1 + position);
            return test_support::waitUntil([this] { return dumpConnected(); }, 3000);
        },
        60000))
        << connections() << "\n"
        << screenshot("output.png");
    // Passthrough, Monophonic, Polyphonic.
    until([&] { choose(kModeList, 2); }, "mode",
          std::to_string(MidiKeyboardSegment::ModePolyphonic));
    until([&] { typeInto(kFirstChannel, "3"); }, "outputChannelLowest", "2");
    until([&] { typeInto(kLastChannel, "5"); }, "retransmitMaxPolyphony", "3");
    until([&] { typeInto(kTransposition, "5"); }, "outputTransposition", "5");
    // "Sonatiles Standalone", chosen until it is the stored keyboard input.
    bool standalone = false;
    for (int attempt = 0; attempt < 4 && !standalone; ++attempt) {
        choose(kKeyboardInputList, 1);
        standalone = test_support::waitUntil(
            [&] {
                return readPreferences(app.preferencesFolder())["MIDIInputPrimary"] ==
                       "__standalone__";
            },
            10000);
    }
    ASSERT_TRUE(standalone) << screenshot("input.png");
    screenshot("zone.png");

    choose(kDeviceList, 0);
    click(kStartButton.x, kStartButton.y);
    ASSERT_NE(statusWhen("\"scanning\" 1").find("\"scanning\" 1"), std::string::npos)
        << screenshot("start.png") << "\n"
        << app.outputs();

    // The press of note 60 sounds as 65 on the zone's first channel (3).
    const jacktest::Bytes expected{0x92, 65};
    const bool arrived = jacktest::waitFor([&] {
        for (const jacktest::Bytes& m : dump.messages())
            if (m.size() == 3 && m[0] == expected[0] && m[1] == expected[1] && m[2] > 0)
                return true;
        return false;
    });
    EXPECT_TRUE(arrived) << "jack_midi_dump printed:\n"
                         << dump.text() << "\n"
                         << connections() << "\n"
                         << screenshot("jack.png") << "\n"
                         << app.outputs();
    click(kStartButton.x, kStartButton.y);
    EXPECT_NE(statusWhen("\"scanning\" 0").find("\"scanning\" 0"), std::string::npos);
    // Every note that began has ended at the dump.
    EXPECT_TRUE(jacktest::waitFor([&] {
        int sounding = 0;
        for (const jacktest::Bytes& m : dump.messages()) {
            if (m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[2] > 0)
                ++sounding;
            else if (m.size() == 3 && ((m[0] & 0xF0) == 0x80 || (m[0] & 0xF0) == 0x90))
                --sounding;
        }
        return sounding == 0;
    })) << dump.text();
    // The program quits while the JACK server still runs.
    EXPECT_GE(app.terminate(), 0.0) << app.outputs();
    EXPECT_EQ(app.exitCode(), 0) << app.outputs();
}

} // namespace
