// The status report and its OSC command, over real UDP on the loopback
// interface: commands go to the controller's receiver on a free port, replies
// come back through its sender to a liblo server of the test's own. The
// sensor device is played either byte by byte on a test pty (exact frame
// kinds) or by the device simulator (touches and notes).

#include "WaitUntil.h"
#include "app/ControlReplies.h"
#include "app/ControllerTestSupport.h"
#include "app/EngineParts.h"
#include "app/MainApplicationOSCController.h"
#include "device/DeviceTestSupport.h"
#include "devicesim/DeviceSimulator.h"
#include "midi/MidiKeyboardSegment.h"
#include "osc/OscUdpTestSupport.h"

#include <gtest/gtest.h>

#include <lo/lo.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Report = std::map<std::string, long long>;

// The name/value pairs of a status reply; empty when the text is not one.
Report parseStatus(const std::string& reply) {
    std::istringstream in(reply);
    std::string path;
    std::string types;
    in >> path >> types;
    Report report;
    if (path != MainApplicationOSCController::kStatusPath || types.size() % 2 != 0)
        return {};
    for (std::size_t i = 0; i < types.size(); i += 2) {
        std::string name;
        long long value = -1;
        if (types.compare(i, 2, "sh") != 0 || !(in >> name >> value))
            return {};
        report[name] = value;
    }
    return report;
}

class StatusCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GT(replies.port(), 0);
        rig->clearOscDestinations();
        ASSERT_EQ(rig->addOscDestination("127.0.0.1", std::to_string(replies.port())), 0);
        rig->setOscSendEnabled(true);
        // A free port may be taken by someone else before we bind it.
        for (int attempt = 0; attempt < 5 && !rig->oscReceiver().isListening(); ++attempt) {
            rig->setOscReceivePort(osctest::freeUdpPort());
            rig->setOscReceiveEnabled(true);
        }
        ASSERT_TRUE(rig->oscReceiver().isListening());
        address = lo_address_new("127.0.0.1", std::to_string(rig->oscReceiver().port()).c_str());
        ASSERT_NE(address, nullptr);
    }
    void TearDown() override {
        if (address != nullptr)
            lo_address_free(address);
    }

    // Sends "/sonatiles/control/status" over UDP and parses the reply.
    Report status() {
        lo_send(address, "/sonatiles/control/status", "");
        return parseStatus(replies.next());
    }
    // Asks for the status until it satisfies the condition; the last report.
    Report statusWhen(const std::function<bool(const Report&)>& condition) {
        Report last;
        osctest::waitUntil([&] {
            last = status();
            return condition(last);
        });
        return last;
    }

    TempFolder folder;
    ControllerRig rig{folder.path()};
    ControlReplies replies;
    lo_address address = nullptr;
};

TEST_F(StatusCommandTest, AnswersWithNamedCountsInTheReportsOrder) {
    lo_send(address, "/sonatiles/control/status", "");
    EXPECT_EQ(replies.next(), "/sonatiles/control/status shshshshshshshsh framesReceived 0 "
                              "centroidFrames 0 otherFrames 0 badFrames 0 scanning 0 touchesOn 0 "
                              "notesSounding 0 zones 1");
    // Arguments are ignored; the one line printed at shutdown has the same
    // pairs.
    lo_send(address, "/sonatiles/control/status", "i", 7);
    EXPECT_EQ(parseStatus(replies.next()).size(), 8u);
    EXPECT_EQ(MainApplicationController::statusLine(rig->statusReport()),
              "framesReceived 0 centroidFrames 0 otherFrames 0 badFrames 0 scanning 0 touchesOn 0 "
              "notesSounding 0 zones 1");
    // Nothing else under the status path answers.
    lo_send(address, "/sonatiles/control/status/more", "");
    lo_send(address, "/sonatiles/control/sn-autodetect-stop", "");
    EXPECT_EQ(replies.next(), "/sonatiles/control/result i 0");
}

TEST_F(StatusCommandTest, CountsEveryFrameByKind) {
    TestPty pty;
    ASSERT_TRUE(pty.isOpen());
    ASSERT_TRUE(rig->openSensorDevice(pty.path()));
    // Software 2: centroid frames carry the 5-byte header.
    pty.send(deviceFrame(0x00, statusPayload(2, 2, 0, 0, {0x0FFF, 0x1FFF})));
    ASSERT_TRUE(rig->sensorDevice().queryStatus());
    ASSERT_TRUE(rig->sensorDevice().startAutoGather());
    ASSERT_EQ(status()["scanning"], 1);

    const Bytes centroid = deviceFrame(0x10, centroidPayload(0, 1, {{0, noTouch()}}));
    struct Case {
        const char* what;
        Bytes bytes;
        const char* kind;
    };
    const Case cases[] = {
        {"centroid", centroid, "centroidFrames"},
        {"centroid with 0xFE escapes", deviceFrame(0x10, centroidPayload(0, 0xFEFE, {})),
         "centroidFrames"},
        {"analog", deviceFrame(0x13, Bytes(10, 0)), "otherFrames"},
        {"error", deviceFrame(0x7F, {0, 0, 0, 0, 0, 'x', 0}), "otherFrames"},
        {"I2C response", deviceFrame(0x11, {1, 2}), "otherFrames"},
        {"unknown type", deviceFrame(0x55, {1, 2, 3}), "badFrames"},
        {"empty body", {0xFE, 0x00, 0xFE, 0xFF}, "badFrames"},
        {"centroid without its header", deviceFrame(0x10, {0, 1}), "badFrames"},
        {"over the length limit", deviceFrame(0x13, Bytes(300, 1)), "badFrames"},
        {"line noise between frames", {0x01, 0x02, 0xFE, 0x7A}, nullptr},
    };
    Report expected = status();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.kind != nullptr) {
            ++expected[c.kind];
            ++expected["framesReceived"];
        }
        pty.send(c.bytes);
        // A following good frame shows that the case has been taken in.
        pty.send(centroid);
        ++expected["centroidFrames"];
        ++expected["framesReceived"];
        const Report report = statusWhen([&](const Report& r) {
            return r.count("framesReceived") != 0 &&
                   r.at("framesReceived") >= expected["framesReceived"];
        });
        EXPECT_EQ(report, expected);
        expected = report;
    }
    // The counts stay after scanning stops and the port closes.
    rig->closeSensorDevice();
    const Report closed = status();
    EXPECT_EQ(closed.at("scanning"), 0);
    EXPECT_EQ(closed.at("centroidFrames"), expected["centroidFrames"]);
    EXPECT_EQ(closed.at("badFrames"), expected["badFrames"]);
}

TEST_F(StatusCommandTest, TouchesAndSoundingNotesShowWhileHeldAndEndWithScanning) {
    DeviceSimulator sim;
    ASSERT_TRUE(sim.open());
    rig->enterStandaloneMode();
    // Notes sound only at an output: zone 0 gets the first capturing one.
    rig->selectZoneMidiOutput(0, 0);
    ASSERT_TRUE(rig->startSensorDevice(sim.ptyPath()));
    // Two fingers on two keys of the first board, held.
    sim.setTouch(12, {{0.5f, 0.5f}});
    sim.setTouch(16, {{0.3f, 0.4f}});
    const Report held = statusWhen([](const Report& r) {
        return r.count("touchesOn") != 0 && r.at("touchesOn") == 2 && r.at("notesSounding") == 2;
    });
    EXPECT_EQ(held.at("touchesOn"), 2);
    EXPECT_EQ(held.at("notesSounding"), 2);
    EXPECT_EQ(held.at("scanning"), 1);
    EXPECT_GT(held.at("centroidFrames"), 0);

    // Stopping over OSC ends every touch and silences the zones' notes.
    lo_send(address, "/sonatiles/control/sn-stop", "");
    EXPECT_EQ(replies.next(), "/sonatiles/control/result i 0");
    EXPECT_TRUE(sim.waitForScanning(false, 5000));
    const Report stopped = status();
    EXPECT_EQ(stopped.at("scanning"), 0);
    EXPECT_EQ(stopped.at("touchesOn"), 0);
    EXPECT_EQ(stopped.at("notesSounding"), 0);
    // Frames still on their way at the stop may be left unread, never more
    // than were sent.
    EXPECT_GE(stopped.at("centroidFrames"), held.at("centroidFrames"));
    EXPECT_LE(stopped.at("centroidFrames"), static_cast<long long>(sim.centroidFramesSent()));
    EXPECT_EQ(stopped.at("badFrames"), 0);
}

TEST(MidiKeyboardSegmentSoundingNotesTest, CountsNotesByChannelAndNumber) {
    TempFolder folder;
    ControllerRig rig(folder.path());
    MidiKeyboardSegment* zone = rig->zone(0);
    ASSERT_NE(zone, nullptr);
    rig->selectZoneMidiOutput(0, 0);
    zone->setModePassThrough();
    zone->setChannelMask(0xFFFF);
    EXPECT_EQ(zone->soundingNoteCount(), 0);
    struct Step {
        juce::MidiMessage message;
        int sounding;
    };
    const Step steps[] = {
        {juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(100)), 1},
        {juce::MidiMessage::noteOn(2, 60, static_cast<juce::uint8>(100)), 2},
        {juce::MidiMessage::noteOn(1, 60, static_cast<juce::uint8>(90)), 2}, // again
        {juce::MidiMessage::noteOn(16, 127, static_cast<juce::uint8>(1)), 3},
        {juce::MidiMessage::noteOff(1, 60), 2},
        {juce::MidiMessage::noteOn(2, 60, static_cast<juce::uint8>(0)), 1}, // velocity 0
        {juce::MidiMessage::noteOff(16, 127), 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.message.getDescription().toStdString());
        zone->handleMidiMessage(nullptr, s.message);
        EXPECT_EQ(zone->soundingNoteCount(), s.sounding);
    }
}

} // namespace
