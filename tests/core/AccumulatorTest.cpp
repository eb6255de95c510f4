/*
 * Checks a moving sum that updates whenever its input node receives a sample. The fixture joins
 * the two nodes, so the tests insert into the input and read back pairs of sample count and sum.
 * Nothing asks the accumulator to calculate.
 */
#include "core/Accumulator.h"

#include "core/TriggerProbe.h"

#include <gtest/gtest.h>
#include <utility>

namespace {

class AccumulatorTest : public ::testing::Test {
protected:
    Node<float> input{32};
    Accumulator<float, 10> accumulator{&input};
};

TEST_F(AccumulatorTest, MovingSumOverTheLastTenSamples) {
    const std::pair<int, float> expected[] = {{1, 1},  {2, 3},   {3, 6},   {4, 10},
                                              {5, 15}, {6, 21},  {7, 28},  {8, 36},
                                              {9, 45}, {10, 55}, {10, 65}, {10, 75}};
    EXPECT_EQ(accumulator.capacity(), 11u);
    for (int v = 1; v <= 12; ++v) {
        input.insert(static_cast<float>(v), 0.1 * v);
        ASSERT_EQ(accumulator.endIndex(), static_cast<unsigned int>(v));
        // The count stops at 10 while the window slides: after input 11 the sum is 55 + 11 - 1 =
        // 65.
        EXPECT_EQ(accumulator.latestValue(), expected[v - 1]) << "after input " << v;
        EXPECT_DOUBLE_EQ(accumulator.latestTimestamp(), 0.1 * v);
    }
    // Twelve results in 11 slots push out index 0.
    EXPECT_EQ(accumulator.beginIndex(), 1u);
}

TEST_F(AccumulatorTest, ClearAlsoForgetsTheWindow) {
    for (int v = 1; v <= 12; ++v)
        input.insert(static_cast<float>(v), v);
    accumulator.clear();
    EXPECT_TRUE(accumulator.empty());

    // A window left over from before the clear would give 75 - 3 + 5 = 77 here instead of a fresh
    // count of 1.
    input.insert(5.0f, 13);
    input.insert(6.0f, 14);
    EXPECT_EQ(accumulator.endIndex(), 2u);
    EXPECT_EQ(accumulator.valueAt(0), std::make_pair(1, 5.0f));
    EXPECT_EQ(accumulator.valueAt(1), std::make_pair(2, 11.0f));
}

TEST_F(AccumulatorTest, IgnoresOtherSourcesAndTriggersItsOwnFollowers) {
    Node<float> other(4);
    accumulator.listenTo(other.triggerSource());
    TriggerProbe probe;
    probe.listenTo(accumulator.triggerSource());

    other.insert(100.0f, 1.0);
    EXPECT_TRUE(accumulator.empty());
    EXPECT_EQ(probe.count(), 0u);

    input.insert(2.0f, 2.0);
    ASSERT_EQ(probe.count(), 1u);
    EXPECT_DOUBLE_EQ(probe.calls[0].timestamp, 2.0);
    EXPECT_EQ(accumulator.latestValue(), std::make_pair(1, 2.0f));
}

} // namespace
