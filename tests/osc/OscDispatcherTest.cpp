/*
 * Checks whom an OSC dispatcher calls for a path, in what order, and when a changed subscription
 * takes effect. The fixture holds one dispatcher, a call log shared by its handlers, and the
 * handlers themselves; a test subscribes some, pushes messages through send() or receive(), and
 * compares the log or the call counts. send() takes the internal route, where paths must be equal,
 * and receive() the one for messages from outside, with a prefix to remove and wildcard keys.
 * Subscribing and unsubscribing only queue an edit that a later delivery applies, so the tests
 * place edits before, inside and alongside deliveries to show which message is the first to see
 * them.
 */
#include "osc/OscDispatcher.h"

#include "osc/OscHandler.h"
#include "osc/OscTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <thread>

namespace {

class OscDispatcherTest : public ::testing::Test {
protected:
    // The vector holds pointers, so the returned reference stays valid when more handlers are
    // made.
    RecordingHandler& makeHandler(const std::string& name) {
        handlers.push_back(std::make_unique<RecordingHandler>(name, &dispatcher, &log));
        return *handlers.back();
    }

    // The value travels as the message's one int, so a test with several messages can tell from
    // the log which one a handler got.
    void send(const char* path, int value = 1) {
        TestOscMessage msg({value});
        dispatcher.dispatchMessage(path, msg.types(), msg.numValues(), msg.values());
    }

    // Returns the dispatcher's own answer, which the tests expect to be true just when some
    // handler was reached. The address of receiverTag goes along as user data, so a test can check
    // that it arrives unchanged.
    bool receive(const char* path, int value = 1) {
        TestOscMessage msg({value});
        return dispatcher.dispatchReceivedMessage("/sonatiles", path, msg.types(), msg.numValues(),
                                                  msg.values(), &receiverTag);
    }

    // Declared before the handlers so that they unsubscribe before it goes.
    OscDispatcher dispatcher;
    // Handlers keep a pointer to this log, so it is declared before them and destroyed after them.
    std::vector<ReceivedCall> log;
    std::vector<std::unique_ptr<RecordingHandler>> handlers;
    // Only its address matters; the value is never read.
    int receiverTag = 0;
};

// --- Deferred edits made outside any delivery --------------------------------

struct EditSequenceCase {
    const char* name;
    const char* ops; // s = subscribe, u = unsubscribe, d = deliver "/a"
    // Counts the delivery that the test adds after the last operation as well as each "d".
    int expectedCalls;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const EditSequenceCase& c, std::ostream* os) {
    *os << c.name;
}

class OscDispatcherEditSequenceTest : public OscDispatcherTest,
                                      public ::testing::WithParamInterface<EditSequenceCase> {};

TEST_P(OscDispatcherEditSequenceTest, LeavesExpectedSubscription) {
    RecordingHandler& h = makeHandler("h");
    for (const char* op = GetParam().ops; *op != '\0'; ++op) {
        if (*op == 's')
            h.subscribe("/a");
        else if (*op == 'u')
            h.unsubscribe("/a");
        else
            send("/a");
    }
    // Applies whatever edits are still queued and shows whether a subscription is left at the end.
    send("/a");
    EXPECT_EQ(h.calls, GetParam().expectedCalls);
}

// In "sdus" the "d" reaches the handler once, the following "u" and "s" leave it subscribed, and
// the closing delivery makes 2. In "ssds" the repeated subscriptions add nothing, so two
// deliveries again give 2 calls, not more. The names become test names, so they must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sequences, OscDispatcherEditSequenceTest,
    ::testing::Values(EditSequenceCase{"SubscribeThenUnsubscribeLeavesNone", "su", 0},
                      EditSequenceCase{"UnsubscribeThenSubscribeLeavesOne", "sdus", 2},
                      EditSequenceCase{"UnsubscribeBeforeDeliveryLeavesNone", "sdu", 1},
                      EditSequenceCase{"ResubscribeAfterSubscribeThenUnsubscribe", "sus", 1},
                      EditSequenceCase{"DuplicateSubscribeDeliversOnce", "ssds", 2},
                      EditSequenceCase{"UnsubscribeWhenNotHeldChangesNothing", "usd", 2}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Order -------------------------------------------------------------------

TEST_F(OscDispatcherTest, HandlersOnOnePathAreCalledInSubscriptionOrder) {
    RecordingHandler& first = makeHandler("first");
    RecordingHandler& second = makeHandler("second");
    RecordingHandler& third = makeHandler("third");
    // Subscribe in the order opposite to creation, across two deliveries.
    third.subscribe("/a");
    second.subscribe("/a");
    send("/a");
    // Joins between the two deliveries, so the log holds two entries from the first and three from
    // the second.
    first.subscribe("/a");
    send("/a");
    EXPECT_EQ(callers(log),
              (std::vector<std::string>{"third", "second", "third", "second", "first"}));

    // Re-subscribing moves a handler to the end.
    log.clear();
    // Both edits are still queued when the message is sent, and they must be carried out one after
    // the other. If they cancelled out, "third" would keep its place at the front.
    third.unsubscribe("/a");
    third.subscribe("/a");
    send("/a");
    EXPECT_EQ(callers(log), (std::vector<std::string>{"second", "first", "third"}));
}

// --- Exact matching of internal messages -------------------------------------

struct ExactMatchCase {
    const char* subscribed;
    // Compared with the subscribed path character by character, including case and a trailing
    // slash.
    const char* sent;
    bool delivered;
};

class OscDispatcherExactMatchTest : public OscDispatcherTest,
                                    public ::testing::WithParamInterface<ExactMatchCase> {};

TEST_P(OscDispatcherExactMatchTest, InternalMessagesMatchByExactPathOnly) {
    RecordingHandler& h = makeHandler("h");
    ASSERT_TRUE(h.subscribe(GetParam().subscribed));
    send(GetParam().sent);
    // A delivered message must arrive exactly once, so a double call fails the case too.
    EXPECT_EQ(h.calls, GetParam().delivered ? 1 : 0)
        << GetParam().subscribed << " <- " << GetParam().sent;
}

// On this route a "*" in a subscription is an ordinary character, so "/midi*" does not hear
// "/midi/noteon". The last two cases show that "/sonatiles" is not cut off either.
INSTANTIATE_TEST_SUITE_P(Paths, OscDispatcherExactMatchTest,
                         ::testing::Values(ExactMatchCase{"/midi/noteon", "/midi/noteon", true},
                                           ExactMatchCase{"/midi*", "/midi/noteon", false},
                                           ExactMatchCase{"*", "/midi/noteon", false},
                                           ExactMatchCase{"/midi", "/midi/noteon", false},
                                           ExactMatchCase{"/midi/noteon", "/midi/noteOn", false},
                                           ExactMatchCase{"/midi/noteon", "/midi/noteon/", false},
                                           ExactMatchCase{"/midi/noteon", "/midi/note", false},
                                           // No prefix handling for internal messages.
                                           ExactMatchCase{"/on", "/sonatiles/on", false},
                                           ExactMatchCase{"/sonatiles/on", "/sonatiles/on", true}));

TEST_F(OscDispatcherTest, InternalDeliveryPassesTheMessageItself) {
    // Keeps the raw pointers it is given, so the test can check that the dispatcher hands on the
    // caller's own path, types and values rather than copies.
    struct Capture : OscHandler {
        bool handleMessage(const char* p, const char* t, int n, lo_arg** v, void* u) override {
            path = p;
            types = t;
            numValues = n;
            values = v;
            userData = u;
            return false;
        }
        const char* path = nullptr;
        const char* types = nullptr;
        int numValues = 0;
        lo_arg** values = nullptr;
        // Starts as something other than null, so the later null check proves that the handler was
        // given a null pointer and not merely never called.
        void* userData = &numValues;
    } capture;
    capture.setDispatcher(&dispatcher);
    ASSERT_TRUE(capture.subscribe("/key"));
    // A handler that declines the message does not stop the others.
    RecordingHandler& after = makeHandler("after");
    ASSERT_TRUE(after.subscribe("/key"));

    // Must live until the last check, since the captured types and values point into it.
    TestOscMessage msg({60, 100});
    // A named array has an address of its own. EXPECT_EQ on two char pointers compares addresses,
    // not text, which is what the check on the path is after.
    const char path[] = "/key";
    dispatcher.dispatchMessage(path, msg.types(), msg.numValues(), msg.values());
    EXPECT_EQ(capture.path, path);
    EXPECT_EQ(capture.types, msg.types());
    EXPECT_STREQ(capture.types, "ii");
    EXPECT_EQ(capture.numValues, 2);
    EXPECT_EQ(capture.values, msg.values());
    EXPECT_EQ(oscArgInt32(capture.values[1]), 100);
    EXPECT_EQ(capture.userData, nullptr);
    EXPECT_EQ(after.calls, 1);
}

// --- Received messages: prefix removal and wildcard fallback -----------------

struct ReceivedCase {
    const char* name;
    std::vector<const char*> subscriptions; // handler i subscribes to subscriptions[i]
    const char* received;
    // When empty, the dispatcher must also report that nobody took the message.
    std::vector<std::string> expectedHandlers; // names are the subscribed paths
};

void PrintTo(const ReceivedCase& c, std::ostream* os) {
    *os << c.name;
}

class OscDispatcherReceivedTest : public OscDispatcherTest,
                                  public ::testing::WithParamInterface<ReceivedCase> {};

TEST_P(OscDispatcherReceivedTest, FirstMatchingKeyWins) {
    const ReceivedCase& c = GetParam();
    // Each handler is named after the path it subscribes to, so the names in the log say which key
    // matched.
    for (const char* path : c.subscriptions)
        ASSERT_TRUE(makeHandler(path).subscribe(path));

    EXPECT_EQ(receive(c.received), !c.expectedHandlers.empty());
    EXPECT_EQ(callers(log), c.expectedHandlers);
    // Cuts 10 characters, turning "/sonatiles/control/sn-start" into "/control/sn-start". This
    // runs for cases without a match too, and substr throws on a shorter string, so a new case's
    // received path needs at least 10 characters.
    const std::string local = std::string(c.received).substr(std::string("/sonatiles").size());
    for (const auto& call : log) {
        EXPECT_EQ(call.path, local) << "handlers get the local path, not the wildcard key";
        EXPECT_EQ(call.userData, &receiverTag);
    }
}

// Together the cases fix an order of lookup. For "/sonatiles/a/b/c" the exact key "/a/b/c" goes
// before "/a/b*", that before "/a*", and "*" comes last; the first key with a subscriber takes the
// message and the others hear nothing. A wildcard key is the parent path with a single "*"
// directly after it, which is why "/control+", "/control**" and plain "/control" do not match
// "/control/sn-start".
INSTANTIATE_TEST_SUITE_P(
    Paths, OscDispatcherReceivedTest,
    ::testing::Values(
        ReceivedCase{"ExactBeatsWildcard",
                     {"/control*", "/control/sn-start"},
                     "/sonatiles/control/sn-start",
                     {"/control/sn-start"}},
        ReceivedCase{
            "WildcardGetsLocalPath", {"/control*"}, "/sonatiles/control/sn-start", {"/control*"}},
        ReceivedCase{"NearerWildcardBeatsStar",
                     {"*", "/control*"},
                     "/sonatiles/control/sn-start",
                     {"/control*"}},
        ReceivedCase{"StarIsTheLastResort", {"*"}, "/sonatiles/control/sn-start", {"*"}},
        ReceivedCase{
            "EmulatorWildcard", {"/emulation0*"}, "/sonatiles/emulation0/note", {"/emulation0*"}},
        ReceivedCase{
            "OtherEmulatorIsNotMatched", {"/emulation0*"}, "/sonatiles/emulation1/note", {}},
        ReceivedCase{"DeeperPathTriesEachLevel", {"/a*"}, "/sonatiles/a/b/c", {"/a*"}},
        ReceivedCase{"InnerLevelWildcard", {"/a*", "/a/b*"}, "/sonatiles/a/b/c", {"/a/b*"}},
        ReceivedCase{"ExactPathIsNotAWildcardOfItself",
                     {"/control/sn-start"},
                     "/sonatiles/control/sn-start/x",
                     {}},
        ReceivedCase{"KeysNextToTheWildcardDoNotMatch",
                     {"/control", "/control+", "/control*x", "/control**", "/control/"},
                     "/sonatiles/control/sn-start",
                     {}},
        ReceivedCase{"TopLevelExact", {"/control"}, "/sonatiles/control", {"/control"}},
        ReceivedCase{"NoPrefixReachesNobody", {"*", "/control*"}, "/control/sn-start", {}},
        ReceivedCase{"OtherPrefixReachesNobody", {"*"}, "/sonatile/control", {}},
        ReceivedCase{"BarePrefixHasNoSlashToCut", {"*"}, "/sonatiles", {}},
        ReceivedCase{"NobodySubscribed", {}, "/sonatiles/control/sn-start", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OscDispatcherTest, EveryHandlerOfTheWildcardIsCalledInOrder) {
    makeHandler("one").subscribe("/control*");
    // Stands between the two wildcard subscriptions and must stay silent, because its exact path
    // is a different one.
    makeHandler("exact-elsewhere").subscribe("/control/other");
    makeHandler("two").subscribe("/control*");
    EXPECT_TRUE(receive("/sonatiles/control/sn-stop"));
    EXPECT_EQ(callers(log), (std::vector<std::string>{"one", "two"}));
}

// --- Re-entrant delivery -----------------------------------------------------

// A handler sends another message through the same dispatcher and edits
// subscriptions (its own included) while the outer delivery walks the table.
// Edits of a path being walked wait for the outermost delivery to end; edits
// of other paths apply at the next (nested) delivery.
TEST_F(OscDispatcherTest, NestedDeliveryAndEditsInsideHandlers) {
    RecordingHandler& outer = makeHandler("outer");
    RecordingHandler& later = makeHandler("later");
    RecordingHandler& nested = makeHandler("nested");
    RecordingHandler& added = makeHandler("added");
    ASSERT_TRUE(outer.subscribe("/a"));
    ASSERT_TRUE(later.subscribe("/a"));
    ASSERT_TRUE(nested.subscribe("/b"));

    // Runs while both "/a" and "/b" are being walked, so neither edit can take effect yet, not
    // even through the explicit call to apply them.
    nested.onMessage = [&](const char*) {
        nested.subscribe("/a");
        nested.unsubscribe("/b");
        dispatcher.applyPendingChanges(); // must not disturb the walks in progress
    };
    // The guard makes the edits happen once only: it skips messages on other paths and any later
    // call.
    outer.onMessage = [&](const char* path) {
        if (std::string(path) != "/a" || outer.calls > 1)
            return;
        send("/b", 2);
        outer.unsubscribe("/a");
        // "later" has not had its turn in the current walk of "/a". It still gets this message,
        // because the edit waits until that walk is over.
        later.unsubscribe("/a");
        added.subscribe("/a");
        // The walk of "/b" has ended, so this delivery first applies the queued removal of
        // "nested" and then finds nobody; the value 3 never appears in the log.
        send("/b", 3); // "/b" is not being walked now: nested has left it
    };

    send("/a", 1);
    // The nested message is logged between the two handlers of the outer one: value 2 for
    // "nested", then value 1 again for "later".
    EXPECT_EQ(callers(log), (std::vector<std::string>{"outer", "nested", "later"}));
    EXPECT_EQ(log[1].firstInt, 2);
    EXPECT_EQ(log[2].firstInt, 1);

    log.clear();
    // By now the held-back edits of "/a" have been applied: "outer" and "later" are gone, and
    // "nested" and "added" have joined in the order they asked. The message to "/b" adds no entry,
    // since its only handler has left.
    send("/a", 4);
    send("/b", 5);
    EXPECT_EQ(callers(log), (std::vector<std::string>{"nested", "added"}));
}

// A handler created while one message is delivered hears the next message on
// its own path even when that message is sent from inside the delivery (a
// zone playing a note while it handles a touch, and a mapping made for it).
TEST_F(OscDispatcherTest, SubscriptionMadeDuringADeliveryHearsANestedMessageOnAnotherPath) {
    RecordingHandler& touch = makeHandler("touch");
    RecordingHandler& note = makeHandler("note");
    ASSERT_TRUE(touch.subscribe("/touch"));
    touch.onMessage = [&](const char*) {
        // Only "/touch" is being walked here, so the new subscription to "/note" can be applied by
        // the very next send.
        note.subscribe("/note");
        send("/note", 7);
    };
    send("/touch", 1);
    EXPECT_EQ(callers(log), (std::vector<std::string>{"touch", "note"}));
    EXPECT_EQ(log[1].firstInt, 7);
}

// A handler subscribing inside handleMessage misses the message being
// delivered and gets the next one, for received messages too.
TEST_F(OscDispatcherTest, SubscriptionInsideReceivedMessageAppliesNextTime) {
    RecordingHandler& control = makeHandler("control");
    RecordingHandler& added = makeHandler("added");
    ASSERT_TRUE(control.subscribe("/control*"));
    control.onMessage = [&](const char*) { added.subscribe("/control/sn-start"); };

    // The exact key is queued only while the wildcard handler runs, so "control" alone hears this
    // message.
    EXPECT_TRUE(receive("/sonatiles/control/sn-start"));
    EXPECT_EQ(callers(log), std::vector<std::string>{"control"});
    log.clear();
    // Now the exact key exists and wins over the wildcard, so "added" replaces "control" instead
    // of joining it.
    EXPECT_TRUE(receive("/sonatiles/control/sn-start"));
    EXPECT_EQ(callers(log), std::vector<std::string>{"added"});
}

// --- Threads -----------------------------------------------------------------

// Edits from other threads while this thread delivers; each editor ends
// subscribed, so the last delivery reaches each exactly once.
TEST_F(OscDispatcherTest, EditsFromOtherThreadsDuringDelivery) {
    // Only counts its calls. How many arrive during the race depends on timing, so that number is
    // never checked.
    struct CountingHandler : OscHandler {
        bool handleMessage(const char*, const char*, int, lo_arg**, void*) override {
            ++calls;
            return true;
        }
        std::atomic<int> calls{0};
    };
    constexpr int numEditors = 3;
    CountingHandler editors[numEditors];
    for (auto& e : editors)
        e.setDispatcher(&dispatcher);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // Each thread refers to its own element of the array, which stays in place until the threads
    // have been joined.
    for (auto& e : editors)
        threads.emplace_back([&e, &stop] {
            // Each round ends with no subscription held, "/b" being left to unsubscribeAll(). The
            // flag lets a slow editor finish early once the deliveries are done.
            for (int i = 0; i < 2000 && !stop; ++i) {
                e.subscribe("/a");
                e.subscribe("/b");
                e.unsubscribe("/a");
                e.unsubscribeAll();
            }
            // Runs however the loop ended, so each editor's last edit is a subscription to "/a".
            e.subscribe("/a");
        });
    for (int i = 0; i < 2000; ++i)
        send("/a");
    stop = true;
    // Joining first makes sure that every closing subscription has been requested before the
    // counts are reset.
    for (auto& t : threads)
        t.join();

    for (auto& e : editors)
        e.calls = 0;
    // Applies the edits still waiting. A lost subscription would then show as 0 calls and a
    // doubled one as 2.
    send("/a");
    for (auto& e : editors) {
        EXPECT_EQ(e.calls, 1);
    }
}

} // namespace
