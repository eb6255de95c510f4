// OscUdpSender against liblo's oscdump on the loopback interface: the
// keyboard hub's copies of internal messages, destinations, the enabled
// switch, prepared messages and concurrent edits of the destination list;
// and output to another host (a network namespace) while the control
// receiver listens.

#include "NetworkNamespaceSupport.h"
#include "OscUdpTestSupport.h"

#include "core/LogCapture.h"
#include "keyboard/KeyTouchFrame.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "osc/Osc.h"
#include "osc/OscUdpReceiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using osctest::OscDump;

lo_address loopback(int port, const char* host = "127.0.0.1") {
    return lo_address_new_with_proto(LO_UDP, host, std::to_string(port).c_str());
}

// Plays one of every kind of internal message through the hub, in a fixed
// order, and returns the lines oscdump prints for them.
std::vector<std::string> playEveryInternalMessage(PianoKeyboard& keyboard) {
    PianoKey* key = keyboard.key(60);
    const float locs[1] = {0.5f};
    const float sizes[1] = {0.25f};
    KeyTouchFrame frame(1, locs, sizes, 0.5f, true);
    key->touchInsertFrame(frame, keyboard.currentTimestamp());
    key->midiNoteOn(nullptr, 100, 2, keyboard.currentTimestamp());
    key->midiNoteOff(nullptr, keyboard.currentTimestamp());
    key->touchOff(keyboard.currentTimestamp());

    keyboard.sendMessage("/sonatiles/raw", "iiifffffff", 1, 4, 60, 0.5, 0.25, 0.75, -1.0, 0.125,
                         0.0625, 0.0);
    keyboard.sendMessage("/sonatiles/raw-off", "iii", 1, 4, 60);
    const unsigned char bytes[3] = {1, 2, 255};
    lo_blob blob = lo_blob_new(3, bytes);
    keyboard.sendMessage("/sonatiles/rawbytes", "b", blob);
    lo_blob_free(blob);
    keyboard.sendMessage("/sonatiles/allnotesoff", "");
    keyboard.sendMessage("/sonatiles/mapping/segment0/vibrato", "if", 60, 0.25);
    keyboard.sendMessage("/sonatiles/releaseangle", "if", 60, -1.5);
    keyboard.sendMessage("/sonatiles/onsetangle", "if", 60, 2.0);
    keyboard.sendMessage("/sonatiles/scoop", "if", 60, 0.5);
    keyboard.sendMessage("/sonatiles/keysegment", "ii", 60, 3);

    return {
        "/sonatiles/on i 60",
        "/sonatiles/preonset iiiiiiffiffifff 60 2 100 1 0 0 0.500000 0.250000 -1 -1.000000 "
        "0.000000 -1 -1.000000 0.000000 0.500000",
        "/midi/noteon iii 60 2 100",
        "/midi/noteoff ii 60 2",
        "/sonatiles/off i 60",
        "/sonatiles/raw iiifffffff 1 4 60 0.500000 0.250000 0.750000 -1.000000 0.125000 0.062500 "
        "0.000000",
        "/sonatiles/raw-off iii 1 4 60",
        "/sonatiles/rawbytes b [3b 0x1 0x2 0xff]",
        "/sonatiles/allnotesoff ",
        "/sonatiles/mapping/segment0/vibrato if 60 0.250000",
        "/sonatiles/releaseangle if 60 -1.500000",
        "/sonatiles/onsetangle if 60 2.000000",
        "/sonatiles/scoop if 60 0.500000",
        "/sonatiles/keysegment ii 60 3",
    };
}

class OscUdpSenderTest : public ::testing::Test {
protected:
    void SetUp() override { keyboard.setOscSender(&sender); }
    void TearDown() override { keyboard.setOscSender(nullptr); }

    // The hub sends through the sender, so the sender outlives it.
    OscUdpSender sender;
    PianoKeyboard keyboard;
};

TEST_F(OscUdpSenderTest, EveryInternalMessageReachesBothDestinationsInOrder) {
    OscDump first;
    OscDump second;
    ASSERT_TRUE(first.ready());
    ASSERT_TRUE(second.ready());
    EXPECT_EQ(sender.addDestination(loopback(first.port())), 0);
    EXPECT_EQ(sender.addDestination(loopback(second.port())), 1);

    const std::vector<std::string> expected = playEveryInternalMessage(keyboard);

    EXPECT_EQ(first.lines(expected.size()), expected);
    EXPECT_EQ(second.lines(expected.size()), expected);
}

// The two copies of each message are told apart by the local address they
// were sent to (127.0.0.1 and 127.0.0.2 reach one socket bound to every
// interface), so one queue shows the order in which the sender sent them.
TEST_F(OscUdpSenderTest, EachMessageGoesToDestinationsInTheOrderAdded) {
    osctest::UdpSocket socket("0.0.0.0", 0);
    ASSERT_TRUE(socket.isOpen());
    const int on = 1;
    ASSERT_EQ(::setsockopt(socket.fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
    sender.addDestination(loopback(socket.port(), "127.0.0.2"));
    sender.addDestination(loopback(socket.port(), "127.0.0.1"));

    for (int i = 0; i < 3; ++i)
        keyboard.sendMessage(("/m" + std::to_string(i)).c_str(), "i", i);

    std::vector<std::string> received;
    while (received.size() < 6) {
        pollfd p{socket.fd(), POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 10000), 0) << "after " << received.size() << " packets";
        char data[512];
        char control[256];
        iovec io{data, sizeof data};
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        ASSERT_GT(::recvmsg(socket.fd(), &header, 0), 0);
        std::string to = "?";
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                char text[INET_ADDRSTRLEN];
                to = ::inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
            }
        }
        received.push_back(std::string(data) + " to " + to);
    }
    EXPECT_EQ(received, (std::vector<std::string>{"/m0 to 127.0.0.2", "/m0 to 127.0.0.1",
                                                  "/m1 to 127.0.0.2", "/m1 to 127.0.0.1",
                                                  "/m2 to 127.0.0.2", "/m2 to 127.0.0.1"}));
}

TEST_F(OscUdpSenderTest, NothingLeavesWhileDisabled) {
    OscDump dump;
    ASSERT_TRUE(dump.ready());
    sender.addDestination(loopback(dump.port()));
    sender.setEnabled(false);

    playEveryInternalMessage(keyboard);
    sender.send("/direct", "i", 1);
    sender.send("/direct", "i", 0);
    std::unique_ptr<OscMessage> prepared(sender.createMessage("/prepared", "i", 2));
    sender.send(*prepared);

    // Packets on loopback keep their order: anything sent while disabled
    // would be printed before the marker.
    sender.setEnabled(true);
    keyboard.sendMessage("/marker", "");
    EXPECT_EQ(dump.linesUntil("/marker"), std::vector<std::string>{});
}

TEST_F(OscUdpSenderTest, DirectAndPreparedMessagesAreSent) {
    OscDump dump;
    ASSERT_TRUE(dump.ready());
    sender.addDestination(loopback(dump.port()));

    sender.send("/sonatiles/control/result", "i", 0); // a literal 0 is an int, not a message
    sender.send("/sonatiles/control/result", "i", 1);
    sender.send("/list", "isf", 2, "name", 0.5);
    std::unique_ptr<OscMessage> reply(OscMessage::create("/result", "i", 0));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->types(), "i");
    reply->setPath("/sonatiles/control/segment1" + reply->path());
    sender.send(*reply);
    std::unique_ptr<OscMessage> created(sender.createMessage("/created", "if", 7, 0.25));
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->path(), "/created");
    EXPECT_EQ(created->types(), "if");
    sender.send(*created);
    // A tag the builder does not know ends the arguments: the message holds
    // only what came before it.
    std::unique_ptr<OscMessage> cut(sender.createMessage("/cut", "iXi", 3, 4));
    EXPECT_EQ(cut->types(), "i");
    sender.send(*cut);

    EXPECT_EQ(dump.lines(6), (std::vector<std::string>{
                                 "/sonatiles/control/result i 0",
                                 "/sonatiles/control/result i 1",
                                 "/list isf 2 \"name\" 0.500000",
                                 "/sonatiles/control/segment1/result i 0",
                                 "/created if 7 0.250000",
                                 "/cut i 3",
                             }));
}

TEST_F(OscUdpSenderTest, PrintsSentMessagesWhileEnabled) {
    sender.setPrintMessages(true);
    ::testing::internal::CaptureStdout();
    sender.send("/x", "ifs", 60, 0.5, "hi");
    sender.setEnabled(false);
    sender.send("/hidden", "i", 1);
    std::fflush(stdout);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "/x ifs 60 0.500000 \"hi\" \n");
}

// Printed, each message is one line: what oscdump shows for it (liblo's
// argument printer on the far side) and a space after the last field.
TEST_F(OscUdpSenderTest, PrintedMessagesAreOneLineEachAsLiblosPrinterWritesThem) {
    sender.setPrintMessages(true);
    const LogCapture printed;
    std::vector<std::string> expected = playEveryInternalMessage(keyboard);
    for (std::string& line : expected)
        line += ' ';
    EXPECT_EQ(printed.out(), expected);
    EXPECT_TRUE(printed.errors().empty());
}

// Sends from several threads while another thread keeps replacing the
// destinations: no send may use an address that is being freed (run under
// AddressSanitizer), and the sender works normally afterwards.
TEST_F(OscUdpSenderTest, SendsSurviveConcurrentDestinationEdits) {
    osctest::UdpSocket sink; // never read; packets beyond its buffer are dropped
    ASSERT_TRUE(sink.isOpen());
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; !stop.load() && i < 20000; ++i)
                keyboard.sendMessage("/load", "ii", t, i);
        });
    for (int round = 0; round < 300; ++round) {
        sender.clearDestinations();
        sender.addDestination(loopback(sink.port()));
        sender.addDestination(loopback(sink.port()));
    }
    stop = true;
    for (std::thread& t : senders)
        t.join();

    sender.clearDestinations();
    EXPECT_EQ(sender.numDestinations(), 0);
    OscDump dump;
    ASSERT_TRUE(dump.ready());
    sender.addDestination(loopback(dump.port()));
    keyboard.sendMessage("/after", "i", 1);
    EXPECT_EQ(dump.lines(1), std::vector<std::string>{"/after i 1"});
}

// Output to another computer, with OSC control off and on. The control
// receiver's socket is bound to 127.0.0.1; packets sent from it could never
// leave this machine. Output must leave from the address of the route to the
// destination (this machine's end of the veth pair) and arrive.
TEST_F(OscUdpSenderTest, ReachesAnotherHostWithOscControlOffAndOn) {
    osctest::TestNetworkNamespace network;
    if (!network.ready())
        GTEST_SKIP() << network.skipReason();
    const osctest::TestNetworkNamespace::Socket inside(network);
    ASSERT_TRUE(inside.isOpen()) << "no socket in " << network.name();
    sender.addDestination(loopback(inside.port(), network.address().c_str()));
    // Nothing may be sent there once the namespace is gone.
    struct Forget {
        OscUdpSender& sender;
        ~Forget() { sender.clearDestinations(); }
    } forget{sender};

    struct Case {
        const char* name;
        bool controlOn;
    };
    for (const Case& c : {Case{"OSC control off", false}, Case{"OSC control on", true},
                          Case{"OSC control off again", false}}) {
        SCOPED_TRACE(c.name);
        OscUdpReceiver receiver;
        if (c.controlOn) {
            ASSERT_TRUE(receiver.setPort(osctest::freeUdpPort()));
        }
        const std::string path = std::string("/sonatiles/") + (c.controlOn ? "on" : "off");
        keyboard.sendMessage(path.c_str(), "i", 60);

        osctest::ReceivedDatagram received;
        ASSERT_TRUE(osctest::receiveDatagram(inside.fd(), received)) << "nothing arrived";
        EXPECT_EQ(received.path, path);
        EXPECT_NE(received.sourceAddress, "127.0.0.1");
        EXPECT_EQ(received.sourceAddress, network.hostAddress());
        if (c.controlOn) {
            EXPECT_NE(received.sourcePort, receiver.port());
        }
    }
}

// The control receiver is stopped and started again while the hub sends:
// sending never goes through the receiver's socket, so no message is lost
// to a socket being closed or replaced. Each message is awaited before the
// next, so none is lost to a full buffer either.
TEST_F(OscUdpSenderTest, KeepsSendingWhileTheControlReceiverRestarts) {
    osctest::UdpSocket sink;
    ASSERT_TRUE(sink.isOpen());
    sender.addDestination(loopback(sink.port()));
    OscUdpReceiver receiver;
    const int controlPort = osctest::freeUdpPort();
    ASSERT_TRUE(receiver.setPort(controlPort));

    std::atomic<bool> done{false};
    std::thread restarts([&] {
        while (!done.load()) {
            receiver.setPort(0);
            receiver.setPort(controlPort);
        }
    });
    int lost = -1;
    int fromControlPort = 0;
    for (int i = 0; i < 500 && lost < 0; ++i) {
        const std::string path = "/m" + std::to_string(i);
        keyboard.sendMessage(path.c_str(), "i", i);
        osctest::ReceivedDatagram received;
        if (!osctest::receiveDatagram(sink.fd(), received) || received.path != path)
            lost = i;
        else if (received.sourcePort == controlPort)
            ++fromControlPort;
    }
    done = true;
    restarts.join();
    EXPECT_EQ(lost, -1) << "message " << lost << " did not arrive";
    EXPECT_EQ(fromControlPort, 0);
}

} // namespace
