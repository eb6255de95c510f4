/*
 * Drives the controller's sensor device start-up against a simulated device on a pseudo terminal,
 * then the detection of the lowest octave. The start-up tests stop the sequence at successive
 * stages (opening, recognition, start of scanning) and check the error message each one leaves,
 * before one run goes all the way through. The detection tests need no device: they put touch
 * frames straight into the keyboard's keys, arm detection, send a note-on message and look at
 * where the device's lowest note ends up. Arming has to come before the note.
 */
#include "WaitUntil.h"
#include "app/ControllerTestSupport.h"
#include "app/EngineParts.h"
#include "app/MainApplicationController.h"
#include "devicesim/DeviceSimulator.h"
#include "keyboard/PianoKey.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <ostream>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Sensor device start-up sequence, against the simulated device

class FailingStartController : public MainApplicationController {
public:
    using MainApplicationController::MainApplicationController;

protected:
    // Fails this one step, so that a start against a working simulator gets past opening and
    // recognition and ends in "Failed to start".
    bool startDeviceScanning() override { return false; }
};

TEST_F(ControllerTest, DeviceThatCannotBeOpenedReportsFailedToOpen) {
    ControllerRig rig(temp.path());
    EXPECT_FALSE(rig->startSensorDevice(temp.child("no-such-tty").getFullPathName().toStdString()));
    EXPECT_TRUE(rig->deviceErrorOccurred());
    EXPECT_EQ(rig->deviceErrorMessage(), "Failed to open");
    // A port that never opened must not be remembered; the silent device below did open, and is.
    EXPECT_FALSE(rig->preferences().containsKey("SonatilesDevice"));
}

TEST_F(ControllerTest, SilentDeviceIsAskedTenTimesAndStaysOpen) {
    DeviceSimulatorConfig config;
    // The simulator still takes commands but never answers the status query, so opening succeeds
    // and recognition fails.
    config.answerStatus = false;
    DeviceSimulator sim(config);
    ASSERT_TRUE(sim.open());
    ControllerRig rig(temp.path());

    EXPECT_FALSE(rig->startSensorDevice(sim.ptyPath()));
    EXPECT_EQ(rig->deviceErrorMessage(), "Device not recognized");
    EXPECT_TRUE(rig->deviceErrorOccurred());
    EXPECT_TRUE(rig->sensorDevice().isOpen());
    EXPECT_FALSE(rig->sensorDeviceRunning());
    ASSERT_TRUE(sim.waitForCommands(10, 5000));
    // The wait above returns once ten commands are in; this pause gives an unwanted eleventh time
    // to arrive before the exact count is checked.
    juce::Thread::sleep(50);
    const auto commands = sim.receivedCommands();
    EXPECT_EQ(commands.size(), 10u);
    for (const auto& command : commands)
        EXPECT_EQ(command, std::vector<std::uint8_t>{0x00});
    // The port was opened, so it is remembered.
    EXPECT_EQ(rig->preferences().getValue("SonatilesDevice").toStdString(), sim.ptyPath());
}

TEST_F(ControllerTest, DeviceThatDoesNotStartReportsFailedToStart) {
    DeviceSimulator sim;
    ASSERT_TRUE(sim.open());
    auto ports = std::make_unique<CapturingMidiPorts>();
    FailingStartController c(temp.path(), std::move(ports));
    EXPECT_FALSE(c.startSensorDevice(sim.ptyPath()));
    EXPECT_EQ(c.deviceErrorMessage(), "Failed to start");
    EXPECT_TRUE(c.deviceErrorOccurred());
}

TEST_F(ControllerTest, WorkingDeviceStartsSizesTheDisplayAndClearsTheError) {
    DeviceSimulator sim;
    ASSERT_TRUE(sim.open());
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    FakeWindow window;
    c.setKeyboardDisplayWindow(&window);

    // An earlier failure is cleared by the next successful start.
    ASSERT_FALSE(c.startSensorDevice("/nonexistent/tty"));
    ASSERT_TRUE(c.deviceErrorOccurred());

    // First run: octave detection is switched on by default.
    ASSERT_TRUE(c.startupAutodetects());
    ASSERT_TRUE(c.startSensorDevice(sim.ptyPath()));
    EXPECT_TRUE(c.sensorDeviceRunning());
    EXPECT_FALSE(c.deviceErrorOccurred());
    EXPECT_EQ(c.deviceErrorMessage(), "");
    // The simulator learns of scanning from the command it receives, so its state is waited for,
    // not read at once.
    EXPECT_TRUE(sim.waitForScanning(true, 5000));
    EXPECT_TRUE(c.octaveAutodetectActive());

    const SonatileDevice& device = c.sensorDevice();
    EXPECT_EQ(device.octaveCount(), 4);
    EXPECT_EQ(c.keyboardDisplay().lowestNote(), device.lowestSensedNote());
    // The top key is the C above the last full octave: with a lowest note of 48, four octaves and
    // a key offset of 0 it is 48 + 48 = 96.
    EXPECT_EQ(c.keyboardDisplay().highestNote(),
              device.lowestMidiNote() + 12 * device.octaveCount() + device.keyOffset());

    // The window was fitted to the keyboard's proportions and shown.
    const KeyboardDisplay::Geometry g = c.keyboardDisplay().geometry();
    EXPECT_NEAR(window.aspectRatio, g.totalWidth / g.totalHeight, 1e-6);
    EXPECT_EQ(window.bounds.y, 44);
    EXPECT_EQ(window.bounds.x, 100);
    EXPECT_EQ(window.bounds.width, 800);
    // The window was already set during the failed start, so a count of 1 also shows that the
    // failure did not bring it up.
    EXPECT_EQ(window.shown, 1);
    // The window is declared after the rig and destroyed before it, so the controller has to let
    // go of the pointer here.
    c.setKeyboardDisplayWindow(nullptr);

    c.closeSensorDevice();
    EXPECT_FALSE(c.sensorDevice().isOpen());
    EXPECT_TRUE(sim.waitForScanning(false, 5000));
}

// ---------------------------------------------------------------------------
// Lowest-octave detection

struct OctaveCase {
    const char* name;
    // MIDI notes of the keys that are being touched when the note arrives.
    std::vector<int> touched;
    int played;
    int deviceLowest;
    int expectedLowest;
    // Whether detection is still waiting after the note.
    bool stillActive;
};

// Lets GoogleTest name the case in its messages instead of dumping the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const OctaveCase& c) {
    return out << c.name;
}

class OctaveDetectionTest : public ControllerTest,
                            public ::testing::WithParamInterface<OctaveCase> {};

TEST_P(OctaveDetectionTest, OneTouchedKeyOfThePlayedPitchClassMovesTheDevice) {
    const OctaveCase& p = GetParam();
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    c.sensorDevice().setLowestMidiNote(p.deviceLowest);
    // Read before the note is sent, so that a case that leaves the device alone can show it did
    // not add the preference either.
    const bool storedBefore = c.preferences().containsKey("SonatilesLowestMIDINote");

    const float location = 0.5f, size = 0.5f;
    for (const int note : p.touched) {
        KeyTouchFrame frame(1, &location, &size, -1.0f, true);
        // The scope ends with each pass, so the key data is no longer held when the message is
        // sent.
        const PianoKeyboard::KeyDataScope sl(c.keyboard());
        c.keyboard().key(note)->touchInsertFrame(frame, 0.0);
    }
    c.startOctaveAutodetect();
    ASSERT_TRUE(c.octaveAutodetectActive());
    // Sending a message prints it, which would otherwise clutter the test's output.
    testing::internal::CaptureStdout();
    c.keyboard().sendMessage("/midi/noteon", "iii", p.played, 100, 0);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(c.sensorDevice().lowestMidiNote(), p.expectedLowest);
    EXPECT_EQ(c.octaveAutodetectActive(), p.stillActive);
    // The note was sent on the test's own thread, so the stored value is checked at once, without
    // pumping messages.
    if (p.expectedLowest != p.deviceLowest)
        EXPECT_EQ(c.preferences().getValue("SonatilesLowestMIDINote"),
                  juce::String(p.expectedLowest));
    else
        EXPECT_EQ(c.preferences().containsKey("SonatilesLowestMIDINote"), storedBefore);
    c.stopOctaveAutodetect();
    EXPECT_FALSE(c.octaveAutodetectActive());
}

// The device moves by the played note minus the touched one: 60 - 48 = 12 takes 48 to 60, and 48 -
// 72 = -24 takes 48 to 24. Keys 48 and 72 both share the pitch class of 60, so neither can be
// chosen; 50 does not share it. For 127 and 7 the class matches, but 12 - 120 = -108 is no MIDI
// note, so detection ends with the device unmoved.
INSTANTIATE_TEST_SUITE_P(
    Cases, OctaveDetectionTest,
    ::testing::Values(OctaveCase{"OneTouchedKey", {48}, 60, 48, 60, false},
                      OctaveCase{"TwoTouchedKeysWait", {48, 72}, 60, 48, 48, true},
                      OctaveCase{"NoTouchedKeyWaits", {50}, 60, 48, 48, true},
                      OctaveCase{"ResultOutOfRangeEnds", {127}, 7, 12, 12, false},
                      OctaveCase{"DownwardShift", {72}, 48, 48, 24, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, OctaveDetectionIgnoresOtherMessagesAndBadArguments) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    const float location = 0.5f, size = 0.5f;
    KeyTouchFrame frame(1, &location, &size, -1.0f, true);
    {
        const PianoKeyboard::KeyDataScope sl(c.keyboard());
        c.keyboard().key(48)->touchInsertFrame(frame, 0.0);
    }
    c.startOctaveAutodetect();
    testing::internal::CaptureStdout();
    c.keyboard().sendMessage("/midi/noteon", "f", 60.0);
    c.keyboard().sendMessage("/midi/noteon", "");
    // 300 is a multiple of 12, like the touched 48, so only a check of the note's range keeps it
    // from counting as a match.
    c.keyboard().sendMessage("/midi/noteon", "ii", 300, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("/midi/noteon\n"), std::string::npos);
    EXPECT_TRUE(c.octaveAutodetectActive());
    EXPECT_EQ(c.sensorDevice().lowestMidiNote(), 48);
}

// The note arrives on the MIDI thread, which moves the device at once but
// leaves the preferences store (whose lock is held while it writes its file)
// to the message thread.
TEST_F(ControllerTest, OctaveDetectedOnTheMidiThreadIsStoredByTheMessageThread) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    c.sensorDevice().setLowestMidiNote(48);
    const float location = 0.5f, size = 0.5f;
    KeyTouchFrame frame(1, &location, &size, -1.0f, true);
    {
        const PianoKeyboard::KeyDataScope sl(c.keyboard());
        c.keyboard().key(48)->touchInsertFrame(frame, 0.0);
    }
    c.startOctaveAutodetect();
    const juce::String before = c.preferences().getValue("SonatilesLowestMIDINote");
    testing::internal::CaptureStdout();
    std::thread midi([&] { c.keyboard().sendMessage("/midi/noteon", "iii", 60, 100, 0); });
    // The handler has finished after the join, but the test has not yet run the message loop, so
    // the preference must still hold its old value below.
    midi.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.sensorDevice().lowestMidiNote(), 60);
    EXPECT_FALSE(c.octaveAutodetectActive());
    EXPECT_EQ(c.preferences().getValue("SonatilesLowestMIDINote"), before);
    // Pumping lets the message thread carry out the store left to it.
    EXPECT_TRUE(test_support::pumpUntil(
        [&] { return c.preferences().getValue("SonatilesLowestMIDINote") == "60"; }));
}

TEST_F(ControllerTest, SettingTheLowestNoteMovesDeviceAndEmulator) {
    ControllerRig rig(temp.path());
    rig->setSensorLowestMidiNote(36);
    EXPECT_EQ(rig->sensorLowestMidiNote(), 36);
    EXPECT_EQ(rig->emulator().lowestMidiNote(), 36);
    EXPECT_EQ(rig->preferences().getValue("SonatilesLowestMIDINote"), "36");
}

} // namespace
