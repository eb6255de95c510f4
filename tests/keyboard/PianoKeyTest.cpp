/*
 * Drives single piano keys with hand-made touch frames, notes and key positions, then checks the
 * results: logged messages, mapping factory events, touch ids, display state, LED colours and
 * printed motion reports. The id tests call the static matching function directly with a previous
 * frame. The others share a fixture in which a keyboard supplies the keys and three zones each
 * have a recording factory, so a test feeds a key and then reads the log and the recorders. The
 * tests pass in their own rising timestamps, so none of them waits for real time.
 */
#include "KeyboardTestSupport.h"

#include "core/LogCapture.h"
#include "core/TriggerDestination.h"
#include "keyboard/KeyLedOutput.h"
#include "keyboard/KeyboardDisplay.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The size array has three entries, so pass at most three positions; each touch gets size 0.5. An
// empty list gives a frame with count 0.
KeyTouchFrame frameWith(std::vector<float> locs) {
    const float sizes[3] = {0.5f, 0.5f, 0.5f};
    return KeyTouchFrame(static_cast<int>(locs.size()), locs.data(), sizes, -1.0f, true);
}

// One row holds the state before, the incoming positions, and the ids and counter expected
// afterwards. previousIds needs one entry per previous position. The name becomes part of the test
// name, so it must be unique and use only letters, digits or underscores.
struct IdCase {
    const char* name;
    std::vector<float> previousLocs; // empty: no previous frame
    std::vector<int> previousIds;
    int previousNextId;
    std::vector<float> locs;
    std::vector<int> expectedIds;
    int expectedNextId;
};

class TouchIdAssignment : public ::testing::TestWithParam<IdCase> {};

TEST_P(TouchIdAssignment, MatchesPreviousFrame) {
    const IdCase& c = GetParam();
    KeyTouchFrame previous = frameWith(c.previousLocs);
    for (std::size_t i = 0; i < c.previousIds.size(); ++i)
        previous.ids[i] = c.previousIds[i];
    previous.nextId = c.previousNextId;

    KeyTouchFrame frame = frameWith(c.locs);
    // A null previous frame means there is nothing to match, so numbering starts at 0. The
    // placeholder frame built above from an empty list is not passed in that case.
    PianoKey::assignTouchIds(c.previousLocs.empty() ? nullptr : &previous, frame);

    // Only slots below frame.count are compared; later ids are not part of the result.
    std::vector<int> ids(frame.ids, frame.ids + frame.count);
    EXPECT_EQ(ids, c.expectedIds);
    EXPECT_EQ(frame.nextId, c.expectedNextId);
}

// Positions are matched only when the count changes. In AddedFingerKeepsNearestId the old touch at
// 0.2 is 0.5 away from 0.7 but 0.05 from 0.25, so slot 1 keeps id 0, slot 0 takes the next id 1,
// and the counter moves to 2. With an unchanged count the ids stay in their slots, even if the
// positions swap. A lifted finger does not lower the counter, so its id is not handed out again
// during the touch.
INSTANTIATE_TEST_SUITE_P(
    Cases, TouchIdAssignment,
    ::testing::Values(
        IdCase{"FirstFrameNumbersFromZero", {}, {}, 0, {0.3f, 0.6f}, {0, 1}, 2},
        IdCase{"AddedFingerKeepsNearestId", {0.2f}, {0}, 1, {0.7f, 0.25f}, {1, 0}, 2},
        IdCase{"LiftedFingerLeavesNearestId", {0.2f, 0.8f}, {0, 1}, 2, {0.75f}, {1}, 2},
        IdCase{"SameCountKeepsSlotsWhenCrossed", {0.2f, 0.8f}, {0, 1}, 2, {0.8f, 0.2f}, {0, 1}, 2},
        IdCase{"ThirdFingerBetweenTwo", {0.1f, 0.5f}, {0, 1}, 2, {0.1f, 0.3f, 0.5f}, {0, 2, 1}, 3},
        IdCase{"MiddleOfThreeLifted", {0.1f, 0.3f, 0.5f}, {0, 2, 1}, 3, {0.1f, 0.5f}, {0, 1}, 3},
        IdCase{"AddTieGoesToFirstAssignment", {0.5f}, {0}, 1, {0.4f, 0.6f}, {0, 1}, 2},
        IdCase{"LiftTieGoesToFirstAssignment", {0.4f, 0.6f}, {0, 1}, 2, {0.5f}, {0}, 2},
        IdCase{"IdsKeepCountingAcrossChanges", {0.5f}, {7}, 9, {0.5f, 0.9f}, {7, 9}, 10}),
    [](const auto& info) { return std::string(info.param.name); });

// The clamp is written back to the frame: 7 becomes 3 and uses ids 0 to 2, leaving nextId at 3,
// while -2 becomes 0 and uses none.
TEST(TouchIdAssignmentBounds, CountOutsideZeroToThreeIsClamped) {
    KeyTouchFrame frame = frameWith({0.1f, 0.2f, 0.3f});
    frame.count = 7;
    PianoKey::assignTouchIds(nullptr, frame);
    EXPECT_EQ(frame.count, 3);
    EXPECT_EQ(frame.nextId, 3);
    // Reusing the frame shows that nextId is set afresh: it drops from 3 to 0 instead of carrying
    // on.
    frame.count = -2;
    PianoKey::assignTouchIds(nullptr, frame);
    EXPECT_EQ(frame.count, 0);
    EXPECT_EQ(frame.nextId, 0);
}

// Follows a key's touch buffer and remembers the frames it was triggered with.
class FrameRecorder : public TriggerDestination {
public:
    // Listening starts here, so frames inserted before construction are not recorded. The node is
    // held by plain pointer and must stay alive while triggers can arrive.
    explicit FrameRecorder(Node<KeyTouchFrame>* node) : node_(node) {
        listenTo(node_->triggerSource());
    }
    // The frame is copied during the trigger, because touchOff leaves the buffer empty by the time
    // a test looks.
    void onTrigger(TriggerSource*, Timestamp) override { frames.push_back(node_->latestValue()); }
    std::vector<KeyTouchFrame> frames;

private:
    Node<KeyTouchFrame>* node_;
};

// Notes 60 and 62 lie in both the low and high zones, note 100 lies in none, and the far zone
// serves as the one that must stay silent.
class PianoKeyTest : public ::testing::Test {
protected:
    PianoKeyTest()
        : log(keyboard, {"/sonatiles/on", "/sonatiles/off", "/sonatiles/preonset", "/midi/noteon",
                         "/midi/noteoff"}) {
        lowZone.setNoteRange(48, 72);
        highZone.setNoteRange(60, 84);
        farZone.setNoteRange(0, 40);
        keyboard.setMappingFactory(&lowZone, &lowFactory);
        keyboard.setMappingFactory(&highZone, &highFactory);
        keyboard.setMappingFactory(&farZone, &farFactory);
    }
    // This body runs before the members are destroyed. The factories are declared last and so die
    // first; unregistering them here keeps the keyboard from holding pointers to dead factories.
    ~PianoKeyTest() override {
        keyboard.removeMappingFactory(&lowZone);
        keyboard.removeMappingFactory(&highZone);
        keyboard.removeMappingFactory(&farZone);
    }

    // The keyboard must stay the first member: the log, the zones and key60 are initialised from
    // it, and it has to outlive them.
    PianoKeyboard keyboard;
    MessageLog log;
    MidiKeyboardSegment lowZone{keyboard}, highZone{keyboard}, farZone{keyboard};
    RecordingFactory lowFactory{"low"}, highFactory{"high"}, farFactory{"far"};
    PianoKey& key60 = *keyboard.key(60);
};

TEST_F(PianoKeyTest, TouchBeginsAndEndsWithMessagesAndFanOut) {
    FrameRecorder recorder(key60.touchBuffer());
    KeyTouchFrame first = frameWith({0.3f, 0.6f});
    // The key writes the assigned ids and nextId back into the caller's frame, which is why the
    // frames are named variables that can be checked afterwards.
    key60.touchInsertFrame(first, 1.0);
    KeyTouchFrame second = frameWith({0.31f, 0.61f});
    key60.touchInsertFrame(second, 1.001);

    EXPECT_EQ(log.lines(), std::vector<std::string>{"/sonatiles/on 60"});
    EXPECT_TRUE(key60.touchIsActive());
    EXPECT_EQ(first.ids[0], 0);
    EXPECT_EQ(first.ids[1], 1);
    EXPECT_EQ(first.nextId, 2);
    // Both zones covering the note hear the touch begin, before its first
    // frame is stored; the zone elsewhere hears nothing.
    EXPECT_EQ(lowFactory.events, std::vector<std::string>{"low:touchBegan 60 0 0"});
    EXPECT_EQ(highFactory.events, std::vector<std::string>{"high:touchBegan 60 0 0"});
    EXPECT_EQ(lowFactory.bufferSizes, std::vector<unsigned int>{0u});
    EXPECT_TRUE(farFactory.events.empty());

    log.clear();
    key60.touchOff(1.002);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"/sonatiles/off 60"});
    EXPECT_EQ(lowFactory.events.back(), "low:touchEnded 60 0 0");
    EXPECT_EQ(lowFactory.bufferSizes.back(), 2u); // before the empty frame is stored
    // Two inserted frames plus the empty one that touchOff stores. The buffer is cleared after
    // followers have been triggered, so they can still read that last frame.
    ASSERT_EQ(recorder.frames.size(), 3u);
    EXPECT_EQ(recorder.frames.back().count, 0); // followers see the end of the touch
    EXPECT_TRUE(key60.touchBuffer()->empty());
    EXPECT_FALSE(key60.touchIsActive());

    // A second touch-off does nothing; the next touch numbers from 0 again.
    key60.touchOff(1.003);
    EXPECT_EQ(log.lines().size(), 1u);
    KeyTouchFrame again = frameWith({0.5f});
    key60.touchInsertFrame(again, 1.004);
    EXPECT_EQ(again.ids[0], 0);
    EXPECT_EQ(again.nextId, 1);
}

// Messages go out for the key itself, so they do not depend on a zone covering the note.
TEST_F(PianoKeyTest, TouchOnUncoveredNoteStillAnnounced) {
    PianoKey& key = *keyboard.key(100);
    KeyTouchFrame frame = frameWith({0.5f});
    key.touchInsertFrame(frame, 0.5);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"/sonatiles/on 100"});
    EXPECT_TRUE(lowFactory.events.empty());
    EXPECT_TRUE(highFactory.events.empty());
    EXPECT_TRUE(farFactory.events.empty());
}

TEST_F(PianoKeyTest, NoteOnWhileTouchedSendsPreonsetFirst) {
    KeyTouchFrame first = frameWith({0.2f});
    key60.touchInsertFrame(first, 1.0);
    KeyTouchFrame second = frameWith({0.7f, 0.25f}); // ids 1 and 0: slot 1 holds the lowest
    second.locH = 0.4f;
    key60.touchInsertFrame(second, 1.01);
    // Clearing the log and the low zone's events leaves just what the note-on causes. The high
    // zone's list is kept, so its size of 1 below proves that nothing was added.
    log.clear();
    lowFactory.events.clear();

    key60.midiNoteOn(&lowZone, 100, 3, 1.02);

    // After note, channel and velocity come 2 and 1, then id, position and size for each of three
    // slots. Slot 0 gives 1 0.7 0.5, slot 1 gives 0 0.25 0.5, and the unused slot gives -1 -1 0.
    // The last number is locH.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "/sonatiles/preonset 60 3 100 2 1 1 0.7 0.5 0 0.25 0.5 -1 -1 0 0.4",
                               "/midi/noteon 60 3 100"}));
    // Only the zone playing the note is told, and it learns of the channel
    // between the factory's note-on and the note-on message.
    EXPECT_EQ(lowFactory.events,
              (std::vector<std::string>{"low:midiNoteOn 60 1 0", "low:noteWillBegin 60 3 100"}));
    EXPECT_EQ(highFactory.events.size(), 1u); // only its touchBegan
    EXPECT_TRUE(key60.midiNoteIsOn());
    EXPECT_EQ(key60.midiChannel(), 3);
    EXPECT_EQ(key60.midiVelocity(), 100);
    EXPECT_DOUBLE_EQ(key60.midiOnTimestamp(), 1.02);
}

TEST_F(PianoKeyTest, NoteWithoutTouchAndNoteOff) {
    key60.midiNoteOn(&highZone, 64, 0, 2.0);
    key60.midiNoteOff(&highZone, 2.5);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"/midi/noteon 60 0 64", "/midi/noteoff 60 0"}));
    EXPECT_EQ(highFactory.events,
              (std::vector<std::string>{"high:midiNoteOn 60 0 0", "high:noteWillBegin 60 0 64",
                                        "high:midiNoteOff 60 0 0"}));
    EXPECT_FALSE(key60.midiNoteIsOn());
    // The note-off message still carried channel 0, so it is built before the key resets its
    // channel to -1.
    EXPECT_EQ(key60.midiChannel(), -1);
    EXPECT_EQ(key60.midiVelocity(), 0);
    EXPECT_DOUBLE_EQ(key60.midiOffTimestamp(), 2.5);
}

// The zone passed in decides which factory is told, not the note's range: note 60 lies in the low
// zone, yet its factory hears nothing.
TEST_F(PianoKeyTest, NoteForUnregisteredZoneStillUpdatesKey) {
    MidiKeyboardSegment unregistered(keyboard);
    keyboard.removeMappingFactory(&unregistered);
    key60.midiNoteOn(&unregistered, 90, 5, 3.0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"/midi/noteon 60 5 90"});
    EXPECT_TRUE(key60.midiNoteIsOn());
    EXPECT_TRUE(lowFactory.events.empty());
    // No channel is passed here, so the 5 in the message comes from what the note-on stored.
    key60.midiNoteOff(&unregistered, 3.1);
    EXPECT_EQ(log.lines().back(), "/midi/noteoff 60 5");
}

TEST_F(PianoKeyTest, DisplayFollowsTouchesNotesAndLimitedPositions) {
    KeyboardDisplay display;
    keyboard.setDisplay(&display);
    keyboard.setDisplayRange(48, 72);

    KeyTouchFrame frame = frameWith({0.4f});
    key60.touchInsertFrame(frame, 1.0);
    EXPECT_TRUE(display.touchForKey(60).active);
    EXPECT_FLOAT_EQ(display.touchForKey(60).locs[0], 0.4f);
    key60.touchOff(1.1);
    EXPECT_FALSE(display.touchForKey(60).active);

    key60.midiNoteOn(&lowZone, 80, 0, 1.2);
    EXPECT_TRUE(display.isMidiActive(60));
    key60.midiNoteOff(&lowZone, 1.3);
    EXPECT_FALSE(display.isMidiActive(60));

    // Positions 10 ms apart: only every second one reaches the display.
    std::vector<float> shown;
    // A position is dropped 10 ms after the last one shown but passes after 20 ms. Sample 1 leaves
    // the display without a position, recorded as -1; sample 2 shows 0.02, and sample 3 still
    // reads 0.02 because 0.03 was held back.
    for (int i = 1; i <= 6; ++i) {
        key60.insertKeyPosition(0.01f * static_cast<float>(i), 0.01 * i);
        shown.push_back(display.isKeyPositionValid(60) ? display.keyPosition(60) : -1.0f);
    }
    const std::vector<float> expected{-1.0f, 0.02f, 0.02f, 0.04f, 0.04f, 0.06f};
    ASSERT_EQ(shown.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_FLOAT_EQ(shown[i], expected[i]) << "sample " << i;
    // The display is local and dies before the fixture's keyboard, so it must be detached first.
    keyboard.setDisplay(nullptr);
}

TEST_F(PianoKeyTest, IdleDetectorDrivesMotionEventsAndTracker) {
    testing::internal::CaptureStdout();
    // The time is advanced before each insert and carried through all the loops, so samples are 1
    // ms apart and never go back in time.
    Timestamp t = 0.0;
    for (int i = 0; i < 30; ++i)
        key60.insertKeyPosition(0.001f * static_cast<float>(i % 2), t += 0.001);
    EXPECT_FALSE(key60.keyMotionActive());
    EXPECT_EQ(lowFactory.events.back(), "low:keyMotionIdle 60 0 0");
    EXPECT_FALSE(key60.positionTracker()->engaged());

    // The loop stops at the first sample that makes the key active. The cap of 20 turns a missed
    // detection into a failed check instead of an endless loop.
    for (int i = 0; i < 20 && !key60.keyMotionActive(); ++i)
        key60.insertKeyPosition(0.3f, t += 0.001);
    EXPECT_TRUE(key60.keyMotionActive());
    EXPECT_EQ(lowFactory.events.back(), "low:keyMotionActive 60 0 0");
    EXPECT_TRUE(key60.positionTracker()->engaged());
    // The engaged tracker reports the stroke, and the key prints it.
    key60.insertKeyPosition(0.35f, t += 0.001);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Key 60 --> Idle\n"), std::string::npos);
    EXPECT_NE(out.find("Key 60 --> Active\n"), std::string::npos);
    EXPECT_NE(out.find("Key 60 --> State 1\n  start = ("), std::string::npos) << out;
}

// The motion reports are whole lines of standard output, in the order of the
// events, the tracker's point on the line after its state.
TEST_F(PianoKeyTest, MotionReportsArriveAsLinesInOrder) {
    // Capture has to start before the first sample, or the idle line could be missed.
    const LogCapture printed;
    Timestamp t = 0.0;
    for (int i = 0; i < 30; ++i)
        key60.insertKeyPosition(0.0f, t += 0.001);
    for (int i = 0; i < 20 && !key60.keyMotionActive(); ++i)
        key60.insertKeyPosition(0.3f, t += 0.001);
    key60.insertKeyPosition(0.35f, t += 0.001);

    const std::vector<std::string> out = printed.out();
    // Each search starts at the previous hit, and a miss yields the end, from which later searches
    // also yield the end. The single check on rising therefore covers the presence and order of
    // all three lines.
    const auto idle = std::find(out.begin(), out.end(), "Key 60 --> Idle");
    const auto active = std::find(idle, out.end(), "Key 60 --> Active");
    const auto rising = std::find(active, out.end(), "Key 60 --> State 1");
    ASSERT_NE(rising, out.end()) << ::testing::PrintToString(out);
    // Guards the reads of rising[1] below, which would run past the end if the state line were the
    // last one.
    ASSERT_NE(rising + 1, out.end());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(rising[1].rfind("  start = (", 0), 0u) << rising[1];
    EXPECT_EQ(rising[1].back(), ')') << rising[1];
    EXPECT_TRUE(printed.errors().empty());
}

// Records the LED colours the keys set, as "note red green blue".
class RecordingLeds : public KeyLedOutput {
public:
    // The stream prints 0.0f as 0, so switching off key 60 is recorded as "60 0 0 0".
    void setLedColour(int note, float red, float green, float blue) override {
        std::ostringstream line;
        line << note << ' ' << red << ' ' << green << ' ' << blue;
        colours.push_back(line.str());
    }
    std::vector<std::string> colours;
};

TEST_F(PianoKeyTest, KeyGoingIdleTurnsItsLedOffOnlyThroughTheLedOutput) {
    testing::internal::CaptureStdout();
    RecordingLeds leds;
    keyboard.setLedOutput(&leds);
    Timestamp t = 0.0;
    // A key that goes idle turns its own LED off, once; a key that goes
    // active leaves the LEDs alone.
    for (int i = 0; i < 30; ++i)
        key60.insertKeyPosition(0.001f * static_cast<float>(i % 2), t += 0.001);
    ASSERT_FALSE(key60.keyMotionActive());
    EXPECT_EQ(leds.colours, std::vector<std::string>{"60 0 0 0"});
    for (int i = 0; i < 20 && !key60.keyMotionActive(); ++i)
        key60.insertKeyPosition(0.3f, t += 0.001);
    ASSERT_TRUE(key60.keyMotionActive());
    EXPECT_EQ(leds.colours.size(), 1u);

    // Without an LED output the same idle decision only reaches the zones.
    keyboard.setLedOutput(nullptr);
    // A fresh key is needed because key 60 is now active. Note 62 is also in the low zone, so
    // lowFactory can confirm that the idle decision was made.
    PianoKey& key62 = *keyboard.key(62);
    for (int i = 0; i < 30; ++i)
        key62.insertKeyPosition(0.001f * static_cast<float>(i % 2), t += 0.001);
    EXPECT_FALSE(key62.keyMotionActive());
    EXPECT_EQ(lowFactory.events.back(), "low:keyMotionIdle 62 0 0");
    EXPECT_EQ(leds.colours.size(), 1u);
    // Ends the capture begun at the top; the printed text is discarded because this test checks
    // only LEDs and events.
    testing::internal::GetCapturedStdout();
}

} // namespace
