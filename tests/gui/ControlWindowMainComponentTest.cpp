/*
 * Drives the control panel through its own widgets and checks both what it shows and what reaches
 * a real controller built by the test rig. The fixture joins panel and controller. Each test then
 * acts by button, list, text field, OSC command or direct controller call, and runs the message
 * loop before it looks at the outcome. The panel learns of outside changes through synchronize(),
 * so a test that changes the controller must call tick(), or synchronize() itself, before it reads
 * a widget. Expected values are mostly held in tables whose steps run in order on one shared
 * panel, so a later step starts from the state the earlier ones left.
 */
#include "gui/ControlWindowMainComponent.h"

#include "PanelTestSupport.h"
#include "app/DeviceSimulatorProcess.h"
#include "app/EngineParts.h"
#include "app/MainApplicationController.h"
#include "gui/KeyboardZoneComponent.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using paneltest::Confirm;
using paneltest::confirmName;
using paneltest::pumpFor;
using paneltest::typeInto;

namespace {

// The control panel on a real controller, set up as the main window does it.
class ControlWindowMainComponentTest : public ::testing::Test,
                                       protected paneltest::WithSharedXServer {
protected:
    void SetUp() override { attach(); }
    // Google Test also runs this after a failed assertion has ended a test early, so a device left
    // running is closed while the panel and the controller both still exist.
    void TearDown() override {
        if (rig->sensorDeviceRunning())
            rig->closeSensorDevice();
    }

    // The controller has to be set first, as the later calls work from it. The closing
    // synchronize() brings the widgets to the controller's state, so a test can read them without
    // a tick() of its own.
    void attach() {
        panel.setMainApplicationController(rig.controller.get());
        panel.setCurrentDeviceListGeneration(rig->deviceListGeneration());
        panel.updateDeviceLists();
        panel.synchronize();
    }
    // What the main window's timer does, a few times over, with the message
    // loop running between.
    void tick(int times = 3) {
        // synchronize() comes first in a round, so that messages it posts are delivered by the
        // pumping after it and their effects are seen by the next round. One round alone could
        // miss a change that takes two steps.
        for (int i = 0; i < times; ++i) {
            panel.synchronize();
            pumpFor(5);
        }
    }
    // JUCE posts a triggered click as a message, so nothing has happened until the loop has run.
    // The handler of a disabled button is not called, which lets tests click one to show that it
    // does nothing. The ticks at the end are for the fixture's panel, not for another one a test
    // may make.
    void click(juce::Button& button) {
        button.triggerClick();
        pumpFor(30);
        tick();
    }
    // Converted to standard strings so that the whole row compares with a plain vector and prints
    // readably when it differs.
    std::vector<std::string> tabNames() const {
        std::vector<std::string> names;
        for (const juce::String& name : panel.zoneTabs.getTabNames())
            names.push_back(name.toStdString());
        return names;
    }
    // A control command over OSC, run where the receiver queues it.
    void command(const char* path, const char* types = "", int value = 0) {
        // An empty type string means a message without arguments, and value is then ignored. A
        // failed ASSERT in this helper returns from the helper, not from the test that called it.
        if (types[0] == '\0')
            ASSERT_TRUE(deliverControlCommand(*rig, path));
        else
            ASSERT_TRUE(deliverControlCommand(*rig, path, types, value));
        // The command has run only when the pending count is back at zero. Ticking before that
        // could show the panel the old zones.
        ASSERT_TRUE(test_support::pumpUntil([this] { return rig->pendingControlCommands() == 0; }));
        tick();
    }
    // The simulator, started with the arguments.
    std::unique_ptr<DeviceSimulatorProcess> simulator(const std::vector<std::string>& args) {
        // The check is an EXPECT because a function that returns a value cannot use ASSERT. The
        // caller therefore gets a process object even when the start failed, with the failure
        // already recorded.
        auto process = std::make_unique<DeviceSimulatorProcess>();
        std::string error;
        EXPECT_TRUE(process->start(SONATILES_DEVICESIM_PROGRAM, args, error)) << error;
        return process;
    }
    // Finds the combo box item id for a path. Zero can stand for "not listed" because JUCE does
    // not allow it as an item id.
    int deviceEntry(const std::string& path) const {
        for (int i = 0; i < panel.deviceList.getNumItems(); ++i)
            if (panel.deviceList.getItemText(i).toStdString() == path)
                return panel.deviceList.getItemId(i);
        return 0;
    }

    // The order of these members matters. The rig needs the folder's path when it is built, and
    // the panel, declared last, is destroyed first, while the controller it points to is still
    // there.
    TempFolder folder;
    ControllerRig rig{folder.path()};
    ControlWindowMainComponent panel;
};

TEST_F(ControlWindowMainComponentTest, DeviceListShowsNoDevicesUntilARescanFindsTheSimulator) {
    // Declared before the simulator and the link so that it is released after both are gone. The
    // test depends on exactly which serial devices are present.
    const SerialPortsLock lock;
    panel.updateDeviceLists();
    // With a real device attached the list would not be empty, and the checks below would fail for
    // reasons that have nothing to do with the panel.
    if (!rig->listSensorDevices().empty())
        GTEST_SKIP() << "this machine has serial devices of its own";
    EXPECT_EQ(panel.deviceList.getText(), "No devices");
    EXPECT_FALSE(panel.deviceList.isEnabled());
    EXPECT_FALSE(panel.startButton.isEnabled());
    // Nothing but a rescan changes that.
    auto sim = simulator({"--no-scan-on-start"});
    // From here on the device can be found, yet the ticks that follow must not list it:
    // synchronizing the panel does not look for devices by itself.
    paneltest::SerialDeviceLink link(sim->ptyPath());
    ASSERT_TRUE(link.made()) << "cannot add a link under /dev/serial/by-id";
    tick();
    EXPECT_FALSE(panel.startButton.isEnabled());

    rig->rescanDevices();
    tick();
    EXPECT_EQ(panel.deviceList.getText().toStdString(), link.path());
    EXPECT_TRUE(panel.deviceList.isEnabled());
    EXPECT_TRUE(panel.startButton.isEnabled());

    // Start takes the listed path as it is.
    click(panel.startButton);
    // The start may finish after the click has returned. The condition calls synchronize() itself
    // because that is what updates the status text; pumping alone would leave the old one showing.
    ASSERT_TRUE(test_support::pumpUntil([&] {
        panel.synchronize();
        return panel.status.getText() == "Running";
    })) << panel.status.getText();
    EXPECT_EQ(panel.startButton.getButtonText(), "Stop");
    EXPECT_TRUE(panel.detectButton.isEnabled());
    // The start may have begun a detection (a start-up choice); each click
    // switches it, and the button tells which.
    for (int i = 0; i < 2; ++i) {
        // Read afresh in each round, so the test holds whichever state the start left. If
        // detection is off, the first click turns "Detect" into "Cancel" and the second turns it
        // back.
        const bool detecting = rig->octaveAutodetectActive();
        EXPECT_EQ(panel.detectButton.getButtonText(), detecting ? "Cancel" : "Detect");
        click(panel.detectButton);
        EXPECT_EQ(rig->octaveAutodetectActive(), !detecting);
        EXPECT_EQ(panel.detectButton.getButtonText(), detecting ? "Detect" : "Cancel");
    }

    // The same button stops a running device, which is why its text was checked to be "Stop"
    // above.
    click(panel.startButton);
    EXPECT_FALSE(rig->sensorDeviceRunning());
    EXPECT_EQ(panel.status.getText(), "Not running");
    EXPECT_EQ(panel.startButton.getButtonText(), "Start");
    EXPECT_FALSE(panel.detectButton.isEnabled());
}

TEST_F(ControlWindowMainComponentTest, FailedStartShowsItsErrorUntilTheNextSuccessfulStart) {
    const SerialPortsLock lock;
    auto sim = simulator({"--no-scan-on-start"});
    // A character device that is no sensor device, and the simulator.
    paneltest::SerialDeviceLink notADevice("/dev/null");
    // Both links are made before the one rescan below, so the two entries are in the list together
    // and the test can switch between them without scanning again.
    paneltest::SerialDeviceLink device(sim->ptyPath());
    ASSERT_TRUE(notADevice.made() && device.made());
    rig->rescanDevices();
    tick();

    // The path is held by pointer, so the two link objects must outlive the table.
    struct Step {
        const std::string* path; // the entry to choose
        bool running;
    };
    // The failing entry has to come first: the successful start after it is what must replace the
    // error in the status.
    const Step steps[] = {{&notADevice.path(), false}, {&device.path(), true}};
    std::string error;
    for (const Step& step : steps) {
        SCOPED_TRACE(*step.path);
        // Looked up by path, since the order in which the two entries are listed is not part of
        // what is tested.
        const int entry = deviceEntry(*step.path);
        ASSERT_NE(entry, 0);
        // The synchronous notification runs the list's handlers before this call returns, so the
        // choice is in place when Start is clicked.
        panel.deviceList.setSelectedId(entry, juce::sendNotificationSync);
        click(panel.startButton);
        if (!step.running) {
            ASSERT_TRUE(rig->deviceErrorOccurred());
            error = rig->deviceErrorMessage();
            EXPECT_EQ(panel.status.getText().toStdString(), error);
            // It stays through the timer and a rescan.
            rig->rescanDevices();
            tick(5);
            EXPECT_EQ(panel.status.getText().toStdString(), error);
            EXPECT_EQ(panel.startButton.getButtonText(), "Start");
        } else {
            ASSERT_TRUE(test_support::pumpUntil([&] {
                panel.synchronize();
                return panel.status.getText() == "Running";
            })) << panel.status.getText();
        }
    }
    // Any of the three messages will do, because the test is about how long the error is shown and
    // not about the stage at which opening the wrong device fails.
    EXPECT_TRUE(error == MainApplicationController::kFailedToOpen ||
                error == MainApplicationController::kDeviceNotRecognized ||
                error == MainApplicationController::kFailedToStart)
        << error;
    // After a stop the status reads "Not running" and not the earlier error, so the successful
    // start has really ended it and not just covered it.
    click(panel.startButton);
    EXPECT_EQ(panel.status.getText(), "Not running");
}

TEST_F(ControlWindowMainComponentTest, TabsFollowTheZonesAndDelStaysOffOnTheFirstTab) {
    EXPECT_EQ(tabNames(), std::vector<std::string>{"Zone 0"});
    EXPECT_EQ(panel.zoneTabs.getCurrentTabIndex(), 0);
    EXPECT_FALSE(panel.deleteZoneButton.isEnabled());

    // Each step, then the tabs and the selected tab after it.
    struct Step {
        // The selected field is a tab position, not a zone number. In the step that adds Zone 4,
        // position 1 is selected while the zone on it has number 4.
        const char* what;
        std::function<void()> run;
        std::vector<std::string> tabs;
        int selected;
        bool delEnabled;
    };
    // The steps build on each other and cannot be reordered. They also show that numbers are not
    // reused: zones 1 to 3 have been deleted when the second Add comes, and it makes Zone 4, not
    // Zone 1.
    const Step steps[] = {
        {"Add", [this] { click(panel.addZoneButton); }, {"Zone 0", "Zone 1"}, 1, true},
        {"OSC add",
         [this] { command("/control/add-segment"); },
         {"Zone 0", "Zone 1", "Zone 2"},
         2,
         true},
        {"OSC add",
         [this] { command("/control/add-segment"); },
         {"Zone 0", "Zone 1", "Zone 2", "Zone 3"},
         3,
         true},
        {"first tab chosen",
         [this] { panel.zoneTabs.setCurrentTabIndex(0); },
         {"Zone 0", "Zone 1", "Zone 2", "Zone 3"},
         0,
         false},
        {"Del on the first tab",
         [this] { click(panel.deleteZoneButton); },
         {"Zone 0", "Zone 1", "Zone 2", "Zone 3"},
         0,
         false},
        {"tab 2 chosen",
         [this] { panel.zoneTabs.setCurrentTabIndex(2); },
         {"Zone 0", "Zone 1", "Zone 2", "Zone 3"},
         2,
         true},
        // A tab that is not selected goes: the selection stays on its zone.
        {"OSC delete of zone 3",
         [this] { command("/control/delete-segment", "i", 3); },
         {"Zone 0", "Zone 1", "Zone 2"},
         2,
         true},
        // The selected tab goes: the one before it is selected.
        {"Del of zone 2", [this] { click(panel.deleteZoneButton); }, {"Zone 0", "Zone 1"}, 1, true},
        {"OSC delete of the selected zone 1",
         [this] { command("/control/delete-segment", "i", 1); },
         {"Zone 0"},
         0,
         false},
        {"Add", [this] { click(panel.addZoneButton); }, {"Zone 0", "Zone 4"}, 1, true},
        // A cleared set-up: zone 0 is a new zone, with a new tab.
        {"clear", [this] { command("/control/preset-clear"); }, {"Zone 0"}, 0, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.run();
        // Some steps only set the tab index or the controller's state, so this tick lets the
        // buttons follow before they are checked.
        tick();
        EXPECT_EQ(tabNames(), step.tabs);
        EXPECT_EQ(panel.zoneTabs.getCurrentTabIndex(), step.selected);
        EXPECT_EQ(panel.deleteZoneButton.isEnabled(), step.delEnabled);
        // Each tab edits its own zone.
        const std::vector<int> numbers = rig->zoneNumbers();
        // Positions and zone numbers drift apart after a deletion, so the panel at position i is
        // compared with the i-th zone number. With tabs Zone 0 and Zone 4, position 1 must edit
        // zone 4. The size is asserted because the loop indexes into the numbers.
        ASSERT_EQ(numbers.size(), step.tabs.size());
        for (int i = 0; i < panel.zoneTabs.getNumTabs(); ++i)
            EXPECT_EQ(panel.zonePanel(i)->zoneNumber(), numbers[static_cast<std::size_t>(i)]);
    }
}

// Zones made and changed over OSC while the window has the keyboard focus:
// the rebuilt tabs take no focus, and every field of the new tab follows
// the zone's changes.
TEST_F(ControlWindowMainComponentTest, TabsBuiltFromOutsideTakeNoFocusAndFollowTheZone) {
    // Keyboard focus needs a real window on an X server; without one the focus checks would prove
    // nothing.
    ASSERT_NE(xtest::sharedXServer(), nullptr) << "no X server for the keyboard focus";
    paneltest::FocusWindow window(panel);
    // The focus is put in a field outside the tabs, so that any new tab that grabs it would
    // visibly take it away.
    ASSERT_TRUE(window.focus(panel.oscInputPort));
    // The clear replaces zone 0 and the two adds make zones 1 and 2, so the tabs are rebuilt
    // several times while the field has the focus.
    command("/control/preset-clear");
    command("/control/add-segment");
    command("/control/add-segment");
    EXPECT_TRUE(panel.oscInputPort.hasKeyboardFocus(true)) << "a new tab took the focus";

    struct Step {
        int low, high;
        const char* lowShown;
        const char* highShown;
    };
    // Names count middle C, note 60, as C4. Note 30 is two octaves of 12 plus 6, which gives F# in
    // octave 2 - 1 = 1; note 80 is six octaves plus 8, which gives G#5. The second range differs
    // at both ends, so a field that was filled only once is caught.
    for (const Step& step : {Step{30, 90, "F#1", "F#6"}, Step{40, 80, "E2", "G#5"}}) {
        SCOPED_TRACE(step.lowShown);
        // Sent directly because command() passes a single integer and this message needs two. The
        // wait for the queue is repeated here for the same reason.
        ASSERT_TRUE(
            deliverControlCommand(*rig, "/control/segment2/set-range", "ii", step.low, step.high));
        ASSERT_TRUE(test_support::pumpUntil([this] { return rig->pendingControlCommands() == 0; }));
        tick();
        // Fetched again in every round, as a pointer kept from before could belong to a tab that
        // has since been rebuilt.
        KeyboardZoneComponent* zone2 = panel.zonePanel(2);
        ASSERT_NE(zone2, nullptr);
        EXPECT_EQ(zone2->lowNote.getText(), step.lowShown);
        EXPECT_EQ(zone2->highNote.getText(), step.highShown);
    }

    // A field that has the focus but was not typed into follows too.
    KeyboardZoneComponent* zone2 = panel.zonePanel(2);
    ASSERT_NE(zone2, nullptr);
    ASSERT_TRUE(window.focus(zone2->transposition));
    ASSERT_TRUE(rig->withZone(2, [](MidiKeyboardSegment& z) { z.setOutputTransposition(7); }));
    tick();
    EXPECT_EQ(zone2->transposition.getText(), "7");
    // Typed into, it keeps the typed text until confirmed.
    zone2->transposition.insertTextAtCaret("1");
    // The zone moves to 9 while the field holds unconfirmed text. The field showed "7" and "1" was
    // inserted after it, so "71" must remain: neither "9" nor a mixture of the two.
    ASSERT_TRUE(rig->withZone(2, [](MidiKeyboardSegment& z) { z.setOutputTransposition(9); }));
    tick();
    EXPECT_EQ(zone2->transposition.getText(), "71");
}

// A UDP socket on 127.0.0.1, bound to the port (0: a free one); -1 when the
// port cannot be bound. The port it holds is in boundPort.
int bindUdp(int port, int& boundPort) {
    // On success the caller owns the returned descriptor, and the port stays taken until it is
    // closed. On failure boundPort is left unchanged.
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The conditions are tried from left to right, so bind() never sees an invalid descriptor.
    // getsockname() then writes the real address over the requested one, which is how port 0 turns
    // into the number the system picked.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    boundPort = ntohs(address.sin_port);
    return fd;
}

// A port another program holds: the panel says so, and OSC control stays
// on the port it listened on.
TEST_F(ControlWindowMainComponentTest, APortThatCannotBeBoundKeepsControlOnItsPort) {
    int listening = 0;
    // This socket only finds a free port. It has to be closed before the controller is told to
    // listen there, or the controller's own bind would fail.
    const int probe = bindUdp(0, listening);
    ASSERT_GE(probe, 0);
    ::close(probe);
    ASSERT_TRUE(rig->setOscReceivePort(listening));
    ASSERT_TRUE(rig->setOscReceiveEnabled(true));
    int taken = 0;
    // Kept open during the first attempt, so the port in taken is held by someone else when the
    // panel asks for it.
    const int other = bindUdp(0, taken);
    ASSERT_GE(other, 0);

    typeInto(panel.oscInputPort, juce::String(taken), Confirm::Return);
    // The stored setting, the port the receiver really listens on and the text in the field are
    // checked separately, because a failed change could leave them disagreeing.
    EXPECT_EQ(rig->oscReceivePort(), listening);
    EXPECT_EQ(rig->oscReceiver().port(), listening);
    EXPECT_EQ(panel.oscInputPort.getText(), juce::String(listening));
    EXPECT_TRUE(panel.status.getText().contains(juce::String(taken))) << panel.status.getText();
    tick();
    // The notice must outlast the timer, which would otherwise put the ordinary device status back
    // before anyone could read it.
    EXPECT_TRUE(panel.status.getText().contains("in use")) << panel.status.getText();
    int again = 0;
    // Proves from outside that the old port is still in use: a second bind to it has to fail.
    EXPECT_LT(bindUdp(listening, again), 0) << "the old port is no longer held";
    ::close(other);

    // Free now, the port is taken, and the notice ends.
    typeInto(panel.oscInputPort, juce::String(taken), Confirm::Return);
    // The same number is typed as in the failed attempt, so confirming it again has to try the
    // port anew.
    EXPECT_EQ(rig->oscReceiver().port(), taken);
    EXPECT_EQ(rig->oscReceivePort(), taken);
    tick();
    EXPECT_FALSE(panel.status.getText().contains("in use")) << panel.status.getText();
}

TEST_F(ControlWindowMainComponentTest, AddIsOffAtEightZones) {
    // Starts at 1 because the set-up begins with one zone: seven clicks bring it to eight.
    for (int i = 1; i < ControlWindowMainComponent::kMaxZones; ++i) {
        EXPECT_TRUE(panel.addZoneButton.isEnabled()) << i;
        click(panel.addZoneButton);
    }
    EXPECT_EQ(rig->zoneCount(), 8);
    EXPECT_EQ(panel.zoneTabs.getNumTabs(), 8);
    EXPECT_FALSE(panel.addZoneButton.isEnabled());
    // A click on the disabled button must leave the count at eight.
    click(panel.addZoneButton);
    EXPECT_EQ(rig->zoneCount(), 8);
}

TEST_F(ControlWindowMainComponentTest, DelEndsTheZonesNotesAndClosesItsVirtualOutput) {
    TempFolder otherFolder;
    // A rig and panel of its own, since this test needs the extra constructor argument that the
    // fixture's rig is built without.
    ControllerRig virtualRig{otherFolder.path(), true};
    ControlWindowMainComponent other;
    other.setMainApplicationController(virtualRig.controller.get());
    other.updateDeviceLists();
    virtualRig->addZone();
    // Synchronized after the zone was added, so the panel starts with two tabs and, as asserted
    // further down, the new one selected. That is the tab Del will act on.
    other.synchronize();
    virtualRig->selectZoneMidiOutput(1, MidiOutputRouter::kVirtualOutput);
    ASSERT_EQ(virtualRig->zoneMidiOutputId(1), MidiOutputRouter::kVirtualOutput);
    // A note sounding on zone 1's output.
    ASSERT_TRUE(virtualRig->withZone(1, [](MidiKeyboardSegment& z) { z.setNoteRange(60, 72); }));
    // The two ranges do not overlap, so note 64 falls in 60 to 72 and sounds on zone 1 alone.
    ASSERT_TRUE(virtualRig->withZone(0, [](MidiKeyboardSegment& z) { z.setNoteRange(0, 59); }));
    virtualRig->midiInputController().handleIncomingMidiMessage(
        nullptr, juce::MidiMessage::noteOn(1, 64, static_cast<juce::uint8>(100)));
    ASSERT_EQ(virtualRig->zone(1)->soundingNoteCount(), 1);

    ASSERT_EQ(other.zoneTabs.getCurrentTabIndex(), 1);
    // Clicked by hand because click() would tick the fixture's panel and leave this one without a
    // synchronize().
    other.deleteZoneButton.triggerClick();
    pumpFor(30);
    other.synchronize();
    EXPECT_EQ(virtualRig->zoneNumbers(), std::vector<int>{0});
    EXPECT_EQ(virtualRig->zoneMidiOutputId(1), -1);
    EXPECT_EQ(other.zoneTabs.getNumTabs(), 1);
    // The note-off went out on the virtual output before it closed.
    const auto records = virtualRig.ports->outputRecords();
    ASSERT_FALSE(records.empty());
    const auto& sent = records.back().messages;
    // At least two messages: the note-on and the note-off that ended it.
    ASSERT_GE(sent.size(), 2u);
    // The upper four bits of a status byte give the message type, 0x80 for note-off; the lower
    // four are the channel and are masked out.
    EXPECT_EQ(sent.back()[0] & 0xF0, 0x80);
    EXPECT_EQ(sent.back()[1], 64);
    EXPECT_TRUE(records.back().closed);
}

TEST_F(ControlWindowMainComponentTest, OscDestinationFieldsMakeTheOnlyDestination) {
    struct Case {
        const char* host;
        const char* port;
        // A pointer to member names the field that is confirmed, so the static table can be
        // written without a panel.
        ConfirmingTextEditor ControlWindowMainComponent::*edited;
        Confirm how;
        bool made;
    };
    const Case cases[] = {
        {"127.0.0.2", "9000", &ControlWindowMainComponent::oscPort, Confirm::Return, true},
        {"", "9000", &ControlWindowMainComponent::oscHost, Confirm::Return, false},
        {"127.0.0.3", "9001", &ControlWindowMainComponent::oscHost, Confirm::FocusLoss, true},
        {"127.0.0.1", "", &ControlWindowMainComponent::oscPort, Confirm::FocusLoss, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + c.port + " by " + confirmName(c.how));
        // With two destinations in place, finding exactly one afterwards shows that the confirmed
        // pair replaced the whole list and was not added to it.
        rig->addOscDestination("127.0.0.9", "7000"); // a second one, which goes too
        tick();
        const auto before = rig->oscDestinations();
        // The user fills in the other field first, then confirms the edited one.
        ConfirmingTextEditor& other =
            &(panel.*c.edited) == &panel.oscHost ? panel.oscPort : panel.oscHost;
        other.setText(&other == &panel.oscHost ? c.host : c.port, false);
        typeInto(panel.*c.edited,
                 c.edited == &ControlWindowMainComponent::oscHost ? c.host : c.port, c.how);
        const auto destinations = rig->oscDestinations();
        if (c.made) {
            ASSERT_EQ(destinations.size(), 1u);
            EXPECT_EQ(destinations[0].host, c.host);
            EXPECT_EQ(destinations[0].port, c.port);
        } else {
            // Refused: the destinations stay as they were, and the panel
            // says why.
            EXPECT_EQ(destinations.size(), before.size());
            EXPECT_TRUE(panel.status.getText().startsWith("Output"));
        }
        // After the timer both fields show the first destination in force. For a refused case this
        // means that the empty text is replaced by a value that is really used.
        tick();
        ASSERT_FALSE(destinations.empty());
        EXPECT_EQ(panel.oscHost.getText(), juce::String(destinations[0].host));
        EXPECT_EQ(panel.oscPort.getText(), juce::String(destinations[0].port));
    }
}

TEST_F(ControlWindowMainComponentTest, TextBeingTypedSurvivesTheTimer) {
    ASSERT_NE(xtest::sharedXServer(), nullptr) << "no X server for the keyboard focus";
    paneltest::FocusWindow window(panel);
    struct Case {
        ConfirmingTextEditor ControlWindowMainComponent::*field;
        const char* typed;
    };
    const Case cases[] = {
        {&ControlWindowMainComponent::oscHost, "10.0.0.7"},
        {&ControlWindowMainComponent::oscPort, "90"},
        {&ControlWindowMainComponent::oscInputPort, "91"},
    };
    for (const Case& c : cases) {
        ConfirmingTextEditor& field = panel.*(c.field);
        SCOPED_TRACE(c.typed);
        ASSERT_TRUE(window.focus(field));
        // Selecting everything makes the insertion replace the old text instead of adding to it,
        // as a user typing over the field would.
        field.selectAll();
        field.insertTextAtCaret(c.typed);
        tick(5);
        EXPECT_EQ(field.getText(), c.typed);
        // Another field takes the focus: the text is confirmed.
        ASSERT_TRUE(
            window.focus(&field == &panel.oscInputPort ? panel.oscHost : panel.oscInputPort));
        pumpFor(30);
    }
    // Port 91 arrived through the focus change in the last round. Host and port were confirmed one
    // after the other, and the single destination holds both new values.
    EXPECT_EQ(rig->oscReceivePort(), 91);
    const auto destinations = rig->oscDestinations();
    ASSERT_EQ(destinations.size(), 1u);
    EXPECT_EQ(destinations[0].host, "10.0.0.7");
    EXPECT_EQ(destinations[0].port, "90");
}

TEST_F(ControlWindowMainComponentTest, RescanWithoutThePrimaryInputsDeviceClosesIt) {
    ASSERT_EQ(panel.keyboardInputList.getNumItems(), 6); // Disabled, Standalone, In A-D
    // Items 1 and 2 are Disabled and Standalone, so an input's id is its item id less 3: item 6 is
    // In D with id 3, and item 4 is In B with id 1.
    panel.keyboardInputList.setSelectedId(6, juce::sendNotificationSync); // In D
    ASSERT_EQ(rig->primaryMidiInputId(), 3);
    panel.auxiliaryInputList.setSelectedId(4, juce::sendNotificationSync); // In B
    tick();
    EXPECT_EQ(panel.keyboardInputList.getText(), "In D");
    // The primary input cannot be chosen as an auxiliary one too, so In D is greyed out there
    // while In C, item 5, stays available.
    EXPECT_FALSE(panel.auxiliaryInputList.isItemEnabled(6));
    EXPECT_TRUE(panel.auxiliaryInputList.isItemEnabled(5));
    EXPECT_EQ(rig->auxiliaryMidiInputIds(), std::vector<int>{1});

    // Two inputs vanish, among them the primary one. Its id goes to -1 and the list drops to four
    // items: the two fixed ones, In A and In B.
    rig.ports->inputs = {"In A", "In B"};
    rig->rescanDevices();
    tick();
    EXPECT_EQ(rig->primaryMidiInputId(), -1);
    EXPECT_EQ(panel.keyboardInputList.getText(), "Disabled");
    EXPECT_EQ(panel.keyboardInputList.getNumItems(), 4);
    // The auxiliary input is still listed, and stays.
    EXPECT_EQ(rig->auxiliaryMidiInputIds(), std::vector<int>{1});
    EXPECT_EQ(panel.auxiliaryInputList.getText(), "In B");
}

TEST_F(ControlWindowMainComponentTest, InputListsSwitchStandaloneModeAndInputs) {
    struct Step {
        juce::ComboBox ControlWindowMainComponent::*list;
        int id;
        bool standalone;
        int primary;
        std::vector<int> auxiliary;
    };
    // Standalone and a primary input exclude each other: item 2 sets the primary to -1, and item 4
    // ends standalone mode with input 1. The auxiliary input chosen in between, item 5 with id 2,
    // survives that switch until Disabled clears it.
    const Step steps[] = {
        {&ControlWindowMainComponent::keyboardInputList, 3, false, 0, {}},
        {&ControlWindowMainComponent::keyboardInputList, 2, true, -1, {}},
        {&ControlWindowMainComponent::auxiliaryInputList, 5, true, -1, {2}},
        {&ControlWindowMainComponent::keyboardInputList, 4, false, 1, {2}},
        {&ControlWindowMainComponent::auxiliaryInputList, 1, false, 1, {}},
        {&ControlWindowMainComponent::keyboardInputList, 2, true, -1, {}},
        {&ControlWindowMainComponent::keyboardInputList, 1, false, -1, {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.id);
        (panel.*(s.list)).setSelectedId(s.id, juce::sendNotificationSync);
        tick();
        EXPECT_EQ(rig->standaloneMode(), s.standalone);
        EXPECT_EQ(rig->primaryMidiInputId(), s.primary);
        EXPECT_EQ(rig->auxiliaryMidiInputIds(), s.auxiliary);
        EXPECT_EQ((panel.*(s.list)).getSelectedId(), s.id);
    }
}

TEST_F(ControlWindowMainComponentTest, SwitchesOctaveAndReceivePortReachTheController) {
    struct Case {
        juce::ToggleButton ControlWindowMainComponent::*toggle;
        std::function<bool()> state;
    };
    const Case cases[] = {
        {&ControlWindowMainComponent::oscOutputSwitch, [this] { return rig->oscSendEnabled(); }},
        {&ControlWindowMainComponent::rawFramesSwitch, [this] { return rig->oscSendRawFrames(); }},
        {&ControlWindowMainComponent::oscInputSwitch, [this] { return rig->oscReceiveEnabled(); }},
    };
    for (const Case& c : cases) {
        juce::ToggleButton& toggle = panel.*(c.toggle);
        SCOPED_TRACE(toggle.getButtonText());
        // The starting state is read and not assumed, so a changed default does not break the
        // test. Two clicks bring each switch back to where it was.
        const bool before = c.state();
        EXPECT_EQ(toggle.getToggleState(), before);
        click(toggle);
        EXPECT_EQ(c.state(), !before);
        EXPECT_EQ(toggle.getToggleState(), !before);
        click(toggle);
        EXPECT_EQ(c.state(), before);
    }

    panel.octaveList.setSelectedId(3, juce::sendNotificationSync);
    EXPECT_EQ(rig->sensorLowestMidiNote(), 36);
    // The other direction: the controller changes and the list has to follow. Note 72 is shown as
    // C5, twelve notes to the octave.
    rig->setSensorLowestMidiNote(72);
    tick();
    EXPECT_EQ(panel.octaveList.getText(), "C5");

    typeInto(panel.oscInputPort, "9123", Confirm::Return);
    EXPECT_EQ(rig->oscReceivePort(), 9123);
    // Covers text, both ends of the port range, a minus sign and a number with letters after it.
    // "12ab" must not be read as port 12.
    for (const char* bad : {"not a port", "0", "70000", "-5", "12ab"}) {
        typeInto(panel.oscInputPort, bad, Confirm::FocusLoss);
        EXPECT_EQ(rig->oscReceivePort(), 9123) << bad;
    }
    tick();
    EXPECT_EQ(panel.oscInputPort.getText(), "9123");
}

TEST_F(ControlWindowMainComponentTest, SnapshotShowsTheControlsAtTheirBounds) {
    panel.setBounds(0, 0, ControlWindowMainComponent::kWidth, ControlWindowMainComponent::kHeight);
    tick();
    const juce::Image image = paneltest::snapshotOf(panel);
    // Written as numbers so that a change to the panel's size constants shows up here.
    ASSERT_EQ(image.getWidth(), 872);
    ASSERT_EQ(image.getHeight(), 444);
    struct Group {
        const juce::GroupComponent* group;
        juce::Rectangle<int> bounds;
    };
    const Group groups[] = {{&panel.deviceGroup, {8, 8, 304, 128}},
                            {&panel.midiInputGroup, {8, 144, 304, 96}},
                            {&panel.oscInputGroup, {8, 248, 304, 64}},
                            {&panel.oscOutputGroup, {8, 320, 304, 96}}};
    for (const Group& g : groups) {
        EXPECT_EQ(g.group->getBounds(), g.bounds);
        paneltest::expectGroupFrame(image, g.bounds, g.group->getText().toStdString());
    }
    for (const juce::Label* label : {&panel.deviceLabel, &panel.octaveLabel, &panel.statusCaption,
                                     &panel.status, &panel.keyboardLabel, &panel.auxiliaryLabel,
                                     &panel.oscInputPortLabel, &panel.hostLabel, &panel.portLabel})
        paneltest::expectLabelText(image, *label);
    // The tabs start at x 320 and are 552 wide, which reaches the right edge at 872. Add and Del,
    // at y 4 and 20 high, lie within the 30 pixels of the tab bar.
    EXPECT_EQ(panel.zoneTabs.getBounds(), juce::Rectangle<int>(320, 0, 552, 444));
    EXPECT_EQ(panel.zoneTabs.getTabBarDepth(), 30);
    EXPECT_EQ(panel.addZoneButton.getBounds(), juce::Rectangle<int>(776, 4, 38, 20));
    EXPECT_EQ(panel.deleteZoneButton.getBounds(), juce::Rectangle<int>(824, 4, 38, 20));
    // Points in the gaps between groups: x 4 is left of the frames that begin at 8, y 140 lies
    // between a frame ending at 136 and one starting at 144, and x 316 lies between the groups and
    // the tabs. Anything painted there has strayed out of its bounds.
    for (const juce::Point<int> at : {juce::Point<int>(4, 4), juce::Point<int>(4, 430),
                                      juce::Point<int>(160, 140), juce::Point<int>(316, 200)})
        EXPECT_TRUE(paneltest::isBackground(image.getPixelAt(at.x, at.y)))
            << at.toString() << " " << image.getPixelAt(at.x, at.y).toDisplayString(false);
    paneltest::saveForLooking(image, "control-panel.png");
}

} // namespace
