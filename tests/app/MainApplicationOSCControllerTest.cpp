// The OSC control interface, driven through the controller's UDP receiver
// (delivered on the test thread, as the server thread would; the commands
// then run on the message thread, which is the test thread too, while the
// test waits for their replies), with the replies caught by a UDP server of
// the test's own.

#include "app/MainApplicationOSCController.h"
#include "WaitUntil.h"
#include "app/ControllerTestSupport.h"
#include "mappings/keydivision/SonatileKeyDivisionMappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "osc/OscMessageBuilding.h"
#include "osc/OscUdpTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <deque>
#include <future>
#include <string>
#include <vector>

namespace {

// A non-threaded liblo server on a free loopback port that keeps every
// message as osctest::describe() text.
class ReplyCatcher {
public:
    // A null port makes liblo pick an unused one, so tests running side by side do not collide.
    // The method is then registered with null path and null types, which matches every message,
    // including ones no test expected.
    ReplyCatcher() {
        server_ = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
        if (server_ != nullptr)
            lo_server_add_method(server_, nullptr, nullptr, &ReplyCatcher::onMessage, this);
    }
    ~ReplyCatcher() {
        if (server_ != nullptr)
            lo_server_free(server_);
    }
    // The server keeps this object's address as its callback data and the destructor frees the
    // server, so a copy would free it twice and its messages would still land in the first object.
    ReplyCatcher(const ReplyCatcher&) = delete;
    ReplyCatcher& operator=(const ReplyCatcher&) = delete;

    // 0 stands for a server that could not be created. SetUp() asserts on it, so no test goes on
    // to poll a null server.
    int port() const { return server_ != nullptr ? lo_server_get_port(server_) : 0; }

    // The next message, or "<none>" when nothing arrives in time. The
    // message loop runs meanwhile, so that posted commands run and answer.
    std::string next(int timeoutMs = 5000) {
        // The condition does the receiving as well as the checking: each poll takes in what has
        // arrived, and onMessage() appends it to received_ before the emptiness test.
        test_support::pumpUntil(
            [this] {
                // The zero timeout makes this return at once. Blocking here would hold up the
                // message loop, and the command whose reply is awaited would never run.
                lo_server_recv_noblock(server_, 0);
                return !received_.empty();
            },
            timeoutMs);
        // Running out of time gives a text that matches no expected reply, so a missing answer
        // shows up as an ordinary comparison failure.
        if (received_.empty())
            return "<none>";
        std::string text = received_.front();
        received_.pop_front();
        return text;
    }

private:
    // liblo takes a plain C callback, hence a static function that gets its object back from the
    // user data given at registration.
    static int onMessage(const char* path, const char* types, lo_arg** argv, int argc, lo_message,
                         void* self) {
        static_cast<ReplyCatcher*>(self)->received_.push_back(
            osctest::describe(path, types != nullptr ? types : "", argc, argv));
        // Zero tells liblo that the message has been handled and needs no further method.
        return 0;
    }

    lo_server server_ = nullptr;
    // Kept in order of arrival, so replies that came in together are still handed out one per
    // next() call.
    std::deque<std::string> received_;
};

// The shared result path, the type string and the value, as describe() prints them: 0 for success
// here and 1 for failure below.
constexpr const char* kOk = "/sonatiles/control/result i 0";
constexpr const char* kFailed = "/sonatiles/control/result i 1";

class MainApplicationOSCControllerTest : public ::testing::Test {
protected:
    // Existing destinations are cleared first, so that the catcher is the only one replies go to.
    // Sending is switched on last; with it off, commands run but answer nothing.
    void SetUp() override {
        ASSERT_GT(replies.port(), 0);
        rig->clearOscDestinations();
        ASSERT_EQ(rig->addOscDestination("127.0.0.1", std::to_string(replies.port())), 0);
        rig->setOscSendEnabled(true);
    }

    // Delivers "/sonatiles" + path with the given arguments as the receiver
    // delivers a message from another program; returns whether a handler took
    // it.
    bool command(const char* path, const char* types = "", ...) {
        // The type string decides how the variable arguments are read, so the two must agree. A
        // float passed this way is promoted to double, which is why callers write 1.0 for "f".
        va_list args;
        va_start(args, types);
        const bool handled = deliverControlCommandV(*rig, path, types, args);
        va_end(args);
        return handled;
    }

    // The reply to the command sent last.
    std::string reply() { return replies.next(); }

    // Lets the commands delivered so far run on the message thread.
    void settle() {
        // Waits on the queue instead of on a reply, which makes it usable while OSC output is off.
        // A failed assertion leaves only this helper; the calling test carries on.
        ASSERT_TRUE(test_support::pumpUntil([this] { return rig->pendingControlCommands() == 0; }));
    }

    // Proves that the commands sent since the last reply answered nothing: a
    // marker command's reply must be the next one to arrive.
    bool noReplySinceLast() {
        // Works because commands run in the order they were queued, so an earlier answer would
        // arrive ahead of the marker's. This command suits as a marker because it succeeds even
        // when no autodetection is running.
        command("/control/sn-autodetect-stop");
        return replies.next() == kOk;
    }

    // The order of these members matters: the rig is built from the folder's path, so the folder
    // has to be constructed before it and destroyed after it.
    TempFolder folder;
    ControllerRig rig{folder.path()};
    ReplyCatcher replies;
};

TEST_F(MainApplicationOSCControllerTest, LowestNoteAcceptsOnlyOctavesFrom12To120) {
    struct Case {
        int note;
        const char* reply;
        int lowestAfter;
    };
    const int before = rig->sensorLowestMidiNote();
    // The cases run in sequence on one rig, and a refused note must leave the value set before it.
    // 30 is in range but no multiple of 12; 0, 132 and -12 are multiples out of range; 126 is
    // neither; 12 and 120 are the accepted ends.
    const Case cases[] = {{60, kOk, 60},      {30, kFailed, 60},  {0, kFailed, 60},
                          {132, kFailed, 60}, {126, kFailed, 60}, {12, kOk, 12},
                          {120, kOk, 120},    {-12, kFailed, 120}};
    // If the rig already started at 60, the first case would pass without the command having
    // changed anything.
    ASSERT_NE(before, 60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.note);
        command("/control/sn-set-lowest-midi-note", "i", c.note);
        EXPECT_EQ(reply(), c.reply);
        EXPECT_EQ(rig->sensorLowestMidiNote(), c.lowestAfter);
    }
}

// Sends a run of malformed commands and checks once at the end: one marker covers them all, and
// the state checks after it show that none of them took effect silently.
TEST_F(MainApplicationOSCControllerTest, WrongOrMissingArgumentsAndUnknownPathsAnswerNothing) {
    const int zones = rig->zoneCount();
    command("/control/preset-load", "i", 3);
    command("/control/preset-load");
    command("/control/preset-save", "f", 1.0);
    command("/control/sn-start", "i", 1);
    command("/control/sn-set-lowest-midi-note", "s", "60");
    command("/control/sn-set-lowest-midi-note", "f", 60.0);
    command("/control/sn-set-lowest-midi-note");
    // A string is a valid type for this command, but only certain words are: "standalone" is
    // accepted in another test, while "keyboard" is ignored.
    command("/control/set-midi-in-keyboard", "s", "keyboard");
    command("/control/set-midi-in-keyboard", "f", 1.0);
    command("/control/set-midi-in-keyboard");
    // Inputs are chosen by numeric id, so even the name of an input that exists is not accepted.
    command("/control/set-midi-in-aux", "s", "In A");
    command("/control/delete-segment", "s", "0");
    command("/control/delete-segment");
    command("/control/no-such-command");
    command("/control");
    // Begins with the same letters as "/control" but is a different path component, so a bare text
    // prefix match would wrongly take it.
    command("/controller/add-segment");
    command("/control/segment0");
    command("/control/segment0/");
    command("/control/segment-1/set-range", "ii", 40, 50);
    command("/control/segment0/set-midi-out", "s", "Out A");
    command("/control/segment0/set-midi-out");
    command("/control/segment0/no-such-zone-command", "i", 1);
    command("/control/segment7/set-range", "ii", 40, 50); // no zone 7
    EXPECT_TRUE(noReplySinceLast());
    EXPECT_EQ(rig->zoneCount(), zones);
    EXPECT_FALSE(rig->standaloneMode());
    // 12 is the zone's untouched lower bound; had one of the 40 to 50 ranges above been applied to
    // it, this would read 40.
    EXPECT_EQ(rig->zone(0)->noteMin(), 12);
}

TEST_F(MainApplicationOSCControllerTest, FurtherArgumentsAreIgnored) {
    command("/control/sn-set-lowest-midi-note", "isf", 24, "x", 1.0);
    EXPECT_EQ(reply(), kOk);
    EXPECT_EQ(rig->sensorLowestMidiNote(), 24);
}

// The rig starts with one zone, so seven additions reach the limit of eight and the next one must
// be refused without changing the count.
TEST_F(MainApplicationOSCControllerTest, AddSegmentStopsAtEightZones) {
    ASSERT_EQ(rig->zoneCount(), 1);
    for (int i = 0; i < 7; ++i) {
        command("/control/add-segment");
        EXPECT_EQ(reply(), kOk);
    }
    EXPECT_EQ(rig->zoneCount(), 8);
    command("/control/add-segment");
    EXPECT_EQ(reply(), kFailed);
    EXPECT_EQ(rig->zoneCount(), 8);
    // Output ports are numbered from 0 in step with the zones, so the eighth zone has port 7.
    EXPECT_EQ(rig->zone(7)->outputPort(), 7);
}

TEST_F(MainApplicationOSCControllerTest, DeleteSegmentRepliesWhetherAZoneWent) {
    rig->addZone();
    command("/control/delete-segment", "i", 5);
    EXPECT_EQ(reply(), kFailed);
    command("/control/delete-segment", "i", -1);
    EXPECT_EQ(reply(), kFailed);
    // Two zones exist here, numbered 0 and 1. Removing index 0 moves the other one down to index
    // 0, but it keeps its number, which the port check below shows.
    command("/control/delete-segment", "i", 0);
    EXPECT_EQ(reply(), kOk);
    ASSERT_EQ(rig->zoneCount(), 1);
    EXPECT_EQ(rig->zone(0)->outputPort(), 1);
}

TEST_F(MainApplicationOSCControllerTest, ZoneCommandsReachTheZoneByIndexAndRepliesGetItsPath) {
    rig->addZone();
    // Text that does not start with a number addresses zone 0.
    command("/control/segmentx/set-range", "ii", 40, 50);
    EXPECT_EQ(reply(), kOk);
    EXPECT_EQ(rig->zone(0)->noteMin(), 40);
    EXPECT_EQ(rig->zone(0)->noteMax(), 50);
    // Bounds given in reverse are put in order rather than refused: 70, 60 gives a lower bound of
    // 60.
    command("/control/segment1/set-range", "ii", 70, 60);
    EXPECT_EQ(reply(), kOk);
    EXPECT_EQ(rig->zone(1)->noteMin(), 60);
    // 200 lies beyond the highest MIDI note, 127, so the range is refused.
    command("/control/segment1/set-range", "ii", 70, 200);
    EXPECT_EQ(reply(), kFailed);
    command("/control/segment1/list-mappings");
    // A listing answers on the path of the zone command itself with "/result" added, unlike
    // set-range, which answers on the common result path.
    EXPECT_EQ(reply(), "/sonatiles/control/segment1/list-mappings/result i 0");
}

TEST_F(MainApplicationOSCControllerTest, SetMidiOutUsesTheZonesOwnNumber) {
    // After deleting zone 0 the zone at index 0 carries number 1.
    rig->addZone();
    rig->addZone();
    ASSERT_TRUE(rig->midiInputController().removeSegment(0));
    ASSERT_EQ(rig->zone(0)->outputPort(), 1);

    // Two zones are left, so index 3 does not exist. This command reports that as a failure,
    // whereas set-range for a missing zone answers nothing.
    command("/control/segment3/set-midi-out", "i", -1);
    EXPECT_EQ(reply(), kFailed);
    command("/control/segment0/set-midi-out", "i", 2);
    EXPECT_EQ(reply(), kOk);
    // The path gives the zone's index, 0, but the output is stored under the zone's number, 1.
    // Number 0 belonged to the deleted zone and must stay unassigned at -1.
    EXPECT_EQ(rig->zoneMidiOutputId(1), 2);
    EXPECT_EQ(rig->zoneMidiOutputId(0), -1);
    // The preference key also ends in the zone's number, and its value is the device's name rather
    // than its id: id 2 is "Out C".
    EXPECT_EQ(rig->preferences().getValue("MIDIOutputZone1"), "Out C");
    // -1 is a valid request to disconnect the output. It succeeds and also empties the stored
    // preference.
    command("/control/segment0/set-midi-out", "i", -1);
    EXPECT_EQ(reply(), kOk);
    EXPECT_EQ(rig->zoneMidiOutputId(1), -1);
    EXPECT_EQ(rig->preferences().getValue("MIDIOutputZone1"), "");
}

TEST_F(MainApplicationOSCControllerTest, MidiListingsCarryCountThenIdAndName) {
    command("/control/list-midi-in");
    // The type string is one "i" for the count and then "is" for each device, so four inputs give
    // "i" followed by four "is" pairs.
    EXPECT_EQ(reply(), "/list-midi-in/result iisisisis 4 0 In A 1 In B 2 In C 3 In D");
    command("/control/list-midi-out");
    EXPECT_EQ(reply(), "/list-midi-out/result iisisis 3 0 Out A 1 Out B 2 Out C");
    // With no devices left the reply is still sent, carrying a count of 0 and no pairs.
    rig.ports->inputs.clear();
    command("/control/list-midi-in");
    EXPECT_EQ(reply(), "/list-midi-in/result i 0");
}

TEST_F(MainApplicationOSCControllerTest, KeyboardInputAndStandaloneModeExcludeEachOther) {
    command("/control/set-midi-in-keyboard", "i", 1);
    EXPECT_EQ(reply(), kOk);
    EXPECT_EQ(rig->primaryMidiInputId(), 1);

    // The same command takes either a device id or this word. Entering standalone mode drops the
    // open keyboard input, so the id goes back to -1, and the existing zone switches too.
    command("/control/set-midi-in-keyboard", "s", "standalone");
    EXPECT_EQ(reply(), kOk);
    EXPECT_TRUE(rig->standaloneMode());
    EXPECT_EQ(rig->primaryMidiInputId(), -1);
    EXPECT_TRUE(rig->zone(0)->isStandalone());

    // Choosing a device leaves standalone mode without a separate command, for the rig and for its
    // zone alike.
    command("/control/set-midi-in-keyboard", "i", 2);
    EXPECT_EQ(reply(), kOk);
    EXPECT_FALSE(rig->standaloneMode());
    EXPECT_FALSE(rig->zone(0)->isStandalone());
    EXPECT_EQ(rig->primaryMidiInputId(), 2);

    command("/control/set-midi-in-keyboard", "i", -1);
    EXPECT_EQ(reply(), kOk);
    EXPECT_EQ(rig->primaryMidiInputId(), -1);
}

TEST_F(MainApplicationOSCControllerTest, AuxiliaryInputReplacesTheOthers) {
    command("/control/set-midi-in-aux", "i", 2);
    EXPECT_EQ(reply(), kOk);
    command("/control/set-midi-in-aux", "i", 3);
    EXPECT_EQ(reply(), kOk);
    // Comparing the whole list shows that input 2 was closed; a command that merely added inputs
    // would leave both 2 and 3 here.
    EXPECT_EQ(rig->auxiliaryMidiInputIds(), std::vector<int>{3});
    command("/control/set-midi-in-aux", "i", -1);
    EXPECT_EQ(reply(), kOk);
    EXPECT_TRUE(rig->auxiliaryMidiInputIds().empty());
}

TEST_F(MainApplicationOSCControllerTest, SensorDeviceCommandsReportFailures) {
    // No sensor device has been started yet, so there is nothing to stop and the command reports
    // failure.
    command("/control/sn-stop");
    EXPECT_EQ(reply(), kFailed);
    // A name inside the test's own fresh folder cannot clash with a real device on the machine.
    const std::string missing = folder.child("no-such-device").getFullPathName().toStdString();
    command("/control/sn-start", "s", missing.c_str());
    EXPECT_EQ(reply(), kFailed);
    EXPECT_EQ(rig->deviceErrorMessage(), "Failed to open");

    command("/control/sn-list-devices");
    const std::string listing = reply();
    const auto devices = rig->listSensorDevices();
    std::string expected = "/sonatiles/control/sn-list-devices/result i";
    // The expected text is built from whatever devices this machine has, one "s" for each. Two
    // devices a and b give "iss 2 a b", and none gives "i 0".
    expected += std::string(devices.size(), 's') + " " + std::to_string(devices.size());
    for (const std::string& device : devices)
        expected += " " + device;
    EXPECT_EQ(listing, expected);

    command("/control/sn-autodetect");
    EXPECT_EQ(reply(), kOk);
    EXPECT_TRUE(rig->octaveAutodetectActive());
    command("/control/sn-autodetect-stop");
    EXPECT_EQ(reply(), kOk);
    EXPECT_FALSE(rig->octaveAutodetectActive());
}

TEST_F(MainApplicationOSCControllerTest, PresetsSaveLoadAndClear) {
    rig->addZone();
    // An unusual range on the second zone, so that the load further down can be seen to restore
    // the zone's contents and not just the number of zones.
    rig->zone(1)->setNoteRange(30, 40);
    const std::string path = folder.child("a.snpreset").getFullPathName().toStdString();
    command("/control/preset-save", "s", path.c_str());
    EXPECT_EQ(reply(), kOk);
    EXPECT_TRUE(folder.child("a.snpreset").existsAsFile());

    command("/control/preset-clear");
    EXPECT_EQ(reply(), kOk);
    EXPECT_EQ(rig->zoneCount(), 1);

    command("/control/preset-load", "s", path.c_str());
    EXPECT_EQ(reply(), kOk);
    ASSERT_EQ(rig->zoneCount(), 2);
    EXPECT_EQ(rig->zone(1)->noteMin(), 30);

    const std::string missing = folder.child("missing.snpreset").getFullPathName().toStdString();
    command("/control/preset-load", "s", missing.c_str());
    EXPECT_EQ(reply(), kFailed);
    // A failed load must leave the current zones alone; clearing them before the file is found to
    // be readable would break this.
    EXPECT_EQ(rig->zoneCount(), 2);
}

TEST_F(MainApplicationOSCControllerTest, WithOutputOffCommandsActButAnswerNothing) {
    rig->setOscSendEnabled(false);
    command("/control/add-segment");
    command("/control/list-midi-in");
    command("/control/segment1/list-mappings");
    // No reply can be waited for here, so the queue itself is watched. Output may be switched back
    // on only after this, or commands still queued would answer after all.
    settle();
    // The first command took effect despite the silence, which also means that segment1 in the
    // third command addressed a zone that existed.
    EXPECT_EQ(rig->zoneCount(), 2);
    rig->setOscSendEnabled(true);
    EXPECT_TRUE(noReplySinceLast());
}

// The same commands over real UDP: the receiver strips "/sonatiles" and the
// interface answers from the receiver's server thread.
TEST_F(MainApplicationOSCControllerTest, CommandsArriveOverUdp) {
    const int port = osctest::freeUdpPort();
    // The port is chosen before receiving is switched on, and each step reports whether it worked.
    ASSERT_TRUE(rig->setOscReceivePort(port));
    ASSERT_TRUE(rig->setOscReceiveEnabled(true));
    lo_address address = lo_address_new("127.0.0.1", std::to_string(port).c_str());
    lo_send(address, "/sonatiles/control/add-segment", "");
    EXPECT_EQ(replies.next(10000), kOk);
    lo_send(address, "/control/add-segment", ""); // no prefix: not for us
    lo_send(address, "/sonatiles/control/sn-set-lowest-midi-note", "i", 36);
    EXPECT_EQ(replies.next(10000), kOk);
    lo_address_free(address);
    // One zone to start with plus the single prefixed add-segment. The message without the prefix
    // would have made it three.
    EXPECT_EQ(rig->zoneCount(), 2);
    EXPECT_EQ(rig->sensorLowestMidiNote(), 36);
    rig->setOscReceiveEnabled(false);
}

} // namespace

namespace {

TEST_F(MainApplicationOSCControllerTest, RecordingStartsStopsAndReportsItsState) {
    const juce::File logs = folder.child("logs");
    rig->setLoggingDirectory(logs.getFullPathName().toStdString());
    const std::string status = MainApplicationOSCController::kLogStatusPath;

    command("/control/log-status");
    // The reply carries the recording flag and then the error message. The message is empty here,
    // which leaves the trailing space.
    EXPECT_EQ(reply(), status + " is 0 ");
    command("/control/log-stop");
    EXPECT_EQ(reply(), kFailed); // nothing was recording

    command("/control/log-start");
    EXPECT_EQ(reply(), kOk);
    EXPECT_TRUE(rig->loggingActive());
    command("/control/log-status");
    EXPECT_EQ(reply(), status + " is 1 ");
    // A single start opens three files in the folder, which it creates if need be.
    EXPECT_EQ(logs.findChildFiles(juce::File::findFiles, false, "*.bin").size(), 3);

    command("/control/log-stop");
    EXPECT_EQ(reply(), kOk);
    EXPECT_FALSE(rig->loggingActive());

    // A folder that cannot be made: the failure and its message.
    const juce::File blocker = folder.child("blocker");
    // An ordinary file stands where the parent folder would have to be, so creating "blocker/logs"
    // fails.
    ASSERT_TRUE(blocker.replaceWithText("x"));
    rig->setLoggingDirectory(blocker.getChildFile("logs").getFullPathName().toStdString());
    command("/control/log-start");
    EXPECT_EQ(reply(), kFailed);
    command("/control/log-status");
    // The flag reads 1 even though the start failed: recording counts as switched on, with the
    // error kept beside it. That is why the log-stop below succeeds.
    EXPECT_EQ(reply(), status + " is 1 " + rig->loggingErrorMessage());
    EXPECT_NE(rig->loggingErrorMessage().find("blocker"), std::string::npos);
    command("/control/log-stop");
    EXPECT_EQ(reply(), kOk);
}

TEST_F(MainApplicationOSCControllerTest, AppStatusFollowsTheMenusState) {
    rig->setLoggingDirectory(folder.child("logs").getFullPathName().toStdString());
    const std::string path = MainApplicationOSCController::kAppStatusPath;
    // Builds the reply as three pairs of a name and a 64-bit integer, types "s" and "h", in a
    // fixed order.
    auto expected = [&](int generation, int experimental, int logging) {
        return path + " shshsh deviceListGeneration " + std::to_string(generation) +
               " experimentalMappings " + std::to_string(experimental) + " logging " +
               std::to_string(logging);
    };
    // Only the difference matters: the count is read first and a rescan must raise it by exactly
    // one, whatever it started at.
    const int generation = rig->deviceListGeneration();
    command("/control/app-status");
    EXPECT_EQ(reply(), expected(generation, 0, 0));

    rig->rescanDevices();
    rig->setExperimentalMappingsEnabled(true);
    ASSERT_TRUE(rig->startLogging());
    command("/control/app-status");
    EXPECT_EQ(reply(), expected(generation + 1, 1, 1));
    rig->stopLogging();
}

TEST_F(MainApplicationOSCControllerTest, KeyDivisionCommandsReachTheFactoryThroughItsZone) {
    MidiKeyboardSegment* zone = rig->zone(0);
    ASSERT_NE(zone, nullptr);
    auto* factory = new SonatileKeyDivisionMappingFactory(rig->keyboard(), *zone);
    zone->addMappingFactory(factory, true);
    // A mapping is addressed by its factory's short name below its zone's path, so the test asks
    // the factory for the name instead of spelling it out.
    const std::string prefix = "/control/segment0/mapping/" + factory->getShortName();

    command((prefix + "/set-tuning").c_str(), "i", 2);
    EXPECT_EQ(reply(), kOk);
    EXPECT_EQ(factory->tuning(), 2);
    // A value out of range is refused and must not disturb the setting; the tuning is still 2 when
    // checked again at the end.
    command((prefix + "/set-tuning").c_str(), "i", 9);
    EXPECT_EQ(reply(), kFailed);
    command((prefix + "/set-detection-mode").c_str(), "i", 1);
    EXPECT_EQ(reply(), kOk);
    command((prefix + "/set-retrigger").c_str(), "i", 1);
    EXPECT_EQ(reply(), kOk);
    EXPECT_EQ(factory->tuning(), 2);
    EXPECT_EQ(factory->detectionMode(), 1);
    EXPECT_TRUE(factory->retrigger());
}

} // namespace

// The commands run on the message thread, in the order they arrived, and the
// receiver's thread only queues them.
namespace {

TEST_F(MainApplicationOSCControllerTest,
       CommandsQueuedFromAnotherThreadRunInOrderOnTheMessageThread) {
    const int zones = rig->zoneCount();
    // The receiver's thread hands the commands over without waiting for the
    // message thread, which does not run its loop meanwhile.
    auto delivered = std::async(std::launch::async, [this] {
        int handled = 0;
        for (int note : {24, 36, 48})
            handled += command("/control/sn-set-lowest-midi-note", "i", note) ? 1 : 0;
        handled += command("/control/add-segment") ? 1 : 0;
        return handled;
    });
    // The message loop stands still during this wait, so a delivery that needed the message thread
    // to act would not finish in time.
    ASSERT_EQ(delivered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(delivered.get(), 4);
    // All four were accepted but none has run, as the unchanged zone count confirms. They start
    // running only when reply() pumps the loop.
    EXPECT_EQ(rig->pendingControlCommands(), 4u);
    EXPECT_EQ(rig->zoneCount(), zones);

    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(reply(), kOk);
    // The last of 24, 36 and 48, as expected if the commands ran in the order they were queued.
    EXPECT_EQ(rig->sensorLowestMidiNote(), 48);
    EXPECT_EQ(rig->zoneCount(), zones + 1);
}

TEST_F(MainApplicationOSCControllerTest, AFloodBeyondTheQueuesBoundIsDroppedWithOneLine) {
    // With output off the flood leaves no replies behind, so the reply read at the end belongs to
    // the last command alone.
    rig->setOscSendEnabled(false);
    const int limit = static_cast<int>(MainApplicationOSCController::kMaxPendingCommands);
    // Commands 0 .. limit - 1 are queued; the last one sets octave 3 (36).
    auto noteFor = [limit](int i) { return i == limit - 1 ? 36 : 12 * (1 + i % 10); };
    ::testing::internal::CaptureStderr();
    // noteFor() cycles through valid octaves: 0 gives 12, 9 gives 120 and 10 gives 12 again. The
    // six commands over the limit carry 120, also a valid note, so if one of them ran the final
    // value would show it.
    for (int i = 0; i < limit + 6; ++i)
        command("/control/sn-set-lowest-midi-note", "i", i < limit ? noteFor(i) : 120);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rig->pendingControlCommands(), MainApplicationOSCController::kMaxPendingCommands);
    // Six commands are dropped but only one line is written, so a flood of messages does not
    // become a flood of log output.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;

    settle();
    EXPECT_EQ(rig->sensorLowestMidiNote(), 36); // the dropped ones never ran
    rig->setOscSendEnabled(true);
    // Once the queue has drained, new commands are accepted again.
    command("/control/sn-set-lowest-midi-note", "i", 60);
    EXPECT_EQ(reply(), kOk);
    EXPECT_EQ(rig->sensorLowestMidiNote(), 60);
}

TEST_F(MainApplicationOSCControllerTest, CommandsStillQueuedWhenTheControllerGoesAreDropped) {
    TempFolder other;
    {
        // A second controller in its own folder and scope, destroyed at the closing brace while
        // its three commands are still queued.
        ControllerRig doomed(other.path());
        for (const char* path :
             {"/control/add-segment", "/control/status", "/control/segment0/set-range"})
            EXPECT_TRUE(deliverControlCommand(*doomed, path, "ii", 40, 50));
        EXPECT_EQ(doomed->pendingControlCommands(), 3u);
    }
    // The message loop runs after the controller has gone: nothing of it runs.
    EXPECT_TRUE(noReplySinceLast());
}

} // namespace
