// JACK MIDI against a real server of the test's own (`jackd -d dummy`),
// with jackd2's jack_midi_dump and jack_midiseq on the other side.

#include "midi/ports/JackMidiBackend.h"
#include "midi/ports/JackMidiInputPort.h"
#include "midi/ports/JackMidiOutputPort.h"

#include "core/LogCapture.h"
#include "midi/JackTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace jacktest;

// libjack's metadata store (Berkeley DB) keeps a few allocations for the
// life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdb-5.3.so\n";
}

namespace {

class JackMidiTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(server.start()) << "jackd did not start"; }

    // Waits until a list of the backend's names has the entry, starting the
    // client that should offer it again if it has given up.
    template <typename Client>
    bool waitForEntry(JackMidiBackend& backend, const std::string& name, bool inputs,
                      Client& client) {
        return waitFor([&] {
            client.restartIfEnded();
            backend.reconnect();
            return contains(inputs ? backend.inputSources() : backend.outputDestinations(), name);
        });
    }

    TempDir dir;
    JackServer server;
};

juce::MidiMessage toMessage(const Bytes& bytes) {
    return juce::MidiMessage(bytes.data(), static_cast<int>(bytes.size()));
}

TEST_F(JackMidiTest, OutputMessagesReachMidiDumpIntactAndInOrder) {
    MidiDump dump(dir, "dump");
    JackMidiBackend backend;
    ASSERT_TRUE(backend.isConnected());
    ASSERT_TRUE(waitForEntry(backend, "dump:input", false, dump));

    auto output = openWhenReady([&] { return backend.openOutput("dump:input"); });
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->name(), "JACK: dump:input");
    ASSERT_TRUE(primeDump(*output, dump));

    const std::vector<Bytes> sent = {
        {0x90, 0x3c, 0x64},             // note on
        {0x81, 0x3c, 0x00},             // note off, channel 2
        {0xb5, 0x40, 0x7f},             // controller
        {0xc3, 0x05},                   // program change: two bytes
        {0xd0, 0x33},                   // channel pressure
        {0xe0, 0x00, 0x40},             // pitch wheel centre
        {0xae, 0x3c, 0x12},             // polyphonic aftertouch
        {0xf0, 0x7e, 0x7f, 0x06, 0xf7}, // SysEx
        {0xf8},                         // clock: one byte
    };
    for (const auto& message : sent)
        output->sendMessageNow(toMessage(message));

    ASSERT_TRUE(waitFor([&] { return dump.messages().size() >= sent.size(); }))
        << "jack_midi_dump printed:\n"
        << dump.text();
    EXPECT_EQ(dump.messages(), sent);
    EXPECT_EQ(static_cast<JackMidiOutputPort*>(output.get())->droppedMessages(), 0u);
}

TEST_F(JackMidiTest, MessagesTooLongForAnEventAreDroppedAndCounted) {
    MidiDump dump(dir, "dump");
    JackMidiBackend backend;
    ASSERT_TRUE(waitForEntry(backend, "dump:input", false, dump));
    auto output = openWhenReady([&] { return backend.openOutput("dump:input"); });
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(primeDump(*output, dump));

    Bytes longSysEx(JackMidiEvent::maxBytes + 1, 0x01);
    longSysEx.front() = 0xf0;
    longSysEx.back() = 0xf7;
    output->sendMessageNow(toMessage(longSysEx));
    output->sendMessageNow(toMessage({0x90, 0x40, 0x40}));

    ASSERT_TRUE(waitFor([&] { return !dump.messages().empty(); }));
    EXPECT_EQ(dump.messages(), (std::vector<Bytes>{{0x90, 0x40, 0x40}}));
    EXPECT_EQ(static_cast<JackMidiOutputPort*>(output.get())->droppedMessages(), 1u);
}

TEST_F(JackMidiTest, AFullQueueDropsAndCountsInsteadOfBlocking) {
    JackMidiBackend backend;
    auto output = backend.openVirtualOutput();
    ASSERT_NE(output, nullptr);
    // Far more than the queue and one cycle's buffer can hold.
    const int flood = 50000;
    for (int i = 0; i < flood; ++i)
        output->sendMessageNow(juce::MidiMessage::noteOn(1, i % 128, uint8_t(100)));
    const uint64_t dropped = static_cast<JackMidiOutputPort*>(output.get())->droppedMessages();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, static_cast<uint64_t>(flood));
}

TEST_F(JackMidiTest, NotesFromJackMidiseqReachTheHandlerUntilStop) {
    ChildProcess sequencer({"jack_midiseq", "seq", "12000", "0", "60", "3000"});
    JackMidiBackend backend;
    ASSERT_TRUE(waitForEntry(backend, "seq:out", true, sequencer));

    RecordingHandler handler;
    auto first = openWhenReady([&] { return backend.openInput("seq:out", handler); });
    auto second = openWhenReady([&] { return backend.openInput("seq:out", handler); });
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->name(), "JACK: seq:out");

    // Nothing is delivered before start().
    const Bytes noteOn{0x90, 0x3c, 0x40};
    const Bytes noteOff{0x80, 0x3c, 0x40};
    second->start();
    ASSERT_TRUE(waitFor([&] { return handler.countFrom(second.get(), noteOn) >= 1; }));
    EXPECT_EQ(handler.countFrom(first.get(), noteOn), 0u);

    first->start();
    ASSERT_TRUE(waitFor([&] {
        return handler.countFrom(first.get(), noteOn) >= 1 &&
               handler.countFrom(first.get(), noteOff) >= 1;
    }));

    // After stop() returns, the stopped input gets nothing while the other
    // one goes on receiving.
    first->stop();
    const size_t firstCount = handler.countFrom(first.get(), noteOn);
    const size_t secondCount = handler.countFrom(second.get(), noteOn);
    ASSERT_TRUE(
        waitFor([&] { return handler.countFrom(second.get(), noteOn) >= secondCount + 2; }));
    EXPECT_EQ(handler.countFrom(first.get(), noteOn), firstCount);

    for (const auto& entry : handler.received())
        EXPECT_TRUE(entry.bytes == noteOn || entry.bytes == noteOff);
}

TEST_F(JackMidiTest, VirtualOutputIsAnUnconnectedPortOfOursForThePatchbay) {
    JackMidiBackend backend;
    auto output = backend.openVirtualOutput();
    ASSERT_NE(output, nullptr);
    const std::string portName = static_cast<JackMidiOutputPort*>(output.get())->jackPortName();
    EXPECT_EQ(portName, "Sonatiles:virtual_out_1");
    EXPECT_EQ(output->name(), "JACK: Sonatiles:virtual_out_1");
    // Our own ports are not offered to ourselves.
    EXPECT_FALSE(contains(backend.inputSources(), portName));

    // Another client sees it and can connect to it.
    JackMidiBackend patchbay("Patchbay");
    ASSERT_TRUE(waitFor([&] { return contains(patchbay.inputSources(), portName); }));
    RecordingHandler handler;
    auto input = patchbay.openInput(portName, handler);
    ASSERT_NE(input, nullptr);
    input->start();
    const Bytes message{0x97, 0x30, 0x20};
    ASSERT_TRUE(waitFor([&] {
        output->sendMessageNow(toMessage(message));
        return handler.countFrom(input.get(), message) >= 1;
    }));
}

TEST_F(JackMidiTest, ServerGoingAwayKillsPortsQuietlyAndAReconnectWorks) {
    const LogCapture printed;
    MidiDump dump(dir, "dump");
    ChildProcess sequencer({"jack_midiseq", "seq", "12000", "0", "60", "3000"});
    JackMidiBackend backend;
    ASSERT_TRUE(waitForEntry(backend, "dump:input", false, dump));
    ASSERT_TRUE(waitForEntry(backend, "seq:out", true, sequencer));
    RecordingHandler handler;
    auto input = openWhenReady([&] { return backend.openInput("seq:out", handler); });
    auto output = openWhenReady([&] { return backend.openOutput("dump:input"); });
    auto virtualOutput = backend.openVirtualOutput();
    ASSERT_NE(input, nullptr);
    ASSERT_NE(output, nullptr);
    ASSERT_NE(virtualOutput, nullptr);
    input->start();

    // The other clients leave first, so that they can clean up after
    // themselves; then the server goes.
    dump.stop();
    sequencer.stop();
    server.stop();
    ASSERT_TRUE(waitFor([&] { return !backend.isConnected(); }));
    // The one thing said about it, on standard error.
    const std::string gone = "JACK: the server has gone; the JACK MIDI ports are closed";
    EXPECT_TRUE(waitFor([&] {
        const std::vector<std::string> errors = printed.errors();
        return std::find(errors.begin(), errors.end(), gone) != errors.end();
    })) << ::testing::PrintToString(printed.errors());
    EXPECT_TRUE(printed.out().empty());

    auto* jackOutput = static_cast<JackMidiOutputPort*>(output.get());
    const uint64_t droppedBefore = jackOutput->droppedMessages();
    for (int i = 0; i < 10; ++i)
        output->sendMessageNow(juce::MidiMessage::noteOn(1, 60, uint8_t(100)));
    EXPECT_EQ(jackOutput->droppedMessages(), droppedBefore + 10);
    EXPECT_TRUE(backend.inputSources().empty());
    EXPECT_TRUE(backend.outputDestinations().empty());
    EXPECT_EQ(backend.openOutput("dump:input"), nullptr);
    EXPECT_EQ(backend.openVirtualOutput(), nullptr);
    input->stop();
    input.reset();
    output.reset();

    // A server of the same name comes back: the next connection is a new
    // client; the old virtual port stays dead.
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(backend.reconnect());
    MidiDump secondDump(dir, "dump2");
    ASSERT_TRUE(waitForEntry(backend, "dump2:input", false, secondDump));
    auto newOutput = openWhenReady([&] { return backend.openOutput("dump2:input"); });
    ASSERT_NE(newOutput, nullptr);
    ASSERT_TRUE(primeDump(*newOutput, secondDump));
    virtualOutput->sendMessageNow(toMessage({0x90, 0x01, 0x01}));
    newOutput->sendMessageNow(toMessage({0x92, 0x40, 0x41}));
    ASSERT_TRUE(waitFor([&] { return !secondDump.messages().empty(); }));
    EXPECT_EQ(secondDump.messages(), (std::vector<Bytes>{{0x92, 0x40, 0x41}}));
}

TEST(JackMidiNoServerTest, WithoutAServerEverythingIsEmptyAndNothingCrashes) {
    JackServer absent; // named, never started
    JackMidiBackend backend;
    EXPECT_FALSE(backend.isConnected());
    EXPECT_FALSE(backend.reconnect());
    EXPECT_TRUE(backend.inputSources().empty());
    EXPECT_TRUE(backend.outputDestinations().empty());
    EXPECT_EQ(backend.clientName(), "");
    RecordingHandler handler;
    EXPECT_EQ(backend.openInput("seq:out", handler), nullptr);
    EXPECT_EQ(backend.openOutput("dump:input"), nullptr);
    EXPECT_EQ(backend.openVirtualOutput(), nullptr);
}

} // namespace
