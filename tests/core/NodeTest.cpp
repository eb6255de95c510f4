/*
 * Checks a timestamped ring buffer whose indices are absolute: an insert takes the next number,
 * and a full ring drops its oldest sample without renumbering the rest. Stored samples lie from
 * beginIndex() up to, but not including, endIndex(), and clearing restarts the count at zero.
 * Inserting also fires the node's trigger source, so a follower can read the node, or insert into
 * it, from inside the call.
 */
#include "core/Node.h"

#include "core/TriggerProbe.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>

namespace {

// One below index 0 in unsigned arithmetic. Two of the searches return it on an empty node, and it
// doubles as an extreme invalid index.
constexpr unsigned int kBeforeZero = std::numeric_limits<unsigned int>::max();

// Sample k (counting from 0) carries value 10k and timestamp k / 2.
void fill(Node<int>& node, unsigned int count) {
    for (unsigned int k = 0; k < count; ++k)
        node.insert(static_cast<int>(10 * k), 0.5 * k);
}

struct RingCase {
    unsigned int capacity;
    unsigned int inserted;
};

class NodeRingTest : public ::testing::TestWithParam<RingCase> {};

TEST_P(NodeRingTest, AbsoluteIndicesSurviveOverwrites) {
    const RingCase c = GetParam();
    Node<int> node(c.capacity);
    fill(node, c.inserted);

    // With capacity 4 and 41 inserts, size is 4 and begin is 37, so indices 37..40 remain
    // readable.
    const unsigned int size = std::min(c.capacity, c.inserted);
    const unsigned int begin = c.inserted - size;
    EXPECT_EQ(node.capacity(), c.capacity);
    EXPECT_EQ(node.size(), size);
    EXPECT_EQ(node.empty(), size == 0);
    EXPECT_EQ(node.full(), size == c.capacity);
    EXPECT_EQ(node.freeSlots(), c.capacity - size);
    EXPECT_EQ(node.beginIndex(), begin);
    EXPECT_EQ(node.endIndex(), c.inserted);
    for (unsigned int k = begin; k < c.inserted; ++k) {
        EXPECT_EQ(node.valueAt(k), static_cast<int>(10 * k)) << "index " << k;
        EXPECT_DOUBLE_EQ(node.timestampAt(k), 0.5 * k) << "index " << k;
    }
    if (size > 0) {
        EXPECT_EQ(node.latestValue(), static_cast<int>(10 * (c.inserted - 1)));
        EXPECT_DOUBLE_EQ(node.latestTimestamp(), 0.5 * (c.inserted - 1));
        EXPECT_DOUBLE_EQ(node.earliestTimestamp(), 0.5 * begin);
    }
}

// The pairs cover an empty, a partly filled and an exactly full ring, one overwrite, many laps, a
// single slot and a large ring.
INSTANTIATE_TEST_SUITE_P(Fill, NodeRingTest,
                         ::testing::Values(RingCase{4, 0}, RingCase{4, 3}, RingCase{4, 4},
                                           RingCase{4, 5}, RingCase{4, 41}, RingCase{1, 3},
                                           RingCase{8192, 8193}));

TEST(NodeTest, CapacityPlusOneDropsOnlyTheOldest) {
    Node<float> node(3);
    for (float v : {7.0f, 8.0f, 9.0f, 10.0f})
        node.insert(v, v);
    EXPECT_EQ(node.size(), 3u);
    EXPECT_EQ(node.beginIndex(), 1u);
    EXPECT_EQ(node.endIndex(), 4u);
    EXPECT_EQ(node.valueAt(1), 8.0f);
}

TEST(NodeTest, ClearRestartsIndicesAtZero) {
    Node<int> node(4);
    fill(node, 6);
    // Six inserts had moved the stored range to 2..5. Numbering starts over here, so a reader that
    // kept an old index must notice the restart.
    node.clear();
    EXPECT_TRUE(node.empty());
    EXPECT_EQ(node.beginIndex(), 0u);
    EXPECT_EQ(node.endIndex(), 0u);
    EXPECT_EQ(node.freeSlots(), 4u);

    node.insert(99, 5.0);
    EXPECT_EQ(node.beginIndex(), 0u);
    EXPECT_EQ(node.endIndex(), 1u);
    EXPECT_EQ(node.valueAt(0), 99);
    EXPECT_DOUBLE_EQ(node.timestampAt(0), 5.0);
}

TEST(NodeTest, TimestampAtOutsideTheStoredRangeThrowsAndChangesNothing) {
    Node<int> empty(4);
    EXPECT_THROW(empty.timestampAt(0), std::out_of_range);
    EXPECT_TRUE(empty.empty());

    Node<int> node(4);
    fill(node, 6); // indices 2..5 stored
    // 0 and 1 were overwritten, 6 is endIndex() itself, and the maximum would wrap to 0 if a range
    // check added 1 to it.
    for (unsigned int index : {0u, 1u, 6u, 7u, kBeforeZero}) {
        EXPECT_THROW(node.timestampAt(index), std::out_of_range) << "index " << index;
    }
    EXPECT_EQ(node.beginIndex(), 2u);
    EXPECT_EQ(node.endIndex(), 6u);
    EXPECT_EQ(node.valueAt(2), 20);
    EXPECT_DOUBLE_EQ(node.timestampAt(5), 2.5);
}

TEST(NodeTest, InsertTriggersFollowersAfterTheSampleIsStored) {
    Node<int> node(4);
    TriggerProbe probe;
    int seen = -1;
    // Reading the node from inside the trigger gives 42 only if the sample was stored before
    // followers were called.
    probe.action = [&](TriggerSource*, Timestamp) { seen = node.latestValue(); };
    probe.listenTo(node.triggerSource());

    node.insert(42, 3.25);
    ASSERT_EQ(probe.count(), 1u);
    EXPECT_EQ(probe.calls[0].source, node.triggerSource());
    EXPECT_DOUBLE_EQ(probe.calls[0].timestamp, 3.25);
    EXPECT_EQ(seen, 42);
}

TEST(NodeTest, FollowerMayInsertIntoTheNodeThatTriggeredIt) {
    // The buffer lock is released before delivery and is re-entrant anyway.
    Node<int> node(8);
    TriggerProbe echo;
    echo.action = [&](TriggerSource*, Timestamp t) {
        // The limit ends the recursion: inserting 0 leads to nested inserts of 1, 2 and 3, so four
        // samples and four triggers result.
        if (node.latestValue() < 3)
            node.insert(node.latestValue() + 1, t + 1.0);
    };
    echo.listenTo(node.triggerSource());
    node.insert(0, 0.0);
    EXPECT_EQ(node.size(), 4u);
    EXPECT_EQ(node.latestValue(), 3);
    EXPECT_EQ(echo.count(), 4u);
}

// Searches over a node whose oldest samples were overwritten: stored indices
// 2..6 carry timestamps 1, 2, 3, 5, 5.
struct SearchCase {
    Timestamp t;
    unsigned int nearestTo;
    unsigned int nearestBefore;
    unsigned int nearestAfter;
};

class NodeSearchTest : public ::testing::TestWithParam<SearchCase> {
protected:
    void SetUp() override {
        for (Timestamp t : {-2.0, -1.0, 1.0, 2.0, 3.0, 5.0, 5.0})
            node.insert(0, t);
        ASSERT_EQ(node.beginIndex(), 2u);
    }
    Node<int> node{5};
};

TEST_P(NodeSearchTest, FindsTheExpectedSample) {
    // Before means the last strictly earlier sample, after the first one at or past t. When there
    // is none, they fall back to the oldest and the newest stored sample, so the index alone does
    // not tell a caller that t lay outside. Ties in distance go to the earlier sample.
    const SearchCase c = GetParam();
    EXPECT_EQ(node.indexNearestTo(c.t), c.nearestTo) << "t = " << c.t;
    EXPECT_EQ(node.indexNearestBefore(c.t), c.nearestBefore) << "t = " << c.t;
    EXPECT_EQ(node.indexNearestAfter(c.t), c.nearestAfter) << "t = " << c.t;
}

INSTANTIATE_TEST_SUITE_P(
    Timestamps, NodeSearchTest,
    ::testing::Values(SearchCase{0.5, 2, 2, 2},   // before every sample
                      SearchCase{1.0, 2, 2, 2},   // equal to the oldest
                      SearchCase{1.5, 2, 2, 3},   // halfway: the earlier one
                      SearchCase{1.6, 3, 2, 3},   // nearer the later one
                      SearchCase{2.0, 3, 2, 3},   // exact: before is strictly earlier
                      SearchCase{4.0, 4, 4, 5},   // halfway again
                      SearchCase{5.0, 5, 4, 5},   // equal timestamps: the first of them
                      SearchCase{9.0, 6, 6, 6})); // after every sample

TEST(NodeTest, SearchesOnAnEmptyNode) {
    Node<int> node(4);
    fill(node, 6);
    node.clear();
    // No fallback sample exists here, so callers need empty() before using a result; the 0 from
    // the last search looks like a valid index.
    EXPECT_EQ(node.indexNearestTo(1.0), kBeforeZero);
    EXPECT_EQ(node.indexNearestBefore(1.0), kBeforeZero);
    EXPECT_EQ(node.indexNearestAfter(1.0), 0u);
}

} // namespace
