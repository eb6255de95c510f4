/*
 * Tests how a handler's subscribe and unsubscribe calls report success and which messages then
 * reach it through a dispatcher. Each test passes RecordingHandler objects one shared log, sends a
 * one-integer message by path, and reads the log or the call counter. The log and the dispatcher
 * are declared before the handlers, so they outlive them and a handler's destructor can still
 * reach its dispatcher.
 */
#include "osc/OscHandler.h"

#include "osc/OscDispatcher.h"
#include "osc/OscTestSupport.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

TEST(OscHandlerTest, WithoutDispatcherEveryEditFails) {
    std::vector<ReceivedCall> log;
    OscDispatcher dispatcher;
    RecordingHandler handler("h", nullptr, &log);
    EXPECT_EQ(handler.dispatcher(), nullptr);
    EXPECT_FALSE(handler.subscribe("/a"));
    EXPECT_FALSE(handler.unsubscribe("/a"));
    EXPECT_FALSE(handler.unsubscribeAll());

    handler.setDispatcher(&dispatcher);
    EXPECT_EQ(handler.dispatcher(), &dispatcher);
    handler.setDispatcher(nullptr);
    EXPECT_FALSE(handler.subscribe("/a"));

    // The handler was attached for a moment but subscribed only while detached, so those refused
    // calls must have left no entry in the dispatcher.
    TestOscMessage msg;
    dispatcher.dispatchMessage("/a", msg.types(), msg.numValues(), msg.values());
    EXPECT_TRUE(log.empty());
}

TEST(OscHandlerTest, DuplicateSubscribeFailsAndDeliversOnce) {
    std::vector<ReceivedCall> log;
    OscDispatcher dispatcher;
    RecordingHandler handler("h", &dispatcher, &log);
    EXPECT_TRUE(handler.subscribe("/a"));
    EXPECT_FALSE(handler.subscribe("/a"));
    TestOscMessage msg;
    dispatcher.dispatchMessage("/a", msg.types(), msg.numValues(), msg.values());
    // Still a duplicate once the subscription is live.
    EXPECT_FALSE(handler.subscribe("/a"));
    dispatcher.dispatchMessage("/a", msg.types(), msg.numValues(), msg.values());
    // One call per dispatch. If the first refused subscribe had added a second entry, both
    // dispatches would deliver twice and give 4.
    EXPECT_EQ(handler.calls, 2);
}

TEST(OscHandlerTest, UnsubscribeOnlyWhatIsHeld) {
    std::vector<ReceivedCall> log;
    OscDispatcher dispatcher;
    RecordingHandler handler("h", &dispatcher, &log);
    EXPECT_FALSE(handler.unsubscribe("/a"));
    ASSERT_TRUE(handler.subscribe("/a"));
    ASSERT_TRUE(handler.subscribe("/b"));
    EXPECT_TRUE(handler.unsubscribe("/a"));
    EXPECT_FALSE(handler.unsubscribe("/a"));

    TestOscMessage msg;
    dispatcher.dispatchMessage("/a", msg.types(), msg.numValues(), msg.values());
    dispatcher.dispatchMessage("/b", msg.types(), msg.numValues(), msg.values());
    // Comparing the whole list also shows that "/a" reached nobody, since a delivery there would
    // add a second "h".
    EXPECT_EQ(callers(log), std::vector<std::string>{"h"});
    EXPECT_EQ(log[0].path, "/b");

    EXPECT_TRUE(handler.unsubscribeAll());
    dispatcher.dispatchMessage("/b", msg.types(), msg.numValues(), msg.values());
    // Still 1 from the earlier "/b" dispatch.
    EXPECT_EQ(handler.calls, 1);
    // The held set was emptied, so the paths can be taken again.
    EXPECT_TRUE(handler.subscribe("/a"));
    EXPECT_TRUE(handler.subscribe("/b"));
}

// A destroyed handler must leave no entry behind, live or pending (ASan
// reports the use after free otherwise).
TEST(OscHandlerTest, DestructorUnsubscribesLiveAndPendingPaths) {
    std::vector<ReceivedCall> log;
    OscDispatcher dispatcher;
    RecordingHandler survivor("survivor", &dispatcher, &log);
    ASSERT_TRUE(survivor.subscribe("/a"));
    TestOscMessage msg;

    auto live = std::make_unique<RecordingHandler>("live", &dispatcher, &log);
    ASSERT_TRUE(live->subscribe("/a"));
    ASSERT_TRUE(live->subscribe("/b"));
    // Separates the two cases: live subscribes before this dispatch, pending after it, and both
    // are destroyed with no dispatch in between.
    dispatcher.dispatchMessage("/a", msg.types(), msg.numValues(), msg.values());
    auto pending = std::make_unique<RecordingHandler>("pending", &dispatcher, &log);
    ASSERT_TRUE(pending->subscribe("/a"));
    live.reset();
    pending.reset();

    // Drops what the first dispatch recorded, so only calls made after both destructions count.
    log.clear();
    dispatcher.dispatchMessage("/a", msg.types(), msg.numValues(), msg.values());
    dispatcher.dispatchMessage("/b", msg.types(), msg.numValues(), msg.values());
    // The single entry comes from "/a"; only live had subscribed to "/b".
    EXPECT_EQ(callers(log), std::vector<std::string>{"survivor"});
}

} // namespace
