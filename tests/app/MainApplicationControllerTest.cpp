/*
 * Drives a complete MainApplicationController from the outside and checks what it leaves in its
 * engine objects, its preferences and its attached windows. A test typically writes a preferences
 * file into its own temporary folder, builds a ControllerRig on that folder so the controller
 * reads the file, calls the public methods and then inspects the result. Order matters:
 * preferences have to be on disk before the rig is built, and the file is complete once the
 * controller has been destroyed. Sensor tests talk to a DeviceSimulator over a pseudo-terminal.
 * Calls made from a second thread need the message loop to be pumped by the test before their
 * deferred effects show.
 */
#include "app/MainApplicationController.h"
#include "app/ControllerTestSupport.h"
#include "devicesim/DeviceSimulator.h"
#include "keyboard/PianoKey.h"
#include "mappings/MappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/ports/SystemMidiPorts.h"

#include "WaitUntil.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <algorithm>
#include <ostream>
#include <thread>
#include <vector>

namespace {

// The fixture owns just the folder, not a controller, so a test can first write preferences into
// it. A rig built in a test body is a local and is therefore destroyed before the folder, which
// leaves the controller a place to save to when it goes.
class ControllerTest : public ::testing::Test {
protected:
    TempFolder temp;
};

// ---------------------------------------------------------------------------
// Construction, first run, destruction

TEST_F(ControllerTest, FirstRunBuildsTheDefaultEngineAndWritesOnlyTheStartupDefaults) {
    {
        // The inner block ends the controller's life before the preferences file is read back
        // below.
        ControllerRig rig(temp.path());
        MainApplicationController& c = *rig;

        // A first run already has zone 0, which is why the next zone number further down is 1 and
        // not 0.
        ASSERT_EQ(c.zoneCount(), 1);
        MidiKeyboardSegment* z = c.zone(0);
        EXPECT_EQ(z->outputPort(), 0);
        EXPECT_EQ(z->mode(), MidiKeyboardSegment::ModePassThrough);
        EXPECT_EQ(z->polyphony(), 8);
        // All sixteen bits are set, one for each MIDI channel.
        EXPECT_EQ(z->channelMask(), 0xFFFF);
        EXPECT_EQ(z->outputTransposition(), 0);
        EXPECT_FALSE(z->voiceStealingEnabled());
        EXPECT_TRUE(z->usesKeyboardPitchWheel());
        EXPECT_EQ(c.nextZoneNumber(), 1);

        // An id of -1 means that no device is selected, for inputs and zone outputs alike.
        EXPECT_EQ(c.primaryMidiInputId(), -1);
        EXPECT_TRUE(c.auxiliaryMidiInputIds().empty());
        EXPECT_EQ(c.zoneMidiOutputId(0), -1);
        EXPECT_FALSE(c.standaloneMode());

        // Sending is off, yet a default destination is already in place, both in the controller's
        // list and in the sender itself.
        EXPECT_FALSE(c.oscSendEnabled());
        const auto destinations = c.oscDestinations();
        ASSERT_EQ(destinations.size(), 1u);
        EXPECT_EQ(destinations[0].host, "127.0.0.1");
        EXPECT_EQ(destinations[0].port, "8000");
        EXPECT_EQ(c.oscSender().numDestinations(), 1);
        EXPECT_FALSE(c.oscReceiveEnabled());
        EXPECT_EQ(c.oscReceivePort(), 8001);
        EXPECT_FALSE(c.oscReceiver().isListening());

        // Notes 36 to 72 span three octaves, C2 to C5 in the naming tested at the end. A sensor
        // device that starts replaces this range with its own.
        EXPECT_EQ(c.keyboardDisplay().lowestNote(), 36);
        EXPECT_EQ(c.keyboardDisplay().highestNote(), 72);
        EXPECT_FALSE(c.deviceErrorOccurred());
        EXPECT_EQ(c.deviceErrorMessage(), "");
        EXPECT_EQ(c.preferencesFile(), preferencesFileIn(temp.path()));

        // The keyboard hub is wired to the engine objects.
        EXPECT_EQ(c.keyboard().oscSender(), &c.oscSender());
        // These compare addresses: the keyboard has to hold the controller's own objects, since an
        // equal but separate router or display would receive nothing the rest of the program sees.
        EXPECT_EQ(c.keyboard().midiOutput(), &c.midiOutputRouter());
        EXPECT_EQ(c.keyboard().display(), &c.keyboardDisplay());
        EXPECT_EQ(c.keyboard().ledOutput(), &c.sensorDevice());
        EXPECT_EQ(c.midiInputController().midiOutputRouter(), &c.midiOutputRouter());
        EXPECT_EQ(z->midiOutputRouter(), &c.midiOutputRouter());

        // Startup actions are a separate step after construction. The stored preset "__vib_pb__"
        // corresponds to the two factories checked here, vibrato first and pitch bend second.
        c.runStartupActions();
        const auto factories = c.zone(0)->mappingFactories();
        ASSERT_EQ(factories.size(), 2u);
        EXPECT_NE(dynamic_cast<SonatileVibratoMappingFactory*>(factories[0]), nullptr);
        EXPECT_NE(dynamic_cast<SonatilePitchBendMappingFactory*>(factories[1]), nullptr);
    }
    // Written on destruction, although the save delay has not passed.
    const PreferenceMap expected{{"StartupPreset", "__vib_pb__"},
                                 {"StartupAutodetectSonatilesOctave", "1"}};
    // The whole map is compared, so any additional key written merely by starting up, such as a
    // zone output or an OSC setting, fails the test.
    EXPECT_EQ(readPreferences(temp.path()), expected);
}

TEST_F(ControllerTest, DefaultFolderFollowsXdgConfigHome) {
    // The default location is what the application uses; the file only
    // appears once something is saved.
    const juce::String saved = juce::SystemStats::getEnvironmentVariable("XDG_CONFIG_HOME", {});
    // The string read above falls back to empty for an unset variable, so it cannot tell unset
    // from empty. This flag keeps the two apart for the restore at the end.
    const bool hadValue = std::getenv("XDG_CONFIG_HOME") != nullptr;
    // The variable has to be in place before the controller is built, as that is when the default
    // folder is looked up.
    setenv("XDG_CONFIG_HOME", temp.path().getFullPathName().toRawUTF8(), 1);
    {
        // An empty juce::File stands for "no folder given" and selects the default location.
        ControllerRig rig{juce::File()};
        EXPECT_EQ(rig->preferencesFile(),
                  temp.path().getChildFile("Sonatiles").getChildFile("Sonatiles.properties"));
    }
    // Checked after the block, because destroying the controller is what guarantees that pending
    // preferences have been written.
    EXPECT_TRUE(temp.path().getChildFile("Sonatiles/Sonatiles.properties").existsAsFile());
    // The environment belongs to the whole test process, so a changed value would leak into tests
    // that run later in it.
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
    EXPECT_NE(dynamic_cast<SystemMidiPorts*>(&controller->midiPorts()), nullptr);
    // The results are not compared with anything, so the test also passes on a machine that does
    // have MIDI devices; it shows that listing and tearing down complete.
    controller->listMidiInputDevices();
    controller->listMidiOutputDevices();
    controller.reset();
    SUCCEED();
}

TEST_F(ControllerTest, DestructionWhileEverythingRunsJoinsAllThreads) {
    DeviceSimulator sim;
    ASSERT_TRUE(sim.open());
    ControllerRig rig(temp.path());
    juce::DatagramSocket probe;
    // Binding to port 0 lets the system choose a free port. The socket gives it up again before
    // the controller binds the same number.
    ASSERT_TRUE(probe.bindToPort(0, "127.0.0.1"));
    const int port = probe.getBoundPort();
    probe.shutdown();
    rig->setOscReceivePort(port);
    ASSERT_TRUE(rig->setOscReceiveEnabled(true));
    ASSERT_TRUE(rig->startSensorDevice(sim.ptyPath()));
    rig->enterStandaloneMode();
    rig->setOscSendEnabled(true);
    rig->runStartupActions();
    sim.playGesture(DeviceSimulator::GestureKind::Demo, 12, 0.2, true);
    // Destruction is meant to meet a device in full operation, so the test waits until the
    // simulator has seen the scan command.
    ASSERT_TRUE(sim.waitForScanning(true, 5000));
    juce::Thread::sleep(100);
    // Resets the controller explicitly while the simulator is still alive, so that the simulator
    // can observe the stop command.
    rig.controller.reset();
    // The device was told to stop before its port closed.
    EXPECT_TRUE(sim.waitForScanning(false, 5000));
}

// ---------------------------------------------------------------------------
// Zones and zone outputs

TEST_F(ControllerTest, ZoneNumbersCountUpAndRestartAfterClearing) {
    // The output is stored by name. "Out B" is at index 1 of the rig's device list, which is where
    // the id expected for zone 1 comes from.
    writePreferences(temp.path(), {{"StartupPreset", "__none__"}, {"MIDIOutputZone1", "Out B"}});
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;

    EXPECT_EQ(c.addZone()->outputPort(), 1);
    EXPECT_EQ(c.zoneMidiOutputId(1), 1); // restored from the stored name
    EXPECT_EQ(c.addZone()->outputPort(), 2);
    EXPECT_EQ(c.zoneMidiOutputId(2), -1);
    ASSERT_EQ(c.zoneCount(), 3);

    // Clearing keeps one zone with port 0 and sets the counter back to 1. The next zone is
    // therefore number 1 again and picks up the output stored under that number, while zone 2 had
    // none stored.
    c.clearZones();
    ASSERT_EQ(c.zoneCount(), 1);
    EXPECT_EQ(c.zone(0)->outputPort(), 0);
    EXPECT_EQ(c.addZone()->outputPort(), 1);
    EXPECT_EQ(c.zoneMidiOutputId(1), 1);
}

TEST_F(ControllerTest, ZoneOutputsAreStoredByNameAlsoWhenOpeningFails) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;

    // Index 2 of the list is "Out C"; the id goes to the router and the name to the preferences.
    c.selectZoneMidiOutput(0, 2);
    EXPECT_EQ(c.zoneMidiOutputId(0), 2);
    EXPECT_EQ(c.preferences().getValue("MIDIOutputZone0"), "Out C");

    rig.ports->failingOutputs.insert(1);
    testing::internal::CaptureStdout();
    c.selectZoneMidiOutput(0, 1);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("Failed to enable MIDI output port 1)"), std::string::npos);
    // The failed choice also costs the zone its earlier output: it does not fall back to id 2. The
    // preference still follows the choice, so it names a port that is not open.
    EXPECT_EQ(c.zoneMidiOutputId(0), -1);
    EXPECT_EQ(c.preferences().getValue("MIDIOutputZone0"), "Out B");

    // An id outside the list has no name, so an empty name replaces "Out B".
    c.selectZoneMidiOutput(0, 7); // not in the list
    EXPECT_EQ(c.preferences().getValue("MIDIOutputZone0"), "");

    c.selectZoneMidiOutput(0, 0);
    c.clearZoneMidiOutput(0);
    EXPECT_EQ(c.zoneMidiOutputId(0), -1);
    // Clearing leaves the key in place with an empty value. The key is checked separately because
    // an empty value on its own would not prove that it is still there.
    EXPECT_TRUE(c.preferences().containsKey("MIDIOutputZone0"));
    EXPECT_EQ(c.preferences().getValue("MIDIOutputZone0"), "");
}

TEST_F(ControllerTest, VirtualOutputIsRestoredOnlyWhereOffered) {
    writePreferences(temp.path(),
                     {{"StartupPreset", "__none__"}, {"MIDIOutputZone0", "__virtual__ Sonatiles"}});
    {
        // The block ends this controller before the next one starts on the same folder. The second
        // can restore the virtual output only if the first left the stored name alone, although it
        // could not use it.
        ControllerRig rig(temp.path(), /*virtualOutput*/ false);
        EXPECT_EQ(rig->zoneMidiOutputId(0), -1);
    }
    {
        ControllerRig rig(temp.path(), /*virtualOutput*/ true);
        EXPECT_EQ(rig->zoneMidiOutputId(0), MidiOutputRouter::kVirtualOutput);
        // The stored text may carry a name after the marker, as in the file written above, while
        // selecting the virtual output writes the bare marker.
        rig->selectZoneMidiOutput(0, MidiOutputRouter::kVirtualOutput);
        EXPECT_EQ(rig->preferences().getValue("MIDIOutputZone0"), "__virtual__");
    }
}

TEST_F(ControllerTest, AddingAfterAPresetSkipsZoneNumbersInUse) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    c.addZone();
    c.addZone(); // zones 0, 1, 2
    const juce::File preset = temp.child("three.snpreset");
    ASSERT_TRUE(c.savePresetFile(preset));
    // Clearing sets the counter to 1, and the preset then brings back zones 0, 1 and 2 without
    // moving it. Adding a zone has to step over 1 and 2, which are in use, so it gets 3 and the
    // counter ends at 4.
    c.clearZones(); // next number 1
    ASSERT_TRUE(c.loadPresetFile(preset));
    EXPECT_EQ(c.nextZoneNumber(), 1); // loading leaves the counter alone
    EXPECT_EQ(c.addZone()->outputPort(), 3);
    EXPECT_EQ(c.nextZoneNumber(), 4);
}

// ---------------------------------------------------------------------------
// MIDI inputs and standalone mode

TEST_F(ControllerTest, MidiInputsAndStandaloneModeWriteTheirPreferences) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;

    // The flag picks the role: true makes the device the primary input, false adds it as an
    // auxiliary one. Each role has its own preference key, again holding the name.
    c.selectMidiInput(1, true);
    EXPECT_EQ(c.primaryMidiInputId(), 1);
    EXPECT_EQ(c.preferences().getValue("MIDIInputPrimary"), "In B");
    c.selectMidiInput(3, false);
    EXPECT_EQ(c.auxiliaryMidiInputIds(), std::vector<int>{3});
    EXPECT_EQ(c.preferences().getValue("MIDIInputAuxiliary"), "In D");

    // Clearing the auxiliary inputs must not touch the primary one.
    c.clearAuxiliaryMidiInputs();
    EXPECT_TRUE(c.auxiliaryMidiInputIds().empty());
    EXPECT_EQ(c.primaryMidiInputId(), 1);
    EXPECT_EQ(c.preferences().getValue("MIDIInputAuxiliary"), "");
    c.clearPrimaryMidiInput();
    EXPECT_EQ(c.primaryMidiInputId(), -1);
    EXPECT_EQ(c.preferences().getValue("MIDIInputPrimary"), "");

    c.selectMidiInput(9, true); // out of range: nothing opens, the name is ""
    EXPECT_EQ(c.primaryMidiInputId(), -1);
    EXPECT_EQ(c.preferences().getValue("MIDIInputPrimary"), "");

    c.enterStandaloneMode();
    EXPECT_TRUE(c.standaloneMode());
    EXPECT_TRUE(c.zone(0)->isStandalone());
    // A zone added while the mode is on starts out standalone, just like the zones that were
    // switched when it was entered.
    EXPECT_TRUE(c.addZone()->isStandalone());
    // Standalone mode shares the key of the primary input and stores a marker there instead of a
    // device name.
    EXPECT_EQ(c.preferences().getValue("MIDIInputPrimary"), "__standalone__");

    c.leaveStandaloneMode();
    EXPECT_FALSE(c.standaloneMode());
    EXPECT_FALSE(c.zone(0)->isStandalone());
    EXPECT_FALSE(c.zone(1)->isStandalone());
    EXPECT_EQ(c.preferences().getValue("MIDIInputPrimary"), "");

    // Leaving does not wipe a real device's name.
    c.selectMidiInput(0, true);
    // The mode is already off here. The stored value is "In A" and not the standalone marker, so
    // the call has nothing to clear.
    c.leaveStandaloneMode();
    EXPECT_EQ(c.preferences().getValue("MIDIInputPrimary"), "In A");
}

TEST_F(ControllerTest, StandaloneZonePlaysNotesFromTouches) {
    writePreferences(temp.path(), {{"StartupPreset", "__none__"},
                                   {"MIDIInputPrimary", "__standalone__"},
                                   {"MIDIOutputZone0", "Out A"}});
    // Construction alone restores both the standalone mode and zone 0's output from the file; the
    // startup actions are not run in this test.
    ControllerRig rig(temp.path());
    ASSERT_TRUE(rig->standaloneMode());
    ASSERT_TRUE(rig->zone(0)->isStandalone());
    ASSERT_EQ(rig->zoneMidiOutputId(0), 0);

    const float location = 0.5f, size = 0.4f;
    // Describes a single touch, so the location and size arrays have one element each, and the two
    // floats can be passed by address.
    KeyTouchFrame frame(1, &location, &size, -1.0f, true);
    {
        // Key data is accessed inside a KeyDataScope. The braces end it before the recorded output
        // is examined.
        const PianoKeyboard::KeyDataScope sl(rig->keyboard());
        rig->keyboard().key(60)->touchInsertFrame(frame, rig->keyboard().currentTimestamp());
    }
    const auto outputs = rig.ports->outputRecords();
    ASSERT_FALSE(outputs.empty());
    // A note-on is three bytes with 0x9 in the upper half of the first. Masking with 0xF0 drops
    // the channel, so 0x93 60 100 would match as well as 0x90 60 100; the second byte has to be
    // the touched key, 60.
    bool noteOn = false;
    for (const auto& bytes : outputs[0].messages)
        noteOn = noteOn || (bytes.size() == 3 && (bytes[0] & 0xF0) == 0x90 && bytes[1] == 60);
    EXPECT_TRUE(noteOn);
}

// ---------------------------------------------------------------------------
// OSC

TEST_F(ControllerTest, OscDestinationsAreStoredAndClearedWithinTheirSixteenKeys) {
    // Entry 16 lies just past the sixteen stored entries, 0 to 15. It must neither be read at the
    // start nor blanked by the clearing below.
    writePreferences(temp.path(), {{"StartupPreset", "__none__"},
                                   {"OSCTransmitHost16", "keep.example"},
                                   {"OSCTransmitPort16", "9"}});
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    // Index 16 is out of the range that is read: the default stands alone.
    ASSERT_EQ(c.oscDestinations().size(), 1u);

    // The default destination holds index 0, so the new one gets index 1, and the same number ends
    // its preference keys.
    EXPECT_EQ(c.addOscDestination("10.0.0.2", "9000"), 1);
    EXPECT_EQ(c.preferences().getValue("OSCTransmitHost1"), "10.0.0.2");
    EXPECT_EQ(c.preferences().getValue("OSCTransmitPort1"), "9000");
    EXPECT_EQ(c.preferences().getValue("OSCTransmitProtocol1"), "1");
    // A missing host or port is refused with -1, and the count below stays at 2.
    EXPECT_EQ(c.addOscDestination("", "9000"), -1);
    EXPECT_EQ(c.addOscDestination("host", ""), -1);
    EXPECT_EQ(c.oscSender().numDestinations(), 2);

    c.clearOscDestinations();
    EXPECT_EQ(c.oscSender().numDestinations(), 0);
    EXPECT_TRUE(c.oscDestinations().empty());
    // Host and port read back empty, whereas the protocol key is gone altogether. An entry without
    // a protocol is still valid when read, so it is the empty host and port that disable it.
    EXPECT_EQ(c.preferences().getValue("OSCTransmitHost1"), "");
    EXPECT_EQ(c.preferences().getValue("OSCTransmitPort1"), "");
    EXPECT_FALSE(c.preferences().containsKey("OSCTransmitProtocol1"));
    // The default destination had no stored entry to begin with, and clearing must not leave an
    // empty one behind.
    EXPECT_FALSE(c.preferences().containsKey("OSCTransmitHost0"));
    EXPECT_EQ(c.preferences().getValue("OSCTransmitHost16"), "keep.example");

    c.setOscSendEnabled(true);
    EXPECT_TRUE(c.oscSender().isEnabled());
    EXPECT_EQ(c.preferences().getValue("OSCTransmitEnabled"), "1");
    // Raw frames are a setting of the sensor device, not of the OSC sender, although the key
    // belongs to the OSC group.
    c.setOscSendRawFrames(true);
    EXPECT_TRUE(c.sensorDevice().sendRawMessages());
    EXPECT_EQ(c.preferences().getValue("OSCTransmitRawDataEnabled"), "1");
}

struct StoredDestinationCase {
    const char* name;
    PreferenceMap keys;
    std::vector<std::string> expected; // "host:port" in order
};

// GoogleTest prints a failing parameter through this operator; without it the report would show
// the raw bytes of the struct. It has to be in the struct's namespace to be found.
std::ostream& operator<<(std::ostream& out, const StoredDestinationCase& c) {
    return out << c.name;
}

// ControllerTest already derives from Test, so just the parameter interface is added.
// TestWithParam would bring in a second Test base.
class StoredDestinationTest : public ControllerTest,
                              public ::testing::WithParamInterface<StoredDestinationCase> {};

TEST_P(StoredDestinationTest, OnlyCompleteEntriesAreRead) {
    // The parameter is const, so the case's keys are copied before the preset is added.
    PreferenceMap keys = GetParam().keys;
    keys["StartupPreset"] = "__none__";
    writePreferences(temp.path(), keys);
    ControllerRig rig(temp.path());
    std::vector<std::string> got;
    for (const auto& d : rig->oscDestinations())
        got.push_back(d.host + ":" + d.port);
    // Entries come back in ascending index order, so the comparison covers the order as well as
    // the contents.
    EXPECT_EQ(got, GetParam().expected);
}

// With no usable entry the default takes over, as in the second case, where protocol "2" rules out
// the sole entry. In the third, entry 0 is blank, 1 has no port and 2 has no host, leaving 4 and
// 5; the default is not added next to them. Entry 5 shows that protocol "4" is accepted too.
INSTANTIATE_TEST_SUITE_P(Preferences, StoredDestinationTest,
                         ::testing::Values(StoredDestinationCase{"NoProtocolMeansUdp",
                                                                 {{"OSCTransmitHost3", "10.1.1.1"},
                                                                  {"OSCTransmitPort3", "7000"}},
                                                                 {"10.1.1.1:7000"}},
                                           StoredDestinationCase{"UnknownProtocolIsSkipped",
                                                                 {{"OSCTransmitHost3", "10.1.1.1"},
                                                                  {"OSCTransmitPort3", "7000"},
                                                                  {"OSCTransmitProtocol3", "2"}},
                                                                 {"127.0.0.1:8000"}},
                                           StoredDestinationCase{
                                               "BlankedAndHalfEntriesAreSkipped",
                                               {{"OSCTransmitHost0", ""},
                                                {"OSCTransmitPort0", ""},
                                                {"OSCTransmitHost1", "a.example"},
                                                {"OSCTransmitPort2", "1"},
                                                {"OSCTransmitHost4", "b.example"},
                                                {"OSCTransmitPort4", "4000"},
                                                {"OSCTransmitHost5", "c.example"},
                                                {"OSCTransmitPort5", "5000"},
                                                {"OSCTransmitProtocol5", "4"}},
                                               {"b.example:4000", "c.example:5000"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ControllerTest, ReceptionUsesTheStoredPortAndCanMove) {
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;

    // Ports are taken from the system so that parallel tests do not collide.
    juce::DatagramSocket probe;
    ASSERT_TRUE(probe.bindToPort(0, "127.0.0.1"));
    const int port = probe.getBoundPort();
    probe.shutdown();

    // Setting the port while reception is off succeeds and stores it, but opens no socket.
    EXPECT_TRUE(c.setOscReceivePort(port));
    EXPECT_FALSE(c.oscReceiver().isListening());
    EXPECT_EQ(c.preferences().getValue("OSCReceivePort"), juce::String(port));

    EXPECT_TRUE(c.setOscReceiveEnabled(true));
    EXPECT_EQ(c.oscReceiver().port(), port);
    EXPECT_EQ(c.preferences().getValue("OSCReceiveEnabled"), "1");
    EXPECT_TRUE(c.setOscReceiveEnabled(true)); // no change

    // An address that cannot be parsed is refused before anything is stored, so a bad entry does
    // not survive into the next run.
    EXPECT_FALSE(c.setOscReceiveAddress("not an address"));
    EXPECT_FALSE(c.preferences().containsKey("OSCReceiveAddress"));
    EXPECT_TRUE(c.setOscReceiveAddress("127.0.0.1"));
    EXPECT_EQ(c.preferences().getValue("OSCReceiveAddress"), "127.0.0.1");

    EXPECT_TRUE(c.setOscReceiveEnabled(false));
    EXPECT_FALSE(c.oscReceiver().isListening());
    // Switching off stores "0" and does not remove the key.
    EXPECT_EQ(c.preferences().getValue("OSCReceiveEnabled"), "0");
}

// ---------------------------------------------------------------------------
// Sensor device start-up sequence, against the simulated device

class FailingStartController : public MainApplicationController {
public:
    using MainApplicationController::MainApplicationController;

protected:
    // Overrides the last step of the start-up sequence, so that opening the port and recognizing
    // the device still run for real before the failure.
    bool startDeviceScanning() override { return false; }
};

TEST_F(ControllerTest, DeviceThatCannotBeOpenedReportsFailedToOpen) {
    ControllerRig rig(temp.path());
    EXPECT_FALSE(rig->startSensorDevice(temp.child("no-such-tty").getFullPathName().toStdString()));
    EXPECT_TRUE(rig->deviceErrorOccurred());
    EXPECT_EQ(rig->deviceErrorMessage(), "Failed to open");
    // The device path is stored once the port has been opened. A path that never opened is not
    // remembered, unlike that of the silent device in the next test.
    EXPECT_FALSE(rig->preferences().containsKey("SonatilesDevice"));
}

TEST_F(ControllerTest, SilentDeviceIsAskedTenTimesAndStaysOpen) {
    DeviceSimulatorConfig config;
    // The port opens and takes commands, but status requests get no reply, so the sequence stops
    // at recognition.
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
    // The wait above returns as soon as ten commands are in. The pause gives an eleventh the time
    // to arrive, so that the count below means exactly ten and not at least ten.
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
    // This test needs the subclass and so cannot use the rig; it hands the controller its
    // capturing ports directly.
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
    // Declared after the rig, the window is destroyed before the controller. The controller holds
    // a plain pointer to it, which is why the pointer is taken back further down.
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
    EXPECT_TRUE(sim.waitForScanning(true, 5000));
    // Starting the device also starts octave detection, because the startup preference checked
    // above is on.
    EXPECT_TRUE(c.octaveAutodetectActive());

    const SonatileDevice& device = c.sensorDevice();
    EXPECT_EQ(device.octaveCount(), 4);
    EXPECT_EQ(c.keyboardDisplay().lowestNote(), device.lowestSensedNote());
    // Four octaves put the top note 48 semitones above the lowest MIDI note, moved by the device's
    // key offset. The bottom of the display uses the lowest sensed note, which is a separate
    // value.
    EXPECT_EQ(c.keyboardDisplay().highestNote(),
              device.lowestMidiNote() + 12 * device.octaveCount() + device.keyOffset());

    // The window was fitted to the keyboard's proportions and shown.
    const KeyboardDisplay::Geometry g = c.keyboardDisplay().geometry();
    EXPECT_NEAR(window.aspectRatio, g.totalWidth / g.totalHeight, 1e-6);
    EXPECT_EQ(window.bounds.y, 44);
    EXPECT_EQ(window.bounds.x, 100);
    EXPECT_EQ(window.bounds.width, 800);
    EXPECT_EQ(window.shown, 1);
    c.setKeyboardDisplayWindow(nullptr);

    // Closing by hand also stops the scan, not just the destructor.
    c.closeSensorDevice();
    EXPECT_FALSE(c.sensorDevice().isOpen());
    EXPECT_TRUE(sim.waitForScanning(false, 5000));
}

TEST_F(ControllerTest, WindowCallsFromAnotherThreadRunOnTheMessageThread) {
    ControllerRig rig(temp.path());
    FakeWindow window;
    rig->setPreferencesWindow(&window);
    std::thread other([&] { rig->showPreferencesWindow(); });
    other.join();
    // The other thread has finished, yet the window has not been shown: the call was queued and
    // not carried out on that thread. It runs once the test, acting as the message thread, pumps
    // the loop.
    EXPECT_EQ(window.shown, 0);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    EXPECT_EQ(window.shown, 1);

    // A posted call that arrives after the controller has gone is dropped.
    std::thread late([&] { rig->showPreferencesWindow(); });
    // The join ensures that the call is queued while the controller still exists. The controller
    // is then destroyed before the loop can deliver it, so the count stays at 1.
    late.join();
    rig.controller.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    EXPECT_EQ(window.shown, 1);
}

// ---------------------------------------------------------------------------
// Lowest-octave detection

struct OctaveCase {
    const char* name;
    // Keys being touched on the sensor keyboard at the moment the MIDI note arrives.
    std::vector<int> touched;
    int played;
    int deviceLowest;
    // Equal to deviceLowest where no move is expected; the test relies on this to decide which
    // preference check applies.
    int expectedLowest;
    bool stillActive;
};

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
    // Setting the note on the device directly goes past the preferences, so whether the key exists
    // is noted here for comparison in the cases that must not store anything.
    const bool storedBefore = c.preferences().containsKey("SonatilesLowestMIDINote");

    const float location = 0.5f, size = 0.5f;
    for (const int note : p.touched) {
        KeyTouchFrame frame(1, &location, &size, -1.0f, true);
        const PianoKeyboard::KeyDataScope sl(c.keyboard());
        c.keyboard().key(note)->touchInsertFrame(frame, 0.0);
    }
    // Detection starts after the touches are in place, so a matching key is already there when the
    // note arrives.
    c.startOctaveAutodetect();
    ASSERT_TRUE(c.octaveAutodetectActive());
    testing::internal::CaptureStdout();
    // "iii" is the type string for three integers, the first being the note number. The call runs
    // on the message thread, so a new lowest note is already stored when the checks below run.
    c.keyboard().sendMessage("/midi/noteon", "iii", p.played, 100, 0);
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(c.sensorDevice().lowestMidiNote(), p.expectedLowest);
    EXPECT_EQ(c.octaveAutodetectActive(), p.stillActive);
    if (p.expectedLowest != p.deviceLowest)
        EXPECT_EQ(c.preferences().getValue("SonatilesLowestMIDINote"),
                  juce::String(p.expectedLowest));
    else
        EXPECT_EQ(c.preferences().containsKey("SonatilesLowestMIDINote"), storedBefore);
    c.stopOctaveAutodetect();
    EXPECT_FALSE(c.octaveAutodetectActive());
}

// The device moves by the played note minus the one touched key of the same pitch class: 60 - 48 =
// 12 takes 48 to 60, and 48 - 72 = -24 takes 48 to 24. Touching both 48 and 72 is ambiguous, and
// 50 is a D while 60 is a C, so detection waits. Key 127 matches note 7, as 127 % 12 = 7, but 12 -
// 120 = -108 is no valid note: the device stays and detection ends.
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
    // Note 300 shares the pitch class of the touched key, as 300 % 12 = 0, so it has to be
    // rejected by its range. Detection staying active shows that it was ignored and not treated as
    // a match with an impossible result.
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
    // The value before the note is kept so that the test can show that the MIDI thread itself
    // stores nothing.
    const juce::String before = c.preferences().getValue("SonatilesLowestMIDINote");
    testing::internal::CaptureStdout();
    std::thread midi([&] { c.keyboard().sendMessage("/midi/noteon", "iii", 60, 100, 0); });
    midi.join();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c.sensorDevice().lowestMidiNote(), 60);
    EXPECT_FALSE(c.octaveAutodetectActive());
    // The thread has ended and the loop has not run yet, so the store must be unchanged even
    // though the device has already moved from 48 to 60.
    EXPECT_EQ(c.preferences().getValue("SonatilesLowestMIDINote"), before);
    // Running the message loop delivers the queued store; the wait ends as soon as the new value
    // can be read.
    EXPECT_TRUE(test_support::pumpUntil(
        [&] { return c.preferences().getValue("SonatilesLowestMIDINote") == "60"; }));
}

TEST_F(ControllerTest, SettingTheLowestNoteMovesDeviceAndEmulator) {
    ControllerRig rig(temp.path());
    // One call has to update three places: the device, the emulator and the preference. A missed
    // one would leave the emulator's notes out of step with the sensor's.
    rig->setSensorLowestMidiNote(36);
    EXPECT_EQ(rig->sensorLowestMidiNote(), 36);
    EXPECT_EQ(rig->emulator().lowestMidiNote(), 36);
    EXPECT_EQ(rig->preferences().getValue("SonatilesLowestMIDINote"), "36");
}

// ---------------------------------------------------------------------------
// Note names

TEST(MidiNoteNameTest, NamesAndParsing) {
    struct NameCase {
        int note;
        const char* name;
    };
    // The octave is note / 12 - 1, so 60 gives C4 and 127 gives G9. Black keys are named as
    // sharps, and numbers outside 0 to 127 give an empty name.
    for (const NameCase& n :
         {NameCase{0, "C-1"}, NameCase{12, "C0"}, NameCase{60, "C4"}, NameCase{61, "C#4"},
          NameCase{70, "A#4"}, NameCase{127, "G9"}, NameCase{128, ""}, NameCase{-1, ""}})
        EXPECT_EQ(MainApplicationController::midiNoteName(n.note), n.name) << n.note;

    struct ParseCase {
        const char* text;
        int note;
    };
    // The result is 12 * (octave + 1) plus the letter's offset and accidental: "db3" is 48 + 2 - 1
    // = 49 in either case of the letter. "B9" would be 131 and so gives -1. Blanks and a plus sign
    // before the octave are accepted, as in "E 2", and "Gx" counts as octave 0, giving 12 + 7 =
    // 19.
    for (const ParseCase& p :
         {ParseCase{"C4", 60}, ParseCase{"c4", 60}, ParseCase{"db3", 49}, ParseCase{"Db3", 49},
          ParseCase{"C#3", 49}, ParseCase{"C-1", 0}, ParseCase{"B9", -1}, ParseCase{"G9", 127},
          ParseCase{"H4", -1}, ParseCase{"C", -1}, ParseCase{"", -1}, ParseCase{"Cb3", 12},
          ParseCase{"Bb-1", 10}, ParseCase{"E 2", 40}, ParseCase{"F+1", 29}, ParseCase{"Gx", 19},
          ParseCase{"A99999999999999999999", -1}, ParseCase{"eb", 15}})
        EXPECT_EQ(MainApplicationController::midiNoteFromName(p.text), p.note) << p.text;

    // Every valid note must survive the trip to its name and back, which also covers the negative
    // octave of notes 0 to 11.
    for (int note = 0; note < 128; ++note)
        EXPECT_EQ(MainApplicationController::midiNoteFromName(
                      MainApplicationController::midiNoteName(note)),
                  note);
}

} // namespace
