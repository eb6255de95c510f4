/*
 * Checks how MidiOutputRouter turns send calls into MIDI bytes and how it opens, replaces and
 * closes one output per zone. Each test hands the router a CapturingMidiPorts, which keeps a
 * record per opened output with its messages and closed flag, so the results are read back from
 * the ports and not from a device. A zone has to be enabled on a port before its sends produce
 * anything, and enabledPort reports -1 while it has none. The ports object is declared before the
 * router that uses it, so it is destroyed after it.
 */
#include "midi/MidiOutputRouter.h"

#include "midi/CapturingMidiPorts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = CapturingMidiPorts::Bytes;

namespace {

struct SendCase {
    // Becomes part of the generated test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    std::function<void(MidiOutputRouter&, int zone)> send;
    Bytes expected;
};

class RouterSendTest : public ::testing::TestWithParam<SendCase> {};

// Uses different numbers for zone (4) and port (1), so mixing them up would show. ElementsAre with
// one argument also demands that exactly one message was sent.
TEST_P(RouterSendTest, Bytes) {
    CapturingMidiPorts ports;
    MidiOutputRouter router(ports);
    ASSERT_TRUE(router.enablePort(4, 1));
    GetParam().send(router, 4);
    EXPECT_THAT(ports.sent(1), ElementsAre(GetParam().expected));
}

// Data values are cut to 7 bits and channels to 4: 17 & 0x0F = 1 gives 0x91, 130 & 0x7F = 2 and
// 228 & 0x7F = 100. Channels count from 0 here, so 15 gives 0x8F. Pitch wheel values are split
// into 7-bit halves, low half first: 8192 = 64 * 128 + 0 becomes 0x00, 0x40.
INSTANTIATE_TEST_SUITE_P(
    Router, RouterSendTest,
    ::testing::Values(
        SendCase{"NoteOnChannel17WrapsToChannel2",
                 [](MidiOutputRouter& r, int z) { r.sendNoteOn(z, 17, 60, 100); },
                 midiBytes({0x91, 0x3C, 0x64})},
        SendCase{"NoteNumberKeepsItsLow7Bits",
                 [](MidiOutputRouter& r, int z) { r.sendNoteOn(z, 0, 130, 228); },
                 midiBytes({0x90, 2, 100})},
        SendCase{"NoteOff", [](MidiOutputRouter& r, int z) { r.sendNoteOff(z, 15, 60, 64); },
                 midiBytes({0x8F, 60, 64})},
        SendCase{"ControlChange",
                 [](MidiOutputRouter& r, int z) { r.sendControlChange(z, 3, 7, 100); },
                 midiBytes({0xB3, 7, 100})},
        SendCase{"ChannelPressureHasTwoBytes",
                 [](MidiOutputRouter& r, int z) { r.sendChannelPressure(z, 2, 90); },
                 midiBytes({0xD2, 90})},
        SendCase{"Aftertouch", [](MidiOutputRouter& r, int z) { r.sendAftertouch(z, 1, 61, 5); },
                 midiBytes({0xA1, 61, 5})},
        SendCase{"PitchWheelCentre",
                 [](MidiOutputRouter& r, int z) { r.sendPitchWheel(z, 0, 8192); },
                 midiBytes({0xE0, 0x00, 0x40})},
        SendCase{"PitchWheelTop", [](MidiOutputRouter& r, int z) { r.sendPitchWheel(z, 0, 16383); },
                 midiBytes({0xE0, 0x7F, 0x7F})},
        SendCase{"MessageUnchanged",
                 [](MidiOutputRouter& r, int z) { r.sendMessage(z, juce::MidiMessage(0xF8)); },
                 midiBytes({0xF8})}),
    [](const auto& info) { return std::string(info.param.name); });

// Asking for the port a zone already has is not a no-op: it yields a second record and closes the
// first.
TEST(Router, EnablingAgainClosesTheFirstPortBeforeOpeningTheSecond) {
    CapturingMidiPorts ports;
    MidiOutputRouter router(ports);
    EXPECT_EQ(router.enabledPort(2), -1);
    ASSERT_TRUE(router.enablePort(2, 1));
    ASSERT_TRUE(router.enablePort(2, 1));
    const auto records = ports.outputRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(records[0].closed);
    EXPECT_FALSE(records[1].closed);
    EXPECT_EQ(router.enabledPort(2), 1);
}

TEST(Router, FailedOpenLeavesTheZoneWithoutOutput) {
    CapturingMidiPorts ports;
    ports.failingOutputs = {2};
    MidiOutputRouter router(ports);
    ASSERT_TRUE(router.enablePort(0, 0));
    // The previous output is given up even though the new one fails, so the zone does not fall
    // back to port 0.
    EXPECT_FALSE(router.enablePort(0, 2));
    EXPECT_EQ(router.enabledPort(0), -1);
    EXPECT_TRUE(ports.outputRecords()[0].closed);
    EXPECT_FALSE(router.enablePort(0, 9));
    EXPECT_FALSE(router.enablePort(0, -1));
    EXPECT_FALSE(router.enablePort(0, MidiOutputRouter::kVirtualOutput)); // not offered
}

TEST(Router, VirtualOutputWhereOffered) {
    CapturingMidiPorts ports;
    ports.virtualOutputSupported = true;
    MidiOutputRouter router(ports);
    ASSERT_TRUE(router.enablePort(1, MidiOutputRouter::kVirtualOutput));
    EXPECT_EQ(router.enabledPort(1), MidiOutputRouter::kVirtualOutput);
    router.sendNoteOn(1, 0, 60, 1);
    EXPECT_EQ(ports.sent(MidiOutputRouter::kVirtualOutput).size(), 1u);
    // Offering a virtual output does not make other negative numbers valid.
    EXPECT_FALSE(router.enablePort(1, -3));
}

TEST(Router, DisabledZonesDropMessages) {
    CapturingMidiPorts ports;
    MidiOutputRouter router(ports);
    router.sendNoteOn(0, 0, 60, 100); // never enabled
    ASSERT_TRUE(router.enablePort(0, 0));
    ASSERT_TRUE(router.enablePort(1, 1));
    router.disablePort(0);
    router.disablePort(7); // nothing there
    router.sendNoteOn(0, 0, 60, 100);
    router.sendNoteOn(1, 0, 61, 100);
    EXPECT_THAT(ports.sent(0), IsEmpty());
    EXPECT_EQ(ports.sent(1).size(), 1u);
    router.disableAllPorts();
    router.sendNoteOn(1, 0, 62, 100);
    // The count is still 1, from the send before disableAllPorts, so the later note was dropped.
    EXPECT_EQ(ports.sent(1).size(), 1u);
    EXPECT_EQ(router.enabledPort(1), -1);
    for (const auto& record : ports.outputRecords())
        EXPECT_TRUE(record.closed);
}

TEST(Router, DeviceLookup) {
    // The repeated name shows that deviceIndex returns the first match, while the device list
    // keeps both entries, told apart by index.
    CapturingMidiPorts ports({}, {"A", "B", "A"});
    MidiOutputRouter router(ports);
    EXPECT_EQ(router.deviceIndex("A"), 0);
    EXPECT_EQ(router.deviceIndex("C"), -1);
    EXPECT_EQ(router.deviceName(1), "B");
    EXPECT_EQ(router.deviceName(3), "");
    EXPECT_EQ(router.deviceName(-1), "");
    const auto devices = router.availableMidiDevices();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[2], std::make_pair(2, std::string("A")));
}

TEST(Router, DestructionClosesEveryOutput) {
    CapturingMidiPorts ports;
    {
        // The inner block ends the router's life while ports survives, so the records can be read
        // afterwards.
        MidiOutputRouter router(ports);
        ASSERT_TRUE(router.enablePort(0, 0));
        ASSERT_TRUE(router.enablePort(1, 1));
    }
    for (const auto& record : ports.outputRecords())
        EXPECT_TRUE(record.closed);
}

// Senders on several threads while the message thread keeps re-opening the
// output: every message arrives whole, on an open port, and nothing crashes.
TEST(Router, ConcurrentSendsAndReopening) {
    CapturingMidiPorts ports;
    MidiOutputRouter router(ports);
    ASSERT_TRUE(router.enablePort(0, 0));

    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&router, &stop, t] {
            while (!stop.load())
                router.sendNoteOn(0, t, 60 + t, 100);
        });
    // Alternates between ports 0 and 1 and disables the zone on every tenth pass, so senders also
    // meet a zone with no output; the next pass enables it again.
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(router.enablePort(0, i % 2));
        if (i % 10 == 0)
            router.disablePort(0);
    }
    stop.store(true);
    for (auto& sender : senders)
        sender.join();

    // Read only after the joins, when no sender can still be adding messages.
    for (const auto& record : ports.outputRecords())
        for (const Bytes& message : record.messages) {
            // Must hold before message[0] is read. The mask then removes the channel, which
            // differs by thread (0x90 to 0x92).
            ASSERT_EQ(message.size(), 3u);
            EXPECT_EQ(message[0] & 0xF0, 0x90);
        }
}

} // namespace
