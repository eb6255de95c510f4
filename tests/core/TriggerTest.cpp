/*
 * Checks that trigger sources and destinations stay consistent while followers come and go.
 * Joining and leaving are queued edits that take effect from the next outermost delivery, so a
 * running delivery keeps its set of followers. Destruction is the exception: a destroyed
 * destination drops out at once, and a destroyed source detaches its destinations. Probes record
 * the calls, and their action hook makes edits, nested triggers or exceptions happen in the middle
 * of a delivery.
 */
#include "core/TriggerSource.h"

#include "core/TriggerProbe.h"

#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

namespace {

// Destinations are called in pointer order, so probes[0] always comes first.
class TriggerTest : public ::testing::Test {
protected:
    TriggerSource source;
    TriggerProbe probes[3];
};

TEST_F(TriggerTest, DeliversOnceToEachFollowerEvenIfAddedTwice) {
    probes[0].listenTo(&source);
    probes[0].listenTo(&source);
    // The source-side call makes the same link as listenTo(), and a repeated link still delivers
    // once.
    source.addFollower(&probes[0]);
    probes[1].listenTo(nullptr);
    probes[1].stopListening(nullptr);
    source.addFollower(nullptr);

    source.fireTrigger(1.5);
    ASSERT_EQ(probes[0].count(), 1u);
    EXPECT_EQ(probes[0].calls[0].source, &source);
    EXPECT_DOUBLE_EQ(probes[0].calls[0].timestamp, 1.5);
    EXPECT_EQ(probes[1].count(), 0u);
}

TEST_F(TriggerTest, PendingEditsCancelEachOther) {
    probes[0].listenTo(&source);
    probes[0].stopListening(&source); // never joined
    probes[1].listenTo(&source);
    source.fireTrigger(1.0);
    // Removing and re-adding between two triggers leaves the follower in place, so probes[1] gets
    // all three. probes[2] is present for 2.0 only.
    probes[1].stopListening(&source);
    probes[1].listenTo(&source); // stays
    probes[2].listenTo(&source);
    source.fireTrigger(2.0);
    probes[2].stopListening(&source);
    source.fireTrigger(3.0);

    EXPECT_EQ(probes[0].count(), 0u);
    EXPECT_EQ(probes[1].count(), 3u);
    EXPECT_EQ(probes[2].count(), 1u);
}

TEST_F(TriggerTest, DestinationAddedDuringDeliveryGetsOnlyTheNextTrigger) {
    probes[0].listenTo(&source);
    probes[0].action = [&](TriggerSource* s, Timestamp) { probes[1].listenTo(s); };

    // The addition waits for the next delivery even though probes[1] comes later in pointer order
    // and could still be reached.
    source.fireTrigger(1.0);
    EXPECT_EQ(probes[1].count(), 0u);
    source.fireTrigger(2.0);
    ASSERT_EQ(probes[1].count(), 1u);
    EXPECT_DOUBLE_EQ(probes[1].calls[0].timestamp, 2.0);
}

// Both are positions in probes. The lower one is called first, so the pair decides whether the
// removed probe has already had its turn.
struct RemovalCase {
    int remover;
    int removed;
};

class TriggerRemovalTest : public TriggerTest, public ::testing::WithParamInterface<RemovalCase> {};

TEST_P(TriggerRemovalTest, RemovedDuringDeliveryStillGetsTheCurrentTriggerOnly) {
    const RemovalCase c = GetParam();
    probes[0].listenTo(&source);
    probes[1].listenTo(&source);
    probes[c.remover].action = [&](TriggerSource* s, Timestamp) {
        probes[c.removed].stopListening(s);
    };

    source.fireTrigger(1.0);
    EXPECT_EQ(probes[0].count(), 1u);
    EXPECT_EQ(probes[1].count(), 1u);

    probes[c.remover].action = nullptr;
    source.fireTrigger(2.0);
    EXPECT_EQ(probes[c.removed].count(), 1u);
    if (c.remover != c.removed) {
        EXPECT_EQ(probes[c.remover].count(), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(Order, TriggerRemovalTest,
                         ::testing::Values(RemovalCase{0, 1},   // not yet called
                                           RemovalCase{1, 0},   // already called
                                           RemovalCase{0, 0})); // itself

TEST_F(TriggerTest, NestedDeliveryDoesNotApplyEditsUnderTheOuterOne) {
    // probes[0] removes itself and adds probes[2], then re-fires the source
    // from inside the outer delivery.
    probes[0].listenTo(&source);
    probes[1].listenTo(&source);
    bool nested = false;
    // The flag limits the nesting to one level, since the queued removal does not stop the inner
    // trigger from calling probes[0] again.
    probes[0].action = [&](TriggerSource* s, Timestamp) {
        if (nested)
            return;
        nested = true;
        probes[0].stopListening(s);
        probes[2].listenTo(s);
        source.fireTrigger(2.0);
    };

    source.fireTrigger(1.0);
    EXPECT_EQ(probes[0].count(), 2u);
    ASSERT_EQ(probes[1].count(), 2u);
    // The inner delivery finishes before the outer one reaches probes[1], so 2.0 arrives ahead of
    // 1.0.
    EXPECT_DOUBLE_EQ(probes[1].calls[0].timestamp, 2.0);
    EXPECT_DOUBLE_EQ(probes[1].calls[1].timestamp, 1.0);
    EXPECT_EQ(probes[2].count(), 0u);

    // No delivery is running now, so both edits apply: probes[0] stays at 2 calls and probes[2]
    // gets its first.
    source.fireTrigger(3.0);
    EXPECT_EQ(probes[0].count(), 2u);
    EXPECT_EQ(probes[1].count(), 3u);
    EXPECT_EQ(probes[2].count(), 1u);
}

TEST_F(TriggerTest, ThrowingDestinationDoesNotFreezeLaterEdits) {
    probes[0].listenTo(&source);
    probes[0].action = [](TriggerSource*, Timestamp) { throw std::runtime_error("handler"); };
    EXPECT_THROW(source.fireTrigger(1.0), std::runtime_error);

    // If the exception left the source marked as delivering, this removal would stay queued and
    // the next trigger would throw again.
    probes[0].stopListening(&source);
    probes[1].listenTo(&source);
    source.fireTrigger(2.0);
    EXPECT_EQ(probes[0].count(), 1u);
    EXPECT_EQ(probes[1].count(), 1u);
}

TEST_F(TriggerTest, DestroyedDestinationIsWithdrawnFromEverySource) {
    TriggerSource other;
    auto doomed = std::make_unique<TriggerProbe>();
    auto pending = std::make_unique<TriggerProbe>();
    doomed->listenTo(&source);
    doomed->listenTo(&other);
    probes[0].listenTo(&source);
    source.fireTrigger(1.0);
    other.fireTrigger(1.0);
    EXPECT_EQ(doomed->count(), 2u);
    pending->listenTo(&source); // destroyed before it ever joined

    doomed.reset();
    pending.reset();
    // Neither pointer may remain with a source: doomed was an active follower, pending only a
    // queued addition.
    source.fireTrigger(2.0);
    other.fireTrigger(2.0);
    EXPECT_EQ(probes[0].count(), 2u);
}

class TriggerDestroyDuringDeliveryTest : public ::testing::TestWithParam<bool> {};

TEST_P(TriggerDestroyDuringDeliveryTest, DestroyedDestinationIsNotCalledByTheCurrentDelivery) {
    // The killer comes first in delivery order and destroys the victim; a
    // fresh probe is then built at the victim's address, so any call through
    // the stale pointer would land on it.
    const bool rejoin = GetParam();
    // Later struct members have higher addresses, so killer precedes victim in pointer order, and
    // the optional rebuilds its probe in the same storage.
    struct {
        TriggerProbe killer;
        std::optional<TriggerProbe> victim;
    } slots;
    TriggerSource source;
    slots.victim.emplace();
    slots.killer.listenTo(&source);
    slots.victim->listenTo(&source);
    bool killed = false;
    slots.killer.action = [&](TriggerSource* s, Timestamp) {
        if (killed)
            return;
        killed = true;
        // Destruction has to withdraw the victim immediately; a deferred removal, as with
        // stopListening(), would let this delivery call the stale pointer.
        slots.victim.reset();
        slots.victim.emplace();
        if (rejoin)
            slots.victim->listenTo(s);
    };

    source.fireTrigger(1.0);
    // A rejoined probe is a new pending addition, so it has 0 calls now and 1 after the next
    // trigger.
    EXPECT_EQ(slots.victim->count(), 0u);
    source.fireTrigger(2.0);
    EXPECT_EQ(slots.victim->count(), rejoin ? 1u : 0u);
    EXPECT_EQ(slots.killer.count(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Rejoin, TriggerDestroyDuringDeliveryTest, ::testing::Bool());

TEST(TriggerLifetimeTest, DestinationOutlivingItsSourcesIsSafeToDestroy) {
    TriggerProbe probe;
    auto delivered = std::make_unique<TriggerSource>();
    auto neverFired = std::make_unique<TriggerSource>();
    TriggerSource survivor;
    probe.listenTo(delivered.get());
    probe.listenTo(neverFired.get()); // still a pending addition
    probe.listenTo(&survivor);
    delivered->fireTrigger(1.0);

    // A dying source must also detach destinations whose addition is still pending, or the probe
    // would later try to withdraw from freed memory.
    delivered.reset();
    neverFired.reset();
    survivor.fireTrigger(2.0);
    EXPECT_EQ(probe.count(), 2u);
    // probe's destructor must now touch only the survivor.
}

TEST(TriggerConcurrencyTest, EditsFromAnotherThreadDuringDeliveries) {
    TriggerSource source;
    TriggerProbe steady, toggled;
    steady.listenTo(&source);
    constexpr int fires = 20000;
    std::thread producer([&] {
        for (int i = 0; i < fires; ++i)
            source.fireTrigger(i);
    });
    for (int i = 0; i < 2000; ++i) {
        toggled.listenTo(&source);
        toggled.stopListening(&source);
    }
    toggled.listenTo(&source);
    producer.join();

    // The probe has no lock of its own, so its count is read only after join(). How many triggers
    // toggled caught depends on thread timing, hence the comparison with itself; steady must reach
    // exactly 20001.
    const std::size_t before = toggled.count();
    toggled.stopListening(&source);
    source.fireTrigger(fires);
    EXPECT_EQ(steady.count(), static_cast<std::size_t>(fires + 1));
    EXPECT_EQ(toggled.count(), before);
}

} // namespace
