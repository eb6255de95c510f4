// Hostile input on the receiver's UDP port: thousands of truncated, oversize
// and malformed packets from a raw socket, generated from a fixed seed. The
// receiver must neither crash nor stop (run under AddressSanitizer): pings
// sent in between and a valid message at the end are still delivered.

#include "OscUdpTestSupport.h"

#include "osc/Osc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void appendInt(Bytes& b, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// An OSC string: the text, a zero, padding to a multiple of 4.
void appendString(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
    do
        b.push_back(0);
    while (b.size() % 4 != 0);
}

Bytes serialise(lo_message message, const char* path) {
    std::size_t size = 0;
    void* data = lo_message_serialise(message, path, nullptr, &size);
    Bytes bytes(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
    std::free(data);
    return bytes;
}

// Valid messages of many shapes that the mutations start from.
std::vector<Bytes> seedMessages() {
    std::vector<Bytes> seeds;
    const unsigned char blobBytes[5] = {1, 2, 3, 4, 5};
    lo_blob blob = lo_blob_new(5, blobBytes);
    struct Seed {
        const char* path;
        std::function<void(lo_message)> fill;
    };
    const std::vector<Seed> shapes = {
        {"/sonatiles/fuzz/a", [](lo_message m) { lo_message_add_int32(m, 7); }},
        {"/sonatiles/fuzz/b",
         [](lo_message m) {
             lo_message_add_float(m, 0.5f);
             lo_message_add_float(m, 0.25f);
         }},
        {"/sonatiles/fuzz/c",
         [](lo_message m) {
             lo_message_add_string(m, "a string argument");
             lo_message_add_int64(m, 1234567890123LL);
             lo_message_add_double(m, 2.5);
         }},
        {"/sonatiles/fuzz/d", [&](lo_message m) { lo_message_add_blob(m, blob); }},
        {"/sonatiles/fuzz/e",
         [](lo_message m) {
             lo_message_add_symbol(m, "sym");
             lo_message_add_char(m, 'x');
             lo_message_add_true(m);
             lo_message_add_nil(m);
             lo_message_add_infinitum(m);
             lo_timetag tt{1, 2};
             lo_message_add_timetag(m, tt);
             const std::uint8_t midi[4] = {0x90, 60, 100, 0};
             lo_message_add_midi(m, const_cast<std::uint8_t*>(midi));
         }},
        {"/sonatiles/emulation0/note12/1", [](lo_message) {}},
    };
    for (const Seed& shape : shapes) {
        lo_message m = lo_message_new();
        shape.fill(m);
        seeds.push_back(serialise(m, shape.path));
        lo_message_free(m);
    }
    lo_blob_free(blob);

    // A bundle holding two of the messages.
    Bytes bundle;
    appendString(bundle, "#bundle");
    appendInt(bundle, 0);
    appendInt(bundle, 1);
    for (int i = 0; i < 2; ++i) {
        appendInt(bundle, static_cast<std::uint32_t>(seeds[static_cast<std::size_t>(i)].size()));
        bundle.insert(bundle.end(), seeds[static_cast<std::size_t>(i)].begin(),
                      seeds[static_cast<std::size_t>(i)].end());
    }
    seeds.push_back(bundle);
    return seeds;
}

class HostilePackets {
public:
    explicit HostilePackets(unsigned seed) : random_(seed), seeds_(seedMessages()) {}

    Bytes next() {
        const Bytes& seed = seeds_[pick(seeds_.size())];
        switch (pick(8)) {
        case 0: { // truncated anywhere
            Bytes b(seed.begin(), seed.begin() + static_cast<long>(pick(seed.size())));
            return b;
        }
        case 1: { // bytes overwritten at random
            Bytes b = seed;
            for (std::size_t n = 1 + pick(6); n > 0; --n)
                b[pick(b.size())] = static_cast<std::uint8_t>(pick(256));
            return b;
        }
        case 2: { // a size or count field (any aligned word) set to an extreme
            Bytes b = seed;
            const std::size_t at = 4 * pick(b.size() / 4);
            const std::uint32_t extremes[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0xFFFFu,
                                              static_cast<std::uint32_t>(b.size() + 1)};
            const std::uint32_t v = extremes[pick(5)];
            for (int i = 0; i < 4 && at + static_cast<std::size_t>(i) < b.size(); ++i)
                b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
            return b;
        }
        case 3: { // oversize: a valid start followed by a long tail
            Bytes b = seed;
            b.resize(20000 + pick(45000), static_cast<std::uint8_t>(pick(256)));
            return b;
        }
        case 4: { // type tags that promise arguments the packet does not hold
            Bytes b;
            appendString(b, "/sonatiles/fuzz/tags");
            std::string tags = ",";
            const char kinds[] = "ifsbhdtcmSTFNI[]x";
            for (std::size_t n = pick(40); n > 0; --n)
                tags += kinds[pick(sizeof kinds - 1)];
            appendString(b, tags);
            for (std::size_t n = pick(12); n > 0; --n)
                b.push_back(static_cast<std::uint8_t>(pick(256)));
            return b;
        }
        case 5: { // strings without their terminating zero
            Bytes b;
            const std::string text = "/sonatiles/fuzz/unterminated";
            b.insert(b.end(), text.begin(), text.end());
            if (pick(2) == 0) {
                b.insert(b.end(), {0, 0, 0, 0, ',', 's', 0, 0});
                b.insert(b.end(), 9, 'a');
            }
            return b;
        }
        case 6: { // nested bundles with lying element sizes
            Bytes b;
            for (std::size_t depth = 1 + pick(4); depth > 0; --depth) {
                appendString(b, "#bundle");
                appendInt(b, 0);
                appendInt(b, 1);
                appendInt(b, static_cast<std::uint32_t>(pick(2) == 0 ? 0xFFFFFFF0u : pick(64)));
            }
            b.insert(b.end(), seed.begin(), seed.end());
            return b;
        }
        default: { // noise of any length, including empty
            Bytes b(pick(1500));
            for (std::uint8_t& v : b)
                v = static_cast<std::uint8_t>(pick(256));
            if (!b.empty() && pick(2) == 0)
                b[0] = '/';
            return b;
        }
        }
    }

private:
    std::size_t pick(std::size_t n) {
        if (n == 0)
            return 0;
        return std::uniform_int_distribution<std::size_t>(0, n - 1)(random_);
    }

    std::mt19937 random_;
    std::vector<Bytes> seeds_;
};

TEST(OscUdpHostileInputTest, ReceiverSurvivesMalformedPacketsAndKeepsDelivering) {
    OscUdpReceiver receiver;
    osctest::WaitingHandler anything(&receiver);
    osctest::WaitingHandler ping(&receiver);
    osctest::WaitingHandler valid(&receiver);
    anything.subscribe("*"); // reads every argument the receiver hands over
    ping.subscribe("/ping");
    valid.subscribe("/valid");
    // Stops the server thread before the handlers go, however the test ends.
    struct StopListening {
        OscUdpReceiver& receiver;
        ~StopListening() { receiver.setPort(0); }
    } stopListening{receiver};
    int port = 0;
    for (int attempt = 0; attempt < 5 && !receiver.isListening(); ++attempt) {
        port = osctest::freeUdpPort();
        receiver.setPort(port);
    }
    ASSERT_TRUE(receiver.isListening());

    osctest::UdpSocket socket;
    ASSERT_TRUE(socket.isOpen());
    const std::unique_ptr<void, void (*)(lo_address)> addressOwner(
        lo_address_new("127.0.0.1", std::to_string(port).c_str()), lo_address_free);
    lo_address address = addressOwner.get();
    HostilePackets packets(20240531u);
    constexpr int kPackets = 6000;
    constexpr int kPerPing = 20;
    constexpr std::size_t kBytesPerPing = 100000; // well below the socket's buffer
    std::size_t bytesSincePing = 0;
    int pings = 0;
    for (int i = 0; i < kPackets; ++i) {
        const Bytes b = packets.next();
        socket.sendTo(port, b.data(), b.size());
        bytesSincePing += b.size();
        // Wait for the receiver to catch up now and then, so that the socket
        // buffer does not overflow and the packets are really read. A ping
        // may itself be dropped while the buffer is full: it is repeated.
        if ((i + 1) % kPerPing == 0 || bytesSincePing > kBytesPerPing) {
            bytesSincePing = 0;
            const int n = ++pings;
            bool answered = false;
            for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
                lo_send(address, "/sonatiles/ping", "i", n);
                answered = ping.waitForMessage("/ping i " + std::to_string(n),
                                               std::chrono::milliseconds(200));
            }
            ASSERT_TRUE(answered) << "receiver stopped after packet " << i;
        }
    }
    lo_send(address, "/sonatiles/valid", "if", 42, 0.5f);
    ASSERT_TRUE(valid.waitForCount(1));
    EXPECT_EQ(valid.messages(), std::vector<std::string>{"/valid if 42 0.5"});
    // Some damaged packets still parse and reach a listener, which reads them.
    EXPECT_GT(anything.messages().size(), 0u);
}

} // namespace
