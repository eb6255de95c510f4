#include "core/Scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int generousTimeoutMs = 10000;
// Far enough ahead that nothing scheduled there runs during a test.
constexpr Timestamp farFuture = 1000.0;

// Polls cond until it holds or the timeout passes.
bool waitUntil(const std::function<bool()>& cond, int timeoutMs = generousTimeoutMs) {
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (!cond()) {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;
        juce::Thread::sleep(1);
    }
    return true;
}

// Collects labels written by actions on the scheduler thread.
class RunLog {
public:
    void add(const std::string& label) {
        const std::lock_guard<std::mutex> guard(mutex);
        labels.push_back(label);
    }
    std::vector<std::string> get() const {
        const std::lock_guard<std::mutex> guard(mutex);
        return labels;
    }
    size_t size() const { return get().size(); }
    bool contains(const std::string& label) const {
        for (const auto& l : get())
            if (l == label)
                return true;
        return false;
    }

    // An action that records its label and does not repeat.
    Scheduler::Action once(const std::string& label) {
        return [this, label] {
            add(label);
            return Timestamp(0);
        };
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> labels;
};

class SchedulerTest : public ::testing::Test {
protected:
    void startAndWaitForClock() {
        scheduler.startThread();
        ASSERT_TRUE(waitUntil([this] { return scheduler.isClockRunning(); }));
    }

    int ownerA = 0;
    int ownerB = 0;
    RunLog log;
    Scheduler scheduler{"Scheduler"};
};

TEST_F(SchedulerTest, ClockIsZeroUntilStartedCountsUpAndIsZeroAfterStop) {
    EXPECT_EQ(scheduler.currentTimestamp(), 0.0);
    EXPECT_FALSE(scheduler.isClockRunning());

    const double before = juce::Time::getMillisecondCounterHiRes();
    startAndWaitForClock();
    EXPECT_GE(scheduler.startMilliseconds(), before);
    EXPECT_LE(scheduler.startMilliseconds(), juce::Time::getMillisecondCounterHiRes());

    const Timestamp first = scheduler.currentTimestamp();
    EXPECT_GE(first, 0.0);
    EXPECT_TRUE(waitUntil([&] { return scheduler.currentTimestamp() > first + 0.005; }));

    scheduler.stop();
    EXPECT_FALSE(scheduler.isClockRunning());
    EXPECT_EQ(scheduler.currentTimestamp(), 0.0);
}

TEST_F(SchedulerTest, ActionsDueAtTheSameTimeRunInSchedulingOrder) {
    // Queued before the thread starts, so all are present before any runs.
    scheduler.schedule(&ownerA, log.once("late"), 0.02);
    for (int i = 0; i < 5; ++i)
        scheduler.schedule(i % 2 ? &ownerA : &ownerB, log.once(std::to_string(i)), 0.01);
    scheduler.schedule(&ownerB, log.once("early"), 0.005);

    scheduler.startThread();
    ASSERT_TRUE(waitUntil([&] { return log.size() == 7; }));
    scheduler.stop();

    EXPECT_EQ(log.get(), (std::vector<std::string>{"early", "0", "1", "2", "3", "4", "late"}));
}

TEST_F(SchedulerTest, RepeatingActionRunsAtItsReturnedTimesUntilItReturnsZero) {
    startAndWaitForClock();

    struct Run {
        Timestamp due;
        Timestamp ranAt;
    };
    std::vector<Run> runs; // written on the scheduler thread only
    std::atomic<int> count{0};
    Timestamp due = scheduler.currentTimestamp() + 0.01;

    scheduler.schedule(
        &ownerA,
        [&] {
            runs.push_back({due, scheduler.currentTimestamp()});
            if (++count == 5)
                return Timestamp(0);
            due += 0.01;
            return due;
        },
        due);

    ASSERT_TRUE(waitUntil([&] { return count.load() == 5; }));
    juce::Thread::sleep(40); // room for a wrongly repeated run
    scheduler.stop();

    ASSERT_EQ(runs.size(), 5u);
    for (size_t i = 0; i < runs.size(); ++i) {
        // Never earlier than the due time, less the 1 ms tolerance; so the runs
        // are at least about 9 ms apart on the due-time grid. No upper bound.
        EXPECT_GE(runs[i].ranAt, runs[i].due - 0.001 - 1e-9) << "run " << i;
        if (i > 0) {
            EXPECT_GE(runs[i].ranAt - runs[0].due, 0.01 * double(i) - 0.001 - 1e-9) << "run " << i;
        }
    }
}

TEST_F(SchedulerTest, EarlierActionWakesTheThreadWhileAFarFutureOneIsQueued) {
    startAndWaitForClock();
    scheduler.schedule(&ownerA, log.once("far"), farFuture);
    juce::Thread::sleep(20); // let the thread settle into its long wait

    scheduler.schedule(&ownerB, log.once("soon"), scheduler.currentTimestamp() + 0.01);
    EXPECT_TRUE(waitUntil([&] { return log.contains("soon"); }));

    // A due time already in the past runs without waiting for anything else.
    scheduler.schedule(&ownerB, log.once("past"), scheduler.currentTimestamp() - 0.5);
    EXPECT_TRUE(waitUntil([&] { return log.contains("past"); }));

    scheduler.stop();
    EXPECT_EQ(log.get(), (std::vector<std::string>{"soon", "past"}));
}

TEST_F(SchedulerTest, ActionMayScheduleFromInsideItself) {
    startAndWaitForClock();
    scheduler.schedule(
        &ownerA,
        [&] {
            log.add("outer");
            scheduler.schedule(&ownerA, log.once("inner"), scheduler.currentTimestamp());
            return Timestamp(0);
        },
        scheduler.currentTimestamp());

    EXPECT_TRUE(waitUntil([&] { return log.size() == 2; }));
    scheduler.stop();
    EXPECT_EQ(log.get(), (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(SchedulerTest, EmptyActionAndNaNDueTimeAreRejected) {
    scheduler.schedule(&ownerA, Scheduler::Action{}, 0.001);
    scheduler.schedule(&ownerA, log.once("nan"), std::numeric_limits<Timestamp>::quiet_NaN());
    scheduler.schedule(&ownerB, log.once("last"), 0.01);

    scheduler.startThread();
    ASSERT_TRUE(waitUntil([&] { return log.contains("last"); }));
    scheduler.stop();
    // The thread survived the empty action's due time, and the NaN entry never ran.
    EXPECT_EQ(log.get(), (std::vector<std::string>{"last"}));
}

TEST(SchedulerLifetimeTest, DestructorReturnsWithoutRunningPendingEntries) {
    std::atomic<bool> ran{false};
    auto scheduler = std::make_unique<Scheduler>("Scheduler");
    scheduler->startThread();
    ASSERT_TRUE(waitUntil([&] { return scheduler->isClockRunning(); }));
    scheduler->schedule(
        nullptr,
        [&] {
            ran = true;
            return Timestamp(0);
        },
        farFuture);
    scheduler.reset();
    EXPECT_FALSE(ran.load());
}

TEST(SchedulerLifetimeTest, StopsCleanlyWhenNeverStartedOrJustStarted) {
    { Scheduler neverStarted("Scheduler"); }

    // Destroyed before its body may have begun: the thread must still be
    // stopped, not left running on a destroyed object.
    for (int i = 0; i < 20; ++i) {
        Scheduler scheduler("Scheduler");
        scheduler.startThread();
    }

    Scheduler stoppedTwice("Scheduler");
    stoppedTwice.startThread();
    stoppedTwice.stop();
    stoppedTwice.stop();
    EXPECT_FALSE(stoppedTwice.isThreadRunning());
    EXPECT_EQ(stoppedTwice.currentTimestamp(), 0.0);
}

// unschedule(): entries are queued before the thread starts, the call is made,
// then the thread runs whatever is left. A sentinel of a third owner is due
// last, so once it has run every earlier survivor has run too.
struct UnscheduleCase {
    const char* name;
    char owner; // 'a', 'b' or 'x' (an owner with no entries)
    Timestamp due;
    std::vector<std::string> expected;
};

class SchedulerUnscheduleTest : public ::testing::TestWithParam<UnscheduleCase> {};

TEST_P(SchedulerUnscheduleTest, RemovesTheRightEntries) {
    const UnscheduleCase& c = GetParam();
    int a = 0, b = 0, x = 0, sentinel = 0;
    RunLog log;
    Scheduler scheduler("Scheduler");

    scheduler.schedule(&a, log.once("a1"), 0.001);
    scheduler.schedule(&b, log.once("b2"), 0.002);
    scheduler.schedule(&a, log.once("a2"), 0.002);
    scheduler.schedule(&a, log.once("a3"), 0.003);
    scheduler.schedule(&b, log.once("b4"), 0.004);
    scheduler.schedule(&a, log.once("a5"), 0.005);
    scheduler.schedule(&sentinel, log.once("end"), 0.02);

    void* owner = c.owner == 'a'   ? static_cast<void*>(&a)
                  : c.owner == 'b' ? static_cast<void*>(&b)
                                   : static_cast<void*>(&x);
    scheduler.unschedule(owner, c.due);

    scheduler.startThread();
    ASSERT_TRUE(waitUntil([&] { return log.contains("end"); }));
    scheduler.stop();

    std::vector<std::string> expected = c.expected;
    expected.push_back("end");
    EXPECT_EQ(log.get(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Scheduler, SchedulerUnscheduleTest,
    ::testing::Values(
        UnscheduleCase{"NothingDueAtThatTime", 'a', 0.0015, {"a1", "b2", "a2", "a3", "b4", "a5"}},
        UnscheduleCase{"FromOwnEntryOnward", 'a', 0.003, {"a1", "b2", "a2", "b4"}},
        // The first entry due at 0.002 is b's; a's entry at that time goes too.
        UnscheduleCase{"SameTimeAsOtherOwnerFirst", 'a', 0.002, {"a1", "b2", "b4"}},
        // Only b has an entry at 0.004; a's later entries are still removed.
        UnscheduleCase{
            "OtherOwnersTimeRemovesLaterOnes", 'a', 0.004, {"a1", "b2", "a2", "a3", "b4"}},
        UnscheduleCase{"OtherOwnerFromItsFirst", 'b', 0.002, {"a1", "a2", "a3", "a5"}},
        UnscheduleCase{"AllOfOwner", 'a', 0.0, {"b2", "b4"}},
        UnscheduleCase{"OwnerWithoutEntries", 'x', 0.0, {"a1", "b2", "a2", "a3", "b4", "a5"}}),
    [](const ::testing::TestParamInfo<UnscheduleCase>& info) { return info.param.name; });

} // namespace
