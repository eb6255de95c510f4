/*
 * Checks the keyboard object apart from the behaviour of its keys: looking keys up by note,
 * limiting the display range, running the clock, delivering messages to local listeners and
 * pairing zones with factories. Each test builds its own keyboard, so no state passes between
 * them.
 */
#include "KeyboardTestSupport.h"

#include "keyboard/KeyboardDisplay.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

namespace {

TEST(PianoKeyboard, KeysByNoteNumber) {
    PianoKeyboard keyboard;
    EXPECT_EQ(keyboard.key(-1), nullptr);
    EXPECT_EQ(keyboard.key(128), nullptr);
    // Asserted, not just expected, because both pointers are dereferenced below.
    ASSERT_NE(keyboard.key(0), nullptr);
    ASSERT_NE(keyboard.key(127), nullptr);
    EXPECT_EQ(keyboard.key(0)->noteNumber(), 0);
    EXPECT_EQ(keyboard.key(127)->noteNumber(), 127);
}

struct RangeCase {
    int lowest, highest, expectedLowest, expectedHighest;
};

TEST(PianoKeyboard, DisplayRangeIsClampedAndPassedOn) {
    // Both ends are limited to 0..127, and a highest key below the lowest is raised to it: 80..40
    // gives 80..80, and 130..10 gives 127..127. One keyboard runs through all cases, so the
    // ordinary last one also shows that earlier limits don't stick.
    const RangeCase cases[] = {
        {-5, 200, 0, 127}, {80, 40, 80, 80}, {130, 10, 127, 127}, {36, 72, 36, 72}};
    PianoKeyboard keyboard;
    KeyboardDisplay display;
    keyboard.setDisplay(&display);
    for (const RangeCase& c : cases) {
        keyboard.setDisplayRange(c.lowest, c.highest);
        EXPECT_EQ(keyboard.displayLowestKey(), c.expectedLowest) << c.lowest << ".." << c.highest;
        EXPECT_EQ(keyboard.displayHighestKey(), c.expectedHighest) << c.lowest << ".." << c.highest;
        EXPECT_EQ(display.lowestNote(), c.expectedLowest);
        EXPECT_EQ(display.highestNote(), c.expectedHighest);
    }
}

TEST(PianoKeyboard, ClockStartsWithTheHubAndCounts) {
    PianoKeyboard keyboard;
    // The deadline uses JUCE's clock because the keyboard's own is under test and might never
    // leave 0. The wait is at most about five seconds.
    const double deadline = juce::Time::getMillisecondCounterHiRes() + 5000.0;
    while (keyboard.currentTimestamp() <= 0.0 &&
           juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::Thread::sleep(1);
    const Timestamp first = keyboard.currentTimestamp();
    EXPECT_GT(first, 0.0);
    EXPECT_LT(first, 5.0);
    juce::Thread::sleep(20);
    EXPECT_GT(keyboard.currentTimestamp(), first);
}

TEST(PianoKeyboard, SendMessageDeliversTypedArgumentsWithoutOscSender) {
    PianoKeyboard keyboard;
    MessageLog log(keyboard, {"/test/path"});
    // With no sender set, whatever the log receives was delivered inside the program.
    ASSERT_EQ(keyboard.oscSender(), nullptr);
    keyboard.sendMessage("/test/path", "ifi", 7, 0.25f, -3);
    // Nothing subscribes to this path, so it leaves no line. The empty type string in the next
    // call still arrives, as the bare path.
    keyboard.sendMessage("/test/other", "i", 1);
    keyboard.sendMessage("/test/path", "");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"/test/path 7 0.25 -3", "/test/path"}));
}

TEST(PianoKeyboard, ZoneFactoryTable) {
    PianoKeyboard keyboard;
    MidiKeyboardSegment zone(keyboard);
    RecordingFactory first, second;
    // Starts from a known empty entry, as constructing the zone may have set one. Below, a second
    // factory for the same zone replaces the first.
    keyboard.removeMappingFactory(&zone);
    EXPECT_EQ(keyboard.mappingFactory(&zone), nullptr);
    keyboard.setMappingFactory(&zone, &first);
    EXPECT_EQ(keyboard.mappingFactory(&zone), &first);
    keyboard.setMappingFactory(&zone, &second);
    EXPECT_EQ(keyboard.mappingFactory(&zone), &second);
    keyboard.removeMappingFactory(&zone);
    EXPECT_EQ(keyboard.mappingFactory(&zone), nullptr);
}

} // namespace
