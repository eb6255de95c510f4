/*
 * Checks a mapping's life cycle through a recording subclass: run interval limits, muting,
 * following touch and position sources, and the hand-over to the scheduler. Each test builds a
 * TestMapping on the fixture's keyboard, drives it from the test thread and reads the counters of
 * the shared probe. Runs and deletions come from the scheduler, so the tests wait for them, while
 * triggers are counted as soon as an insert returns. A mapping that is deactivated with deletion
 * must come from new; the others can live on the stack.
 */
#include "mappings/Mapping.h"

#include "keyboard/KeyPositionTracker.h"
#include "keyboard/MappingScheduler.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingTestSupport.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <ostream>

namespace {

using mapping_test::Probe;
using mapping_test::TestMapping;
using mapping_test::waitUntil;

class MappingTest : public ::testing::Test {
protected:
    PianoKeyboard keyboard;
    Probe probe;
};

TEST_F(MappingTest, RunIntervalAcceptsOnlyPositiveValues) {
    TestMapping mapping(keyboard, probe, "m");
    EXPECT_EQ(mapping.runInterval(), 0.0055);

    // NaN compares false with everything, so a check written as "reject if <= 0" would let it
    // through. Setting 0.02 before each rejected value shows that the last good interval is kept
    // rather than the default restored.
    for (double rejected : {0.0, -0.01, std::numeric_limits<double>::quiet_NaN()}) {
        mapping.setRunInterval(0.02);
        mapping.setRunInterval(rejected);
        EXPECT_EQ(mapping.runInterval(), 0.02) << rejected;
    }

    mapping.setRunInterval(1e-4);
    EXPECT_EQ(mapping.runInterval(), 1e-4);
    mapping.resetState();
    EXPECT_EQ(mapping.runInterval(), Mapping::kDefaultRunInterval);
}

TEST_F(MappingTest, UnmuteResendsTheCurrentValueOnceWhileStillMuted) {
    TestMapping mapping(keyboard, probe, "m");
    EXPECT_FALSE(mapping.isMuted());
    mapping.mute();
    EXPECT_TRUE(mapping.isMuted());

    mapping.unmute(true);
    EXPECT_FALSE(mapping.isMuted());
    EXPECT_EQ(probe.resends.load(), 1);
    // The probe samples isMuted() inside resendCurrentValue, so 1 here means the resend came
    // before the muted flag was cleared.
    EXPECT_EQ(probe.resendsWhileMuted.load(), 1);

    mapping.mute();
    mapping.unmute(false);
    EXPECT_FALSE(mapping.isMuted());
    EXPECT_EQ(probe.resends.load(), 1);
}

TEST_F(MappingTest, RequestRemovalIsAlwaysGranted) {
    TestMapping mapping(keyboard, probe, "m");
    EXPECT_TRUE(mapping.requestRemoval());
    EXPECT_FALSE(mapping.isEngaged());
}

// Activation follows whichever of the key's sources exist, registers and runs
// the mapping; deactivation stops following and hands it back to the
// scheduler, which deletes it.
struct SourceCase {
    const char* name;
    bool withTouchBuffer;
    bool withTracker;
};
std::ostream& operator<<(std::ostream& out, const SourceCase& c) {
    return out << c.name;
}

class MappingSourceTest : public MappingTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(MappingSourceTest, FollowsPresentSourcesOnlyWhileActive) {
    Node<KeyTouchFrame> touchBuffer(16);
    Node<float> positions(16);
    KeyPositionTracker tracker(&positions);
    const SourceCase& c = GetParam();
    Node<KeyTouchFrame>* touch = c.withTouchBuffer ? &touchBuffer : nullptr;
    KeyPositionTracker* positionTracker = c.withTracker ? &tracker : nullptr;

    // Allocated with new because deactivate(true) below gives it to the scheduler for deletion.
    auto* mapping = new TestMapping(keyboard, probe, "m", touch, positionTracker);
    EXPECT_EQ(mapping->touchBuffer(), touch);
    EXPECT_EQ(mapping->positionTracker(), positionTracker);
    mapping->activate();
    EXPECT_TRUE(mapping->isEngaged());
    // Registered, then run once at once.
    ASSERT_TRUE(waitUntil([&] { return probe.runCount("m") == 1; }));

    // The count is read right after the insert with no wait, so the trigger has to arrive within
    // the insert call itself.
    touchBuffer.insert(KeyTouchFrame(), 1.0);
    EXPECT_EQ(probe.triggers.load(), c.withTouchBuffer ? 1 : 0);
    if (c.withTouchBuffer) {
        EXPECT_EQ(probe.lastTriggerSource.load(), touchBuffer.triggerSource());
    }
    tracker.insert(KeyPositionTrackerNotification{}, 1.0);
    // Both sources present gives 1 + 1 = 2, one gives 1 and none gives 0.
    const int expected = (c.withTouchBuffer ? 1 : 0) + (c.withTracker ? 1 : 0);
    EXPECT_EQ(probe.triggers.load(), expected);
    if (c.withTracker) {
        EXPECT_EQ(probe.lastTriggerSource.load(), tracker.triggerSource());
    }

    // Following must have stopped by the time this returns: the two inserts below leave the count
    // as it was.
    mapping->deactivate(true);
    touchBuffer.insert(KeyTouchFrame(), 2.0);
    tracker.insert(KeyPositionTrackerNotification{}, 2.0);
    EXPECT_EQ(probe.triggers.load(), expected);

    // The sources must outlive the mapping, which the scheduler now deletes.
    EXPECT_TRUE(waitUntil([&] { return probe.destroyed.load() == 1; }));
}

INSTANTIATE_TEST_SUITE_P(Sources, MappingSourceTest,
                         ::testing::Values(SourceCase{"None", false, false},
                                           SourceCase{"TouchOnly", true, false},
                                           SourceCase{"TrackerOnly", false, true},
                                           SourceCase{"Both", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MappingTest, DeactivateWithoutDeletionUnregisters) {
    TestMapping mapping(keyboard, probe, "m");
    mapping.activate();
    ASSERT_TRUE(waitUntil([&] { return probe.runCount("m") == 1; }));
    // Without deletion the mapping stays the caller's, as it must for an object on the stack.
    mapping.deactivate(false);
    EXPECT_FALSE(mapping.isEngaged());

    // Once a later mapping's activation has run, the unregistration queued
    // before it has been performed: a further run request is dropped.
    auto* later = new TestMapping(keyboard, probe, "later");
    later->activate();
    ASSERT_TRUE(waitUntil([&] { return probe.runCount("later") == 1; }));
    keyboard.mappingScheduler().scheduleNow(&mapping);
    // This deletion is queued behind the stray run request, so once it has happened the request
    // has been taken and dropped.
    later->deactivate(true);
    ASSERT_TRUE(waitUntil([&] { return probe.destroyed.load() == 1; }));
    EXPECT_EQ(probe.runCount("m"), 1);
}

} // namespace
