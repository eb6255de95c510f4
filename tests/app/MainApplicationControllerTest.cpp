/*
 * Drives the main controller through its whole life: what a first run builds and saves, where the
 * preferences file goes, how it shuts down with threads running, and how window calls reach the
 * message thread. Most tests use a rig with substitute ports and a temporary folder, and destroy
 * the controller before the end, because saving and stopping the device are seen only afterwards.
 * The note name functions are static and are tested without a controller.
 */
#include "app/MainApplicationController.h"
#include "app/ControllerTestSupport.h"
#include "devicesim/DeviceSimulator.h"
#include "mappings/MappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/ports/SystemMidiPorts.h"

#include "WaitUntil.h"
#include "app/EngineParts.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <thread>

namespace {

// ---------------------------------------------------------------------------
// Construction, first run, destruction

TEST_F(ControllerTest, FirstRunBuildsTheDefaultEngineAndWritesOnlyTheStartupDefaults) {
    {
        ControllerRig rig(temp.path());
        MainApplicationController& c = *rig;

        // Fatal on failure, because the pointer to zone 0 is dereferenced straight after.
        ASSERT_EQ(c.zoneCount(), 1);
        MidiKeyboardSegment* z = c.zone(0);
        EXPECT_EQ(z->outputPort(), 0);
        EXPECT_EQ(z->mode(), MidiKeyboardSegment::ModePassThrough);
        EXPECT_EQ(z->polyphony(), 8);
        // One bit for each of the sixteen MIDI channels, so the default zone listens to all of
        // them.
        EXPECT_EQ(z->channelMask(), 0xFFFF);
        EXPECT_EQ(z->outputTransposition(), 0);
        EXPECT_FALSE(z->voiceStealingEnabled());
        EXPECT_TRUE(z->usesKeyboardPitchWheel());
        EXPECT_EQ(c.nextZoneNumber(), 1);

        // An id of -1 means that no device is chosen; valid ids start at 0.
        EXPECT_EQ(c.primaryMidiInputId(), -1);
        EXPECT_TRUE(c.auxiliaryMidiInputIds().empty());
        EXPECT_EQ(c.zoneMidiOutputId(0), -1);
        EXPECT_FALSE(c.standaloneMode());

        EXPECT_FALSE(c.oscSendEnabled());
        const auto destinations = c.oscDestinations();
        ASSERT_EQ(destinations.size(), 1u);
        EXPECT_EQ(destinations[0].host, "127.0.0.1");
        EXPECT_EQ(destinations[0].port, "8000");
        EXPECT_EQ(c.oscSender().numDestinations(), 1);
        EXPECT_FALSE(c.oscReceiveEnabled());
        EXPECT_EQ(c.oscReceivePort(), 8001);
        EXPECT_FALSE(c.oscReceiver().isListening());

        EXPECT_EQ(c.keyboardDisplay().lowestNote(), 36);
        EXPECT_EQ(c.keyboardDisplay().highestNote(), 72);
        EXPECT_FALSE(c.deviceErrorOccurred());
        EXPECT_EQ(c.deviceErrorMessage(), "");
        EXPECT_EQ(c.preferencesFile(), preferencesFileIn(temp.path()));

        // The keyboard hub is wired to the engine objects.
        EXPECT_EQ(c.keyboard().oscSender(), &c.oscSender());
        EXPECT_EQ(c.keyboard().midiOutput(), &c.midiOutputRouter());
        EXPECT_EQ(c.keyboard().display(), &c.keyboardDisplay());
        EXPECT_EQ(c.keyboard().ledOutput(), &c.sensorDevice());
        EXPECT_EQ(c.midiInputController().midiOutputRouter(), &c.midiOutputRouter());
        EXPECT_EQ(z->midiOutputRouter(), &c.midiOutputRouter());

        // The default mappings are looked at only after this explicit call: vibrato first, pitch
        // bend second.
        c.runStartupActions();
        const auto factories = c.zone(0)->mappingFactories();
        ASSERT_EQ(factories.size(), 2u);
        EXPECT_NE(dynamic_cast<SonatileVibratoMappingFactory*>(factories[0]), nullptr);
        EXPECT_NE(dynamic_cast<SonatilePitchBendMappingFactory*>(factories[1]), nullptr);
    }
    // Written on destruction, although the save delay has not passed.
    const PreferenceMap expected{{"StartupPreset", "__vib_pb__"},
                                 {"StartupAutodetectSonatilesOctave", "1"}};
    // The whole map is compared, so an extra key fails the test just as a missing one does. Merely
    // reading the defaults above must therefore save nothing.
    EXPECT_EQ(readPreferences(temp.path()), expected);
}

TEST_F(ControllerTest, DefaultFolderFollowsXdgConfigHome) {
    // The default location is what the application uses; the file only
    // appears once something is saved.
    const juce::String saved = juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {});
    // An unset variable and one set to an empty string both leave an empty saved string, so
    // whether it existed is remembered apart, to choose between setenv and unsetenv at the end.
    const bool hadValue = std::getenv("XDG_CONFIG_HOME") != nullptr;
    setenv("XDG_CONFIG_HOME", temp.path().getFullPathName().toRawUTF8(), 1);
    {
        // An empty file stands for no folder given, which makes the controller pick the default
        // one. The braces matter: with parentheses this line would declare a function.
        ControllerRig rig{juce::File()};
        EXPECT_EQ(rig->preferencesFile(),
                  temp.path().getChildFile("Sonatiles").getChildFile("Sonatiles.properties"));
    }
    // Looked for after the block, since the rig's destruction is what saves the file here.
    EXPECT_TRUE(temp.path().getChildFile("Sonatiles/Sonatiles.properties").existsAsFile());
    if (hadValue)
        setenv("XDG_CONFIG_HOME", saved.toRawUTF8(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

TEST_F(ControllerTest, SystemMidiPortsConstructAndTearDownWithoutHardware) {
    // The real device lists (framework and JACK): with no hardware and no
    // server they are empty, and nothing is left running afterwards.
    auto controller = std::make_unique<MainApplicationController>(temp.path());
    EXPECT_EQ(controller->zoneCount(), 1);
    // Built without ports of its own, the controller must have made the system ones; otherwise the
    // listing below would not touch the real back ends.
    EXPECT_NE(dynamic_cast<SystemMidiPorts*>(&controller->midiPorts()), nullptr);
    controller->listMidiInputDevices();
    controller->listMidiOutputDevices();
    // Destroyed here by hand, so that a crash or a hang in the teardown falls inside the test
    // body.
    controller.reset();
    SUCCEED();
}

// The simulator is declared before the rig and outlives the controller, so it can still tell what
// the device was last asked to do.
TEST_F(ControllerTest, DestructionWhileEverythingRunsJoinsAllThreads) {
    DeviceSimulator sim;
    ASSERT_TRUE(sim.open());
    ControllerRig rig(temp.path());
    juce::DatagramSocket probe;
    ASSERT_TRUE(probe.bindToPort(0, "127.0.0.1"));
    // Binding to port 0 lets the system pick a free UDP port. Its number is read, and the socket
    // is then closed so that the controller's receiver can bind the same one.
    const int port = probe.getBoundPort();
    probe.shutdown();
    rig->setOscReceivePort(port);
    ASSERT_TRUE(rig->setOscReceiveEnabled(true));
    ASSERT_TRUE(rig->startSensorDevice(sim.ptyPath()));
    rig->enterStandaloneMode();
    rig->setOscSendEnabled(true);
    rig->runStartupActions();
    sim.playGesture(DeviceSimulator::GestureKind::Demo, 12, 0.2, true);
    // Scanning must be seen to start first; without this the wait for it to stop could succeed on
    // a device that never ran.
    ASSERT_TRUE(sim.waitForScanning(true, 5000));
    juce::Thread::sleep(100);
    rig.controller.reset();
    // The device was told to stop before its port closed.
    EXPECT_TRUE(sim.waitForScanning(false, 5000));
}

// ---------------------------------------------------------------------------
// Windows

TEST_F(ControllerTest, WindowCallsFromAnotherThreadRunOnTheMessageThread) {
    ControllerRig rig(temp.path());
    FakeWindow window;
    rig->setPreferencesWindow(&window);
    std::thread other([&] { rig->showPreferencesWindow(); });
    other.join();
    // The other thread has been joined while no dispatch loop ran, so the call must return without
    // waiting for the message thread, and the window must not have been touched yet.
    EXPECT_EQ(window.shown, 0);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    EXPECT_EQ(window.shown, 1);

    // A posted call that arrives after the controller has gone is dropped.
    std::thread late([&] { rig->showPreferencesWindow(); });
    // Joined before the controller is reset, so the call is posted while the controller lives and
    // delivered by the loop below once it is gone.
    late.join();
    rig.controller.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    EXPECT_EQ(window.shown, 1);
}

// ---------------------------------------------------------------------------
// Note names

TEST(MidiNoteNameTest, NamesAndParsing) {
    struct NameCase {
        int note;
        const char* name;
    };
    // A name is the semitone plus an octave counted from -1, so note = 12 * (octave + 1) +
    // semitone: A#4 is 12 * 5 + 10 = 70. Numbers outside 0 to 127 give an empty name.
    for (const NameCase& n :
         {NameCase{0, "C-1"}, NameCase{12, "C0"}, NameCase{60, "C4"}, NameCase{61, "C#4"},
          NameCase{70, "A#4"}, NameCase{127, "G9"}, NameCase{128, ""}, NameCase{-1, ""}})
        EXPECT_EQ(MainApplicationController::midiNoteName(n.note), n.name) << n.note;

    struct ParseCase {
        const char* text;
        int note;
    };
    // Db3 is 12 * 4 + 2 - 1 = 49, while B9 would be 131 and is refused with -1. Text after the
    // letter that holds no number counts as octave 0: Gx is 12 + 7 = 19 and eb is 12 + 4 - 1 = 15.
    // A flat is not taken after C, so Cb3 also falls to octave 0 and gives 12. A single letter is
    // refused.
    for (const ParseCase& p :
         {ParseCase{"C4", 60}, ParseCase{"c4", 60}, ParseCase{"db3", 49}, ParseCase{"Db3", 49},
          ParseCase{"C#3", 49}, ParseCase{"C-1", 0}, ParseCase{"B9", -1}, ParseCase{"G9", 127},
          ParseCase{"H4", -1}, ParseCase{"C", -1}, ParseCase{"", -1}, ParseCase{"Cb3", 12},
          ParseCase{"Bb-1", 10}, ParseCase{"E 2", 40}, ParseCase{"F+1", 29}, ParseCase{"Gx", 19},
          ParseCase{"A99999999999999999999", -1}, ParseCase{"eb", 15}})
        EXPECT_EQ(MainApplicationController::midiNoteFromName(p.text), p.note) << p.text;

    // Notes 0 to 11 make the parser read back the minus sign of octave -1.
    for (int note = 0; note < 128; ++note)
        EXPECT_EQ(MainApplicationController::midiNoteFromName(
                      MainApplicationController::midiNoteName(note)),
                  note);
}

} // namespace
