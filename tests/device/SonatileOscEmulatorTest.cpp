/*
 * Feeds hand-built OSC messages through the receiver's dispatch into the emulator and checks the
 * outcome from three sides: the emulator's own frame for a note, the key's touch buffer and active
 * state, and the on and off messages in the log. A message path carries a note offset, added to a
 * lowest MIDI note that starts at 48, and a finger from 1 to 3. Two floats start or move a touch,
 * while a zero argument on a path with a lift suffix ends it. Parameterized suites cover first
 * touches, lift spellings and ignored messages; the other tests replay sequences of them. The last
 * two tests leave the single-threaded setup, one for the key data lock and one for real UDP.
 */
#include "device/SonatileOscEmulator.h"

#include "../keyboard/KeyboardTestSupport.h"
#include "../osc/OscUdpTestSupport.h"

#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "osc/OscMessageBuilding.h"
#include "osc/OscUdpReceiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// NaN compares false with everything, so a check of the form "below 0 or above 1" would let it
// pass. The ignored cases send it once as position and once as horizontal.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One touch of a frame as (identifier, position).
struct Touch {
    int id;
    float loc;
    // Exact float comparison works here because the expected literals are the same floats that
    // were put into the message.
    bool operator==(const Touch& o) const { return id == o.id && loc == o.loc; }
};

// GoogleTest finds this operator by argument-dependent lookup and uses it to print frames readably
// when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Touch& t) {
    return os << "(" << t.id << ", " << t.loc << ")";
}

// Copies only the first count slots, in slot order, so comparing the result checks the number of
// touches, their order and their identifiers at once.
std::vector<Touch> touches(const KeyTouchFrame& f) {
    std::vector<Touch> result;
    for (int i = 0; i < f.count; ++i)
        result.push_back({f.ids[i], f.locs[i]});
    return result;
}

// Holds a fresh keyboard, receiver and emulator for each test, so identifiers, touches and the
// lowest note start anew every time.
class SonatileOscEmulatorTest : public ::testing::Test {
protected:
    // A message as the receiver delivers it from the network: the path
    // with "/sonatiles" in front, through the receiver's listener table.
    void down(const std::string& path, float position, float horizontal) {
        lo_message m = lo_message_new();
        lo_message_add_float(m, position);
        lo_message_add_float(m, horizontal);
        deliver(path, m);
    }
    // Sends a single int argument; with value 0 and a lift suffix in the path this is a lift.
    void liftInt(const std::string& path, int value) {
        lo_message m = lo_message_new();
        lo_message_add_int32(m, value);
        deliver(path, m);
    }
    // Takes over the message and frees it, so a caller must not use it afterwards. The free comes
    // last because the argument array belongs to the message.
    void deliver(const std::string& path, lo_message m) {
        const char* types = oscMessageTypes(m);
        receiver.dispatchReceivedMessage("/sonatiles", ("/sonatiles" + path).c_str(), types,
                                         lo_message_get_argc(m), lo_message_get_argv(m), &receiver);
        lo_message_free(m);
    }

    // Reads the newest frame that reached the key, where emulator.frame() reads the emulator's own
    // state. The check for an empty buffer comes first because a key that was never touched has no
    // latest value.
    std::vector<Touch> keyTouches(int note) {
        PianoKey* key = keyboard.key(note);
        if (key->touchBuffer()->empty())
            return {};
        return touches(key->touchBuffer()->latestValue());
    }

    // The declaration order matters: the emulator is built from the keyboard and the receiver, and
    // the log from the keyboard. Destruction runs in reverse, so the log and the emulator go
    // before the objects they were given.
    PianoKeyboard keyboard;
    OscUdpReceiver receiver; // never listens here: messages are handed to it
    SonatileOscEmulator emulator{keyboard, receiver};
    MessageLog log{keyboard, {"/sonatiles/on", "/sonatiles/off"}};
};

struct FirstTouchCase {
    const char* name;
    const char* path;
    float position;
    float horizontal;
    // The lowest note 48 plus the offset in the path: note12 gives 60.
    int note;
    // -1 where the key has no horizontal position at the touched place.
    float expectedHorizontal;
};

// Without this, GoogleTest would print a failing parameter as raw bytes.
void PrintTo(const FirstTouchCase& c, std::ostream* os) {
    *os << c.name;
}

// WithParamInterface adds only the parameter, since the fixture already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class SonatileOscEmulatorFirstTouch : public SonatileOscEmulatorTest,
                                      public ::testing::WithParamInterface<FirstTouchCase> {};

TEST_P(SonatileOscEmulatorFirstTouch, TouchesTheKeyWithOneFinger) {
    const FirstTouchCase& c = GetParam();
    down(c.path, c.position, c.horizontal);

    // The first touch takes identifier 0 and leaves 1 as the next to give out. Slots beyond the
    // count hold -1, -1 and 0 as identifier, position and size.
    const KeyTouchFrame f = emulator.frame(c.note);
    EXPECT_EQ(touches(f), (std::vector<Touch>{{0, c.position}}));
    EXPECT_EQ(f.sizes[0], 1.0f);
    EXPECT_EQ(f.nextId, 1);
    EXPECT_EQ(f.locH, c.expectedHorizontal);
    EXPECT_EQ(f.ids[1], -1);
    EXPECT_EQ(f.locs[1], -1.0f);
    EXPECT_EQ(f.sizes[1], 0.0f);

    PianoKey* key = keyboard.key(c.note);
    EXPECT_TRUE(key->touchIsActive());
    // One message must produce exactly one frame at the key; ASSERT stops the test before
    // latestValue() reads an empty buffer.
    ASSERT_EQ(key->touchBuffer()->size(), 1u);
    const KeyTouchFrame delivered = key->touchBuffer()->latestValue();
    EXPECT_EQ(delivered.count, 1);
    EXPECT_EQ(delivered.locs[0], c.position);
    EXPECT_EQ(delivered.locH, c.expectedHorizontal);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"/sonatiles/on " + std::to_string(c.note)});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SonatileOscEmulatorFirstTouch,
    ::testing::Values(
        // A white key beyond 13/38 along its length has no horizontal position.
        FirstTouchCase{"WhiteKeyFar", "/emulation0/note12/1", 0.5f, 0.5f, 60, -1.0f},
        FirstTouchCase{"WhiteKeyNear", "/emulation0/note12/1", 0.2f, 0.5f, 60, 0.5f},
        FirstTouchCase{"WhiteKeyJustBeyond", "/emulation0/note12/1", 0.35f, 0.5f, 60, -1.0f},
        FirstTouchCase{"BlackKeyFar", "/emulation0/note13/1", 0.5f, 0.5f, 61, 0.5f},
        FirstTouchCase{"LowestKey", "/emulation0/note0/3", 0.0f, -0.5f, 48, -0.5f},
        FirstTouchCase{"HighestKey", "/emulation0/note79/2", 1.0f, 1.0f, 127, -1.0f}),
    [](const auto& info) { return std::string(info.param.name); });

// Slots are ordered by position and identifiers by arrival. The second finger gets identifier 1,
// but 0.1 lies below 0.5, so it takes slot 0 and pushes identifier 0 to slot 1.
TEST_F(SonatileOscEmulatorTest, SecondFingerBelowBecomesFirstSlot) {
    down("/emulation0/note12/1", 0.5f, 0.5f);
    down("/emulation0/note12/2", 0.1f, 0.3f);

    const KeyTouchFrame f = emulator.frame(60);
    EXPECT_EQ(touches(f), (std::vector<Touch>{{1, 0.1f}, {0, 0.5f}}));
    EXPECT_EQ(f.locH, 0.3f); // that of the new first touch
    EXPECT_EQ(f.nextId, 2);
    EXPECT_EQ(keyTouches(60).size(), 2u);
}

TEST_F(SonatileOscEmulatorTest, MovingPastAnotherFingerReordersAndKeepsIdentifiers) {
    down("/emulation0/note12/1", 0.5f, 0.5f);
    down("/emulation0/note12/2", 0.1f, 0.3f);
    down("/emulation0/note12/1", 0.05f, 0.2f); // finger 1 below finger 2
    EXPECT_EQ(touches(emulator.frame(60)), (std::vector<Touch>{{0, 0.05f}, {1, 0.1f}}));
    EXPECT_EQ(emulator.frame(60).locH, 0.2f);

    down("/emulation0/note12/2", 0.08f, 0.9f); // stays above finger 1: moved in place
    EXPECT_EQ(touches(emulator.frame(60)), (std::vector<Touch>{{0, 0.05f}, {1, 0.08f}}));
    EXPECT_EQ(emulator.frame(60).locH, 0.2f); // only the first touch sets it

    down("/emulation0/note12/1", 0.9f, 0.4f); // back above finger 2
    EXPECT_EQ(touches(emulator.frame(60)), (std::vector<Touch>{{1, 0.08f}, {0, 0.9f}}));
    // Only an insert at the first slot or a move of the first touch sets the
    // horizontal position; a reinsert further up leaves it as it was.
    EXPECT_EQ(emulator.frame(60).locH, 0.2f);
    // Still 2 after three moves: a reordered touch keeps its identifier and uses up no new one.
    EXPECT_EQ(emulator.frame(60).nextId, 2);
    // Two touches and three moves: each of the five messages delivered one frame, whether it
    // reordered the slots or not.
    EXPECT_EQ(keyboard.key(60)->touchBuffer()->size(), 5u);
}

TEST_F(SonatileOscEmulatorTest, FourthFingerIsIgnoredUntilOneLifts) {
    down("/emulation0/note12/1", 0.2f, 0.5f);
    down("/emulation0/note12/2", 0.4f, 0.5f);
    down("/emulation0/note12/3", 0.6f, 0.5f);
    const std::vector<Touch> three{{0, 0.2f}, {1, 0.4f}, {2, 0.6f}};

    down("/emulation0/note12/4", 0.3f, 0.5f); // there is no finger 4
    EXPECT_EQ(touches(emulator.frame(60)), three);
    // The rejected message must not even deliver an unchanged frame, so the count stays at the
    // three touches.
    EXPECT_EQ(keyboard.key(60)->touchBuffer()->size(), 3u);

    // Finger 2 held identifier 1. Its new touch gets 3, not 1, because identifiers run on while
    // other fingers still touch the key; 0.3 then sorts between 0.2 and 0.6.
    liftInt("/emulation0/note12/2/z", 0);
    down("/emulation0/note12/2", 0.3f, 0.5f); // finger 2 again, as a new touch
    EXPECT_EQ(touches(emulator.frame(60)), (std::vector<Touch>{{0, 0.2f}, {3, 0.3f}, {2, 0.6f}}));
}

struct LiftCase {
    const char* name;
    const char* path;
    char type; // 'i', 'f', 's' or 0 for no argument
    // Used for types 'i' and 'f' only; the string case sends the text "0" instead.
    float value;
    bool lifts;
};

void PrintTo(const LiftCase& c, std::ostream* os) {
    *os << c.name;
}

class SonatileOscEmulatorLift : public SonatileOscEmulatorTest,
                                public ::testing::WithParamInterface<LiftCase> {};

// A second finger stays down throughout, so a lift leaves a frame with one touch to compare
// instead of ending the key's touch.
TEST_P(SonatileOscEmulatorLift, LiftsOnlyWithZeroArgument) {
    const LiftCase& c = GetParam();
    down("/emulation0/note12/1", 0.2f, 0.5f);
    down("/emulation0/note12/2", 0.6f, 0.5f);

    lo_message m = lo_message_new();
    if (c.type == 'i')
        lo_message_add_int32(m, static_cast<int>(c.value));
    else if (c.type == 'f')
        lo_message_add_float(m, c.value);
    else if (c.type == 's')
        lo_message_add_string(m, "0");
    deliver(c.path, m);

    const std::vector<Touch> expected =
        c.lifts ? std::vector<Touch>{{1, 0.6f}} : std::vector<Touch>{{0, 0.2f}, {1, 0.6f}};
    EXPECT_EQ(touches(emulator.frame(60)), expected);
    EXPECT_EQ(keyTouches(60).size(), expected.size());
    // Two touches deliver two frames and a real lift a third; an ignored message delivers none.
    EXPECT_EQ(keyboard.key(60)->touchBuffer()->size(), c.lifts ? 3u : 2u);
}

// A lift is spelled with "z", "/" or "/" and further text after the finger, and its argument is an
// int or float equal to zero. The last two cases are well formed but name a finger or a key
// without a touch, so they must leave note 60 as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, SonatileOscEmulatorLift,
    ::testing::Values(LiftCase{"SlashZInt", "/emulation0/note12/1/z", 'i', 0.0f, true},
                      LiftCase{"SlashInt", "/emulation0/note12/1/", 'i', 0.0f, true},
                      LiftCase{"ZFloat", "/emulation0/note12/1z", 'f', 0.0f, true},
                      LiftCase{"SlashAnythingFloat", "/emulation0/note12/1/up", 'f', 0.0f, true},
                      LiftCase{"IntOne", "/emulation0/note12/1/z", 'i', 1.0f, false},
                      LiftCase{"FloatHalf", "/emulation0/note12/1/z", 'f', 0.5f, false},
                      LiftCase{"NoArgument", "/emulation0/note12/1/z", 0, 0.0f, false},
                      LiftCase{"StringArgument", "/emulation0/note12/1/z", 's', 0.0f, false},
                      LiftCase{"OtherSuffix", "/emulation0/note12/1x", 'i', 0.0f, false},
                      LiftCase{"FingerWithoutTouch", "/emulation0/note12/3/z", 'i', 0.0f, false},
                      LiftCase{"OtherKey", "/emulation0/note13/1/z", 'i', 0.0f, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SonatileOscEmulatorTest, LastLiftEndsTheTouchAndRestartsIdentifiers) {
    down("/emulation0/note12/1", 0.2f, 0.5f);
    down("/emulation0/note12/2", 0.6f, 0.5f);
    // One finger remains, so the key stays active and no off message is sent yet; the log below
    // shows a single off for both lifts.
    liftInt("/emulation0/note12/1/z", 0);
    EXPECT_TRUE(keyboard.key(60)->touchIsActive());
    liftInt("/emulation0/note12/2/z", 0);

    EXPECT_FALSE(keyboard.key(60)->touchIsActive());
    const KeyTouchFrame cleared = emulator.frame(60);
    EXPECT_EQ(cleared.count, 0);
    EXPECT_EQ(cleared.nextId, 0);
    EXPECT_EQ(cleared.locH, -1.0f);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"/sonatiles/on 60", "/sonatiles/off 60"}));

    liftInt("/emulation0/note12/2/z", 0); // lifting again does nothing
    EXPECT_EQ(log.lines().size(), 2u);

    // With the key emptied, nextId went back to 0, so finger 2 now gets identifier 0, where it had
    // 1 before.
    down("/emulation0/note12/2", 0.4f, 0.5f);
    EXPECT_EQ(touches(emulator.frame(60)), (std::vector<Touch>{{0, 0.4f}}));
    EXPECT_TRUE(keyboard.key(60)->touchIsActive());
}

struct IgnoredCase {
    const char* name;
    const char* path;
    const char* types; // "ff" position, horizontal; other shapes as written
    float position;
    float horizontal;
};

void PrintTo(const IgnoredCase& c, std::ostream* os) {
    *os << c.name;
}

class SonatileOscEmulatorIgnored : public SonatileOscEmulatorTest,
                                   public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(SonatileOscEmulatorIgnored, ChangesNothing) {
    const IgnoredCase& c = GetParam();
    lo_message m = lo_message_new();
    for (const char* t = c.types; *t != '\0'; ++t) {
        // The first 'f' takes the position and a later one the horizontal value, so "f" sends the
        // position alone.
        if (*t == 'f')
            lo_message_add_float(m, t == c.types ? c.position : c.horizontal);
        else if (*t == 'i')
            lo_message_add_int32(m, 0);
    }
    deliver(c.path, m);

    EXPECT_EQ(log.lines(), std::vector<std::string>{});
    // Looks at all 128 notes, so a message that landed on a wrong key is noticed too.
    for (int note = 0; note < 128; ++note) {
        EXPECT_FALSE(keyboard.key(note)->touchIsActive()) << note;
        EXPECT_EQ(emulator.frame(note).count, 0) << note;
    }
}

// Each entry breaks one part of a valid touch message. The huge note does not fit in 64 bits and
// must not wrap round to a playable key; -1 would name note 47 if the sign were accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, SonatileOscEmulatorIgnored,
    ::testing::Values(
        // Note offset 80 with lowest note 48 is note 128.
        IgnoredCase{"NoteAbove127", "/emulation0/note80/1", "ff", 0.5f, 0.5f},
        IgnoredCase{"HugeNote", "/emulation0/note99999999999999999999/1", "ff", 0.5f, 0.5f},
        IgnoredCase{"NegativeNote", "/emulation0/note-1/1", "ff", 0.5f, 0.5f},
        IgnoredCase{"FingerZero", "/emulation0/note12/0", "ff", 0.5f, 0.5f},
        IgnoredCase{"FingerFour", "/emulation0/note12/4", "ff", 0.5f, 0.5f},
        IgnoredCase{"PositionBelowZero", "/emulation0/note12/1", "ff", -0.01f, 0.5f},
        IgnoredCase{"PositionAboveOne", "/emulation0/note12/1", "ff", 1.01f, 0.5f},
        IgnoredCase{"PositionNaN", "/emulation0/note12/1", "ff", kNaN, 0.5f},
        IgnoredCase{"HorizontalAboveOne", "/emulation0/note12/1", "ff", 0.5f, 1.5f},
        IgnoredCase{"HorizontalNaN", "/emulation0/note12/1", "ff", 0.5f, kNaN},
        IgnoredCase{"OneFloat", "/emulation0/note12/1", "f", 0.5f, 0.5f},
        IgnoredCase{"IntArguments", "/emulation0/note12/1", "ii", 0.5f, 0.5f},
        IgnoredCase{"NoArguments", "/emulation0/note12/1", "", 0.5f, 0.5f},
        IgnoredCase{"NoNote", "/emulation0/note", "ff", 0.5f, 0.5f},
        IgnoredCase{"NoFinger", "/emulation0/note12", "ff", 0.5f, 0.5f},
        IgnoredCase{"EmptyFinger", "/emulation0/note12/", "ff", 0.5f, 0.5f},
        IgnoredCase{"LetterNote", "/emulation0/notex/1", "ff", 0.5f, 0.5f},
        IgnoredCase{"OtherSuffix", "/emulation0/note12/1q", "ff", 0.5f, 0.5f},
        IgnoredCase{"OtherPath", "/emulation0/key12/1", "ff", 0.5f, 0.5f},
        IgnoredCase{"OtherEmulator", "/emulation1/note12/1", "ff", 0.5f, 0.5f}),
    [](const auto& info) { return std::string(info.param.name); });

// With the lowest note at 36, offset 24 gives 60 and offset 91 gives 127, the highest key. Offset
// 92 gives 128 and is dropped, so it adds no line to the log.
TEST_F(SonatileOscEmulatorTest, LowestMidiNoteShiftsEveryMessage) {
    EXPECT_EQ(emulator.lowestMidiNote(), 48);
    emulator.setLowestMidiNote(36);
    down("/emulation0/note24/1", 0.5f, 0.5f);
    EXPECT_EQ(emulator.frame(60).count, 1);
    down("/emulation0/note91/1", 0.5f, 0.5f); // 127
    EXPECT_TRUE(keyboard.key(127)->touchIsActive());
    down("/emulation0/note92/1", 0.5f, 0.5f); // 128
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"/sonatiles/on 60", "/sonatiles/on 127"}));
}

// After the lowest note changes, a finger's lift names another key: the
// touches end with the change, so that no key stays touched (and its note
// sounding) for ever. Setting the same note again ends nothing.
TEST_F(SonatileOscEmulatorTest, ChangingTheLowestNoteEndsTheTouches) {
    // Two fingers on note 60 and one on note 62, so that the change has to end several touches on
    // several keys.
    down("/emulation0/note12/1", 0.5f, 0.5f);
    down("/emulation0/note12/2", 0.7f, 0.5f);
    down("/emulation0/note14/1", 0.5f, 0.5f);
    emulator.setLowestMidiNote(48);
    EXPECT_TRUE(keyboard.key(60)->touchIsActive());

    emulator.setLowestMidiNote(36);
    EXPECT_FALSE(keyboard.key(60)->touchIsActive());
    EXPECT_FALSE(keyboard.key(62)->touchIsActive());
    EXPECT_EQ(emulator.frame(60).count, 0);
    liftInt("/emulation0/note12/1/z", 0); // note 48, never touched
    // 36 + 24 is note 60 again; identifier 0 shows that the key started afresh.
    down("/emulation0/note24/1", 0.5f, 0.5f);
    EXPECT_EQ(touches(emulator.frame(60)), (std::vector<Touch>{{0, 0.5f}}));
    // Note 60 had two fingers but gets one off message, sent before that of note 62.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"/sonatiles/on 60", "/sonatiles/on 62", "/sonatiles/off 60",
                                        "/sonatiles/off 62", "/sonatiles/on 60"}));
}

// An emulated touch waits while another input event holds the key data.
TEST_F(SonatileOscEmulatorTest, DeliversUnderTheKeyDataLock) {
    // Atomic because the sender thread writes it while the test thread reads it.
    std::atomic<bool> done{false};
    std::thread sender;
    {
        // Holds the key data until the end of this block. The thread is declared outside it so
        // that join() comes after the release; joining inside would wait for ever on a sender that
        // waits for the lock.
        const PianoKeyboard::KeyDataScope sl(keyboard);
        sender = std::thread([&] {
            down("/emulation0/note12/1", 0.5f, 0.5f);
            done = true;
        });
        // Gives the sender time to get as far as the lock. The checks that follow are EXPECT, not
        // ASSERT: returning here would destroy a thread that is still joinable, which ends the
        // process.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done.load());
        EXPECT_FALSE(keyboard.key(60)->touchIsActive());
    }
    sender.join();
    EXPECT_TRUE(done.load());
    EXPECT_TRUE(keyboard.key(60)->touchIsActive());
}

// The whole road from another program: oscsend to the receiver's port.
TEST_F(SonatileOscEmulatorTest, PlaysTouchesSentOverUdp) {
    // Stops the listening on every way out, a failed ASSERT included. As a local it runs before
    // the fixture's members are destroyed, so no message arrives while the emulator is going away.
    struct StopListening {
        OscUdpReceiver& receiver;
        ~StopListening() { receiver.setPort(0); }
    } stopListening{receiver};
    int port = 0;
    // Another process can take the free port before the receiver binds it, hence up to five
    // attempts, each with a new port.
    for (int attempt = 0; attempt < 5 && !receiver.isListening(); ++attempt)
        receiver.setPort(port = osctest::freeUdpPort());
    ASSERT_TRUE(receiver.isListening());

    // The path is written in full because down() and deliver(), which add "/sonatiles", are not
    // used here. 0.25 has an exact binary form, so the text yields the very float compared below.
    ASSERT_TRUE(osctest::oscsend(port, {"/sonatiles/emulation0/note12/1", "ff", "0.25", "0.5"}));
    // A UDP send finishes without waiting for the receiver to handle the message, so the test
    // polls the key before it reads the frame.
    ASSERT_TRUE(osctest::waitUntil([&] { return keyboard.key(60)->touchIsActive(); }));
    EXPECT_EQ(touches(emulator.frame(60)), (std::vector<Touch>{{0, 0.25f}}));
    ASSERT_TRUE(osctest::oscsend(port, {"/sonatiles/emulation0/note12/1/z", "i", "0"}));
    ASSERT_TRUE(osctest::waitUntil([&] { return !keyboard.key(60)->touchIsActive(); }));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"/sonatiles/on 60", "/sonatiles/off 60"}));
}

} // namespace
