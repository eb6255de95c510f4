// The combined device lists: the framework's devices first, then the JACK
// entries "JACK: client:port"; and the machine without /dev/snd.

#include "midi/ports/SystemMidiPorts.h"

#include "midi/JackTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace jacktest;

namespace {

// Asks for both read and write access, so a device this user may not open counts as absent. The
// answer picks which expectations apply in the last test.
bool alsaSequencerPresent() {
    return access("/dev/snd/seq", R_OK | W_OK) == 0;
}

size_t countOccurrences(const std::string& text, const std::string& what) {
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

// A missing name gives -1, which is below every framework count, so the EXPECT_GE checks on the
// index catch it.
int indexOf(const std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

TEST(SystemMidiPortsTest, ListsNameJackEntriesAfterTheFrameworksAndOpenThemByIndex) {
    TempDir dir;
    // Declared before the clients and the ports, so it is destroyed after them and they can leave
    // while the server still runs.
    JackServer server;
    ASSERT_TRUE(server.start());
    MidiDump dump(dir, "midi_dump");
    ChildProcess sequencer({"jack_midiseq", "seq", "12000", "0", "60", "3000"});

    SystemMidiPorts ports;
    // The framework's entries come first, so these counts are the lowest index a JACK entry may
    // have: with 2 framework outputs, the first JACK output is index 2.
    const size_t frameworkInputs = ports.framework().inputNames().size();
    const size_t frameworkOutputs = ports.framework().outputNames().size();
    // Both names must be listed in the same round; a client that has ended is started again before
    // each look.
    ASSERT_TRUE(waitFor([&] {
        dump.restartIfEnded();
        sequencer.restartIfEnded();
        return contains(ports.outputNames(), "JACK: midi_dump:input") &&
               contains(ports.inputNames(), "JACK: seq:out");
    }));

    // The indexes found here are positions in these two snapshots, so opening by index relies on
    // the lists keeping their order until then.
    const auto inputs = ports.inputNames();
    const auto outputs = ports.outputNames();
    const int dumpIndex = indexOf(outputs, "JACK: midi_dump:input");
    const int seqIndex = indexOf(inputs, "JACK: seq:out");
    EXPECT_GE(dumpIndex, static_cast<int>(frameworkOutputs));
    EXPECT_GE(seqIndex, static_cast<int>(frameworkInputs));
    // Only MIDI ports: the dummy driver's audio ports are not listed.
    for (const auto& name : outputs)
        EXPECT_EQ(name.find("system:"), std::string::npos) << name;

    auto output = openWhenReady([&] { return ports.openOutput(dumpIndex); });
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(primeDump(*output, dump));
    EXPECT_EQ(output->name(), "JACK: midi_dump:input");
    // Declared before the input that reports to it, so it outlives that input.
    RecordingHandler handler;
    auto input = openWhenReady([&] { return ports.openInput(seqIndex, handler); });
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->name(), "JACK: seq:out");
    input->start();
    ASSERT_TRUE(waitFor([&] { return !handler.received().empty(); }));

    output->sendMessageNow(juce::MidiMessage::controllerEvent(3, 7, 99));
    ASSERT_TRUE(waitFor([&] { return !dump.messages().empty(); }));
    // JUCE counts channels from 1, so channel 3 becomes status 0xb0 + 2 = 0xb2; controller 7 is
    // 0x07 and value 99 is 0x63.
    EXPECT_EQ(dump.messages().front(), (Bytes{0xb2, 0x07, 0x63}));

    // With a server running the virtual output is a JACK port of ours, and
    // our own ports never appear in the lists.
    EXPECT_TRUE(ports.supportsVirtualOutput());
    // Kept open through the loop below, which would otherwise have no port of ours to look for.
    auto virtualOutput = ports.openVirtualOutput();
    ASSERT_NE(virtualOutput, nullptr);
    EXPECT_EQ(virtualOutput->name(), "JACK: Sonatiles:virtual_out_1");
    for (const auto& name : ports.inputNames())
        EXPECT_EQ(name.find("Sonatiles:"), std::string::npos) << name;

    // The list size is the first index past the end and -1 the first one before it.
    EXPECT_EQ(ports.openOutput(static_cast<int>(outputs.size())), nullptr);
    EXPECT_EQ(ports.openOutput(-1), nullptr);
    EXPECT_EQ(ports.openInput(static_cast<int>(inputs.size()), handler), nullptr);
    input->stop();
}

TEST(SystemMidiPortsTest, WithoutServerOrSoundDevicesListsAreEmptyAndItSaysSoOnce) {
    JackServer absent; // named, never started
    // Capturing starts before the ports are made and ends after they are destroyed, so output from
    // either step is counted as well.
    testing::internal::CaptureStderr();
    {
        SystemMidiPorts ports;
        // Several rounds, because a notice printed on each call rather than once would pass a
        // single round.
        for (int i = 0; i < 3; ++i) {
            // A search from the end limited to position 0 matches only a prefix. Framework names
            // may be present; only JACK entries are ruled out.
            for (const auto& name : ports.inputNames())
                EXPECT_EQ(name.rfind(JackMidiBackend::displayPrefix, 0), std::string::npos);
            for (const auto& name : ports.outputNames())
                EXPECT_EQ(name.rfind(JackMidiBackend::displayPrefix, 0), std::string::npos);
            RecordingHandler handler;
            EXPECT_EQ(ports.openInput(static_cast<int>(ports.inputNames().size()), handler),
                      nullptr);
            EXPECT_EQ(ports.openOutput(static_cast<int>(ports.outputNames().size())), nullptr);
            if (!alsaSequencerPresent()) {
                EXPECT_FALSE(ports.supportsVirtualOutput());
                EXPECT_EQ(ports.openVirtualOutput(), nullptr);
            }
        }
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    if (!alsaSequencerPresent()) {
        EXPECT_EQ(countOccurrences(printed, "ALSA sequencer"), 1u) << printed;
        // One line break in all means that the notice is the only line printed.
        EXPECT_EQ(countOccurrences(printed, "\n"), 1u) << printed;
    } else {
        EXPECT_EQ(printed, "");
    }
}

} // namespace
