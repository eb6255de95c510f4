/*
 * Drives a DeviceFrameDecoder with hand-built byte frames and checks what reaches the
 * PianoKeyboard, its display, its OSC messages and the printed log. A status payload comes first
 * in the tests that decode touches, analog values or I2C responses, since it fixes the board
 * count, key offset, record lengths and divisors used afterwards. Frames then pass through
 * frameReceived(), which picks the decoding from the leading type byte. Touches land in per-key
 * buffers, read back by MIDI note number, where 48 is the lowest note unless a test moves it.
 */
#include "DeviceTestSupport.h"

#include "../keyboard/KeyboardTestSupport.h"

#include "core/LogCapture.h"
#include "device/DeviceFrameDecoder.h"
#include "keyboard/KeyboardDisplay.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "osc/OscArgumentReaders.h"
#include "osc/OscHandler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

// Records the blobs of "/sonatiles/rawbytes".
class BlobLog : public OscHandler {
public:
    // The dispatcher is set before subscribing, so the subscription has this keyboard to go to.
    explicit BlobLog(PianoKeyboard& keyboard) {
        setDispatcher(&keyboard);
        subscribe("/sonatiles/rawbytes");
    }
    // Keeps a message only when it carries exactly one blob. The bytes are copied into a new
    // vector, so the log does not depend on the message's memory after the handler returns.
    bool handleMessage(const char*, const char* types, int numValues, lo_arg** values,
                       void*) override {
        if (numValues == 1 && types[0] == 'b') {
            const auto* data = static_cast<const std::uint8_t*>(oscArgBlobData(values[0]));
            blobs.emplace_back(data, data + oscArgBlobSize(values[0]));
        }
        return true;
    }
    std::vector<Bytes> blobs;
};

// The decoder holds on to the keyboard it is built with. Members are destroyed in reverse order,
// so declaring the keyboard first keeps it alive until the decoder is gone.
class DeviceFrameDecoderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The scheduler's clock reads 0 until its thread is running, so no test begins before time
        // is counting.
        ASSERT_TRUE(waitFor([this] { return keyboard.scheduler().isClockRunning(); }));
        decoder = std::make_unique<DeviceFrameDecoder>(keyboard);
    }
    // Releases touches a test left on while both the decoder and the keyboard still exist.
    void TearDown() override { decoder->touchOffAllKeys(); }

    // Status payloads go straight to applyStatus(), without a type byte. frame() is the route for
    // the other kinds.
    bool status(const Bytes& payload) {
        return decoder->applyStatus(payload.data(), static_cast<int>(payload.size()));
    }
    // Puts the type byte in front of the payload. The byte counts in the decoder's warnings leave
    // that byte out: a 4-byte payload is reported as 4 bytes, although 5 are passed in.
    void frame(std::uint8_t type, const Bytes& payload) {
        Bytes body = {type};
        body.insert(body.end(), payload.begin(), payload.end());
        decoder->frameReceived(body.data(), static_cast<int>(body.size()));
    }
    void centroid(const Bytes& payload) { frame(0x10, payload); }
    const KeyTouchFrame& latest(int note) {
        return keyboard.key(note)->touchBuffer()->latestValue();
    }
    bool touched(int note) { return keyboard.key(note)->touchIsActive(); }

    PianoKeyboard keyboard;
    std::unique_ptr<DeviceFrameDecoder> decoder;
};

// ---- Key numbering and status ----

TEST(KeyNumbering, NotesOfBoardsAndKeysWithAndWithoutOffset) {
    // Without an offset the note is 48 + 12 * octave + key. With offset 5, keys 0 to 4 belong to
    // the octave above, so key 3 gives 48 + 3 + 12 = 63, while key 5 stays at 53. Key 12 is
    // shifted by the offset itself: 48 + 12 + 5 = 65.
    struct Case {
        int offset, octave, key, note;
    } cases[] = {
        {0, 0, 0, 48},  {0, 0, 12, 60}, {0, 1, 0, 60}, {0, 3, 12, 96}, // key 12 meets the next C
        {5, 0, 12, 65}, {5, 0, 3, 63},  {5, 0, 7, 55}, {5, 0, 5, 53},
        {5, 1, 12, 77}, {5, 1, 4, 76},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceFrameDecoder::midiNoteForKey(48, c.offset, c.octave, c.key), c.note)
            << "offset " << c.offset << " octave " << c.octave << " key " << c.key;
    for (int key : {1, 3, 6, 8, 10})
        EXPECT_FALSE(DeviceFrameDecoder::isWhiteKey(key));
    for (int key : {0, 2, 4, 5, 7, 9, 11, 12})
        EXPECT_TRUE(DeviceFrameDecoder::isWhiteKey(key));
}

// Expected state after one status payload. lowestSensed and highestDisplayed are MIDI notes; the
// lengths are bytes per key record, and the divisors turn raw positions into fractions of the key.
struct StatusCase {
    const char* name;
    Bytes payload;
    int hardware, software, octaves, offset, lowestSensed, highestDisplayed;
    bool rgb;
    int whiteLength, blackLength;
    float whiteDivisor, blackDivisor, horizontalDivisor;
};

class StatusIdentity : public DeviceFrameDecoderTest,
                       public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusIdentity, StoresIdentityAndDecodingParameters) {
    const StatusCase& c = GetParam();
    ASSERT_TRUE(status(c.payload));
    EXPECT_EQ(decoder->hardwareVersion(), c.hardware);
    EXPECT_EQ(decoder->softwareVersion(), c.software);
    EXPECT_EQ(decoder->octaveCount(), c.octaves);
    EXPECT_EQ(decoder->keyOffset(), c.offset);
    EXPECT_EQ(decoder->lowestSensedNote(), c.lowestSensed);
    EXPECT_EQ(decoder->hasRgbLeds(), c.rgb);
    EXPECT_EQ(decoder->whiteRecordLength(), c.whiteLength);
    EXPECT_EQ(decoder->blackRecordLength(), c.blackLength);
    EXPECT_EQ(decoder->whiteDivisor(), c.whiteDivisor);
    EXPECT_EQ(decoder->blackDivisor(), c.blackDivisor);
    EXPECT_EQ(decoder->horizontalDivisor(), c.horizontalDivisor);
    // Analog data has twelve slots per board plus one for the top C, so two boards give 25.
    EXPECT_EQ(decoder->analogKeySlots(), 12 * c.octaves + 1);
    EXPECT_EQ(keyboard.displayLowestKey(), c.lowestSensed);
    EXPECT_EQ(keyboard.displayHighestKey(), c.highestDisplayed);
}

// Bit n of a board's mask stands for key n, and 0x1FFF sets all 13. In the first case 0x1FF0 has
// bit 4 as its lowest, giving 48 + 4 = 52. The highest displayed note is 48 + 12 * boards +
// offset: 72 for two boards, 77 for two boards with offset 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, StatusIdentity,
    ::testing::Values(
        // Software 1: LEDs assumed; the lowest sensed key comes from the masks.
        StatusCase{"Hardware1Software1", statusPayload(1, 1, 0, 0, {0x1FF0, 0x1FFF}), 1, 1, 2, 0,
                   52, 72, true, 9, 8, 1280.0f, 1024.0f, 255.0f},
        StatusCase{"Hardware2Software2WithLeds",
                   statusPayload(2, 2, 0, kRgbFlag, {0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF}, 0), 2, 2, 4,
                   0, 48, 96, true, 9, 9, 2432.0f, 1536.0f, 256.0f},
        StatusCase{"Software2WithoutLedFlag", statusPayload(2, 2, 0, 0x0D, {0x1FFF}, 0), 2, 2, 1, 0,
                   48, 60, false, 9, 9, 2432.0f, 1536.0f, 256.0f},
        // Software 2.1: status byte 5 is the boards' key offset.
        StatusCase{"Software21KeyOffset", statusPayload(2, 2, 1, 0, {0x1FE0, 0x1FFF}, 5), 2, 2, 2,
                   5, 53, 77, false, 9, 9, 2432.0f, 1536.0f, 256.0f},
        // Software 2.0: byte 5 is only the lowest sensed key.
        StatusCase{"Software20LowestKeyWithoutOffset", statusPayload(2, 2, 0, 0, {0x1FE0}, 5), 2, 2,
                   1, 0, 53, 60, false, 9, 9, 2432.0f, 1536.0f, 256.0f},
        // No key sensed at all: the lowest sensed note is the lowest MIDI note.
        StatusCase{"NoKeysSensed", statusPayload(1, 1, 0, 0, {0x0000}), 1, 1, 1, 0, 48, 60, true, 9,
                   8, 1280.0f, 1024.0f, 255.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Entries are numbered 100 * board + key. Mask 0x0005 on board 0 gives 0 and 2; 0x1000 on board 1
// gives 100 + 12 = 112.
TEST_F(DeviceFrameDecoderTest, KeysPresentListOneEntryPerSensedKey) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x0005, 0x1000}, 0)));
    EXPECT_EQ(decoder->keysPresent(), (std::set<int>{0, 2, 112}));
}

// A valid status is applied first, so that a partly applied bad one would show: the bad payloads
// announce other versions, board counts or flags.
TEST_F(DeviceFrameDecoderTest, InvalidStatusChangesNothing) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, kRgbFlag, {0x1FFF, 0x1FFF}, 0)));
    const Bytes tooShort = {2, 2, 0, 0};
    Bytes missingMask = statusPayload(1, 1, 0, 0, {0x1FFF, 0x1FFF, 0x1FFF});
    missingMask[4] = 4; // four boards announced, three masks sent
    // No boards are announced, so no masks are owed; what is lacking is byte 5, the lowest sensed
    // key, which software 2 sends.
    const Bytes noLowestKey = {2, 2, 0, 0, 0};
    for (const Bytes& payload : {tooShort, missingMask, noLowestKey}) {
        ::testing::internal::CaptureStdout();
        decoder->setVerbosity(1);
        EXPECT_FALSE(status(payload));
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Invalid status frame: "), std::string::npos);
        EXPECT_NE(out.find("Warning: device present, but received invalid status frame.\n"),
                  std::string::npos);
    }
    EXPECT_EQ(decoder->hardwareVersion(), 2);
    EXPECT_EQ(decoder->octaveCount(), 2);
    EXPECT_TRUE(decoder->hasRgbLeds());
    // Two boards with all 13 keys sensed, as the first status set them.
    EXPECT_EQ(decoder->keysPresent().size(), 26u);
}

// Mask 0x1003 sets bits 0, 1 and 12, hence C, C# and the small c that marks the upper C. Keys that
// are not sensed print as a dash.
TEST_F(DeviceFrameDecoderTest, StatusReportAtVerbosityOne) {
    decoder->setVerbosity(1);
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(status(statusPayload(2, 2, 1, 0, {0x1003}, 0)));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "\nFound Device: Hardware Version 2 Software Version 2.1\n  1 octaves connected\n"
              "  Octave 0: C  C# -  -  -  -  -  -  -  -  -  -  c  \n");
}

TEST_F(DeviceFrameDecoderTest, LowestMidiNoteMovesAtOnceWhenNotScanning) {
    // The lowest sensed key is 2, so the lowest sensed note is 48 + 2 = 50 now and 36 + 2 = 38
    // after the move. The display's top follows too: 36 + 24 = 60.
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF, 0x1FFF}, 2)));
    EXPECT_EQ(decoder->lowestSensedNote(), 50);
    decoder->setLowestMidiNote(36, false, true);
    EXPECT_EQ(decoder->lowestMidiNote(), 36);
    EXPECT_EQ(decoder->lowestSensedNote(), 38);
    EXPECT_EQ(keyboard.displayLowestKey(), 38);
    EXPECT_EQ(keyboard.displayHighestKey(), 60);
}

// While scanning, the new base note is held back until a frame has been decoded. Key 0 of board 1
// is note 60 under base 48 and note 48 under base 36, so a touch begun under the old numbering has
// to be released when the base changes, or note 60 would stay on.
TEST_F(DeviceFrameDecoderTest, LowestMidiNoteWhileScanningWaitsForTheNextCentroidFrame) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF, 0x1FFF}, 0)));
    centroid(centroidPayload(1, 1, {{0, oneTouch(0x400)}}));
    ASSERT_TRUE(touched(60));

    decoder->setLowestMidiNote(36, true, true);
    EXPECT_EQ(decoder->lowestMidiNote(), 48);
    EXPECT_EQ(decoder->lowestSensedNote(), 48);
    EXPECT_EQ(keyboard.displayLowestKey(), 48);

    // A frame that fails the header check does not apply it.
    centroid({0x01, 0x02});
    EXPECT_EQ(decoder->lowestMidiNote(), 48);

    // The frame is decoded with the old numbering, then the change takes
    // effect and every touched key is released.
    centroid(centroidPayload(1, 2, {{0, oneTouch(0x500)}}));
    EXPECT_EQ(decoder->lowestMidiNote(), 36);
    EXPECT_EQ(decoder->lowestSensedNote(), 36);
    EXPECT_FALSE(touched(60));
    EXPECT_EQ(keyboard.displayLowestKey(), 36);
    EXPECT_EQ(keyboard.displayHighestKey(), 60);

    // The finger has not moved, but the same key now sounds as 36 + 12 = 48.
    centroid(centroidPayload(1, 3, {{0, oneTouch(0x500)}}));
    EXPECT_TRUE(touched(48));
}

// ---- Centroid frames ----

TEST_F(DeviceFrameDecoderTest, Hardware1BlackKeyRecordHasNoHorizontalPosition) {
    // Positions are 12 bits wide and packed in nibbles. Byte 0x12 holds the top digits of the
    // first two positions, completed by 0x34 and 0x56 into 0x134 and 0x256. The third takes the
    // high nibble of 0x78 and then 0x9A, giving 0x79A. The last three bytes are the sizes. With 8
    // bytes there is no horizontal value, so locH is -1.
    ASSERT_TRUE(status(statusPayload(1, 1, 0, 0, {0x1FFF})));
    centroid(centroidPayload(0, 7, {{1, {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0}}}));
    ASSERT_TRUE(touched(49));
    const KeyTouchFrame& f = latest(49);
    EXPECT_EQ(f.count, 3);
    EXPECT_FLOAT_EQ(f.locs[0], 0x134 / 1024.0f);
    EXPECT_FLOAT_EQ(f.locs[1], 0x256 / 1024.0f);
    EXPECT_FLOAT_EQ(f.locs[2], 0x79A / 1024.0f);
    EXPECT_FLOAT_EQ(f.sizes[0], 0xBC / 255.0f);
    EXPECT_FLOAT_EQ(f.sizes[1], 0xDE / 255.0f);
    EXPECT_FLOAT_EQ(f.sizes[2], 0xF0 / 255.0f);
    EXPECT_EQ(f.locH, -1.0f);
    EXPECT_EQ(f.white, 0);
    EXPECT_EQ(f.ids[0], 0);
    EXPECT_EQ(f.ids[2], 2);
}

// A position of 0xFFF means nothing there: it leaves a touch slot out of the count and makes the
// horizontal position -1. The white key's 0x080 becomes 128 / 256 = 0.5.
TEST_F(DeviceFrameDecoderTest, Hardware2RecordsCarryHorizontalPositionOnEveryKey) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF}, 0)));
    centroid(centroidPayload(0, 1,
                             {{0, keyRecord9(0x260, 0xFFF, 0xFFF, 0x080, 0xFF, 0, 0)},
                              {3, keyRecord9(0x300, 0x500, 0xFFF, 0xFFF, 0x40, 0x20, 0)}}));
    const KeyTouchFrame& white = latest(48);
    EXPECT_EQ(white.count, 1);
    EXPECT_FLOAT_EQ(white.locs[0], 0x260 / 2432.0f);
    EXPECT_FLOAT_EQ(white.sizes[0], 1.0f);
    EXPECT_FLOAT_EQ(white.locH, 0x80 / 256.0f);
    EXPECT_EQ(white.white, 1);
    const KeyTouchFrame& black = latest(51);
    EXPECT_EQ(black.count, 2);
    EXPECT_FLOAT_EQ(black.locs[1], 0x500 / 1536.0f);
    EXPECT_FLOAT_EQ(black.sizes[1], 0x20 / 255.0f);
    EXPECT_EQ(black.locH, -1.0f);
}

// Slots 0 and 2 are filled and slot 1 is empty. The touches are packed together, and the size must
// move with its position: locs[1] comes from 0x700 and sizes[1] from 0x30, both of slot 2.
TEST_F(DeviceFrameDecoderTest, EmptyMiddleSlotDoesNotBecomeATouch) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF}, 0)));
    centroid(centroidPayload(0, 1, {{0, keyRecord9(0x100, 0xFFF, 0x700, 0xFFF, 0x10, 0, 0x30)}}));
    const KeyTouchFrame& f = latest(48);
    ASSERT_EQ(f.count, 2);
    EXPECT_FLOAT_EQ(f.locs[0], 0x100 / 2432.0f);
    EXPECT_FLOAT_EQ(f.locs[1], 0x700 / 2432.0f);
    EXPECT_FLOAT_EQ(f.sizes[1], 0x30 / 255.0f);
    EXPECT_EQ(f.locs[2], -1.0f);
}

// Valid key indexes are 0 to 12. After index 13 the rest of the frame is dropped, even the
// well-formed record of key 2, while key 0, decoded before it, keeps its touch.
TEST_F(DeviceFrameDecoderTest, BadKeyIndexEndsTheWalkAndKeepsEarlierKeys) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF}, 0)));
    centroid(
        centroidPayload(0, 1, {{0, oneTouch(0x100)}, {13, oneTouch(0x100)}, {2, oneTouch(0x100)}}));
    EXPECT_TRUE(touched(48));
    EXPECT_FALSE(touched(50));
}

// The header takes 5 bytes, and key 0 takes 10 with its index, so key 2's index is at byte 15 and
// its record starts at 16. Only 8 of that record's 9 bytes remain.
TEST_F(DeviceFrameDecoderTest, ShortRecordEndsTheWalk) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF}, 0)));
    Bytes payload = centroidPayload(0, 1, {{0, oneTouch(0x100)}, {2, oneTouch(0x100)}});
    payload.pop_back();
    decoder->setVerbosity(1);
    ::testing::internal::CaptureStdout();
    centroid(payload);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Warning: malformed data frame (parsing key 2 at byte 16)\n");
    EXPECT_TRUE(touched(48));
    EXPECT_FALSE(touched(50));
}

// A first byte of 0x88 marks a record as not ready. All 9 bytes must still be skipped; stepping
// over one byte only would take the next key index from the middle of this record, and key 2 would
// be missed.
TEST_F(DeviceFrameDecoderTest, NotReadyRecordConsumesAFullRecordOnNewerDevices) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF}, 0)));
    Bytes notReady = oneTouch(0x100);
    notReady[0] = 0x88;
    centroid(centroidPayload(0, 1, {{0, notReady}, {2, oneTouch(0x100)}}));
    EXPECT_FALSE(touched(48));
    EXPECT_TRUE(touched(50));
}

// Software 0 shortens the records for "no touch" and "not ready" to one byte. Key 4 coming out
// right in the second frame shows that the walk advanced by one byte for each of them.
TEST_F(DeviceFrameDecoderTest, OlderDevicesUseSingleByteRecords) {
    ASSERT_TRUE(status(statusPayload(1, 0, 0, 0, {0x1FFF})));
    centroid(oldCentroidPayload(0, 5, {{0, oneTouch(0x100)}, {2, oneTouch(0x100)}}));
    ASSERT_TRUE(touched(48));
    ASSERT_TRUE(touched(50));
    // 0xFF: no touch; 0x88: not ready, key unchanged. One byte each.
    centroid(oldCentroidPayload(0, 6, {{0, {0xFF}}, {2, {0x88}}, {4, oneTouch(0x100)}}));
    EXPECT_FALSE(touched(48));
    EXPECT_TRUE(touched(50));
    EXPECT_TRUE(touched(52));
}

// One byte short of the header of octave and counter. The timestamp staying at 0 shows that the
// frame is dropped before it is given a time.
TEST_F(DeviceFrameDecoderTest, MalformedHeadersAreDropped) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF}, 0)));
    decoder->setVerbosity(2);
    ::testing::internal::CaptureStdout();
    centroid({0x00, 0x01, 0x00, 0x00});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Warning: ignoring malformed centroid frame of 4 bytes, less than minimum 5\n"
              "  Contents: 0 1 0 0\n");
    EXPECT_EQ(decoder->lastFrameTimestamp(), 0.0);
}

// The raw line reads octave, key, frame counter, three position and size pairs, then the
// horizontal position: 0x4C0 / 2432 = 0.5, 0x33 / 255 = 0.2 and 0x100 / 256 = 1. Unused slots show
// -1 and 0. The off messages go out once, on the change from touched to untouched.
TEST_F(DeviceFrameDecoderTest, TouchEndsWhenTheKeyReportsNoTouch) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF}, 0)));
    MessageLog log(keyboard,
                   {"/sonatiles/on", "/sonatiles/off", "/sonatiles/raw", "/sonatiles/raw-off"});
    decoder->setSendRawMessages(true);
    centroid(centroidPayload(0, 9, {{4, keyRecord9(0x4C0, 0xFFF, 0xFFF, 0x100, 0x33, 0, 0)}}));
    centroid(centroidPayload(0, 10, {{4, noTouch()}}));
    centroid(centroidPayload(0, 11, {{4, noTouch()}})); // no longer active: nothing
    EXPECT_FALSE(touched(52));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "/sonatiles/on 52",
                               "/sonatiles/raw 0 4 9 0.5 0.2 -1 0 -1 0 1",
                               "/sonatiles/off 52",
                               "/sonatiles/raw-off 0 4 10",
                           }));
}

// Base 120 puts key 12 at note 132, above the MIDI limit of 127. Unlike a bad key index, a missing
// key skips just its own record, so key 0 after it still sounds as note 120.
TEST_F(DeviceFrameDecoderTest, NotesWithoutAKeyAreSkipped) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF, 0x1FFF}, 0)));
    decoder->setLowestMidiNote(120, false, false);
    decoder->setVerbosity(1);
    ::testing::internal::CaptureStdout();
    centroid(centroidPayload(0, 1, {{12, oneTouch(0x100)}, {0, oneTouch(0x100)}}));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Warning: No PianoKey available for sonatile MIDI note 132\n");
    EXPECT_TRUE(touched(120));
}

// Boards 0 and 1 send separate frames with the same counter, and both must get the same time. The
// pause between the two frames of counter 101 makes arrival times differ, so equal timestamps can
// only come from the counter. The history frames touch key 2 alone, which keeps the buffers of
// notes 48 and 60 starting at counter 100.
TEST_F(DeviceFrameDecoderTest, FramesShareTheTimestampOfTheirCounter) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF, 0x1FFF}, 0)));
    // Two counters of history first: with a single entry the clock answers
    // "now" for a repeated counter.
    centroid(centroidPayload(0, 98, {{2, oneTouch(0x100)}}));
    centroid(centroidPayload(0, 99, {{2, oneTouch(0x100)}}));
    centroid(centroidPayload(0, 100, {{0, oneTouch(0x100)}}));
    centroid(centroidPayload(1, 100, {{0, oneTouch(0x100)}}));
    juce::Thread::sleep(3);
    centroid(centroidPayload(0, 101, {{0, oneTouch(0x110)}}));
    juce::Thread::sleep(3);
    centroid(centroidPayload(1, 101, {{0, oneTouch(0x110)}}));
    const auto* low = keyboard.key(48)->touchBuffer();
    const auto* high = keyboard.key(60)->touchBuffer();
    EXPECT_EQ(low->latestTimestamp(), high->latestTimestamp());
    EXPECT_EQ(low->earliestTimestamp(), high->earliestTimestamp());
    EXPECT_EQ(decoder->lastFrameTimestamp(), high->latestTimestamp());
    EXPECT_LE(decoder->lastFrameTimestamp(), decoder->frameClock().now());
}

// ---- Analog, error, I2C and raw frames ----

Bytes analogBlock(std::uint32_t counter, std::initializer_list<std::pair<int, int>> values) {
    // One block is a 4-byte counter followed by 25 signed 16-bit values, low byte first: 4 + 2 *
    // 25 = 54 bytes. Key 24 fills the last two, 52 and 53, so larger keys must not be passed. For
    // example, -819 is 0xFCCD and is stored as CD FC.
    Bytes block = {static_cast<std::uint8_t>(counter), static_cast<std::uint8_t>(counter >> 8),
                   static_cast<std::uint8_t>(counter >> 16),
                   static_cast<std::uint8_t>(counter >> 24)};
    block.resize(54, 0);
    for (const auto& [key, value] : values) {
        const auto v = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
        block[4 + 2 * key] = static_cast<std::uint8_t>(v & 0xFF);
        block[5 + 2 * key] = static_cast<std::uint8_t>(v >> 8);
    }
    return block;
}

// The leading byte 2 is the octave, so slot 0 is note 48 + 24 = 72. Values are divided by 4095 and
// may be negative: -819 gives -0.2. Key 5 is 300 in the first block and 0 in the second, so it
// ends at 0. The total of 119 bytes is 1 + 54 + 54 + 10.
TEST_F(DeviceFrameDecoderTest, AnalogBlocksFeedTheDisplay) {
    KeyboardDisplay display;
    keyboard.setDisplay(&display);
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF, 0x1FFF, 0x1FFF, 0x1FFF}, 0)));
    decoder->setVerbosity(1);
    ::testing::internal::CaptureStdout();
    frame(0x13, Bytes{2} + analogBlock(1, {{0, 4095}, {3, 7}, {24, 1}, {5, 300}}) +
                    analogBlock(2, {{0, 2048}, {3, -819}, {24, 2000}}) + Bytes(10, 0));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Each block applies its own values, so the second block's stay; key 24
    // counts only on the second board from the top (octave 2 of 4).
    EXPECT_FLOAT_EQ(display.keyPosition(72), 2048 / 4095.0f);
    EXPECT_FLOAT_EQ(display.keyPosition(75), -0.2f);
    EXPECT_FLOAT_EQ(display.keyPosition(96), 2000 / 4095.0f);
    EXPECT_FLOAT_EQ(display.keyPosition(77), 0.0f);
    // One analog board spans two octaves, so octave 2 is counted on board 1.
    EXPECT_EQ(decoder->analogFrameCounter(1), 2u);
    EXPECT_EQ(out, "Warning: ignoring extra analog data of 10 bytes, less than full frame 54 "
                   "(total 119)\n");

    frame(0x13, Bytes{0} + analogBlock(5, {{24, 1000}, {0, 100}}));
    EXPECT_FLOAT_EQ(display.keyPosition(72), 2048 / 4095.0f); // key 24 of octave 0: skipped
    EXPECT_FLOAT_EQ(display.keyPosition(48), 100 / 4095.0f);
    // The display is local to this test and is destroyed before the fixture's keyboard, so it is
    // detached first.
    keyboard.setDisplay(nullptr);
}

// Octaves 0 and 1 share the counter of board 0, which is why the frame for octave 1 is compared
// with the one before it. A repeated counter is reported as well as a gap. The 53-byte remainder
// is too short for a block, so it causes no counter message.
TEST_F(DeviceFrameDecoderTest, AnalogCountersReportDroppedAndRepeatedFrames) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF, 0x1FFF}, 0)));
    decoder->setVerbosity(1);
    ::testing::internal::CaptureStdout();
    frame(0x13, Bytes{0} + analogBlock(1, {})); // in order (last was 0)
    frame(0x13, Bytes{1} + analogBlock(4, {})); // board 0 again: two lost
    frame(0x13, Bytes{0} + analogBlock(4, {})); // repeat
    frame(0x13, Bytes{0} + Bytes(53, 0));       // incomplete only
    frame(0x13, {});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "WARNING: dropped frame(s) on board 0 at 4 (last was 1)\n"
              "WARNING: repeat frame(s) on board 0 at 4 (last was 4)\n"
              "Warning: ignoring extra analog data of 53 bytes, less than full frame 54 (total "
              "54)\n"
              "Warning: ignoring malformed analog frame of 0 bytes, less than minimum 1\n");
}

// Five header bytes come first and are printed in hex; the text after them ends at the zero byte.
// With exactly five bytes the text is empty, and with fewer the frame is refused.
TEST_F(DeviceFrameDecoderTest, ErrorFramesPrintTheirText) {
    decoder->setVerbosity(2);
    ::testing::internal::CaptureStdout();
    frame(0x7F, {1, 2, 3, 4, 0x1A});
    frame(0x7F, Bytes{0, 0, 0, 0, 0} + Bytes{'s', 'c', 'a', 'n', 0});
    frame(0x7F, {1, 2});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Error frame received: \nContents: 1 2 3 4 1a\n"
              "Error frame received: scan\nContents: 0 0 0 0 0\n"
              "Warning: received error message frame of 2 bytes, less than minimum 5\n");
}

// An I2C payload is octave, key, data length, then data. The blob starts with the note number and
// carries the smaller of the announced length and the bytes present: 2 of 3 in the first frame, 1
// of 5 in the second.
TEST_F(DeviceFrameDecoderTest, I2CResponsesAndRawDataAreForwardedAsBlobs) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF, 0x1FFF}, 0)));
    BlobLog log(keyboard);
    frame(0x11, {1, 4, 2, 0xAA, 0xBB, 0xCC}); // note 48 + 12 + 4 = 64, 2 data bytes
    frame(0x11, {0, 0, 5, 0x01});             // claims 5, carries 1
    frame(0x11, {0, 0});                      // too short: dropped
    frame(0x12, {3, 0x10, 0x20});             // labelled with the raw-data key: note 48
    frame(0x12, {});                          // nothing to label: dropped
    EXPECT_EQ(log.blobs, (std::vector<Bytes>{{64, 0xAA, 0xBB}, {48, 0x01}, {48, 0x10, 0x20}}));
}

// Type 0 is announced but not decoded here, even with a payload shaped like a status, so the board
// count stays 0. A null frame of length 0 prints nothing at all.
TEST_F(DeviceFrameDecoderTest, OtherFrameTypesAreIgnored) {
    decoder->setVerbosity(3);
    ::testing::internal::CaptureStdout();
    frame(0x00, {2, 2, 0, 0, 0, 0});
    frame(0x42, {1});
    decoder->frameReceived(nullptr, 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Received frame type 0\nReceived frame type 66\n");
    EXPECT_EQ(decoder->octaveCount(), 0);
}

// ---- Messages ----

using Lines = std::vector<std::string>;

// The report of a device found: each printed line is one line of the log,
// the blank line before it included.
TEST_F(DeviceFrameDecoderTest, StatusReportArrivesLineByLine) {
    // Mask 0x0801 on the second board sets bits 0 and 11, which print as C and B.
    decoder->setVerbosity(1);
    LogCapture log;
    ASSERT_TRUE(status(statusPayload(2, 2, 1, 0, {0x1003, 0x0801}, 0)));
    EXPECT_EQ(log.out(),
              (Lines{"", "Found Device: Hardware Version 2 Software Version 2.1",
                     "  2 octaves connected", "  Octave 0: C  C# -  -  -  -  -  -  -  -  -  -  c  ",
                     "  Octave 1: C  -  -  -  -  -  -  -  -  -  -  B  -  "}));
    EXPECT_TRUE(log.errors().empty());
}

// A message and the hex dump that goes with it are one line each, on
// standard output; nothing is printed below the message's verbosity.
TEST_F(DeviceFrameDecoderTest, FrameMessagesArriveAsWholeLines) {
    ASSERT_TRUE(status(statusPayload(2, 2, 0, 0, {0x1FFF}, 0)));
    // Each row gives the verbosity, one frame and the exact lines expected. The contents lines
    // print bytes in hex without leading zeros, so 0x00 appears as 0.
    struct Case {
        const char* name;
        int verbosity;
        std::uint8_t type;
        Bytes payload;
        Lines out;
    } cases[] = {
        {"short centroid, verbosity 0", 0, 0x10, {0x00, 0x01}, {}},
        {"short centroid with its contents",
         2,
         0x10,
         {0x00, 0x01, 0xFE, 0x00},
         {"Warning: ignoring malformed centroid frame of 4 bytes, less than minimum 5",
          "  Contents: 0 1 fe 0"}},
        {"unknown type, announced", 3, 0x42, {}, {"Received frame type 66"}},
        {"error frame with its header",
         2,
         0x7F,
         Bytes{1, 2, 3, 4, 0x1A} + Bytes{'o', 'k', 0},
         {"Error frame received: ok", "Contents: 1 2 3 4 1a"}},
        {"raw key data and its samples",
         4,
         0x12,
         {3, 0x10, 0xAB},
         {"Received raw key data", "Raw data frame from octave 3 contains 2 samples", "10 ab"}},
    };
    for (const Case& c : cases) {
        // A new capture for each row keeps its lines apart from those of the row before. The
        // decoder is shared, so its verbosity is set again every time.
        LogCapture log;
        decoder->setVerbosity(c.verbosity);
        frame(c.type, c.payload);
        EXPECT_EQ(log.out(), c.out) << c.name;
        EXPECT_TRUE(log.errors().empty()) << c.name;
    }
}

} // namespace
