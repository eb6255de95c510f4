#include "keyboard/MappingScheduler.h"

#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using mapping_test::kGenerousTimeoutMs;
using mapping_test::Probe;
using mapping_test::TestMapping;
using mapping_test::waitUntil;

// Gives each test a live keyboard hub (whose clock and own mapping scheduler
// run) and mappings owned by the test. Tests that need control over when the
// thread starts build their own scheduler on the same hub, as a local that is
// destroyed before the owned mappings.
class MappingSchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(waitUntil([this] { return keyboard.currentTimestamp() > 0.0; }));
    }

    // A mapping the test owns; it outlives every scheduler local to the test.
    TestMapping* owned(const std::string& label) {
        ownedMappings.push_back(std::make_unique<TestMapping>(keyboard, probe, label));
        return ownedMappings.back().get();
    }
    // A mapping that a scheduler is expected to delete.
    TestMapping* handedOver(const std::string& label) {
        return new TestMapping(keyboard, probe, label);
    }

    // Queues a registered marker run and waits for it: every immediate action
    // queued on `scheduler` before this call has then been performed.
    void drain(MappingScheduler& scheduler) {
        ASSERT_TRUE(mapping_test::drain(scheduler, *owned("marker"), probe));
    }

    PianoKeyboard keyboard;
    Probe probe;
    std::vector<std::unique_ptr<TestMapping>> ownedMappings;
};

TEST_F(MappingSchedulerTest, RunQueuedBeforeRegisterIsPerformedIsDropped) {
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    TestMapping* mapping = owned("m");
    scheduler.scheduleNow(mapping);
    scheduler.registerMapping(mapping);
    scheduler.start();
    drain(scheduler);
    EXPECT_EQ(probe.runCount("m"), 0);

    // Registered now, so the next run is performed.
    scheduler.scheduleNow(mapping);
    EXPECT_TRUE(waitUntil([&] { return probe.runCount("m") == 1; }));
}

TEST_F(MappingSchedulerTest, TimedRerunFollowsTheClockAndANewerRunSupersedesIt) {
    // The first run asks for a re-run far enough away that the scheduleNow
    // below is performed before it; later runs ask for a re-run after `step`.
    constexpr Timestamp firstDelay = 0.5;
    constexpr Timestamp step = 0.1;
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    scheduler.start();
    TestMapping* mapping = owned("m");
    std::atomic<int> calls{0};
    mapping->setNextRun(
        [&](TestMapping&, Timestamp now) { return now + (calls++ == 0 ? firstDelay : step); });
    scheduler.registerMapping(mapping);
    scheduler.scheduleNow(mapping);
    ASSERT_TRUE(waitUntil([&] { return probe.runCount("m") == 1; }));
    scheduler.scheduleNow(mapping);

    const Timestamp firstRun = probe.runsCopy().front().time;
    ASSERT_TRUE(waitUntil([&] {
        return keyboard.currentTimestamp() > firstRun + firstDelay + 3 * step &&
               probe.runsCopy().size() >= 5;
    }));
    scheduler.stop();

    // One chain: every run comes at least `step` after the one before it (a
    // timed run is only performed once the clock has reached its time). The
    // superseded re-run at firstRun + firstDelay would have landed inside the
    // newer chain and broken this.
    const std::vector<Probe::Run> runs = probe.runsCopy();
    ASSERT_GE(runs.size(), 5u);
    for (size_t i = 2; i < runs.size(); ++i)
        EXPECT_GE(runs[i].time - runs[i - 1].time, step) << "run " << i;
}

TEST_F(MappingSchedulerTest, TwoRunsQueuedTogetherLeaveOneChainOfReruns) {
    // Activation and a first frame typically queue two runs before the thread
    // gets to them. Each asks for a re-run; only the newest chain may go on,
    // or the mapping would run twice as often from then on.
    constexpr Timestamp step = 0.05;
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    TestMapping* mapping = owned("m");
    mapping->setNextRun([&](TestMapping&, Timestamp now) { return now + step; });
    scheduler.registerMapping(mapping);
    scheduler.scheduleNow(mapping);
    scheduler.scheduleNow(mapping);
    scheduler.start();

    ASSERT_TRUE(waitUntil([&] { return probe.runsCopy().size() >= 6; }));
    scheduler.stop();
    const std::vector<Probe::Run> runs = probe.runsCopy();
    // The two immediate runs come together; every timed run after them is at
    // least a step after the one before.
    for (size_t i = 2; i < runs.size(); ++i)
        EXPECT_GE(runs[i].time - runs[i - 1].time, step - 0.001) << "run " << i;
}

TEST_F(MappingSchedulerTest, TimedQueueHoldsOneRerunPerMappingWhileRunsStreamIn) {
    // A touched key runs its mappings on every frame, far more often than
    // their re-runs fall due. Each run replaces the mapping's waiting re-run,
    // so the timed queue does not fill with re-runs that would only be
    // dropped; a mapping that stops asking, or goes, leaves none behind.
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    scheduler.start();
    TestMapping* asking = owned("asking");
    TestMapping* leaving = owned("leaving");
    std::atomic<bool> keepAsking{true};
    asking->setNextRun([&](TestMapping&, Timestamp now) { return keepAsking ? now + 60.0 : 0.0; });
    leaving->setNextRun([](TestMapping&, Timestamp now) { return now + 60.0; });
    scheduler.registerMapping(asking);
    scheduler.registerMapping(leaving);
    for (int i = 0; i < 200; ++i) {
        scheduler.scheduleNow(asking);
        scheduler.scheduleNow(leaving);
    }
    drain(scheduler);
    EXPECT_GE(probe.runCount("asking"), 1);
    EXPECT_EQ(MappingSchedulerTestAccess::timedQueueSize(scheduler), 2u);

    scheduler.unregisterMapping(leaving);
    drain(scheduler);
    EXPECT_EQ(MappingSchedulerTestAccess::timedQueueSize(scheduler), 1u);

    keepAsking = false;
    scheduler.scheduleNow(asking);
    drain(scheduler);
    EXPECT_EQ(MappingSchedulerTestAccess::timedQueueSize(scheduler), 0u);
}

TEST_F(MappingSchedulerTest, TimedActionsRunInTimestampOrderThenInQueueOrder) {
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    TestMapping* a = owned("a");
    TestMapping* b = owned("b");
    TestMapping* c = owned("c");
    for (TestMapping* mapping : {a, b, c})
        scheduler.registerMapping(mapping);
    const Timestamp due = keyboard.currentTimestamp() + 0.05;
    scheduler.scheduleAt(b, due);
    scheduler.scheduleAt(a, due);
    scheduler.scheduleAt(c, due - 0.02);
    scheduler.start();

    ASSERT_TRUE(waitUntil([&] { return probe.runsCopy().size() == 3; }));
    EXPECT_EQ(probe.labels(), (std::vector<std::string>{"c", "b", "a"}));
    for (const Probe::Run& run : probe.runsCopy())
        EXPECT_GE(run.time, run.label == "c" ? due - 0.02 : due);
}

TEST_F(MappingSchedulerTest, TimedActionDueAfterDeletionIsDroppedWithoutTouchingTheMapping) {
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    scheduler.start();
    TestMapping* doomed = handedOver("doomed");
    TestMapping* later = owned("later");
    scheduler.registerMapping(doomed);
    scheduler.registerMapping(later);
    const Timestamp now = keyboard.currentTimestamp();
    scheduler.scheduleAt(doomed, now + 0.05);
    scheduler.scheduleAt(later, now + 0.1);
    scheduler.unregisterAndDelete(doomed);

    // The later action falls due after the doomed one, so by the time it has
    // run the doomed one was dealt with. Running it would read freed memory.
    ASSERT_TRUE(waitUntil([&] { return probe.runCount("later") == 1; }));
    EXPECT_EQ(probe.destroyed.load(), 1);
    EXPECT_EQ(probe.runCount("doomed"), 0);
}

TEST_F(MappingSchedulerTest, ZeroResultLeavesTheMappingIdleUntilTheNextScheduleNow) {
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    scheduler.start();
    TestMapping* mapping = owned("m");
    scheduler.registerMapping(mapping);
    scheduler.scheduleNow(mapping);
    ASSERT_TRUE(waitUntil([&] { return probe.runCount("m") == 1; }));

    juce::Thread::sleep(100);
    EXPECT_EQ(probe.runCount("m"), 1);

    scheduler.scheduleNow(mapping);
    EXPECT_TRUE(waitUntil([&] { return probe.runCount("m") == 2; }));
}

TEST_F(MappingSchedulerTest, ImmediateActionsRunWhileTheClockIsStopped) {
    // Stopping the hub's clock makes the current timestamp 0 for good.
    keyboard.scheduler().stop();
    ASSERT_EQ(keyboard.currentTimestamp(), 0.0);
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    scheduler.start();
    TestMapping* timed = owned("timed");
    TestMapping* immediate = owned("immediate");
    scheduler.registerMapping(timed);
    scheduler.registerMapping(immediate);
    scheduler.scheduleAt(timed, 0.01);
    juce::Thread::sleep(50);

    scheduler.scheduleNow(immediate);
    ASSERT_TRUE(waitUntil([&] { return probe.runCount("immediate") == 1; }));
    juce::Thread::sleep(50);
    EXPECT_EQ(probe.runCount("timed"), 0);
}

TEST_F(MappingSchedulerTest, ImmediateActionWakesAThreadSleepingUntilAFarTimedAction) {
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    scheduler.start();
    TestMapping* far = owned("far");
    TestMapping* now = owned("now");
    scheduler.registerMapping(far);
    scheduler.registerMapping(now);
    scheduler.scheduleAt(far, keyboard.currentTimestamp() + 1000.0);
    juce::Thread::sleep(50); // the thread is now waiting for the far action

    scheduler.scheduleNow(now);
    EXPECT_TRUE(waitUntil([&] { return probe.runCount("now") == 1; }));
    EXPECT_EQ(probe.runCount("far"), 0);
}

TEST_F(MappingSchedulerTest, NoWakeUpIsLostUnderAStreamOfRequests) {
    // Each request is made only after the previous run was seen, so the
    // thread is always on its way to sleep or asleep when it arrives; a lost
    // wake-up would stall the loop until the timeout.
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    scheduler.start();
    TestMapping* mapping = owned("m");
    scheduler.registerMapping(mapping);
    std::thread producer([&] {
        for (int i = 1; i <= 500; ++i) {
            scheduler.scheduleNow(mapping);
            if (!waitUntil([&] { return probe.runCount("m") >= i; }, 2000))
                return;
        }
    });
    producer.join();
    EXPECT_EQ(probe.runCount("m"), 500);
}

// A burst of input (one read of the sensor link) queues work for many
// mappings. At the end of the burst the input thread performs it itself while
// the scheduler thread sleeps on: no wake at all, not one per request.
TEST_F(MappingSchedulerTest, ABatchOfRequestsIsPerformedAtItsEndWithoutWakingTheThread) {
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    MappingScheduler other(keyboard, "OtherMappingScheduler");
    scheduler.start();
    other.start();
    std::vector<TestMapping*> mappings;
    for (int i = 0; i < 10; ++i) {
        mappings.push_back(owned("key" + std::to_string(i)));
        scheduler.registerMapping(mappings.back());
    }
    TestMapping* elsewhere = owned("elsewhere");
    other.registerMapping(elsewhere);
    drain(scheduler);
    drain(other);
    ASSERT_TRUE(waitUntil([&] { return MappingSchedulerTestAccess::sleeping(scheduler); }));
    const std::uint64_t before = MappingSchedulerTestAccess::wakeSignals(scheduler);

    {
        const MappingScheduler::WakeBatch batch(scheduler);
        for (TestMapping* mapping : mappings)
            scheduler.scheduleNow(mapping);
        {
            // A nested scope leaves the work to the outer one.
            const MappingScheduler::WakeBatch nested(scheduler);
            scheduler.scheduleNow(mappings.front());
        }
        // Another scheduler's requests are not held back by this batch.
        other.scheduleNow(elsewhere);
        ASSERT_TRUE(waitUntil([&] { return probe.runCount("elsewhere") == 1; }));
        for (TestMapping* mapping : mappings)
            EXPECT_EQ(probe.runCount(mapping->label()), 0) << mapping->label();
    }
    // Done by the end of the scope, in queue order, on this thread.
    std::vector<std::string> expected;
    for (TestMapping* mapping : mappings)
        expected.push_back(mapping->label());
    expected.push_back(mappings.front()->label());
    std::vector<std::string> ran;
    for (const Probe::Run& run : probe.runsCopy())
        if (run.label.rfind("key", 0) == 0) {
            ran.push_back(run.label);
            EXPECT_EQ(run.thread, std::this_thread::get_id()) << run.label;
        }
    EXPECT_EQ(ran, expected);
    EXPECT_EQ(MappingSchedulerTestAccess::wakeSignals(scheduler), before);

    // A batch on this thread does not hold back another thread's requests,
    // which wake the scheduler thread as usual.
    ASSERT_TRUE(waitUntil([&] { return MappingSchedulerTestAccess::sleeping(scheduler); }));
    {
        const MappingScheduler::WakeBatch batch(scheduler);
        std::thread([&] { scheduler.scheduleNow(mappings.back()); }).join();
        EXPECT_TRUE(waitUntil([&] { return probe.runCount(mappings.back()->label()) == 2; }));
    }
    EXPECT_EQ(MappingSchedulerTestAccess::wakeSignals(scheduler), before + 1);
}

TEST_F(MappingSchedulerTest, ARemovalInABatchIsLeftInOrderToTheSchedulerThread) {
    // Mappings are deleted on the scheduler thread only: a batch performs
    // what comes before a removal and wakes the thread for the removal and
    // everything after it.
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    scheduler.start();
    TestMapping* before = owned("before");
    TestMapping* doomed = handedOver("doomed");
    TestMapping* after = owned("after");
    for (TestMapping* mapping : {before, doomed, after})
        scheduler.registerMapping(mapping);
    drain(scheduler);
    const std::thread::id schedulerThread = probe.runsCopy().back().thread;
    ASSERT_NE(schedulerThread, std::this_thread::get_id());
    ASSERT_TRUE(waitUntil([&] { return MappingSchedulerTestAccess::sleeping(scheduler); }));

    {
        const MappingScheduler::WakeBatch batch(scheduler);
        scheduler.scheduleNow(before);
        scheduler.unregisterAndDelete(doomed);
        scheduler.scheduleNow(after);
    }
    EXPECT_EQ(probe.runCount("before"), 1);
    ASSERT_TRUE(waitUntil([&] { return probe.runCount("after") == 1; }));
    EXPECT_EQ(probe.destroyed.load(), 1);
    EXPECT_EQ(probe.destructionThreadsCopy(), std::vector<std::thread::id>{schedulerThread});
    const std::vector<Probe::Run> runs = probe.runsCopy();
    EXPECT_EQ(runs[runs.size() - 2].thread, std::this_thread::get_id());
    EXPECT_EQ(runs.back().thread, schedulerThread);
}

TEST_F(MappingSchedulerTest, RequestsMadeWhileTheThreadIsAwakeSignalNothingAndAreStillRun) {
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    scheduler.start();
    TestMapping* busy = owned("busy");
    TestMapping* waiting = owned("waiting");
    std::atomic<bool> inRun{false};
    std::atomic<bool> release{false};
    busy->setNextRun([&](TestMapping&, Timestamp) {
        inRun = true;
        while (!release)
            std::this_thread::yield();
        return 0.0;
    });
    scheduler.registerMapping(busy);
    scheduler.registerMapping(waiting);
    scheduler.scheduleNow(busy);
    ASSERT_TRUE(waitUntil([&] { return inRun.load(); }));

    const std::uint64_t before = MappingSchedulerTestAccess::wakeSignals(scheduler);
    for (int i = 0; i < 5; ++i)
        scheduler.scheduleNow(waiting);
    scheduler.scheduleAt(waiting, keyboard.currentTimestamp() - 1.0);
    EXPECT_EQ(MappingSchedulerTestAccess::wakeSignals(scheduler), before);
    release = true;

    // The five immediate runs, then the timed one, queued after them.
    EXPECT_TRUE(waitUntil([&] { return probe.runCount("waiting") == 6; }));
    EXPECT_EQ(MappingSchedulerTestAccess::wakeSignals(scheduler), before);
}

TEST_F(MappingSchedulerTest, ImmediateQueueKeepsOrderAndEveryActionWhenItOutgrowsItsRing) {
    // Far more actions than the ring first holds, queued while the thread is
    // not running: the ring grows, in order, and drops nothing, not even the
    // removal queued last.
    constexpr int kRuns = 6000;
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    TestMapping* a = owned("a");
    TestMapping* b = owned("b");
    TestMapping* doomed = handedOver("doomed");
    for (TestMapping* mapping : {a, b, doomed})
        scheduler.registerMapping(mapping);
    for (int i = 0; i < kRuns; ++i)
        scheduler.scheduleNow(i % 2 == 0 ? a : b);
    scheduler.unregisterAndDelete(doomed);
    scheduler.start();

    ASSERT_TRUE(waitUntil([&] { return probe.destroyed.load() == 1; }));
    const std::vector<std::string> labels = probe.labels();
    ASSERT_EQ(labels.size(), static_cast<std::size_t>(kRuns));
    for (int i = 0; i < kRuns; ++i)
        ASSERT_EQ(labels[i], i % 2 == 0 ? "a" : "b") << "run " << i;
}

TEST_F(MappingSchedulerTest, StopWhenNotRunningReturnsAtOnceAndTheThreadCanRestart) {
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    scheduler.stop();
    EXPECT_FALSE(scheduler.isThreadRunning());

    // Started and stopped at once, before the body may have begun.
    scheduler.start();
    scheduler.stop();
    EXPECT_FALSE(scheduler.isThreadRunning());
    scheduler.stop();

    scheduler.start();
    scheduler.start();
    TestMapping* mapping = owned("m");
    scheduler.registerMapping(mapping);
    scheduler.scheduleNow(mapping);
    EXPECT_TRUE(waitUntil([&] { return probe.runCount("m") == 1; }));
}

TEST_F(MappingSchedulerTest, DestructionDeletesOnlyMappingsHandedOverForDeletion) {
    TestMapping* registered = owned("registered");
    {
        MappingScheduler scheduler(keyboard, "TestMappingScheduler");
        scheduler.start();
        scheduler.registerMapping(registered);
        drain(scheduler);
        scheduler.stop();

        // Pending when the scheduler goes: a removal named twice (deleted
        // once), a timed run and an immediate run of a registered mapping.
        TestMapping* pending = handedOver("pending");
        scheduler.registerMapping(pending);
        scheduler.unregisterAndDelete(pending);
        scheduler.unregisterAndDelete(pending);
        scheduler.scheduleAt(registered, 0.0);
        scheduler.scheduleNow(registered);
    }
    EXPECT_EQ(probe.destroyed.load(), 1);
    EXPECT_EQ(probe.runCount("registered"), 0);
    EXPECT_EQ(probe.runCount("pending"), 0);
}

TEST_F(MappingSchedulerTest, MappingsAreDeletedOnlyOnTheSchedulerThread) {
    // Through the hub's own scheduler, as the factories use it.
    auto* mapping = handedOver("m");
    mapping->activate();
    ASSERT_TRUE(waitUntil([&] { return probe.runCount("m") == 1; }));
    mapping->deactivate(true);
    ASSERT_TRUE(waitUntil([&] { return probe.destroyed.load() == 1; }));

    const std::thread::id schedulerThread = probe.runsCopy().front().thread;
    EXPECT_NE(schedulerThread, std::this_thread::get_id());
    EXPECT_EQ(probe.destructionThreadsCopy(), std::vector<std::thread::id>{schedulerThread});
}

// A removal queued from inside a timed run, with a re-run already due, is
// overtaken: the re-run is performed before the immediate queue is drained
// again and carries a newer sequence number. The removal must still happen.
struct OvertakenRemovalCase {
    const char* name;
    bool deleteMapping;
};
std::ostream& operator<<(std::ostream& out, const OvertakenRemovalCase& c) {
    return out << c.name;
}

class OvertakenRemovalTest : public MappingSchedulerTest,
                             public ::testing::WithParamInterface<OvertakenRemovalCase> {};

TEST_P(OvertakenRemovalTest, RemovalStillTakesEffect) {
    const bool deleteMapping = GetParam().deleteMapping;
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    TestMapping* mapping = deleteMapping ? handedOver("m") : owned("m");
    std::atomic<int> calls{0};
    mapping->setNextRun([&](TestMapping& self, Timestamp) -> Timestamp {
        if (calls++ > 0)
            return 0.0;
        if (deleteMapping)
            scheduler.unregisterAndDelete(&self);
        else
            scheduler.unregisterMapping(&self);
        return 1e-6; // already due: performed within the same pass
    });
    scheduler.registerMapping(mapping);
    scheduler.scheduleAt(mapping, 1e-6);
    scheduler.start();

    if (deleteMapping) {
        EXPECT_TRUE(waitUntil([&] { return probe.destroyed.load() == 1; }));
    } else {
        ASSERT_TRUE(waitUntil([&] { return probe.runCount("m") == 2; }));
        drain(scheduler); // the removal has been performed by now
        scheduler.scheduleNow(mapping);
        drain(scheduler);
    }
    EXPECT_EQ(probe.runCount("m"), 2);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OvertakenRemovalTest,
                         ::testing::Values(OvertakenRemovalCase{"Unregister", false},
                                           OvertakenRemovalCase{"UnregisterAndDelete", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MappingSchedulerTest, SequenceCounterWrapDoesNotStallARegisteredMapping) {
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    MappingSchedulerTestAccess::setCounter(scheduler, 0xFFFFFFFEu);
    TestMapping* mapping = owned("m");
    scheduler.registerMapping(mapping); // 0xFFFFFFFE
    scheduler.scheduleNow(mapping);     // 0xFFFFFFFF
    scheduler.start();
    ASSERT_TRUE(waitUntil([&] { return probe.runCount("m") == 1; }));

    scheduler.scheduleNow(mapping); // 0, after the wrap
    EXPECT_TRUE(waitUntil([&] { return probe.runCount("m") == 2; }));
}

TEST_F(MappingSchedulerTest, NullMappingsAndNaNTimestampsAreIgnored) {
    MappingScheduler scheduler(keyboard, "TestMappingScheduler");
    scheduler.start();
    scheduler.registerMapping(nullptr);
    scheduler.scheduleNow(nullptr);
    scheduler.scheduleAt(nullptr, 0.0);
    scheduler.unregisterAndDelete(nullptr);
    TestMapping* mapping = owned("m");
    scheduler.registerMapping(mapping);
    scheduler.scheduleAt(mapping, std::numeric_limits<double>::quiet_NaN());
    drain(scheduler);
    scheduler.scheduleAt(mapping, 0.0);
    EXPECT_TRUE(waitUntil([&] { return probe.runCount("m") == 1; }));
}

} // namespace
