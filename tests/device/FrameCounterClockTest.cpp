#include "device/FrameCounterClock.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(FrameCounterClock, FirstFramesAreStampedWithTheirArrival) {
    FrameCounterClock clock(0.0);
    EXPECT_DOUBLE_EQ(clock.timestampFor(10, 1.0), 1.0);
    // One entry and the same counter: "now", nothing stored.
    EXPECT_DOUBLE_EQ(clock.timestampFor(10, 1.5), 1.5);
    EXPECT_EQ(clock.historySize(), 1u);
    EXPECT_DOUBLE_EQ(clock.timestampFor(11, 2.0), 2.0);
    EXPECT_EQ(clock.historySize(), 2u);
}

TEST(FrameCounterClock, RepeatedCounterGetsTheSameTimestamp) {
    FrameCounterClock clock(0.0);
    clock.timestampFor(1, 1.000);
    clock.timestampFor(2, 1.001);
    const Timestamp t = clock.timestampFor(3, 1.002);
    EXPECT_DOUBLE_EQ(clock.timestampFor(3, 1.010), t);
    EXPECT_EQ(clock.historySize(), 3u);
}

TEST(FrameCounterClock, PredictsFromTheMeasuredIntervalButNeverPastNow) {
    FrameCounterClock clock(0.0);
    clock.timestampFor(0, 1.000);
    clock.timestampFor(1, 1.002);
    // Interval becomes 0.002 s per frame; counter 3 is predicted at 1.002 +
    // 2 x 0.001 (the interval before this call) = 1.004, and arrives later.
    EXPECT_DOUBLE_EQ(clock.timestampFor(3, 1.010), 1.004);
    EXPECT_DOUBLE_EQ(clock.interval(), 0.002);
    // A burst arriving all at once: predictions run ahead and are held at now.
    double previous = 1.004;
    for (std::uint32_t counter = 4; counter < 40; ++counter) {
        const Timestamp t = clock.timestampFor(counter, 1.011);
        EXPECT_LE(t, 1.011);
        EXPECT_GE(t, previous);
        previous = t;
    }
}

TEST(FrameCounterClock, CounterWrapKeepsTimestampsGoingForward) {
    FrameCounterClock clock(0.0);
    std::vector<Timestamp> stamps;
    double now = 5.0;
    for (std::uint32_t counter : {65533u, 65534u, 65535u, 0u, 1u, 2u}) {
        stamps.push_back(clock.timestampFor(counter, now));
        now += 0.001;
    }
    for (std::size_t i = 1; i < stamps.size(); ++i) {
        EXPECT_GT(stamps[i], stamps[i - 1]) << "at " << i;
        EXPECT_NEAR(stamps[i] - stamps[i - 1], 0.001, 1e-9);
    }
}

TEST(FrameCounterClock, ThirtyTwoBitCountersCountModulo65536) {
    FrameCounterClock clock(0.0);
    clock.timestampFor(0x00123456u, 1.000);
    clock.timestampFor(0x00123457u, 1.001);
    EXPECT_NEAR(clock.timestampFor(0x00123458u, 1.002), 1.002, 1e-9);
}

// A counter that jumps back by more than 65536 frames (a 32-bit counter that
// wrapped, or a device that restarted counting) must not send the timestamps
// back in time: the frame is taken as one at most 65535 frames ahead, which
// the clock then holds at "now".
TEST(FrameCounterClock, CounterJumpingBackDoesNotGoBackInTime) {
    FrameCounterClock clock(0.0);
    clock.timestampFor(0xFFFFFFFEu, 1.000);
    clock.timestampFor(0xFFFFFFFFu, 1.001);
    EXPECT_NEAR(clock.timestampFor(0u, 1.002), 1.002, 1e-9);
    clock.timestampFor(200000u, 1.003);
    EXPECT_NEAR(clock.timestampFor(3u, 1.004), 1.004, 1e-9);
    EXPECT_NEAR(clock.timestampFor(4u, 1.005), 1.005, 1e-3);
}

TEST(FrameCounterClock, HistoryHoldsAHundredEntries) {
    FrameCounterClock clock(0.0);
    for (std::uint32_t counter = 0; counter < 250; ++counter)
        clock.timestampFor(counter, counter * 0.001);
    EXPECT_EQ(clock.historySize(), 100u);
    EXPECT_NEAR(clock.interval(), 0.001, 1e-9);
}

TEST(FrameCounterClock, NowCountsOnFromTheStartTimestamp) {
    FrameCounterClock clock(12.5);
    const Timestamp first = clock.now();
    EXPECT_GE(first, 12.5);
    EXPECT_LT(first, 13.5);
    // Read in this order: the arguments of one expression may be evaluated
    // in either order.
    const Timestamp stamped = clock.timestampFor(1);
    EXPECT_LE(stamped, clock.now());
}

} // namespace
