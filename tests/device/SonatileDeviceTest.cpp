/*
 * Checks the device class at byte level: the tests write raw protocol frames into a
 * pseudo-terminal and compare the exact bytes that come back. Most of them follow one path: the
 * fixture opens the port, a status payload identifies the device, scanning starts, and centroid
 * frames then turn into touches on the keyboard. Bytes read from the terminal are consumed, so the
 * helpers take the status and start commands out before a test looks at what follows. Scanning
 * runs on background threads, which is why results are polled with waitFor and not checked at
 * once. The LED tests also cover what happens to commands queued before, during and without a
 * scan.
 */
#include "DeviceTestSupport.h"

#include "../keyboard/KeyboardTestSupport.h"
#include "ThreadSleeps.h"

#include "device/SonatileDevice.h"
#include "keyboard/KeyboardDisplay.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using test_support::threadSleeps;

// Commands share one framing: FE 00 opens, the command code follows, and FE FF closes.
const Bytes kStatusCommand = {0xFE, 0x00, 0x00, 0xFE, 0xFF};
const Bytes kStartCommand = {0xFE, 0x00, 0x80, 0xFE, 0xFF};
const Bytes kStopCommand = {0xFE, 0x00, 0x81, 0xFE, 0xFF};
const Bytes kAllLedsOff = {0xFE, 0x00, 0xA9, 0xFE, 0xFF};

// The setRGBLEDColor command, written from the protocol: FE 00 A8, board * 64
// + led, the three 12-bit colours packed into 4.5 bytes, every 0xFE doubled,
// FE FF.
Bytes ledColourCommand(int board, int led, int red, int green, int blue) {
    // Colours are packed high bits first, with green's top four bits sharing a byte with red's low
    // four. For board 3, LED 24 and colours ABC, 123, FFF in hex, the address is 3 * 64 + 24 = 216
    // (D8), followed by AB C1 23 FF F0.
    const Bytes payload = {static_cast<std::uint8_t>(board * 64 + led),
                           static_cast<std::uint8_t>(red >> 4),
                           static_cast<std::uint8_t>(((red & 0xF) << 4) | (green >> 8)),
                           static_cast<std::uint8_t>(green & 0xFF),
                           static_cast<std::uint8_t>(blue >> 4),
                           static_cast<std::uint8_t>((blue & 0xF) << 4)};
    Bytes out = {0xFE, 0x00, 0xA8};
    // Only payload bytes are doubled. The 0xFE in the opening and closing pairs has to stay
    // single, or the receiver would take it for data.
    for (const std::uint8_t b : payload) {
        out.push_back(b);
        if (b == 0xFE)
            out.push_back(0xFE);
    }
    return out + Bytes{0xFE, 0xFF};
}

// A colour component that setLedColour scales to exactly `value` (0-4095).
float component(int value) {
    // The extra half keeps float rounding from dropping the result to the next lower integer: 254
    // becomes 254.5 / 4095, which scales back to about 254.5 and is cut to 254.
    return (static_cast<float>(value) + 0.5f) / 4095.0f;
}

// A device on a pseudo-terminal that the test plays byte by byte.
class SonatileDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pty.isOpen());
        // The device is created only once the keyboard's scheduler clock runs.
        ASSERT_TRUE(waitFor([this] { return keyboard.scheduler().isClockRunning(); }));
        device = std::make_unique<SonatileDevice>(&keyboard);
        ASSERT_TRUE(device->openPort(pty.path()));
    }
    void TearDown() override { device.reset(); }

    // Answers the status command with this payload; returns queryStatus().
    bool identify(const Bytes& payload) {
        // The answer is sent before the question. The terminal buffers it, so no second thread is
        // needed, but this relies on queryStatus() not discarding input that is already waiting.
        pty.send(deviceFrame(0x00, payload));
        const bool result = device->queryStatus();
        // Reading the command also clears it away, so later receive calls see only what the test
        // itself causes.
        EXPECT_EQ(pty.receive(100), kStatusCommand);
        return result;
    }
    bool identifyStandard(bool rgb = false) {
        // Two boards with all 13 sensor bits set (0x1FFF) cover the notes from 48 upwards without
        // gaps.
        return identify(statusPayload(2, 2, 0, rgb ? kRgbFlag : 0, {0x1FFF, 0x1FFF}, 0));
    }
    // A fatal assertion here leaves only this helper, not the calling test. The start command is
    // consumed as well, so it does not turn up in later comparisons.
    void start() {
        ASSERT_TRUE(device->startAutoGather());
        EXPECT_EQ(pty.receiveAtLeast(kStartCommand.size(), 2000), kStartCommand);
    }
    bool touched(int note) { return keyboard.key(note)->touchIsActive(); }
    // The history is read through readTouchHistory because the I/O thread may be adding to it
    // during a scan.
    unsigned int historySize(int note) {
        return readTouchHistory(keyboard, note,
                                [](const Node<KeyTouchFrame>& h) { return h.size(); });
    }

    PianoKeyboard keyboard;
    TestPty pty;
    std::unique_ptr<SonatileDevice> device;
};

// ---- Identification ----

struct IdentityCase {
    const char* name;
    // The payload is unescaped; identify() wraps it in a frame. The fields after it are the values
    // expected from parsing.
    Bytes payload;
    int hardware, software, octaves, offset, lowestSensed;
    bool rgb;
};

class DeviceIdentification : public SonatileDeviceTest,
                             public ::testing::WithParamInterface<IdentityCase> {};

// Runs once for each identity case, on a freshly opened device.
TEST_P(DeviceIdentification, RecognisesTheDevice) {
    const IdentityCase& c = GetParam();
    ASSERT_TRUE(identify(c.payload));
    EXPECT_EQ(device->hardwareVersion(), c.hardware);
    EXPECT_EQ(device->softwareVersion(), c.software);
    EXPECT_EQ(device->octaveCount(), c.octaves);
    EXPECT_EQ(device->keyOffset(), c.offset);
    EXPECT_EQ(device->lowestSensedNote(), c.lowestSensed);
    EXPECT_EQ(device->hasRgbLeds(), c.rgb);
}

// The lowest sensed note comes from the first set bit of the masks: 0x1FFE gives 48 + 1 = 49 and
// 0x1FE0 gives 48 + 5 = 53. The first case reports RGB LEDs without the flag, since software below
// 2 is assumed to have them. In the last case the minor version is 0, so the key offset byte of 1
// is ignored and 0 is expected.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceIdentification,
    ::testing::Values(IdentityCase{"Hardware1", statusPayload(1, 1, 0, 0, {0x1FFE, 0x1FFF}), 1, 1,
                                   2, 0, 49, true},
                      IdentityCase{"Hardware2",
                                   statusPayload(2, 2, 0, kRgbFlag, {0x1FFF, 0x1FFF, 0x1FFF}, 0), 2,
                                   2, 3, 0, 48, true},
                      IdentityCase{"Software21KeyOffset",
                                   statusPayload(2, 2, 1, 0, {0x1FE0, 0x1FFF}, 5), 2, 2, 2, 5, 53,
                                   false},
                      // Status bytes equal to 0xFE arrive escaped.
                      IdentityCase{"EscapedStatusBytes", statusPayload(2, 2, 0, 0xFE, {0x1FFE}, 1),
                                   2, 2, 1, 0, 49, true}),
    [](const auto& info) { return std::string(info.param.name); });

// With offset 5 the first board spans notes 48 + 5 to 48 + 17. Key 7 keeps its place at 48 + 7,
// key 3 lies below the offset and moves up an octave to 48 + 15, and the extra key 12 becomes the
// top note, 48 + 17.
TEST_F(SonatileDeviceTest, Software21OffsetNumbersTheKeysOfEachBoard) {
    ASSERT_TRUE(identify(statusPayload(2, 2, 1, 0, {0x1FE0, 0x1FFF}, 5)));
    start();
    pty.send(deviceFrame(
        0x10, centroidPayload(
                  0, 1, {{12, oneTouch(0x100)}, {3, oneTouch(0x100)}, {7, oneTouch(0x100)}})));
    EXPECT_TRUE(
        waitFor([this] { return touched(48 + 17) && touched(48 + 15) && touched(48 + 7); }));
}

TEST_F(SonatileDeviceTest, StatusSkipsFramesThatArriveBeforeIt) {
    // A centroid frame left over from an earlier scan and two stray bytes come before the status.
    // They must be skipped, and the touch inside that frame must not reach the keyboard, as the
    // last check shows.
    pty.send(deviceFrame(0x10, centroidPayload(0, 5, {{0, oneTouch(0x100)}})) + Bytes{0x01, 0x02} +
             deviceFrame(0x00, statusPayload(2, 2, 0, 0, {0x1FFF}, 0)));
    EXPECT_TRUE(device->queryStatus());
    EXPECT_EQ(device->octaveCount(), 1);
    EXPECT_FALSE(touched(48));
}

TEST_F(SonatileDeviceTest, NoAnswerWithinTheDeadlineIsNotRecognised) {
    const double before = juce::Time::getMillisecondCounterHiRes();
    EXPECT_FALSE(device->queryStatus());
    const double elapsed = juce::Time::getMillisecondCounterHiRes() - before;
    // The lower bound shows that the query really waits for an answer. The upper bound is loose so
    // that a slow machine does not fail the test.
    EXPECT_GE(elapsed, 240.0);
    EXPECT_LT(elapsed, 5000.0);
    EXPECT_EQ(pty.receive(100), kStatusCommand);
    // A hardware version of -1 means that no device has been identified.
    EXPECT_EQ(device->hardwareVersion(), -1);
}

TEST_F(SonatileDeviceTest, ADeviceThatKeepsStreamingOtherFramesStillTimesOut) {
    // These frames are well formed but carry code 0x10, so none of them may be taken as the answer
    // or keep the query going for good.
    Bytes stream;
    for (int i = 0; i < 400; ++i)
        stream = stream + deviceFrame(0x10, centroidPayload(0, static_cast<std::uint32_t>(i), {}));
    pty.send(stream);
    EXPECT_FALSE(device->queryStatus());
}

TEST_F(SonatileDeviceTest, AStatusCutOffByTheDeadlineIsParsedAsCollected) {
    // FE 00 00 and a complete payload, but no end marker.
    pty.send(Bytes{0xFE, 0x00, 0x00} + statusPayload(2, 2, 0, 0, {0x1FFF, 0x1FFF}, 0));
    // With the end marker missing, the frame is never complete. When the deadline passes, the
    // collected bytes are parsed anyway, and here they form a full payload.
    EXPECT_TRUE(device->queryStatus());
    EXPECT_EQ(device->octaveCount(), 2);
}

TEST_F(SonatileDeviceTest, InvalidStatusIsNotRecognised) {
    Bytes shortMasks = statusPayload(2, 2, 0, 0, {0x1FFF}, 0);
    // Byte 4 now announces two octaves while the payload carries the mask of only one.
    shortMasks[4] = 2;
    EXPECT_FALSE(identify(shortMasks));
    EXPECT_FALSE(identify({2, 2, 0}));
    EXPECT_EQ(device->octaveCount(), 0);
}

TEST_F(SonatileDeviceTest, FrameErrorDuringStatusCountsAsPresentAndKeepsTheIdentity) {
    ASSERT_TRUE(identify(statusPayload(1, 1, 0, 0, {0x1FFF, 0x1FFF})));
    Bytes errored = deviceFrame(0x00, statusPayload(2, 2, 0, kRgbFlag, {0x1FFF}, 0));
    // Position 4 lies after the opening FE 00, the code and the first payload byte. FE FD is the
    // frame error marker, and it must not be inserted between the two halves of an escaped pair.
    errored.insert(errored.begin() + 4, {0xFE, 0xFD});
    pty.send(errored);
    device->setVerbosity(1);
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(device->queryStatus());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Warning: device present, but frame error received trying to get status.\n");
    // The damaged frame described hardware 2 with one octave. Seeing 1 and 2 here proves that its
    // contents were not taken over.
    EXPECT_EQ(device->hardwareVersion(), 1);
    EXPECT_EQ(device->octaveCount(), 2);
}

TEST_F(SonatileDeviceTest, StatusNeedsAnOpenPortAndAQuietLink) {
    device->closePort();
    EXPECT_FALSE(device->isOpen());
    EXPECT_FALSE(device->queryStatus());
    EXPECT_FALSE(device->startAutoGather());
    // Stopping is allowed at any time, even with the port closed and no scan running.
    device->stopAutoGather(true); // nothing to stop
}

// ---- Opening ----

TEST_F(SonatileDeviceTest, OpeningFailsForMissingOrBusyPorts) {
    // SetUp had already opened the pseudo-terminal. A failed open leaves the device closed and
    // does not go back to the earlier port.
    EXPECT_FALSE(device->openPort("/nonexistent/sonatiles-port"));
    EXPECT_FALSE(device->isOpen());
    ASSERT_TRUE(device->openPort(pty.path()));

    PianoKeyboard other;
    SonatileDevice second(&other);
    EXPECT_FALSE(second.openPort(pty.path())); // exclusive
    // A device registers itself as its own keyboard's LED output whether or not a port opens, and
    // the second device must not replace the first one's registration.
    EXPECT_EQ(other.ledOutput(), &second);
    EXPECT_EQ(keyboard.ledOutput(), device.get());
}

// ---- Scanning ----

TEST_F(SonatileDeviceTest, StartAndStopSendTheirCommandsAndAllNotesOff) {
    ASSERT_TRUE(identifyStandard());
    // The log collects the messages sent on this path, so the number of all-notes-off messages can
    // be checked below.
    MessageLog log(keyboard, {"/sonatiles/allnotesoff"});
    start();
    EXPECT_TRUE(device->isGathering());
    // A repeated start reports success but must neither write to the port nor send another
    // all-notes-off message.
    EXPECT_TRUE(device->startAutoGather()); // already scanning: nothing sent
    EXPECT_TRUE(pty.receive(50).empty());
    device->stopAutoGather(true);
    EXPECT_FALSE(device->isGathering());
    EXPECT_EQ(pty.receive(500), kStopCommand);
    // One message belongs to the start and one to the stop; the repeated start adds none.
    EXPECT_EQ(log.lines().size(), 2u);

    start();
    // With false the scan ends on the host side only, and nothing is written to the device.
    device->stopAutoGather(false);
    EXPECT_FALSE(device->isGathering());
    EXPECT_TRUE(pty.receive(100).empty());
}

TEST_F(SonatileDeviceTest, CentroidFramesBecomeKeyTouchesWithFrameClockTimestamps) {
    ASSERT_TRUE(identifyStandard());
    start();
    // Key 0 of board 1 is note 48 + 12 = 60. Position 0x260 is 608, and 608 / 2432 gives the
    // location 0.25.
    pty.send(deviceFrame(0x10, centroidPayload(1, 41, {{0, oneTouch(0x260, 0xFF)}})));
    ASSERT_TRUE(waitFor([this] { return touched(60); }));
    EXPECT_FLOAT_EQ(latestTouchFrame(keyboard, 60).locs[0], 0x260 / 2432.0f);
    const Timestamp first = latestTouchTimestamp(keyboard, 60);
    EXPECT_GT(first, 0.0);
    // A frame's timestamp must not lie ahead of the frame clock.
    EXPECT_LE(first, device->decoder().frameClock().now());

    // A data byte 0xFE (position 0x0FE) arrives doubled and decodes once.
    pty.send(deviceFrame(0x10, centroidPayload(1, 42, {{0, oneTouch(0x0FE)}})));
    // Waiting for the second history entry makes sure that the next checks read the new frame,
    // since the key was already touched.
    ASSERT_TRUE(waitFor([this] { return historySize(60) == 2; }));
    EXPECT_FLOAT_EQ(latestTouchFrame(keyboard, 60).locs[0], 0x0FE / 2432.0f);
    // Equal timestamps are accepted; only going backwards is wrong.
    EXPECT_GE(latestTouchTimestamp(keyboard, 60), first);

    pty.send(deviceFrame(0x10, centroidPayload(1, 43, {{0, noTouch()}})));
    EXPECT_TRUE(waitFor([this] { return !touched(60); }));
}

TEST_F(SonatileDeviceTest, SixteenBitCounterWrapKeepsTimestampsInOrder) {
    // Software 0 selects the older centroid format, whose frames are built here by
    // oldCentroidPayload with a 16-bit counter.
    ASSERT_TRUE(identify(statusPayload(1, 0, 0, 0, {0x1FFF})));
    start();
    unsigned int expected = 0;
    // The counter passes from 65535 to 0 in mid-run. Taken literally that is a jump back in time,
    // which must not show in the timestamps. The position also varies with the counter, so
    // consecutive frames differ.
    for (std::uint16_t counter : {65533, 65534, 65535, 0, 1, 2}) {
        pty.send(deviceFrame(
            0x10, oldCentroidPayload(0, counter, {{0, oneTouch(0x200 + counter % 16)}})));
        ++expected;
        // Each frame has to be in the history before the next is sent, which ties one timestamp to
        // one counter value.
        ASSERT_TRUE(waitFor([&] { return historySize(48) == expected; }));
        juce::Thread::sleep(2);
    }
    const std::vector<Timestamp> stamps =
        readTouchHistory(keyboard, 48, [](const Node<KeyTouchFrame>& h) {
            std::vector<Timestamp> all;
            // The valid indices run from beginIndex() up to but not including endIndex(), and they
            // need not start at 0.
            for (unsigned int i = h.beginIndex(); i < h.endIndex(); ++i)
                all.push_back(h.timestampAt(i));
            return all;
        });
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    EXPECT_LE(stamps.back(), device->decoder().frameClock().now());
}

TEST_F(SonatileDeviceTest, ProtocolRulesHoldOnTheLiveLink) {
    ASSERT_TRUE(identifyStandard());
    device->setVerbosity(1);
    start();
    // The frame error marker is placed inside the payload. The frame is still decoded, so note 48
    // must light up in spite of the warning.
    Bytes frameWithError = deviceFrame(0x10, centroidPayload(0, 1, {{0, oneTouch(0x100)}}));
    frameWithError.insert(frameWithError.begin() + 6, {0xFE, 0xFD});
    // A body of 300 bytes exceeds the limit of 256, so this frame is dropped as a whole.
    Bytes overLength = Bytes{0xFE, 0x00, 0x10} + Bytes(300, 0x01) + Bytes{0xFE, 0xFF};
    ::testing::internal::CaptureStdout();
    // FE 02 is a NAK. The order matters: the good frame comes last, so the touch on note 50 shows
    // that the receiver recovered from everything before it.
    pty.send(Bytes{0xFE, 0x02} + overLength + frameWithError +
             deviceFrame(0x10, centroidPayload(0, 2, {{2, oneTouch(0x100)}})));
    const bool both = waitFor([this] { return touched(48) && touched(50); });
    // Scanning stops before the captured output is collected, so that no warning is printed after
    // the capture has ended.
    device->stopAutoGather(true);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(both);
    EXPECT_NE(out.find("Warning: received NAK (while waiting for frame)\n"), std::string::npos);
    EXPECT_NE(out.find("Warning: ignoring frame exceeding length limit 256\n"), std::string::npos);
    EXPECT_NE(out.find("Warning: received frame error, continuing anyway.\n"), std::string::npos);
    EXPECT_EQ(device->receiver().overLengthFrames(), 1);
    EXPECT_EQ(device->receiver().naksReceived(), 1);
}

TEST_F(SonatileDeviceTest, StoppingReleasesTouchesAndUpdatesTheDisplay) {
    KeyboardDisplay display;
    keyboard.setDisplay(&display);
    // Only two sensors exist: bit 0 of the first mask is note 48, and bit 12 of the second is 48 +
    // 12 + 12 = 72. Marks must appear on those keys and not on the ones between.
    ASSERT_TRUE(identify(statusPayload(2, 2, 0, 0, {0x0001, 0x1000}, 0)));
    start();
    EXPECT_TRUE(display.sensorMarksEnabled());
    EXPECT_TRUE(display.sensorMark(48));
    EXPECT_FALSE(display.sensorMark(49));
    EXPECT_TRUE(display.sensorMark(72));
    pty.send(deviceFrame(0x10, centroidPayload(0, 1, {{0, oneTouch(0x100)}})));
    ASSERT_TRUE(waitFor([this] { return touched(48); }));
    const Timestamp last = device->decoder().lastFrameTimestamp();

    device->stopAutoGather(true);
    EXPECT_FALSE(touched(48));
    EXPECT_FALSE(display.sensorMarksEnabled());
    EXPECT_FALSE(display.sensorMark(48));
    EXPECT_FALSE(display.touchForKey(48).active);
    // Releasing the touches at the stop must not pass for a new frame, so the last frame timestamp
    // stays as it was.
    EXPECT_EQ(last, device->decoder().lastFrameTimestamp());
    // The display is local to this test while the keyboard lives on in the fixture, so the pointer
    // has to be cleared before the display is destroyed.
    keyboard.setDisplay(nullptr);
}

TEST_F(SonatileDeviceTest, PortClosedMidScanStopsScanningAndANewPortWorks) {
    ASSERT_TRUE(identifyStandard());
    start();
    pty.send(deviceFrame(0x10, centroidPayload(0, 1, {{0, oneTouch(0x100)}})));
    ASSERT_TRUE(waitFor([this] { return touched(48); }));

    device->setVerbosity(1);
    ::testing::internal::CaptureStdout();
    pty.closeMaster(); // the device is unplugged
    const bool stopped = waitFor([this] { return !device->isGathering(); });
    // The pause gives the stopping thread time to finish its messages before the capture ends.
    juce::Thread::sleep(20);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The fatal check comes only after the capture has been closed, so a failure does not leave
    // stdout redirected.
    ASSERT_TRUE(stopped);
    EXPECT_NE(out.find("Unable to read from device (error "), std::string::npos);
    EXPECT_NE(out.find("Stopping auto centroid collection\n"), std::string::npos);
    // The stop command was not even tried.
    EXPECT_EQ(out.find("stopAutoGather command"), std::string::npos);
    EXPECT_FALSE(touched(48));
    // Losing the device ends the scan but does not close the port. That is left to the owner, as
    // in the serial port layer.
    EXPECT_TRUE(device->isOpen());
    device->setVerbosity(0);

    TestPty replacement;
    // Opening a new path replaces the dead port without an explicit close.
    ASSERT_TRUE(device->openPort(replacement.path()));
    replacement.send(deviceFrame(0x00, statusPayload(2, 2, 0, 0, {0x1FFF}, 0)));
    ASSERT_TRUE(device->queryStatus());
    EXPECT_EQ(replacement.receive(100), kStatusCommand);
    ASSERT_TRUE(device->startAutoGather());
    EXPECT_EQ(replacement.receiveAtLeast(kStartCommand.size(), 2000), kStartCommand);
    replacement.send(deviceFrame(0x10, centroidPayload(0, 2, {{4, oneTouch(0x100)}})));
    EXPECT_TRUE(waitFor([this] { return touched(52); }));
    // Closing during a scan on a live link sends the stop command and releases the touches.
    device->closePort();
    EXPECT_EQ(replacement.receive(500), kStopCommand);
    EXPECT_FALSE(touched(52));
}

TEST_F(SonatileDeviceTest, DestroyingWhileScanningStopsTheThreads) {
    ASSERT_TRUE(identifyStandard());
    start();
    // The destructor has to end the scan itself, tell the device to stop, and remove itself from
    // the keyboard so that no dangling LED output remains.
    device.reset();
    EXPECT_EQ(pty.receive(500), kStopCommand);
    EXPECT_EQ(keyboard.ledOutput(), nullptr);
}

// ---- LEDs ----

TEST(LedMapping, NotesMapToBoardsOfTwoOctaves) {
    // With the lowest note at 48 the first LED sits under note 57. Board 0 therefore has only 15
    // LEDs, up to note 71; boards 1 and 2 have 24 each, and board 3 has 25, ending at note 144.
    struct Case {
        int note;
        bool valid;
        int board, led;
    } cases[] = {{57, true, 0, 0},  {71, true, 0, 14},  {72, true, 1, 0},   {95, true, 1, 23},
                 {96, true, 2, 0},  {120, true, 3, 0},  {144, true, 3, 24}, {48, false, 0, 0},
                 {56, false, 0, 0}, {145, false, 0, 0}, {10, false, 0, 0}};
    for (const Case& c : cases) {
        int board = -1, led = -1;
        EXPECT_EQ(SonatileDevice::ledForNote(c.note, 48, board, led), c.valid) << c.note;
        // For a note without an LED only the return value is checked; board and LED number carry
        // no meaning then.
        if (c.valid) {
            EXPECT_EQ(board, c.board) << c.note;
            EXPECT_EQ(led, c.led) << c.note;
        }
    }
}

TEST_F(SonatileDeviceTest, LedCommandsHaveTheirExactBytes) {
    ASSERT_TRUE(identifyStandard(true));
    // Green 0x0FE puts a 0xFE into the payload, which has to go out doubled, making this command
    // one byte longer than the next.
    EXPECT_TRUE(device->sendLedColour(0, 1, 0, 0x0FE, 0));
    EXPECT_EQ(pty.receive(200),
              (Bytes{0xFE, 0x00, 0xA8, 0x01, 0x00, 0x00, 0xFE, 0xFE, 0x00, 0x00, 0xFE, 0xFF}));
    EXPECT_TRUE(device->sendLedColour(3, 24, 0xABC, 0x123, 0xFFF));
    EXPECT_EQ(pty.receive(200),
              (Bytes{0xFE, 0x00, 0xA8, 0xD8, 0xAB, 0xC1, 0x23, 0xFF, 0xF0, 0xFE, 0xFF}));
    EXPECT_TRUE(device->sendAllLedsOff());
    EXPECT_EQ(pty.receive(200), kAllLedsOff);
    // The limits are boards 0 to 3, LEDs 0 to 24 and colours 0 to 4095. Each call goes one past a
    // limit, and the silence afterwards shows that nothing was written.
    EXPECT_FALSE(device->sendLedColour(4, 0, 0, 0, 0));
    EXPECT_FALSE(device->sendLedColour(0, 25, 0, 0, 0));
    EXPECT_FALSE(device->sendLedColour(0, 0, 4096, 0, 0));
    EXPECT_FALSE(device->sendLedColour(0, 0, 0, 0, 4096));
    EXPECT_TRUE(pty.receive(50).empty());
}

TEST_F(SonatileDeviceTest, QueuedColoursAreSentByTheLedThreadWhileScanning) {
    ASSERT_TRUE(identifyStandard(true));
    device->setLedColour(60, 1.0f, 0.5f, 0.0f); // red 4095, green 2047, blue 0
    device->setLedColour(50, 1.0f, 1.0f, 1.0f); // no LED under it: dropped
    device->queueAllLedsOff();
    // The colour for note 50 still counts as pending: the queue accepts it, and it is dropped only
    // when the LED thread comes to send it.
    EXPECT_EQ(device->pendingLedCommands(), 3);
    EXPECT_TRUE(pty.receive(50).empty()); // nothing sent before scanning

    ASSERT_TRUE(device->startAutoGather());
    // Note 60 is LED 3 of board 0. Red 4095 and green 2047 are FFF and 7FF in hex, packed as FF F7
    // FF.
    const Bytes leds =
        Bytes{0xFE, 0x00, 0xA8, 0x03, 0xFF, 0xF7, 0xFF, 0x00, 0x00, 0xFE, 0xFF} + kAllLedsOff;
    Bytes received = pty.receiveAtLeast(kStartCommand.size() + leds.size(), 3000);
    // The LED thread runs before the start command is written, so the start
    // command may come before, between or after the LED commands.
    const auto start =
        std::search(received.begin(), received.end(), kStartCommand.begin(), kStartCommand.end());
    // This must stop the test on failure, because erasing from end() would be invalid.
    ASSERT_NE(start, received.end());
    received.erase(start, start + static_cast<long>(kStartCommand.size()));
    EXPECT_EQ(received, leds);
    EXPECT_EQ(device->pendingLedCommands(), 0);
}

TEST_F(SonatileDeviceTest, LedCommandsQueuedWhileScanningGoOutInTheirOrder) {
    ASSERT_TRUE(identifyStandard(true));
    start();
    // Colours queued one after another, with "all off" between them, some
    // while the LED thread is sending the ones before.
    Bytes expected;
    for (int i = 0; i < 60; ++i) {
        // Steps 10, 30 and 50 queue an all-off command instead of a colour.
        if (i % 20 == 10) {
            device->queueAllLedsOff();
            expected = expected + kAllLedsOff;
            continue;
        }
        // Notes run from 57 to 96, so the sequence crosses from board 0 through board 1 to the
        // first LED of board 2.
        const int note = 57 + i % 40; // lowest MIDI note 48: board 0 LED 0 onwards
        int board = 0, led = 0;
        ASSERT_TRUE(SonatileDevice::ledForNote(note, 48, board, led));
        // Red stays below the maximum, the last step giving 59 * 60 = 3540. Green 0xFE forces an
        // escaped byte into each colour command, so command lengths and order are tested together.
        device->setLedColour(note, component(i * 60), component(0xFE), component(4095 - i));
        expected = expected + ledColourCommand(board, led, i * 60, 0xFE, 4095 - i);
        // The occasional pause lets the LED thread catch up, so some commands meet a busy queue
        // and others an idle one.
        if (i % 7 == 0)
            juce::Thread::sleep(3);
    }
    EXPECT_EQ(pty.receiveAtLeast(expected.size(), 5000), expected);
    EXPECT_TRUE(pty.receive(100).empty());
}

TEST_F(SonatileDeviceTest, AFullLedQueueKeepsTheNewestCommands) {
    ASSERT_TRUE(identifyStandard(true));
    constexpr int kExtra = 5;
    // Five more commands than the queue holds are queued before scanning starts, so nothing drains
    // it in between. The five oldest must be discarded, and the expected bytes begin with the
    // sixth.
    constexpr int kQueued = SonatileDevice::kLedQueueCapacity + kExtra;
    Bytes expected;
    for (int i = 0; i < kQueued; ++i) {
        // Note 57 is board 0, LED 0; the red value tells the commands apart.
        device->setLedColour(57, component(i % 4096), 0.0f, 0.0f);
        if (i >= kExtra)
            expected = expected + ledColourCommand(0, 0, i % 4096, 0, 0);
    }
    EXPECT_EQ(device->pendingLedCommands(), SonatileDevice::kLedQueueCapacity);
    ASSERT_TRUE(device->startAutoGather());
    Bytes received = pty.receiveAtLeast(kStartCommand.size() + expected.size(), 10000);
    // The start command may come before, between or after the LED commands.
    const auto start =
        std::search(received.begin(), received.end(), kStartCommand.begin(), kStartCommand.end());
    ASSERT_NE(start, received.end());
    received.erase(start, start + static_cast<long>(kStartCommand.size()));
    EXPECT_EQ(received, expected);
    EXPECT_TRUE(waitFor([this] { return device->pendingLedCommands() == 0; }));
}

// While scanning, with no byte arriving and no LED command queued, the I/O
// thread and the LED thread sleep until something happens: neither wakes to
// look, and nothing is written to the device. A queued command then wakes the
// LED thread, and a stop request the I/O thread.
TEST_F(SonatileDeviceTest, QuietScanningThreadsSleepUntilSomethingHappens) {
    ASSERT_TRUE(identifyStandard(true));
    // Taken before the scan starts, this snapshot lets the device's own threads be recognised
    // later as the ones that are new.
    const std::map<std::string, long> before = threadSleeps();
    start();
    std::vector<std::string> deviceThreads;
    ASSERT_TRUE(waitFor([&] {
        deviceThreads.clear();
        for (const auto& [id, sleeps] : threadSleeps())
            if (before.count(id) == 0)
                deviceThreads.push_back(id);
        // Exactly two new threads are expected, the I/O thread and the LED thread. The list is
        // rebuilt on each attempt because they may appear one after the other.
        return deviceThreads.size() == 2;
    }));
    const auto sleepsOfDeviceThreads = [&] {
        const std::map<std::string, long> now = threadSleeps();
        long total = 0;
        // A thread that has ended is missing from the snapshot and counts as 0, so the lookup
        // cannot throw.
        for (const std::string& id : deviceThreads)
            total += now.count(id) ? now.at(id) : 0;
        return total;
    };
    // Let both threads reach their sleep (the LED thread paces its first
    // pass); then nothing may wake them.
    EXPECT_TRUE(pty.receive(300).empty());
    const long quietStart = sleepsOfDeviceThreads();
    // This both checks for silence and provides the one-second window over which the sleeps are
    // counted.
    EXPECT_TRUE(pty.receive(1000).empty());
    // A thread that looked on a timer would have woken tens of times; allow a
    // few wakes that are not its own doing (a debugger, the sanitizers).
    EXPECT_LE(sleepsOfDeviceThreads() - quietStart, 3);

    device->setLedColour(60, 1.0f, 0.5f, 0.0f);
    // A colour command without escaped bytes is 11 bytes long: three to open, six of payload and
    // two to close.
    EXPECT_EQ(pty.receiveAtLeast(11, 3000),
              (Bytes{0xFE, 0x00, 0xA8, 0x03, 0xFF, 0xF7, 0xFF, 0x00, 0x00, 0xFE, 0xFF}));
    device->stopAutoGather(true);
    EXPECT_EQ(pty.receive(300), kStopCommand);
    EXPECT_FALSE(device->isGathering());
}

TEST_F(SonatileDeviceTest, ADeviceWithoutLedsGetsNoLedCommands) {
    ASSERT_TRUE(identifyStandard(false));
    // Direct sends are refused outright, whereas the queue calls below return nothing and accept
    // their commands.
    EXPECT_FALSE(device->sendLedColour(0, 0, 1, 1, 1));
    EXPECT_FALSE(device->sendAllLedsOff());
    device->setLedColour(60, 1.0f, 1.0f, 1.0f);
    device->queueAllLedsOff();
    start();
    // The LED thread must still empty the queue and discard the commands, or they would stay
    // pending for as long as the scan runs.
    ASSERT_TRUE(waitFor([this] { return device->pendingLedCommands() == 0; }));
    device->stopAutoGather(true);
    // Finding nothing but the stop command proves that no LED bytes were written during the scan.
    EXPECT_EQ(pty.receive(300), kStopCommand);
}

TEST_F(SonatileDeviceTest, ColoursOutOfRangeAreDropped) {
    ASSERT_TRUE(identifyStandard(true));
    device->setLedColour(60, 1.5f, 0.0f, 0.0f);
    device->setLedColour(60, -0.1f, 0.0f, 0.0f);
    // NaN compares false with both limits, so a check written only as "below 0 or above 1" would
    // let it through.
    device->setLedColour(60, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f);
    device->setLedColour(60, 0.0f, 0.0f, std::numeric_limits<float>::infinity());
    start();
    // It does not matter here whether a bad colour is refused when queued or dropped when sent, as
    // long as the queue ends up empty and no bytes go out.
    ASSERT_TRUE(waitFor([this] { return device->pendingLedCommands() == 0; }));
    EXPECT_TRUE(pty.receive(100).empty());
}

} // namespace
