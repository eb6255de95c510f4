#include "WaitUntil.h"
#include "app/ControllerTestSupport.h"
#include "app/MainApplicationController.h"
#include "app/PreferencesFileTestSupport.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <memory>
#include <string>
#include <vector>

// When changes are saved: the saver's timing, through a preferences file of
// its own and through the application controller.

namespace {

class PreferencesFileSaverTest : public ::testing::Test {
protected:
    TempFolder temp;
};

// Runs the message loop for at least `ms`.
void pumpFor(int ms) {
    const double end = juce::Time::getMillisecondCounterHiRes() + ms;
    while (juce::Time::getMillisecondCounterHiRes() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
}

// A save comes one delay after the first unsaved change, and writes what
// changed since: a change while one is pending joins it. A save can only
// come late on a loaded machine, never early, so "not yet" is safe to check.
TEST_F(PreferencesFileSaverTest, ASaveComesOneDelayAfterTheFirstUnsavedChange) {
    constexpr int kDelayMs = 1000;
    auto file = preferencesFileWithDelay(temp.path(), kDelayMs);
    const double first = juce::Time::getMillisecondCounterHiRes();
    file->setValue("First", "1");
    // Saves run on the message thread, which has not run yet.
    pumpFor(kDelayMs * 6 / 10);
    // Asserted only when the look came less than one delay after the
    // change: a loaded machine may run the test late, never the save early.
    const bool savedEarly = preferencesFileIn(temp.path()).exists();
    if (juce::Time::getMillisecondCounterHiRes() - first < kDelayMs) {
        EXPECT_FALSE(savedEarly);
    }
    file->setValue("Second", "2");
    EXPECT_TRUE(test_support::pumpUntil([&] { return preferencesFileIn(temp.path()).exists(); }));
    EXPECT_EQ(readPreferences(temp.path()), (PreferenceMap{{"First", "1"}, {"Second", "2"}}));
    EXPECT_FALSE(file->needsToBeSaved());

    // A change after a save is saved again, and one still pending when the
    // file goes is written then.
    file->setValue("Third", "3");
    EXPECT_TRUE(
        test_support::pumpUntil([&] { return readPreferences(temp.path()).count("Third") == 1; }));
    file->setValue("Fourth", "4");
    file.reset();
    EXPECT_EQ(readPreferences(temp.path())["Fourth"], "4");
}

// A steady stream of changes, as from a controller that sets the lowest
// note once a second, is written while it goes on: every change waits at
// most one save delay (3 s) for its save, never until the stream stops. The
// stream sends a change every 0.5 s for 10 s; the first write must come
// within 6 s of the first change (twice the delay), and two more values of
// the stream must reach the file while it still runs (due at 6 s and 9 s).
TEST_F(PreferencesFileSaverTest, AStreamOfChangesIsWrittenEveryFewSecondsWhileItGoesOn) {
    constexpr double kStreamMs = 10000;
    constexpr double kEveryMs = 500;
    constexpr double kFirstWriteWithinMs = 2.0 * MainApplicationController::kPreferencesSaveDelayMs;
    // What the first start writes is on disk before the stream begins.
    { ControllerRig firstRun(temp.path()); }
    ControllerRig rig(temp.path());
    MainApplicationController& c = *rig;
    const auto onDisk = [&] {
        const PreferenceMap values = readPreferences(temp.path());
        const auto found = values.find("SonatilesLowestMIDINote");
        return found == values.end() ? std::string() : found->second;
    };
    ASSERT_EQ(onDisk(), "");

    const double begin = juce::Time::getMillisecondCounterHiRes();
    double firstWrite = -1;
    std::vector<std::string> valuesSeen;
    int note = 24;
    for (double next = begin; juce::Time::getMillisecondCounterHiRes() - begin < kStreamMs;) {
        const double now = juce::Time::getMillisecondCounterHiRes();
        if (now >= next) {
            c.setSensorLowestMidiNote(note);
            note = note == 60 ? 24 : note + 1;
            next += kEveryMs;
        }
        const std::string value = onDisk();
        if (!value.empty() && (valuesSeen.empty() || valuesSeen.back() != value)) {
            if (valuesSeen.empty())
                firstWrite = now - begin;
            valuesSeen.push_back(value);
        }
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    }
    ASSERT_FALSE(valuesSeen.empty()) << "nothing was written during a 10 s stream of changes";
    EXPECT_LT(firstWrite, kFirstWriteWithinMs);
    EXPECT_GE(valuesSeen.size(), 3u)
        << "the file was written " << valuesSeen.size() << " times during the stream";
}

} // namespace
