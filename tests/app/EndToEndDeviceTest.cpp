// End-to-end: the built program with the device simulator as its sensor
// device, opened over OSC or by the demo mode; touches, standalone notes,
// mapping output, log recordings, shutdown under load, and output to
// another host while OSC control is on.

#include "app/DeviceSimulatorProcess.h"
#include "app/EndToEndSupport.h"
#include "osc/NetworkNamespaceSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

namespace {

constexpr const char* kOk = "/sonatiles/control/result i 0";

class EndToEndDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!e2e::sonatilesProgram().existsAsFile())
            GTEST_SKIP() << "the sonatiles program is not built: "
                         << e2e::sonatilesProgram().getFullPathName();
        ASSERT_TRUE(osc.ready());
        receivePort = osctest::freeUdpPort();
    }
    void TearDown() override {
        if (app.running()) {
            EXPECT_GE(app.terminate(), 0.0) << app.outputs();
            EXPECT_EQ(app.exitCode(), 0) << app.outputs();
        }
    }

    // Starts the program driven over OSC, with extra preferences.
    void startProgram(const std::vector<std::string>& args, const PreferenceMap& extra = {}) {
        PreferenceMap preferences = e2e::oscPreferences(osc.port(), receivePort);
        for (const auto& [key, value] : extra)
            preferences[key] = value;
        writePreferences(app.preferencesFolder(), preferences);
        ASSERT_TRUE(app.start(args)) << app.outputs();
    }
    // A simulator of the test's own; its pty is opened with "/control/sn-start".
    void startSimulator(const std::vector<std::string>& args) {
        std::string error;
        ASSERT_TRUE(simulator.start(e2e::devicesimProgram(), args, error)) << error;
    }
    bool send(const std::string& path, const std::vector<std::string>& args = {}) {
        return e2e::sendCommand(receivePort, path, args);
    }
    // Checks that the program ends cleanly: exit code 0, no sanitizer or
    // framework complaint, and no child left running.
    void expectCleanExit(const std::vector<pid_t>& children) {
        EXPECT_EQ(app.exitCode(), 0) << app.outputs();
        const std::string errors = app.stderrText();
        EXPECT_EQ(errors.find("Sanitizer"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("leak"), std::string::npos) << errors;
        EXPECT_EQ(errors.find("Assertion failure"), std::string::npos) << errors;
        EXPECT_NE(app.stdoutText().find("shutting down"), std::string::npos) << app.outputs();
        for (const pid_t child : children)
            EXPECT_TRUE(::kill(child, 0) != 0 && errno == ESRCH) << "child " << child << " lives";
    }

    // Some of the lines the dump printed, for failure messages.
    std::string seenSample() const {
        std::string text;
        std::map<std::string, int> counts;
        for (const std::string& line : osc.seen()) {
            const std::string path = line.substr(0, line.find(' '));
            if (++counts[path] <= 3)
                text += line + "\n";
        }
        for (const auto& [path, count] : counts)
            text += path + ": " + std::to_string(count) + " lines\n";
        return text;
    }

    TempFolder folder;
    // Another host for the program to send to, made by the tests that need
    // one. It goes after the program (declared before it, and TearDown stops
    // the program first), so nothing is sent to its address once it is gone.
    std::unique_ptr<osctest::TestNetworkNamespace> network;
    e2e::SonatilesProcess app{folder.path()};
    e2e::OscOutput osc;
    DeviceSimulatorProcess simulator;
    int receivePort = 0;
};

TEST_F(EndToEndDeviceTest, SnStartWithTheSimulatorsPtyStreamsTouches) {
    startSimulator({"--no-scan-on-start", "--gesture", "press"});
    startProgram({"--headless"});
    ASSERT_TRUE(send("/control/sn-start", {"s", simulator.ptyPath()}));
    ASSERT_EQ(osc.nextReply(), kOk) << app.outputs();
    // The press repeats on key 12, the C of the second board: note 60.
    EXPECT_EQ(osc.waitForPrefix("/sonatiles/on i 60"), "/sonatiles/on i 60");
    EXPECT_EQ(osc.waitForPrefix("/sonatiles/off i 60"), "/sonatiles/off i 60");
    ASSERT_TRUE(send("/control/sn-stop"));
    EXPECT_EQ(osc.nextReply(), kOk);
    ASSERT_TRUE(send("/control/sn-stop"));
    EXPECT_EQ(osc.nextReply(), "/sonatiles/control/result i 1");
}

TEST_F(EndToEndDeviceTest, DemoShutsDownUnderLoadWithinASecond) {
    startProgram({"--headless", "--demo"});
    ASSERT_NE(app.stdoutText().find("Demo: simulated sensor device on /dev/"), std::string::npos)
        << app.outputs();
    ASSERT_FALSE(osc.waitForPrefix("/sonatiles/on i").empty()) << app.outputs();
    const std::vector<pid_t> children = app.children();
    EXPECT_EQ(children.size(), 1u);

    // OSC traffic into the program while it goes down.
    std::atomic<bool> stop{false};
    std::thread traffic([&] {
        lo_address address = lo_address_new("127.0.0.1", std::to_string(receivePort).c_str());
        while (!stop.load()) {
            lo_send(address, "/sonatiles/control/list-midi-in", "");
            lo_send(address, "/sonatiles/control/segment0/list-mappings", "");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        lo_address_free(address);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double seconds = app.terminate();
    stop = true;
    traffic.join();

    ASSERT_GE(seconds, 0.0) << app.outputs();
    // Sanitized builds are several times slower at everything.
    EXPECT_LT(seconds, e2e::kSanitized ? 3.0 : 1.0);
    expectCleanExit(children);
    // The demo's pty was a stand-in: a later start must not open whatever
    // terminal then has its number.
    EXPECT_EQ(readPreferences(app.preferencesFolder()).count("SonatilesDevice"), 0u);
}

// The demo's touches and the replies to control commands reach a second
// destination on another host (a network namespace of the test's own) while
// OSC control listens on 127.0.0.1, and they come from this machine's
// address on that route, not from 127.0.0.1.
TEST_F(EndToEndDeviceTest, DemoOutputReachesAnotherHostWhileOscControlIsOn) {
    network = std::make_unique<osctest::TestNetworkNamespace>();
    if (!network->ready())
        GTEST_SKIP() << network->skipReason();
    const osctest::TestNetworkNamespace::Socket inside(*network);
    ASSERT_TRUE(inside.isOpen()) << "no socket in " << network->name();
    startProgram({"--headless", "--demo"}, {{"OSCTransmitHost1", network->address()},
                                            {"OSCTransmitPort1", std::to_string(inside.port())},
                                            {"OSCTransmitProtocol1", "1"}});
    ASSERT_NE(app.stdoutText().find("OSC control on 127.0.0.1 port " + std::to_string(receivePort)),
              std::string::npos)
        << app.outputs();

    // Waits in the namespace for a message whose path begins with `prefix`;
    // every message on the way must come from this machine's end of the pair.
    const auto waitInside = [&](const std::string& prefix) {
        const auto end = e2e::Clock::now() + e2e::kMessageTimeout;
        osctest::ReceivedDatagram received;
        while (e2e::Clock::now() < end && osctest::receiveDatagram(inside.fd(), received)) {
            EXPECT_EQ(received.sourceAddress, network->hostAddress()) << received.path;
            if (received.path.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    };
    EXPECT_TRUE(waitInside("/sonatiles/on")) << app.outputs();
    ASSERT_TRUE(send("/control/list-midi-in"));
    EXPECT_TRUE(waitInside("/list-midi-in")) << app.outputs();
    // The first destination, on this machine, still gets everything.
    EXPECT_FALSE(osc.waitForPrefix("/sonatiles/on i").empty()) << app.outputs();
}

TEST_F(EndToEndDeviceTest, SigintEndsTheDemoLikeSigterm) {
    startProgram({"--headless", "--demo"});
    const std::vector<pid_t> children = app.children();
    ASSERT_GE(app.signalAndWait(SIGINT, e2e::kStartTimeout), 0.0) << app.outputs();
    expectCleanExit(children);
}

TEST_F(EndToEndDeviceTest, LogRecordingHasWholeRecordsOfTheRightShape) {
    startProgram({"--headless", "--demo", "--log"});
    ASSERT_NE(app.stdoutText().find("Recording log files in " +
                                    app.desktop().getFullPathName().toStdString()),
              std::string::npos)
        << app.outputs();
    ASSERT_FALSE(osc.waitForPrefix("/sonatiles/on i").empty());
    ASSERT_FALSE(osc.waitForPrefix("/sonatiles/off i").empty());
    ASSERT_GE(app.terminate(), 0.0);
    EXPECT_EQ(app.exitCode(), 0) << app.outputs();

    const auto find = [&](const char* pattern) {
        return app.desktop().findChildFiles(juce::File::findFiles, false, pattern);
    };
    const auto midi = find("midiLog_*.bin");
    const auto touch = find("keyTouchLog_*.bin");
    const auto angle = find("keyAngleLog_*.bin");
    ASSERT_EQ(midi.size(), 1);
    ASSERT_EQ(touch.size(), 1);
    ASSERT_EQ(angle.size(), 1);
    // One recording: the three names carry the same time.
    const juce::String time =
        midi[0].getFileNameWithoutExtension().fromFirstOccurrenceOf("_", false, false);
    EXPECT_EQ(touch[0].getFileName(), "keyTouchLog_" + time + ".bin");
    EXPECT_EQ(angle[0].getFileName(), "keyAngleLog_" + time + ".bin");
    EXPECT_NEAR(time.getLargeIntValue(), juce::Time::currentTimeMillis() / 1000, 600);

    EXPECT_EQ(midi[0].getSize(), 0); // no MIDI input
    EXPECT_EQ(angle[0].getSize() % 55, 0);

    juce::MemoryBlock bytes;
    ASSERT_TRUE(touch[0].loadFileAsData(bytes));
    ASSERT_GT(bytes.getSize(), 0u);
    ASSERT_EQ(bytes.getSize() % 68, 0u);
    const auto* data = static_cast<const std::uint8_t*>(bytes.getData());
    const auto int32At = [&](std::size_t offset) {
        std::int32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = static_cast<std::int32_t>((static_cast<std::uint32_t>(v) << 8) | data[offset + i]);
        return v;
    };
    const auto float32At = [&](std::size_t offset) {
        const std::int32_t bits = int32At(offset);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    };
    const auto float64At = [&](std::size_t offset) {
        std::uint64_t bits = 0;
        for (int i = 7; i >= 0; --i)
            bits = (bits << 8) | data[offset + i];
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    };
    int releases = 0;
    double lastTime = 0.0;
    for (std::size_t r = 0; r < bytes.getSize(); r += 68) {
        SCOPED_TRACE(r / 68);
        const double timestamp = float64At(r);
        ASSERT_TRUE(std::isfinite(timestamp));
        EXPECT_GE(timestamp, lastTime - 0.5); // keys stamp in frame order
        lastTime = std::max(lastTime, timestamp);
        const int note = int32At(r + 12);
        ASSERT_TRUE(note == 60 || note == 62 || note == 64 || note == 67) << note;
        const std::size_t f = r + 16;
        const int count = int32At(f);
        ASSERT_GE(count, 0);
        ASSERT_LE(count, 3);
        for (int i = 0; i < 3; ++i) {
            const int id = int32At(f + 4 + 4 * i);
            const float loc = float32At(f + 16 + 4 * i);
            const float size = float32At(f + 28 + 4 * i);
            if (i < count) {
                EXPECT_GE(id, 0);
                EXPECT_GE(loc, 0.0f);
                EXPECT_LE(loc, 1.0f);
                EXPECT_GT(size, 0.0f);
            } else {
                EXPECT_EQ(id, -1);
                EXPECT_EQ(loc, -1.0f);
                EXPECT_EQ(size, 0.0f);
            }
        }
        if (count == 0) {
            ++releases;
            EXPECT_EQ(int32At(f + 44), 0); // nextId of a frame without touches
        }
        EXPECT_EQ(data[f + 48], 1); // all the demo's keys are white
        EXPECT_EQ(data[f + 49] | data[f + 50] | data[f + 51], 0);
    }
    EXPECT_GT(releases, 0);
}

// The key is rocked through the OSC touch emulator: one finger near the
// front of a white key, moving from side to side at 5 Hz.
TEST_F(EndToEndDeviceTest, StandaloneModePlaysNotesAndVibratoSendsValues) {
    startProgram({"--headless"},
                 {{"MIDIInputPrimary", "__standalone__"}, {"StartupPreset", "__vib_pb__"}});
    ASSERT_TRUE(send("/control/segment0/list-mappings"));
    const std::string listing = osc.nextReply();
    // /sonatiles/control/segment0/list-mappings/result iss 2 "<vibrato>" "<pitch bend>"
    const std::string head = "/sonatiles/control/segment0/list-mappings/result iss 2 \"";
    ASSERT_EQ(listing.rfind(head, 0), 0u) << listing;
    const std::string vibrato =
        listing.substr(head.size(), listing.find('"', head.size()) - head.size());

    std::atomic<bool> stop{false};
    std::thread finger([&] {
        lo_address address = lo_address_new("127.0.0.1", std::to_string(receivePort).c_str());
        const auto begin = e2e::Clock::now();
        while (!stop.load()) {
            const double t = std::chrono::duration<double>(e2e::Clock::now() - begin).count();
            const double side = 0.5 + 0.3 * std::sin(2.0 * 3.14159265358979 * 5.0 * t);
            lo_send(address, "/sonatiles/emulation0/note12/1", "ff", 0.2f,
                    static_cast<float>(side));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        lo_send(address, "/sonatiles/emulation0/note12/1", "i", 0);
        lo_address_free(address);
    });
    const std::string noteOn = osc.waitForPrefix("/midi/noteon iii 60");
    const std::string path = "/sonatiles/mapping/segment0/" + vibrato + " if 60 ";
    const std::string value = osc.waitFor([&](const std::string& line) {
        return line.rfind(path, 0) == 0 && std::fabs(std::stod(line.substr(path.size()))) > 1e-4;
    });
    stop = true;
    finger.join();
    EXPECT_FALSE(noteOn.empty()) << app.outputs();
    EXPECT_FALSE(value.empty()) << "no vibrato values on " << path << "\n" << seenSample();
}

} // namespace
