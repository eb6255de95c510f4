// End-to-end: the device against the sensor-device simulator on a pty.

#include "DeviceTestSupport.h"

#include "device/SonatileDevice.h"
#include "devicesim/DeviceSimulator.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace {

// The first byte of a recorded command is its code. Empty records are skipped before that byte is
// read.
bool hasCommand(const DeviceSimulator& sim, std::uint8_t command) {
    const auto commands = sim.receivedCommands();
    return std::any_of(commands.begin(), commands.end(),
                       [command](const auto& c) { return !c.empty() && c[0] == command; });
}

// The device under test and the keyboard it feeds live in the fixture, while the tests own the
// simulators, so one test can unplug a simulator and attach another to the same device.
class SonatileDeviceSimulatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The keyboard's scheduler clock must be running before the device is built on top of it.
        ASSERT_TRUE(waitFor([this] { return keyboard.scheduler().isClockRunning(); }));
        device = std::make_unique<SonatileDevice>(&keyboard);
    }
    // The device holds a pointer to the keyboard, so it is destroyed first.
    void TearDown() override { device.reset(); }

    // Opens a simulator with config and identifies it.
    std::unique_ptr<DeviceSimulator> connect(const DeviceSimulatorConfig& config = {}) {
        // These checks are EXPECT and not ASSERT because GoogleTest's fatal assertions work only
        // in functions returning void. After a failure here the test carries on with the
        // simulator.
        auto sim = std::make_unique<DeviceSimulator>(config);
        EXPECT_TRUE(sim->open());
        EXPECT_TRUE(device->openPort(sim->ptyPath()));
        EXPECT_TRUE(device->queryStatus());
        return sim;
    }
    bool touched(int note) { return keyboard.key(note)->touchIsActive(); }

    PianoKeyboard keyboard;
    std::unique_ptr<SonatileDevice> device;
};

TEST_F(SonatileDeviceSimulatorTest, DefaultDeviceScansTouchesIntoKeys) {
    auto sim = connect();
    EXPECT_EQ(device->hardwareVersion(), 2);
    EXPECT_EQ(device->softwareVersion(), 2);
    EXPECT_EQ(device->octaveCount(), 4);
    EXPECT_FALSE(device->hasRgbLeds());
    EXPECT_EQ(device->lowestSensedNote(), 48);

    ASSERT_TRUE(device->startAutoGather());
    // Waiting for the simulator to see the start command ensures that it is scanning before
    // touches are set.
    ASSERT_TRUE(sim->waitForScanning(true, 5000));
    // Simulator keys count from 0 at note 48, so key 12 arrives as note 60 and key 13 as note 61.
    sim->setTouch(12, {{0.5f, 0.6f}});
    sim->setTouch(13, {{0.25f, 0.5f}, {0.75f, 0.4f}});
    ASSERT_TRUE(waitFor([this] { return touched(60) && touched(61); }));
    ASSERT_TRUE(waitFor([this] { return latestTouchFrame(keyboard, 61).count == 2; }));
    const KeyTouchFrame c = latestTouchFrame(keyboard, 60);
    // Positions and sizes travel as small integers, so they come back only approximately equal.
    EXPECT_NEAR(c.locs[0], 0.5f, 0.01f);
    EXPECT_NEAR(c.sizes[0], 0.6f, 0.01f);
    const KeyTouchFrame cSharp = latestTouchFrame(keyboard, 61);
    EXPECT_NEAR(cSharp.locs[1], 0.75f, 0.01f);
    EXPECT_LE(latestTouchTimestamp(keyboard, 60), device->decoder().frameClock().now());

    sim->clearTouch(12);
    // Lifting the finger must release the key without stopping the scan.
    EXPECT_TRUE(waitFor([this] { return !touched(60); }));
    device->stopAutoGather(true);
    EXPECT_TRUE(sim->waitForScanning(false, 5000));
    // The simulator still holds key 13 down, so this release can come only from stopping.
    EXPECT_FALSE(touched(61));
    // The codes are the status query (0x00), start (0x80) and stop (0x81).
    EXPECT_TRUE(hasCommand(*sim, 0x00));
    EXPECT_TRUE(hasCommand(*sim, 0x80));
    EXPECT_TRUE(hasCommand(*sim, 0x81));
}

TEST_F(SonatileDeviceSimulatorTest, IdentifiesOlderHardwareAndTheKeyOffset) {
    DeviceSimulatorConfig old;
    old.hardwareVersion = 1;
    old.softwareVersion = 1;
    old.octaves = 2;
    auto sim = connect(old);
    EXPECT_EQ(device->hardwareVersion(), 1);
    EXPECT_EQ(device->octaveCount(), 2);
    EXPECT_TRUE(device->hasRgbLeds()); // assumed below software 2
    ASSERT_TRUE(device->startAutoGather());
    // With the lowest note at 48, keys 3 and 4 are notes 51 and 52, one black and one white.
    sim->setTouch(3, {{0.4f, 0.5f}}); // a black key: 8-byte records
    sim->setTouch(4, {{0.6f, 0.5f}});
    ASSERT_TRUE(waitFor([this] { return touched(51) && touched(52); }));
    EXPECT_NEAR(latestTouchFrame(keyboard, 51).locs[0], 0.4f, 0.01f);
    EXPECT_NEAR(latestTouchFrame(keyboard, 52).locs[0], 0.6f, 0.01f);
    // Closing the device side first ends the scan in an orderly way, before the simulator
    // disappears.
    device->closePort();
    sim->close();

    // The simulated minor version 1 comes with a lowest key of 5, which moves the lowest sensed
    // note to 48 + 5 = 53.
    DeviceSimulatorConfig offset;
    offset.softwareMinor = 1;
    offset.lowestKey = 5;
    sim = connect(offset);
    EXPECT_EQ(device->keyOffset(), 5);
    EXPECT_EQ(device->lowestSensedNote(), 53);
}

TEST_F(SonatileDeviceSimulatorTest, SilentOrInvalidDevicesAreNotRecognised) {
    DeviceSimulatorConfig silent;
    silent.answerStatus = false;
    DeviceSimulator sim(silent);
    ASSERT_TRUE(sim.open());
    ASSERT_TRUE(device->openPort(sim.ptyPath()));
    EXPECT_FALSE(device->queryStatus());
    // The port stays open after a failed query, so the same connection can be asked again once the
    // simulator's behaviour changes.
    sim.setAnswerStatus(true);
    sim.setInvalidStatus(true);
    EXPECT_FALSE(device->queryStatus());
    sim.setInvalidStatus(false);
    EXPECT_TRUE(device->queryStatus());
}

TEST_F(SonatileDeviceSimulatorTest, InjectedFaultsDoNotStopDecoding) {
    auto sim = connect();
    ASSERT_TRUE(device->startAutoGather());
    sim->setTouch(12, {{0.5f, 0.5f}});
    ASSERT_TRUE(waitFor([this] { return touched(60); }));
    // The faults go in while key 12 is held, so the receiver has to find its place again in the
    // middle of a live stream.
    sim->injectNak();
    sim->injectFrameError();
    sim->injectOverLength();
    sim->injectGarbage({0x01, 0xFE, 0x07, 0xFF, 0x00});
    // Waiting on the counters proves that the faults were parsed, so the move that follows tests
    // decoding after them.
    ASSERT_TRUE(waitFor([this] {
        return device->receiver().naksReceived() >= 1 &&
               device->receiver().frameErrorsReceived() >= 1 &&
               device->receiver().overLengthFrames() >= 1;
    }));
    // The new position differs clearly from 0.5, so an old frame cannot satisfy the check.
    sim->setTouch(12, {{0.8f, 0.5f}});
    EXPECT_TRUE(waitFor(
        [this] { return std::abs(latestTouchFrame(keyboard, 60).locs[0] - 0.8f) < 0.01f; }));
}

TEST_F(SonatileDeviceSimulatorTest, LedColoursReachTheDevice) {
    DeviceSimulatorConfig leds;
    leds.rgbLeds = true;
    auto sim = connect(leds);
    ASSERT_TRUE(device->hasRgbLeds());
    ASSERT_TRUE(device->startAutoGather());
    // LEDs start at note 57, so note 60 is LED 3 of board 0. Full scale is 4095, and 0.5 * 4095 =
    // 2047.5 is cut to 2047.
    device->setLedColour(60, 1.0f, 0.5f, 0.0f);
    device->queueAllLedsOff();
    ASSERT_TRUE(waitFor([&] { return sim->ledCommands().size() >= 2; }));
    // Commands must arrive in the order they were queued: the colour, then all off.
    const auto commands = sim->ledCommands();
    EXPECT_FALSE(commands[0].allOff);
    EXPECT_EQ(commands[0].board, 0);
    EXPECT_EQ(commands[0].led, 3);
    EXPECT_EQ(commands[0].red, 4095);
    EXPECT_EQ(commands[0].green, 2047);
    EXPECT_EQ(commands[0].blue, 0);
    EXPECT_TRUE(commands[1].allOff);
}

TEST_F(SonatileDeviceSimulatorTest, UnpluggedMidScanStopsWithoutTheStopCommandAndReconnects) {
    auto sim = connect();
    ASSERT_TRUE(device->startAutoGather());
    sim->setTouch(14, {{0.5f, 0.5f}});
    ASSERT_TRUE(waitFor([this] { return touched(62); }));

    // Only the connection is closed. The simulator object stays alive, so its recorded commands
    // can still be inspected below.
    sim->close();
    ASSERT_TRUE(waitFor([this] { return !device->isGathering(); }));
    // There is no wait here: by the time isGathering() turns false, the touches must already have
    // been released.
    EXPECT_FALSE(touched(62));
    EXPECT_FALSE(hasCommand(*sim, 0x81));

    // The device opens the new port with no closePort() in between, as after replugging.
    auto replacement = connect();
    ASSERT_TRUE(device->startAutoGather());
    ASSERT_TRUE(replacement->waitForScanning(true, 5000));
    replacement->setTouch(14, {{0.3f, 0.5f}});
    EXPECT_TRUE(waitFor([this] { return touched(62); }));
    // On a live link closePort() also stops the scan, so this time the stop command does arrive.
    device->closePort();
    EXPECT_TRUE(replacement->waitForScanning(false, 5000));
    EXPECT_TRUE(hasCommand(*replacement, 0x81));
}

} // namespace
