// The sensor device goes away while it scans (its pty is closed under the
// program, as when the cable is pulled): scanning ends by itself with every
// touch and note released and both device threads gone, and a device on a new
// port starts on the same controller and plays again.

#include "app/ControllerTestSupport.h"
#include "devicesim/DeviceSimulator.h"
#include "keyboard/KeyboardDisplay.h"
#include "keyboard/PianoKey.h"

#include "WaitUntil.h"
#include "app/EngineParts.h"
#include "midi/SoundingNotes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using Bytes = CapturingMidiPorts::Bytes;
using test_support::waitUntil;

using sounding_notes::isNoteOff;
using sounding_notes::isNoteOn;
using sounding_notes::Note;
using sounding_notes::soundingAfter;

namespace {

bool hasNoteOn(const std::vector<Bytes>& messages, int note) {
    for (const Bytes& m : messages)
        if (isNoteOn(m) && m[1] == note)
            return true;
    return false;
}

// The threads of this process; the device's two threads come and go with
// scanning (their names are too long for the kernel to keep, so they are
// counted instead).
int processThreads() {
    return juce::File("/proc/self/task")
        .findChildFiles(juce::File::findDirectories, false, "*")
        .size();
}

enum class Unplug { CloseThePty, DestroyTheSimulator };

struct UnplugCase {
    const char* name;
    Unplug unplug;
    bool chord;   // a looping chord gesture (three keys, two fingers) instead of one held finger
    bool rgbLeds; // a device with LEDs, whose queue is kept busy through the unplug
};

class DeviceReconnectFaultTest : public ::testing::TestWithParam<UnplugCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(waitUntil([this] { return rig->keyboard().currentTimestamp() > 0.0; }));
        // Touches play notes: the standalone zone 0 sends to capturing device 0.
        rig->enterStandaloneMode();
        rig->selectZoneMidiOutput(0, 0);
        ASSERT_EQ(rig->zoneMidiOutputId(0), 0);
    }
    void TearDown() override {
        stopLeds = true;
        if (ledTraffic.joinable())
            ledTraffic.join();
        rig->closeSensorDevice();
    }

    int noteOfKey(int key) { return rig->sensorLowestMidiNote() + key; }
    bool touched(int note) { return rig->keyboard().key(note)->touchIsActive(); }
    bool drawn(int note) { return rig->keyboardDisplay().touchForKey(note).active; }
    std::vector<Bytes> sent() { return rig.ports->sent(0); }

    std::unique_ptr<DeviceSimulator> newSimulator(bool rgbLeds) {
        DeviceSimulatorConfig config;
        config.rgbLeds = rgbLeds;
        auto simulator = std::make_unique<DeviceSimulator>(config);
        EXPECT_TRUE(simulator->open());
        return simulator;
    }

    TempFolder folder;
    ControllerRig rig{folder.path()};
    std::atomic<bool> stopLeds{false};
    std::thread ledTraffic;
};

TEST_P(DeviceReconnectFaultTest, UnplugMidScanReleasesEverythingAndANewPortPlaysAgain) {
    const UnplugCase& c = GetParam();
    MainApplicationController& controller = *rig;

    auto simulator = newSimulator(c.rgbLeds);
    const int baseline = processThreads();
    ASSERT_TRUE(controller.startSensorDevice(simulator->ptyPath()))
        << controller.deviceErrorMessage();
    ASSERT_TRUE(controller.sensorDeviceRunning());
    ASSERT_TRUE(simulator->waitForScanning(true, test_support::kGenerousTimeoutMs));
    ASSERT_TRUE(waitUntil([&] { return processThreads() == baseline + 2; }))
        << "the I/O and LED threads run while scanning: " << processThreads() << " threads, "
        << baseline << " before";

    std::vector<int> notes;
    if (c.chord) {
        simulator->playGesture(DeviceSimulator::GestureKind::Chord, 12, 2.0, true);
        notes = {noteOfKey(12), noteOfKey(16), noteOfKey(19)};
    } else {
        simulator->setTouch(12, {{0.5f, 0.5f}});
        notes = {noteOfKey(12)};
    }
    ASSERT_TRUE(waitUntil([&] {
        for (const int note : notes)
            if (!touched(note) || !hasNoteOn(sent(), note))
                return false;
        return true;
    })) << "the touches play notes before the unplug";
    if (c.rgbLeds) {
        ASSERT_TRUE(controller.sensorDevice().hasRgbLeds());
        ledTraffic = std::thread([this] {
            for (int i = 0; !stopLeds.load(); ++i) {
                rig->sensorDevice().setLedColour(48 + i % 48, 1.0f, 0.5f, 0.25f);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        ASSERT_TRUE(waitUntil([&] { return simulator->ledCommands().size() >= 5; }));
    }

    if (c.unplug == Unplug::CloseThePty)
        simulator->close();
    else
        simulator.reset();

    // The status reads "not running": scanning has stopped, and the last start,
    // which succeeded, left no error.
    ASSERT_TRUE(waitUntil([&] { return !controller.sensorDeviceRunning(); }))
        << "scanning goes on after the device went away";
    EXPECT_FALSE(controller.deviceErrorOccurred());
    EXPECT_EQ(controller.deviceErrorMessage(), "");
    // Nothing is left touched, drawn or sounding.
    for (int note = 0; note < 128; ++note) {
        EXPECT_FALSE(touched(note)) << note;
        EXPECT_FALSE(drawn(note)) << note;
    }
    EXPECT_THAT(soundingAfter(sent()), IsEmpty());
    // The test's own LED feeder ends before the threads are counted.
    stopLeds = true;
    if (ledTraffic.joinable())
        ledTraffic.join();
    // Both device threads have ended (the simulator's own thread is gone too).
    EXPECT_TRUE(waitUntil([&] { return processThreads() == baseline - 1; }))
        << processThreads() << " threads, " << baseline << " with the simulator before the start";

    // A device on a new port, same controller.
    auto replacement = newSimulator(c.rgbLeds);
    ASSERT_NE(replacement->ptyPath(), "");
    const std::size_t before = sent().size();
    ASSERT_TRUE(controller.startSensorDevice(replacement->ptyPath()))
        << controller.deviceErrorMessage();
    EXPECT_FALSE(controller.deviceErrorOccurred());
    EXPECT_TRUE(controller.sensorDeviceRunning());
    ASSERT_TRUE(replacement->waitForScanning(true, test_support::kGenerousTimeoutMs));
    replacement->setTouch(14, {{0.3f, 0.5f}});
    const int note = noteOfKey(14);
    ASSERT_TRUE(waitUntil([&] { return touched(note) && drawn(note); }));
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<Bytes> all = sent();
        return hasNoteOn(
            std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), note);
    }));
    EXPECT_THAT(soundingAfter(sent()), UnorderedElementsAreArray({Note{0, note}}));

    // A normal stop: the stop command goes out, the note ends.
    controller.closeSensorDevice();
    EXPECT_FALSE(controller.sensorDeviceRunning());
    EXPECT_TRUE(replacement->waitForScanning(false, test_support::kGenerousTimeoutMs));
    EXPECT_FALSE(touched(note));
    EXPECT_THAT(soundingAfter(sent()), IsEmpty());
    EXPECT_TRUE(waitUntil([&] { return processThreads() == baseline; }));
}

INSTANTIATE_TEST_SUITE_P(
    Unplugs, DeviceReconnectFaultTest,
    ::testing::Values(UnplugCase{"HeldTouchPtyClosed", Unplug::CloseThePty, false, false},
                      UnplugCase{"ChordWithLedsPtyClosed", Unplug::CloseThePty, true, true},
                      UnplugCase{"HeldTouchSimulatorDestroyed", Unplug::DestroyTheSimulator, false,
                                 false}),
    [](const ::testing::TestParamInfo<UnplugCase>& info) { return info.param.name; });

} // namespace
