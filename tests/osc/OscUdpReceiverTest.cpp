// OscUdpReceiver fed by liblo's oscsend over the loopback interface: the
// "/sonatiles" prefix, the wildcard fallback, opening and closing the port,
// ports in use, the listen address, and a server thread that sleeps until a
// packet comes.

#include "OscUdpTestSupport.h"
#include "ThreadSleeps.h"

#include "osc/Osc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using osctest::oscsend;
using osctest::UdpSocket;
using osctest::WaitingHandler;

class OscUdpReceiverTest : public ::testing::Test {
protected:
    // Listens on a free port; retries when another process takes it first.
    void listen() {
        for (int attempt = 0; attempt < 5 && !receiver.isListening(); ++attempt) {
            port = osctest::freeUdpPort();
            receiver.setPort(port);
        }
        ASSERT_TRUE(receiver.isListening());
        ASSERT_EQ(receiver.port(), port);
    }

    WaitingHandler& handler(const std::string& path) {
        handlers.push_back(std::make_unique<WaitingHandler>(&receiver));
        handlers.back()->subscribe(path);
        return *handlers.back();
    }

    // The server thread stops while the handlers still exist; they
    // unsubscribe before the receiver goes (it is declared first).
    void TearDown() override { receiver.setPort(0); }

    OscUdpReceiver receiver;
    std::vector<std::unique_ptr<WaitingHandler>> handlers;
    int port = 0;
};

TEST_F(OscUdpReceiverTest, PrefixIsRemovedAndWildcardCatchesTheRest) {
    WaitingHandler& exact = handler("/control/sn-start");
    WaitingHandler& wildcard = handler("/control*");
    WaitingHandler& everything = handler("*");
    WaitingHandler& marker = handler("/marker");
    listen();

    ASSERT_TRUE(oscsend(port, {"/control/sn-start", "s", "no prefix"}));
    ASSERT_TRUE(oscsend(port, {"/other", "i", "3"}));
    ASSERT_TRUE(oscsend(port, {"/sonatiles/control/sn-start", "s", "/dev/ttyACM0"}));
    ASSERT_TRUE(oscsend(port, {"/sonatiles/control/preset-clear"}));
    ASSERT_TRUE(oscsend(port, {"/sonatiles/emulation0/note12/1", "ff", "0.5", "0.25"}));
    ASSERT_TRUE(oscsend(port, {"/sonatiles/marker"}));
    ASSERT_TRUE(marker.waitForCount(1));

    EXPECT_EQ(exact.messages(), std::vector<std::string>{"/control/sn-start s /dev/ttyACM0"});
    EXPECT_EQ(wildcard.messages(), std::vector<std::string>{"/control/preset-clear "});
    EXPECT_EQ(everything.messages(), std::vector<std::string>{"/emulation0/note12/1 ff 0.5 0.25"});
}

TEST_F(OscUdpReceiverTest, PortZeroClosesTheSocketAndSetPortReopensIt) {
    WaitingHandler& h = handler("/ping");
    listen();
    ASSERT_TRUE(oscsend(port, {"/sonatiles/ping", "i", "1"}));
    ASSERT_TRUE(h.waitForCount(1));

    EXPECT_TRUE(receiver.setPort(0));
    EXPECT_FALSE(receiver.isListening());
    {
        // Only a closed port can be bound by someone else.
        UdpSocket other("127.0.0.1", port);
        EXPECT_TRUE(other.isOpen());
    }
    EXPECT_TRUE(receiver.setPort(0)); // closing twice is harmless

    ASSERT_TRUE(receiver.setPort(port));
    EXPECT_EQ(receiver.port(), port);
    ASSERT_TRUE(oscsend(port, {"/sonatiles/ping", "i", "2"}));
    ASSERT_TRUE(h.waitForCount(2));
    EXPECT_EQ(h.messages(), (std::vector<std::string>{"/ping i 1", "/ping i 2"}));
}

TEST_F(OscUdpReceiverTest, PortInUseOrOutOfRangeIsRefused) {
    UdpSocket loopbackTaken("127.0.0.1", 0);
    UdpSocket everywhereTaken("0.0.0.0", 0);
    ASSERT_TRUE(loopbackTaken.isOpen());
    ASSERT_TRUE(everywhereTaken.isOpen());

    EXPECT_FALSE(receiver.setPort(loopbackTaken.port()));
    EXPECT_FALSE(receiver.setPort(everywhereTaken.port()));
    EXPECT_FALSE(receiver.setPort(-1));
    EXPECT_FALSE(receiver.setPort(65536));
    EXPECT_FALSE(receiver.isListening());

    // A refused port also ends the server that was running.
    listen();
    EXPECT_FALSE(receiver.setPort(loopbackTaken.port()));
    EXPECT_FALSE(receiver.isListening());
    UdpSocket freed("127.0.0.1", port);
    EXPECT_TRUE(freed.isOpen());
}

// By default the socket is bound to 127.0.0.1 only: another local address
// (127.0.0.2, also on the loopback interface) neither reaches it nor is
// taken by it. Listening on every interface takes both.
TEST_F(OscUdpReceiverTest, ListensOnLoopbackUnlessAnotherAddressIsChosen) {
    WaitingHandler& h = handler("*");
    EXPECT_EQ(receiver.listenAddress(), "127.0.0.1");
    listen();
    {
        UdpSocket sameNumberElsewhere("127.0.0.2", port);
        EXPECT_TRUE(sameNumberElsewhere.isOpen());
    }
    ASSERT_TRUE(oscsend(port, {"/sonatiles/from-two", "i", "2"}, "127.0.0.2"));
    ASSERT_TRUE(oscsend(port, {"/sonatiles/from-one", "i", "1"}, "127.0.0.1"));
    ASSERT_TRUE(h.waitForCount(1));
    EXPECT_EQ(h.messages(), std::vector<std::string>{"/from-one i 1"});

    ASSERT_TRUE(receiver.setListenAddress("0.0.0.0"));
    EXPECT_EQ(receiver.port(), port); // applies at the next setPort
    ASSERT_TRUE(receiver.setPort(port));
    EXPECT_FALSE(UdpSocket("127.0.0.2", port).isOpen());
    ASSERT_TRUE(oscsend(port, {"/sonatiles/from-two", "i", "2"}, "127.0.0.2"));
    ASSERT_TRUE(h.waitForCount(2));
    EXPECT_EQ(h.messages().back(), "/from-two i 2");
}

TEST_F(OscUdpReceiverTest, ListenAddressMustBeNumeric) {
    EXPECT_FALSE(receiver.setListenAddress("localhost"));
    EXPECT_FALSE(receiver.setListenAddress("not an address"));
    EXPECT_FALSE(receiver.setListenAddress("127.0.0.300"));
    EXPECT_EQ(receiver.listenAddress(), "127.0.0.1");
    EXPECT_TRUE(receiver.setListenAddress("::1"));
    EXPECT_EQ(receiver.listenAddress(), "::1");
    EXPECT_TRUE(receiver.setListenAddress(""));
    EXPECT_EQ(receiver.listenAddress(), "127.0.0.1");
}

TEST_F(OscUdpReceiverTest, ListenerCannotReplaceTheServerThatCallsIt) {
    WaitingHandler& h = handler("/reopen");
    std::atomic<int> result{-1};
    h.setOnMessage([&](const char*) { result = receiver.setPort(0) ? 1 : 0; });
    listen();
    ASSERT_TRUE(oscsend(port, {"/sonatiles/reopen"}));
    ASSERT_TRUE(h.waitForCount(1));
    EXPECT_EQ(result.load(), 0);
    EXPECT_TRUE(receiver.isListening());

    h.setOnMessage(nullptr);
    ASSERT_TRUE(oscsend(port, {"/sonatiles/reopen", "i", "2"}));
    EXPECT_TRUE(h.waitForCount(2));
}

// Between packets the server thread sleeps: it does not wake to look, nor
// spin on a packet it could not read. A packet still wakes it at once, and so
// does a stop.
TEST_F(OscUdpReceiverTest, AnIdleServerThreadSleepsUntilAPacketComes) {
    constexpr const char* kServerThread = "OscUdpReceiver";
    WaitingHandler& h = handler("/ping");
    const std::map<std::string, long> before = test_support::threadSleeps(kServerThread);
    listen();
    // The thread names itself once it runs.
    std::vector<std::string> serverThreads;
    ASSERT_TRUE(osctest::waitUntil([&] {
        serverThreads.clear();
        for (const auto& [id, sleeps] : test_support::threadSleeps(kServerThread))
            if (before.count(id) == 0)
                serverThreads.push_back(id);
        return serverThreads.size() == 1;
    }));
    const auto sleepsOfServerThread = [&] {
        const std::map<std::string, long> now = test_support::threadSleeps(kServerThread);
        return now.count(serverThreads[0]) ? now.at(serverThreads[0]) : 0;
    };
    // Packets liblo cannot read must not leave the socket looking readable.
    UdpSocket socket;
    const char junk[] = "not OSC";
    ASSERT_TRUE(socket.sendTo(port, junk, 0));
    ASSERT_TRUE(socket.sendTo(port, junk, sizeof junk));
    ASSERT_TRUE(oscsend(port, {"/sonatiles/ping", "i", "1"}));
    ASSERT_TRUE(h.waitForCount(1));

    const long quietStart = sleepsOfServerThread();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // A thread that looked on a timer would have woken tens of times; allow a
    // few wakes that are not its own doing (a debugger, the sanitizers).
    EXPECT_LE(sleepsOfServerThread() - quietStart, 3);

    ASSERT_TRUE(oscsend(port, {"/sonatiles/ping", "i", "2"}));
    EXPECT_TRUE(h.waitForCount(2));
}

// liblo holds a bundle stamped for later until its time: the sleeping server
// thread wakes for it then, with no other packet to wake it.
TEST_F(OscUdpReceiverTest, ABundleForLaterIsDeliveredWhenItIsDue) {
    WaitingHandler& h = handler("/later");
    listen();
    lo_timetag due{};
    lo_timetag_now(&due);
    due.frac += 0x40000000u; // a quarter of a second on
    if (due.frac < 0x40000000u)
        ++due.sec;
    const std::unique_ptr<void, void (*)(lo_address)> address(
        lo_address_new("127.0.0.1", std::to_string(port).c_str()), lo_address_free);
    lo_bundle bundle = lo_bundle_new(due);
    lo_message message = lo_message_new();
    lo_message_add_int32(message, 7);
    ASSERT_EQ(lo_bundle_add_message(bundle, "/sonatiles/later", message), 0);
    ASSERT_GT(lo_send_bundle(address.get(), bundle), 0);
    lo_bundle_free_recursive(bundle);
    EXPECT_TRUE(h.waitForCount(1));
    EXPECT_EQ(h.messages(), std::vector<std::string>{"/later i 7"});
}

} // namespace
