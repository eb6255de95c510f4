/*
 * Exercises KeyboardDisplay from the outside: the note range and the scene size derived from it,
 * the per-note state (touches, divisions, positions, MIDI flags, sensor marks), and the traffic to
 * its canvas and painter. State goes in through setters and is read back through getters,
 * copyTouches or the scene passed to a painter by render(), while a canvas is only told that a
 * repaint is wanted. Most tests share nothing and build a fresh display, so each starts from the
 * defaults. The last parts run several threads against one display to check that records stay
 * whole and that detaching a canvas waits for its callers.
 */
#include "keyboard/KeyboardDisplay.h"

#include "WaitUntil.h"
#include "keyboard/KeyboardDisplayTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

using keyboard_display_test::CountingCanvas;

namespace {

// Builds a three-touch frame. All three slots are passed on even when one holds -1.0 and size 0,
// so a test can check that such a slot is stored unchanged.
KeyTouchFrame makeFrame(float horizontal, float l0, float l1, float l2, float s0, float s1,
                        float s2) {
    const float locs[3] = {l0, l1, l2};
    const float sizes[3] = {s0, s1, s2};
    return KeyTouchFrame(3, locs, sizes, horizontal, true);
}

// ---- Range and scene size ----

struct RangeCase {
    int lowest, highest;
    // What the getters must report afterwards. It differs from the input when the range is
    // refused: for {36, -1} a new display stays at 0..0.
    int expectLowest, expectHighest;
    float expectWidth, expectHeight;
};

class KeyboardDisplayRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(KeyboardDisplayRangeTest, StoresRangeAndComputesSceneSize) {
    const RangeCase c = GetParam();
    KeyboardDisplay display;
    display.setKeyboardRange(c.lowest, c.highest);
    EXPECT_EQ(display.lowestNote(), c.expectLowest);
    EXPECT_EQ(display.highestNote(), c.expectHighest);
    EXPECT_FLOAT_EQ(display.totalWidth(), c.expectWidth);
    EXPECT_FLOAT_EQ(display.totalHeight(), c.expectHeight);
}

// The expected widths follow 1.1 per white key plus 0.7: 22 keys give 24.2 + 0.7 = 24.9, and 75
// give 82.5 + 0.7 = 83.2. In -5..11 only notes 0 to 11 count, so 7 white keys give 8.4. Cases with
// no white key show the 1.0 by 1.0 size a new display starts with.
INSTANTIATE_TEST_SUITE_P(
    KeyboardDisplay, KeyboardDisplayRangeTest,
    ::testing::Values(RangeCase{36, 72, 36, 72, 24.9f, 8.0f},  // 22 white keys
                      RangeCase{0, 127, 0, 127, 83.2f, 8.0f},  // 75 white keys
                      RangeCase{60, 60, 60, 60, 1.8f, 8.0f},   // one white key
                      RangeCase{61, 61, 61, 61, 1.0f, 1.0f},   // black key only: size kept
                      RangeCase{70, 60, 70, 60, 1.0f, 1.0f},   // lowest above highest
                      RangeCase{36, -1, 0, 0, 1.0f, 1.0f},     // negative highest ignored
                      RangeCase{-5, 11, -5, 11, 8.4f, 8.0f})); // negatives hold no key

// The range and the scene size are updated independently. A lone black key (66) or an inverted
// range (50, 40) is stored but leaves the width at 24.9, whereas a negative highest note rejects
// the whole call, so the 10 passed with -3 is not stored either.
TEST(KeyboardDisplay, RangeWithoutWhiteKeyKeepsPreviousSceneSize) {
    KeyboardDisplay display;
    display.setKeyboardRange(36, 72);
    display.setKeyboardRange(66, 66);
    EXPECT_EQ(display.lowestNote(), 66);
    EXPECT_FLOAT_EQ(display.totalWidth(), 24.9f);
    display.setKeyboardRange(50, 40);
    EXPECT_EQ(display.lowestNote(), 50);
    EXPECT_EQ(display.highestNote(), 40);
    EXPECT_FLOAT_EQ(display.totalWidth(), 24.9f);
    display.setKeyboardRange(10, -3);
    EXPECT_EQ(display.lowestNote(), 50);
    EXPECT_EQ(display.highestNote(), 40);
}

TEST(KeyboardDisplay, WhiteKeyCountAndGeometryHelpers) {
    struct Count {
        int lowest, highest;
        long long whites;
    };
    // The counts cover whole octaves plus a remainder: 36..72 is three octaves of 7 plus the C at
    // 72, making 22. 4..5 and 11..12 are the neighbouring white keys with no black key between
    // them, where a plain alternating pattern would miscount. Notes below 0 add nothing, so -30..4
    // counts only 0, 2 and 4.
    for (const Count& c : {Count{36, 72, 22}, Count{0, 127, 75}, Count{0, 11, 7}, Count{-30, 4, 3},
                           Count{61, 61, 0}, Count{72, 36, 0}, Count{4, 5, 2}, Count{11, 12, 2}})
        EXPECT_EQ(KeyboardDisplay::whiteKeyCount(c.lowest, c.highest), c.whites)
            << c.lowest << ".." << c.highest;
    // A huge range is counted without walking it.
    EXPECT_GT(KeyboardDisplay::whiteKeyCount(0, INT_MAX), 1000000000LL);

    // Position of each white key within its octave, by note modulo 12; -1 marks a black key.
    const int expectedIndex[12] = {0, -1, 1, -1, 2, 3, -1, 4, -1, 5, -1, 6};
    for (int pc = 0; pc < 12; ++pc) {
        EXPECT_EQ(KeyboardDisplay::whiteKeyIndex(60 + pc), expectedIndex[pc]) << pc;
        EXPECT_EQ(KeyboardDisplay::whiteKeyIndex(pc), expectedIndex[pc]) << pc;
    }
    // Negative notes are not keys at all. -12 is the telling case, since its remainder modulo 12
    // is 0 and a lookup by remainder alone would take it for a C.
    EXPECT_EQ(KeyboardDisplay::whiteKeyIndex(-1), -1);
    EXPECT_EQ(KeyboardDisplay::whiteKeyIndex(-12), -1);
    // These two helpers take a white key index from 0 to 6, not a note number. 7 and -1 lie just
    // outside and must yield 0 instead of reading past a table.
    EXPECT_FLOAT_EQ(KeyboardDisplay::backOffset(2), 0.42f);
    EXPECT_FLOAT_EQ(KeyboardDisplay::backWidth(0), 0.6f);
    EXPECT_FLOAT_EQ(KeyboardDisplay::backOffset(7), 0.0f);
    EXPECT_FLOAT_EQ(KeyboardDisplay::backWidth(-1), 0.0f);

    // Left edge of each black key from the white key below it.
    EXPECT_FLOAT_EQ(KeyboardDisplay::blackKeyOffset(61), 0.7f);
    EXPECT_FLOAT_EQ(KeyboardDisplay::blackKeyOffset(63), 0.9f);
    EXPECT_FLOAT_EQ(KeyboardDisplay::blackKeyOffset(66), 0.66f);
    EXPECT_FLOAT_EQ(KeyboardDisplay::blackKeyOffset(68), 0.8f);
    EXPECT_FLOAT_EQ(KeyboardDisplay::blackKeyOffset(70), 0.96f);
    // A white key has no such offset and reports 0.
    EXPECT_FLOAT_EQ(KeyboardDisplay::blackKeyOffset(60), 0.0f);
}

// The span of this range does not fit in an int, and a loop over its notes would run for billions
// of steps. The width still has to come out at white-key scale, above 1.0e9.
TEST(KeyboardDisplay, AbsurdRangeReturnsPromptly) {
    KeyboardDisplay display;
    display.setKeyboardRange(INT_MIN, INT_MAX);
    EXPECT_EQ(display.highestNote(), INT_MAX);
    EXPECT_GT(display.totalWidth(), 1.0e9f);
    EXPECT_EQ(display.keyForLocation(10.0f, 10.0f), -1); // pixel size 1: any point is far off
}

// ---- Touches ----

TEST(KeyboardDisplay, TouchesOutsideRangeAreIgnoredInsideStoredAndCleared) {
    KeyboardDisplay display;
    display.setKeyboardRange(36, 72);
    const KeyTouchFrame frame = makeFrame(0.25f, 0.1f, 0.5f, -1.0f, 0.3f, 0.4f, 0.0f);

    // 35 and 73 are real notes one step outside the range on either side; the others have no
    // record at all. The loop below then checks every record, so a write landing on a wrong note
    // would show too.
    for (int note : {35, 73, -1, 128, 1000})
        display.setTouchForKey(note, frame);
    for (int note = 0; note < 128; ++note)
        EXPECT_FALSE(display.touchForKey(note).active) << note;

    display.setTouchForKey(36, frame);
    display.setTouchForKey(72, frame);
    const KeyboardDisplay::TouchRecord r = display.touchForKey(72);
    EXPECT_TRUE(r.active);
    EXPECT_FLOAT_EQ(r.locH, 0.25f);
    EXPECT_FLOAT_EQ(r.locs[0], 0.1f);
    EXPECT_FLOAT_EQ(r.locs[1], 0.5f);
    EXPECT_FLOAT_EQ(r.locs[2], -1.0f);
    EXPECT_FLOAT_EQ(r.sizes[0], 0.3f);
    EXPECT_FLOAT_EQ(r.sizes[1], 0.4f);
    EXPECT_FLOAT_EQ(r.sizes[2], 0.0f);

    // copyTouches fills a caller's array with one record for each of the 128 notes, indexed by
    // note number. Both ends of the range, 36 and 72, must be active, as the range is inclusive.
    KeyboardDisplay::TouchRecord copy[128];
    display.copyTouches(copy);
    for (int note = 0; note < 128; ++note)
        EXPECT_EQ(copy[note].active, note == 36 || note == 72) << note;

    display.clearTouchForKey(36);
    EXPECT_FALSE(display.touchForKey(36).active);
    EXPECT_TRUE(display.touchForKey(72).active);
    display.clearTouchForKey(-1); // ignored
    display.clearTouchForKey(128);
    display.clearAllTouches();
    EXPECT_FALSE(display.touchForKey(72).active);
    EXPECT_FALSE(display.touchForKey(-5).active);
}

// ---- Key divisions ----

TEST(KeyboardDisplay, KeyDivisionsTakeTheLargestEntryPerKey) {
    KeyboardDisplay display;
    // Only the addresses of these variables matter: they identify who made an entry. Their values
    // play no part.
    int ownerA = 0, ownerB = 0, ownerC = 0;

    // The two entries overlap at 60, where 3 beats 2. Key 59 is covered by ownerA alone, and 66 by
    // nobody, which gives the default of 1.
    display.setKeyDivisions(&ownerA, 55, 65, 2);
    display.setKeyDivisions(&ownerB, 60, 60, 3);
    EXPECT_EQ(display.divisionsForKey(60), 3);
    EXPECT_EQ(display.divisionsForKey(59), 2);
    EXPECT_EQ(display.divisionsForKey(66), 1);

    // Removing the larger entry must uncover the smaller one beneath it, so the entries have to be
    // kept per owner; a single stored maximum per key could not go back from 3 to 2.
    display.removeKeyDivisions(&ownerB);
    EXPECT_EQ(display.divisionsForKey(60), 2);
    display.removeKeyDivisions(&ownerB); // no longer present: nothing changes
    display.removeKeyDivisions(&ownerC);
    EXPECT_EQ(display.divisionsForKey(60), 2);

    // A new entry for the same owner replaces the old one.
    display.setKeyDivisions(&ownerA, 50, 52, 4);
    EXPECT_EQ(display.divisionsForKey(60), 1);
    EXPECT_EQ(display.divisionsForKey(51), 4);

    // Ranges reaching past the notes are clamped; divisions below 1 change nothing.
    display.setKeyDivisions(&ownerC, -10, 200, 5);
    EXPECT_EQ(display.divisionsForKey(0), 5);
    EXPECT_EQ(display.divisionsForKey(127), 5);
    // This call still replaces ownerC's earlier entry of 5. Key 51 therefore falls back to
    // ownerA's 4, and key 0 to the default of 1.
    display.setKeyDivisions(&ownerC, 0, 127, -3);
    EXPECT_EQ(display.divisionsForKey(51), 4);
    EXPECT_EQ(display.divisionsForKey(0), 1);
    EXPECT_EQ(display.divisionsForKey(-1), 1);
    EXPECT_EQ(display.divisionsForKey(128), 1);

    display.removeKeyDivisions(&ownerA);
    display.removeKeyDivisions(&ownerC);
    for (int note = 0; note < 128; ++note)
        EXPECT_EQ(display.divisionsForKey(note), 1) << note;
}

// ---- Key positions and sensor marks ----

TEST(KeyboardDisplay, KeyPositionsAreStoredAndResetBySettingTheRange) {
    KeyboardDisplay display;
    // No range has been set yet, and 100 lies outside the one set later: unlike touches, positions
    // are accepted for any of the 128 notes whatever the range.
    display.setAnalogValueForKey(40, 0.5f);
    display.setAnalogValueForKey(100, 0.75f);
    display.setAnalogValueForKey(128, 1.0f); // ignored
    display.setAnalogValueForKey(-1, 1.0f);
    EXPECT_TRUE(display.isKeyPositionValid(40));
    EXPECT_FLOAT_EQ(display.keyPosition(40), 0.5f);
    EXPECT_FALSE(display.isKeyPositionValid(128));

    display.setKeyboardRange(36, 72);
    EXPECT_FALSE(display.isKeyPositionValid(40));
    EXPECT_FLOAT_EQ(display.keyPosition(40), 0.0f);
    EXPECT_TRUE(display.isKeyPositionValid(100)); // outside the new range: kept
    EXPECT_FLOAT_EQ(display.keyPosition(100), 0.75f);

    // Clearing the valid flag leaves the last value readable, so a caller has to check
    // isKeyPositionValid before trusting keyPosition. clearAllKeyPositions, below, resets the
    // value to 0 as well.
    display.clearKeyPositionValid(100);
    EXPECT_FALSE(display.isKeyPositionValid(100));
    EXPECT_FLOAT_EQ(display.keyPosition(100), 0.75f);

    display.setAnalogValueForKey(50, 0.2f);
    display.clearAllKeyPositions();
    EXPECT_FALSE(display.isKeyPositionValid(50));
    EXPECT_FLOAT_EQ(display.keyPosition(50), 0.0f);
}

TEST(KeyboardDisplay, MidiFlagsAndSensorMarks) {
    KeyboardDisplay display;
    display.setMidiActiveForKey(60, true);
    // Notes outside 0..127 are dropped on writing and read back as false, and the same holds for
    // sensor mark 200 further down.
    display.setMidiActiveForKey(128, true);
    display.setMidiActiveForKey(-1, true);
    EXPECT_TRUE(display.isMidiActive(60));
    EXPECT_FALSE(display.isMidiActive(128));
    display.setMidiActiveForKey(60, false);
    EXPECT_FALSE(display.isMidiActive(60));

    EXPECT_FALSE(display.sensorMarksEnabled());
    display.setSensorMarksEnabled(true);
    display.setSensorMark(21, true);
    display.setSensorMark(200, true);
    EXPECT_TRUE(display.sensorMarksEnabled());
    EXPECT_TRUE(display.sensorMark(21));
    EXPECT_FALSE(display.sensorMark(22));
    EXPECT_FALSE(display.sensorMark(200));
    display.clearSensorMarks();
    EXPECT_FALSE(display.sensorMark(21));
}

// ---- Repaint requests ----

struct RepaintCase {
    const char* name;
    // Run once on a new display with range 40..80 and a canvas attached, so a case can't rely on
    // what an earlier one did.
    std::function<void(KeyboardDisplay&)> action;
    bool repaints;
};

TEST(KeyboardDisplay, ChangesAskTheCanvasToRepaint) {
    // Static so that the lambdas below can use its address without capturing anything.
    static int owner = 0;
    // Clearing a touch or removing divisions that were never set still asks for a repaint. Input
    // the display ignores, such as a touch on note 20 or an analog value for 130, must not, and
    // neither does setting a sensor mark.
    const std::vector<RepaintCase> cases = {
        {"range", [](KeyboardDisplay& d) { d.setKeyboardRange(40, 50); }, true},
        {"display size", [](KeyboardDisplay& d) { d.setDisplaySize(300, 200); }, true},
        {"midi", [](KeyboardDisplay& d) { d.setMidiActiveForKey(60, true); }, true},
        {"touch", [](KeyboardDisplay& d) { d.setTouchForKey(60, KeyTouchFrame()); }, true},
        {"touch outside range", [](KeyboardDisplay& d) { d.setTouchForKey(20, KeyTouchFrame()); },
         false},
        {"clear touch", [](KeyboardDisplay& d) { d.clearTouchForKey(60); }, true},
        {"clear all touches", [](KeyboardDisplay& d) { d.clearAllTouches(); }, true},
        {"divisions", [](KeyboardDisplay& d) { d.setKeyDivisions(&owner, 60, 60, 2); }, true},
        {"remove divisions", [](KeyboardDisplay& d) { d.removeKeyDivisions(&owner); }, true},
        {"analog", [](KeyboardDisplay& d) { d.setAnalogValueForKey(60, 0.3f); }, true},
        {"analog out of range", [](KeyboardDisplay& d) { d.setAnalogValueForKey(130, 0.3f); },
         false},
        {"clear position", [](KeyboardDisplay& d) { d.clearKeyPositionValid(60); }, true},
        {"clear positions", [](KeyboardDisplay& d) { d.clearAllKeyPositions(); }, true},
        {"mouse down", [](KeyboardDisplay& d) { d.mouseDown(1, 1); }, true},
        {"mouse up", [](KeyboardDisplay& d) { d.mouseUp(1, 1); }, true},
        {"explicit", [](KeyboardDisplay& d) { d.repaint(); }, true},
        {"sensor marks", [](KeyboardDisplay& d) { d.setSensorMark(60, true); }, false},
    };
    for (const RepaintCase& c : cases) {
        KeyboardDisplay display;
        // Set before the canvas is attached, so the request this call would cause isn't counted
        // towards the case.
        display.setKeyboardRange(40, 80);
        CountingCanvas canvas;
        display.setCanvas(&canvas);
        EXPECT_EQ(display.canvas(), &canvas);
        c.action(display);
        // Only whether a request came is compared, not how many, leaving a change free to ask more
        // than once.
        EXPECT_EQ(canvas.requests.load() > 0, c.repaints) << c.name;
    }

    // Without a canvas nothing is asked and nothing breaks.
    KeyboardDisplay display;
    CountingCanvas canvas;
    display.setCanvas(&canvas);
    display.setCanvas(nullptr);
    display.setMidiActiveForKey(60, true);
    display.repaint();
    // Also shows that attaching and detaching a canvas cause no request of their own.
    EXPECT_EQ(canvas.requests.load(), 0);
}

// A canvas whose request holds its caller until released, to show that
// letting a canvas go waits for a request still inside it.
class HoldingCanvas : public DisplayCanvas {
public:
    void requestRepaint() override {
        // Raised before the wait begins, so once a test sees it the calling thread is known to be
        // inside the request.
        entered = true;
        while (!released.load())
            std::this_thread::yield();
    }
    std::atomic<bool> entered{false};
    std::atomic<bool> released{false};
};

TEST(KeyboardDisplay, LettingACanvasGoWaitsForARequestStillInIt) {
    KeyboardDisplay display;
    HoldingCanvas canvas;
    display.setCanvas(&canvas);
    std::thread writer([&] { display.setMidiActiveForKey(60, true); });
    ASSERT_TRUE(test_support::waitUntil([&] { return canvas.entered.load(); }));
    std::atomic<bool> letGo{false};
    std::thread owner([&] {
        display.setCanvas(nullptr);
        letGo = true;
    });
    // Gives the owner thread time to return from setCanvas if it does not wait. A slow machine
    // can't fail the check below, because a correct setCanvas stays blocked until released is set.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(letGo.load()) << "the canvas could be destroyed under its caller";
    // Has to come before the joins: the owner waits for the writer's request to end, and that
    // request spins until this flag is set.
    canvas.released = true;
    owner.join();
    writer.join();
    EXPECT_TRUE(letGo.load());
    EXPECT_EQ(display.canvas(), nullptr);
}

// ---- Snapshot and painter ----

class CountingPainter : public KeyboardDisplayPainter {
public:
    void paint(const KeyboardScene::Scene& drawn) override {
        ++paints;
        // Copies the scene so the test can inspect it after render() has returned.
        scene = drawn;
    }
    int paints = 0;
    KeyboardDisplay::Scene scene;
};

TEST(KeyboardDisplay, RenderHandsItsPainterASnapshotOfTheScene) {
    KeyboardDisplay display;
    display.render(); // no painter: nothing happens
    CountingPainter painter;
    display.setPainter(&painter);
    display.setKeyboardRange(36, 72);
    display.setMidiActiveForKey(37, true);
    // The painter's address merely serves as a handy owner key here.
    display.setKeyDivisions(&painter, 60, 61, 3);
    display.setTouchForKey(40, makeFrame(0.25f, 0.1f, 0.5f, -1.0f, 0.2f, 0.4f, 0.0f));
    display.render();
    EXPECT_EQ(painter.paints, 1);
    const KeyboardDisplay::Scene& scene = painter.scene;
    EXPECT_EQ(scene.geometry.lowestNote, 36);
    EXPECT_EQ(scene.geometry.highestNote, 72);
    EXPECT_FLOAT_EQ(scene.geometry.totalWidth, 24.9f);
    EXPECT_FLOAT_EQ(scene.geometry.totalHeight, 8.0f);
    for (int n = 0; n < KeyboardDisplay::kNumNotes; ++n) {
        EXPECT_EQ(scene.midiActive[n], n == 37) << n;
        // Parsed as (n == 60 || n == 61) ? 3 : 1, so the two keys of the entry expect 3 and the
        // rest the default.
        EXPECT_EQ(scene.divisions[n], n == 60 || n == 61 ? 3 : 1) << n;
        EXPECT_EQ(scene.touches[n].active, n == 40) << n;
    }
    EXPECT_FLOAT_EQ(scene.touches[40].locH, 0.25f);
    EXPECT_FLOAT_EQ(scene.touches[40].locs[1], 0.5f);
    EXPECT_FLOAT_EQ(scene.touches[40].sizes[1], 0.4f);

    // With the painter detached, render() must leave the count at 1.
    display.setPainter(nullptr);
    display.render();
    EXPECT_EQ(painter.paints, 1);
}

// ---- Concurrency ----

// Writers on several threads while a reader copies: each record must come out
// whole, and the division table must survive edits from two threads.
TEST(KeyboardDisplay, ConcurrentWritersAndReaderKeepRecordsConsistent) {
    KeyboardDisplay display;
    display.setKeyboardRange(0, 127);
    CountingCanvas canvas;
    display.setCanvas(&canvas);
    std::atomic<bool> torn{false};
    std::atomic<bool> stop{false};
    int owners[4] = {};

    std::thread sensor([&] {
        // A few keys rewritten with ever new values, so a copy taken mid-write shows.
        for (int i = 0; i < 100000; ++i) {
            // i stays below 100000, which a float holds exactly, so the reader can compare with !=
            // without rounding trouble.
            const float v = static_cast<float>(i);
            display.setTouchForKey(i % 4, makeFrame(v, v, v, v, v, v, v));
            // The cleared key moves on each time: i = 7 clears key 1, i = 14 key 2. The reader
            // thus meets records switching between active and inactive as well as changing values.
            if (i % 7 == 0)
                display.clearTouchForKey((i / 7) % 4);
            display.setAnalogValueForKey(i % 128, v);
        }
    });
    // Each thread gets two owner keys of its own, so neither replaces the other's entries, yet
    // both edit the same table. Entry a covers up to 99..119 with 2 to 4 divisions. Odd rounds
    // remove a and even rounds b; the last round, 4999, removes a and leaves b in place.
    auto divisionWriter = [&](int* a, int* b) {
        for (int i = 0; i < 5000; ++i) {
            display.setKeyDivisions(a, i % 100, i % 100 + 20, 2 + i % 3);
            display.setKeyDivisions(b, 10, 20, 2);
            display.removeKeyDivisions(i % 2 ? a : b);
        }
    };
    std::thread scheduler(divisionWriter, &owners[0], &owners[1]);
    std::thread message(divisionWriter, &owners[2], &owners[3]);
    std::thread midi([&] {
        for (int i = 0; i < 20000; ++i)
            display.setMidiActiveForKey(i % 128, i % 2 == 0);
    });
    std::thread render([&] {
        KeyboardDisplay::TouchRecord copy[128];
        while (!stop.load()) {
            display.copyTouches(copy);
            for (const KeyboardDisplay::TouchRecord& r : copy) {
                // Only active records are compared; what a cleared one holds is not checked.
                if (!r.active)
                    continue;
                // The writer puts the same number in all seven fields, so any field that differs
                // from locH means the copy mixed two writes.
                for (int i = 0; i < 3; ++i)
                    if (r.locs[i] != r.locH || r.sizes[i] != r.locH)
                        torn = true;
            }
            // With entries of 2 to 4 and a default of 1, any value outside 1..4 can only come from
            // a damaged table. The two reads may see different states, but each has to lie within
            // the bounds.
            for (int n = 0; n < 128; ++n)
                if (display.divisionsForKey(n) < 1 || display.divisionsForKey(n) > 4)
                    torn = true;
        }
    });
    sensor.join();
    scheduler.join();
    message.join();
    midi.join();
    // Set only after every writer has finished, so the reader keeps copying for as long as they
    // write.
    stop = true;
    render.join();

    EXPECT_FALSE(torn.load());
    // The second entry of each division thread is still there, holding keys 10..20 at 2. Once all
    // four owners are removed, every key must be back at 1, with no entry lost or left over from
    // the concurrent edits.
    for (int* owner : {&owners[0], &owners[1], &owners[2], &owners[3]})
        display.removeKeyDivisions(owner);
    for (int n = 0; n < 128; ++n)
        EXPECT_EQ(display.divisionsForKey(n), 1) << n;
    // The canvas is declared after the display and so is destroyed first; detaching it here keeps
    // the display from holding a pointer to a dead object.
    display.setCanvas(nullptr);
}

} // namespace
