/*
 * Drives a MIDI input controller through fake ports and checks what its zones send. A message
 * injected on an input port goes to the controller, which offers it to its zones; a zone that
 * accepts it sends through the shared router to an output device, where the fake ports record the
 * bytes. The zones must have a router and an enabled output before anything can be recorded, so
 * the fixture sets the router first and its helper enables an output per zone. Further tests cover
 * port roles, editing the zone list, saving and loading it as XML, the binary log, and routing
 * while other threads edit zones.
 */
#include "midi/MidiInputController.h"

#include "keyboard/PianoKeyboard.h"
#include "mappings/OscMidiConverter.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "osc/OscMessage.h"

#include "midi/CapturingMidiPorts.h"
#include "midi/ZoneTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace zone_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = CapturingMidiPorts::Bytes;

namespace {

class InputControllerTest : public ::testing::Test {
protected:
    // Zones take over the router the controller holds when they are added, so it is set before a
    // test body can add one.
    void SetUp() override { controller.setMidiOutputRouter(&router); }

    // A passthrough zone that retransmits everything, on router zone
    // `number`, whose output is device `number`.
    MidiKeyboardSegment* addZone(int number, int lowest, int highest, int mask) {
        // The number becomes the zone's output port, so the router has to be enabled under the
        // same number below.
        MidiKeyboardSegment* zone = controller.addSegment(number);
        zone->setNoteRange(lowest, highest);
        zone->setChannelMask(mask);
        zone->setModePassThrough();
        // A passthrough zone drops the keyboard's pitch wheel unless this is set, and the pitch
        // wheel routing case would then see no output.
        zone->setUsesKeyboardPitchWheel(true);
        // EXPECT is used because the ASSERT macros return without a value and so do not compile in
        // a function that returns a pointer.
        EXPECT_TRUE(router.enablePort(number, number));
        return zone;
    }

    // The order of these members matters: the router and the controller are built from references
    // to the ones above them, and destruction runs in reverse, so the controller goes first.
    PianoKeyboard keyboard;
    CapturingMidiPorts ports;
    MidiOutputRouter router{ports};
    MidiInputController controller{keyboard, ports};
};

// One injected message and, for each of three overlapping zones, whether it should produce any
// output. The zones are numbered 0 to 2 in the order of the flags.
struct RouteCase {
    const char* name;
    Bytes message;
    bool toFirst;  // zone 48-72, all channels
    bool toSecond; // zone 60-84, channel 1 only
    bool toThird;  // zone 0-127, no channel
};

class RoutingTest : public InputControllerTest, public ::testing::WithParamInterface<RouteCase> {};

// Only the presence of output is compared, not its bytes, so a case states which zones accept a
// message and nothing about how they transform it.
TEST_P(RoutingTest, ByChannelMaskAndRange) {
    const RouteCase& c = GetParam();
    // Bit n of the mask admits channel n + 1. 0xFFFF takes all sixteen channels, 0x0001 takes
    // channel 1 alone, and 0 takes none, so the third zone can react only to messages that carry
    // no channel.
    addZone(0, 48, 72, 0xFFFF);
    addZone(1, 60, 84, 0x0001);
    addZone(2, 0, 127, 0);
    ASSERT_TRUE(controller.enablePort(0, true));
    const juce::MidiMessage message(c.message.data(), static_cast<int>(c.message.size()));
    // A zone sends a note-off only for a note it sounds: the note is struck
    // first, on the same channel, and what it sent is left out.
    if (message.isNoteOff()) {
        ASSERT_TRUE(
            ports.inject(0, juce::MidiMessage::noteOn(message.getChannel(), message.getNoteNumber(),
                                                      juce::uint8(100))));
        ports.clearSent();
    }
    // The message enters at input port 0, while the outputs read below are devices 0 to 2, one for
    // each zone.
    ASSERT_TRUE(ports.inject(0, message));
    EXPECT_EQ(!ports.sent(0).empty(), c.toFirst);
    EXPECT_EQ(!ports.sent(1).empty(), c.toSecond);
    EXPECT_EQ(!ports.sent(2).empty(), c.toThird);
}

// The low four bits of a status byte are the channel counted from 0, so 0x91 is channel 2: the
// first zone accepts note 60 there, and the second refuses it although 60 lies in its range.
// Aftertouch obeys the range like a note, since 50 is inside 48-72 but below 60. The pitch wheel
// has no note, so only the mask decides, and 0xF8 has no channel either, so even the zone with an
// empty mask passes it.
INSTANTIATE_TEST_SUITE_P(
    InputController, RoutingTest,
    ::testing::Values(
        RouteCase{"Note60Channel1", midiBytes({0x90, 60, 100}), true, true, false},
        RouteCase{"Note60Channel2", midiBytes({0x91, 60, 100}), true, false, false},
        RouteCase{"Note40", midiBytes({0x90, 40, 100}), false, false, false},
        RouteCase{"NoteOff80", midiBytes({0x80, 80, 0}), false, true, false},
        RouteCase{"Aftertouch50", midiBytes({0xA0, 50, 1}), true, false, false},
        RouteCase{"PitchWheelIgnoresTheRange", midiBytes({0xE0, 0, 64}), true, true, false},
        RouteCase{"SystemMessageReachesEveryZone", midiBytes({0xF8}), true, true, true},
        RouteCase{"SysExIsIgnored", midiBytes({0xF0, 0x7E, 0xF7}), false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InputControllerTest, PrimaryAndAuxiliaryPorts) {
    EXPECT_FALSE(controller.enablePort(-1, true));
    ASSERT_TRUE(controller.enablePort(3, false));
    EXPECT_FALSE(controller.enablePort(3, false)); // already open
    // Opening an auxiliary port again fails, but asking for it as primary changes its role. The
    // single input record below shows that the device was not opened a second time.
    ASSERT_TRUE(controller.enablePort(3, true));   // made primary without reopening
    EXPECT_EQ(controller.primaryPort(), 3);
    EXPECT_EQ(ports.inputRecords().size(), 1u);
    // Asking for the current primary port as primary again counts as success, unlike the repeated
    // auxiliary request above.
    EXPECT_TRUE(controller.enablePort(3, true));

    ASSERT_TRUE(controller.enablePort(2, false));
    ASSERT_TRUE(controller.enablePort(0, false));
    // The ports were opened as 2 then 0, yet they are listed in ascending order.
    EXPECT_THAT(controller.auxiliaryPorts(), ElementsAre(0, 2));

    ASSERT_TRUE(controller.enablePort(1, true)); // the old primary is closed
    EXPECT_EQ(controller.primaryPort(), 1);
    EXPECT_THAT(controller.auxiliaryPorts(), ElementsAre(0, 2));
    // Ports 0 and 2 stay open as auxiliaries and port 1 is the primary; port 3 lost the primary
    // role and was closed, not demoted to an auxiliary.
    EXPECT_EQ(ports.openInputCount(), 3);

    // The argument true spares the primary port, so port 1 is the one input still open.
    controller.disableAllPorts(true);
    EXPECT_EQ(ports.openInputCount(), 1);
    EXPECT_EQ(controller.primaryPort(), 1);
    EXPECT_THAT(controller.auxiliaryPorts(), IsEmpty());

    controller.disablePort(1);
    EXPECT_EQ(controller.primaryPort(), -1);
    EXPECT_EQ(ports.openInputCount(), 0);
    // Records outlive the closing of their device, so this covers ports closed by replacement, by
    // disableAllPorts and by disablePort alike.
    for (const auto& record : ports.inputRecords()) {
        EXPECT_TRUE(record.started);
        EXPECT_TRUE(record.stopped);
    }
}

TEST_F(InputControllerTest, PortsThatCannotBeOpened) {
    // Port 1 exists but refuses to open, while port 9 lies beyond the four available devices. Both
    // give false, and the failed primary request leaves the primary port at -1.
    ports.failingInputs = {1};
    EXPECT_FALSE(controller.enablePort(1, true));
    EXPECT_FALSE(controller.enablePort(9, false));
    EXPECT_EQ(controller.primaryPort(), -1);
    EXPECT_EQ(controller.deviceName(2), "In C");
    // An index without a device gives an empty name, and an unknown name gives the index -1.
    EXPECT_EQ(controller.deviceName(4), "");
    EXPECT_EQ(controller.deviceIndex("In D"), 3);
    EXPECT_EQ(controller.deviceIndex("nope"), -1);
    EXPECT_EQ(controller.availableMidiDevices().size(), 4u);
}

TEST_F(InputControllerTest, AuxiliaryPortsFeedTheSameRouting) {
    addZone(0, 0, 127, 0xFFFF);
    ASSERT_TRUE(controller.enablePort(0, true));
    ASSERT_TRUE(controller.enablePort(2, false));
    // The message arrives on an auxiliary port, yet it reaches the same zone that the primary port
    // would feed.
    ports.inject(2, juce::MidiMessage::noteOn(1, 64, juce::uint8(10)));
    EXPECT_THAT(ports.sent(0), ElementsAre(midiBytes({0x90, 64, 10})));
}

TEST_F(InputControllerTest, ZoneListOperations) {
    MidiKeyboardSegment* first = controller.addSegment(5);
    // These are the settings of a new zone before anything configures it; only the output port
    // comes from the argument.
    EXPECT_EQ(first->noteMin(), 12);
    EXPECT_EQ(first->noteMax(), 127);
    EXPECT_EQ(first->channelMask(), 0xFFFF);
    EXPECT_EQ(first->outputPort(), 5);
    EXPECT_EQ(first->midiOutputRouter(), &router);
    MidiKeyboardSegment* second = controller.addSegment(6);
    EXPECT_EQ(controller.segmentCount(), 2);
    EXPECT_EQ(controller.segment(1), second);
    EXPECT_EQ(controller.segment(2), nullptr);
    const int counter = controller.segmentsChangeCounter();

    // Zones can be removed by index or by pointer. With two zones the valid indices are 0 and 1,
    // so 2 is refused.
    EXPECT_FALSE(controller.removeSegment(2));
    EXPECT_TRUE(controller.removeSegment(first));
    EXPECT_FALSE(controller.removeSegment(first));
    // Removing a zone moves the later ones down, so an index is valid only until the next removal.
    EXPECT_EQ(controller.segment(0), second);
    EXPECT_TRUE(controller.removeSegment(0));
    EXPECT_EQ(controller.segmentCount(), 0);
    // The test asks only that the counter has grown, not by how much.
    EXPECT_GT(controller.segmentsChangeCounter(), counter);

    MidiOutputRouter other(ports);
    controller.addSegment(0);
    // A new router is passed on to zones that already exist, not just to those added later.
    controller.setMidiOutputRouter(&other);
    EXPECT_EQ(controller.segment(0)->midiOutputRouter(), &other);
}

TEST_F(InputControllerTest, ControlCommandsByZoneIndex) {
    controller.addSegment(0);
    Command args;
    args.i(40).i(50);
    EXPECT_EQ(resultCode(controller.segmentControlMessage(0, "/set-range", args.types(),
                                                          args.count(), args.values(), nullptr)),
              0);
    EXPECT_EQ(controller.segment(0)->noteMin(), 40);
    // An index without a zone gives a null reply, which differs from the -1 result a zone returns
    // for a command it cannot handle.
    EXPECT_EQ(controller.segmentControlMessage(1, "/set-range", args.types(), args.count(),
                                               args.values(), nullptr),
              nullptr);
}

TEST_F(InputControllerTest, SegmentsXmlRoundTrip) {
    MidiKeyboardSegment* a = controller.addSegment(0);
    a->setModePolyphonic();
    a->setPolyphony(4);
    MidiKeyboardSegment* b = controller.addSegment(1);
    b->setNoteRange(20, 30);
    b->setOutputTransposition(5);

    const std::unique_ptr<juce::XmlElement> xml = controller.segmentsXml();
    EXPECT_EQ(xml->getTagName(), "KeyboardSegments");
    EXPECT_EQ(xml->getNumChildElements(), 2);

    MidiInputController loaded(keyboard, ports);
    // The router is not part of the XML. The loading controller hands its own to the zones it
    // creates, which the last check confirms.
    loaded.setMidiOutputRouter(&router);
    ASSERT_TRUE(loaded.loadSegmentsFromXml(*xml));
    ASSERT_EQ(loaded.segmentCount(), 2);
    EXPECT_EQ(loaded.segment(0)->mode(), MidiKeyboardSegment::ModePolyphonic);
    EXPECT_EQ(loaded.segment(0)->polyphony(), 4);
    EXPECT_EQ(loaded.segment(1)->outputPort(), 1);
    EXPECT_EQ(loaded.segment(1)->noteMin(), 20);
    EXPECT_EQ(loaded.segment(1)->outputTransposition(), 5);
    EXPECT_EQ(loaded.segment(1)->midiOutputRouter(), &router);
}

TEST_F(InputControllerTest, FailedZoneLoadLeavesNoZones) {
    controller.addSegment(0);
    controller.addSegment(1);
    controller.addSegment(2);
    std::unique_ptr<juce::XmlElement> xml = controller.segmentsXml();
    // The first zone can still be loaded and the second cannot, so the failure comes when part of
    // the list has already been built.
    xml->getChildElement(1)->deleteAllChildElementsWithTagName("Properties");

    ASSERT_FALSE(controller.loadSegmentsFromXml(*xml));
    // Neither the zones that were there before the load nor the one loaded ahead of the failure
    // survive.
    EXPECT_EQ(controller.segmentCount(), 0);
    // No zone is left registered with the hub either.
    EXPECT_TRUE(controller.loadSegmentsFromXml(juce::XmlElement("KeyboardSegments")));
    EXPECT_EQ(controller.segmentCount(), 0);
}

TEST_F(InputControllerTest, MidiLogRecords) {
    const juce::File dir =
        juce::File::createTempFile("midilog").getSiblingFile(juce::Uuid().toString());
    ASSERT_TRUE(dir.createDirectory());
    // The destructor removes the directory even when an ASSERT returns from the test early.
    struct Cleanup {
        juce::File dir;
        ~Cleanup() { dir.deleteRecursively(); }
    } cleanup{dir};

    ASSERT_TRUE(controller.enablePort(0, true));
    ports.inject(0, juce::MidiMessage(0xF8)); // not logging yet
    controller.createLogFile("midiLog_1.bin", dir.getFullPathName().toStdString());
    EXPECT_TRUE(controller.logFileCreated());
    controller.setLogging(true);
    ports.inject(0, juce::MidiMessage::noteOn(2, 61, juce::uint8(99)));
    ports.inject(0, juce::MidiMessage(0xFE));
    // The SysEx message is sent while logging is on, but it adds no record, as the file size below
    // shows.
    const juce::uint8 sysex[] = {0xF0, 0x01, 0xF7};
    ports.inject(0, juce::MidiMessage(sysex, 3));
    controller.setLogging(false);
    controller.closeLogFile();
    EXPECT_FALSE(controller.logFileCreated());

    juce::MemoryBlock data;
    ASSERT_TRUE(dir.getChildFile("midiLog_1.bin").loadFileAsData(data));
    // A record takes 20 bytes: an 8-byte time and three 4-byte integers for the status and two
    // data bytes. The note-on and 0xFE make 2 x 20 = 40; 0xF8 came before logging started.
    ASSERT_EQ(data.getSize(), 40u);
    const auto* bytes = static_cast<const char*>(data.getData());
    // The integers are stored in little-endian order. Copying the bytes avoids reading an integer
    // through a char pointer that may not be aligned for it.
    const auto int32At = [bytes](int offset) {
        std::int32_t v;
        std::memcpy(&v, bytes + offset, 4);
        return juce::ByteOrder::swapIfBigEndian(v);
    };
    double time;
    std::memcpy(&time, bytes, 8);
    EXPECT_GE(time, 0.0);
    // Channel 2 is stored as 1 in the low four bits, hence 0x91.
    EXPECT_EQ(int32At(8), 0x91);
    EXPECT_EQ(int32At(12), 61);
    EXPECT_EQ(int32At(16), 99);
    // The second record starts at byte 20, so its status is at 20 + 8 = 28. A one-byte message has
    // no data, and both data fields hold 0.
    EXPECT_EQ(int32At(28), 0xFE);
    EXPECT_EQ(int32At(32), 0);
    EXPECT_EQ(int32At(36), 0);

    // A directory that cannot hold the file loses the records silently.
    controller.createLogFile("x.bin", dir.getChildFile("missing").getFullPathName().toStdString());
    EXPECT_FALSE(controller.logFileCreated());
}

} // namespace

namespace {

// The MIDI input thread routes notes, a mapping thread feeds a converter and
// the message thread edits zones and their settings, all at once. Every path
// takes its locks in the same order, so this finishes (a deadlock would hang
// the test until its timeout) and nothing is touched after deletion.
TEST_F(InputControllerTest, ConcurrentRoutingConverterAndZoneEdits) {
    // The control registered on the converter and the messages from the mapping thread must use
    // this same path, or the converter would receive nothing.
    const char* const path = "/sonatiles/mapping/segment0/stress";
    MidiKeyboardSegment* zone = addZone(0, 0, 127, 0xFFFF);
    zone->setModePolyphonic();
    zone->setPolyphony(4);
    zone->setVoiceStealingEnabled(true);
    OscMidiConverter* converter = zone->acquireConverter(128);
    converter->setOutputRange(-1, -1, -1, -1, false);
    converter->addControl(path, 0.0f, 0.0f, 0.0f, OscMidiConverter::kOutOfRangeClip);
    ASSERT_TRUE(controller.enablePort(0, true));

    // Both worker threads read this flag while the test thread writes it, so it has to be atomic.
    std::atomic<bool> stop{false};
    std::thread midi([&] {
        for (int i = 0; !stop.load(); ++i) {
            const int note = 60 + i % 12;
            ports.inject(0, juce::MidiMessage::noteOn(1, note, juce::uint8(100)));
            ports.inject(0, juce::MidiMessage::noteOff(1, note, juce::uint8(0)));
        }
    });
    std::thread mapping([&] {
        for (int i = 0; !stop.load(); ++i)
            keyboard.sendMessage(path, "if", 60 + i % 12, 0.1 * (i % 10));
    });
    // No ASSERT may be used while the threads run: it would return early, and destroying a
    // std::thread that has not been joined ends the program.
    for (int i = 0; i < 100; ++i) {
        // The polyphony runs through 1 to 8 while notes are being played, so the set of channels
        // changes under the MIDI thread.
        zone->setPolyphony(1 + i % 8);
        // This zone lives for one pass only, so the MIDI thread may meet it in the list at any
        // stage between its addition and its removal.
        MidiKeyboardSegment* extra = controller.addSegment(1);
        extra->setModePolyphonic();
        extra->acquireConverter(7);
        extra->releaseConverter(7);
        controller.removeSegment(extra);
    }
    // The flag is set before the joins because both loops run until they see it.
    stop.store(true);
    midi.join();
    mapping.join();
    // The converter is released only after both threads have ended.
    zone->releaseConverter(128);
    EXPECT_EQ(controller.segmentCount(), 1);
}

} // namespace
