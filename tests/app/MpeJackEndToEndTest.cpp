// End to end as a user would play an MPE synthesizer: the built program,
// headless, with the device simulator as its sensor device (a finger
// sliding along key 12, note 60) and its zone's output on a private JACK
// server, connected to a JACK client that stands in for the synthesizer.
// Over OSC control the zone becomes an MPE zone and gets a pitch bend
// mapping; the synthesizer must hear the configuration message, each note
// on a member channel and its bends there.
//
// The synthesizer reads its JACK port in its process callback, as a real one
// does: jack_midi_dump keeps only three events a cycle, and the announcement
// of an MPE zone is some sixty at once.

#include "app/DeviceSimulatorProcess.h"
#include "app/EndToEndSupport.h"
#include "midi/ports/JackMidiBackend.h"

#include "midi/JackSynthClient.h"
#include "midi/JackTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using jacktest::Bytes;

constexpr const char* kOk = "/sonatiles/control/result i 0";

// Where in the messages the configuration message of a lower zone with the
// member count begins, or npos.
std::size_t findConfiguration(const std::vector<Bytes>& messages, int members) {
    for (std::size_t i = 0; i + 2 < messages.size(); ++i)
        if (messages[i] == Bytes{0xB0, 101, 0} && messages[i + 1] == Bytes{0xB0, 100, 6} &&
            messages[i + 2] == Bytes{0xB0, 6, static_cast<std::uint8_t>(members)})
            return i;
    return std::string::npos;
}

TEST(MpeJackEndToEndTest, ASlideOnAnMpeZoneReachesTheSynthesizerOnAMemberChannel) {
    if (!e2e::sonatilesProgram().existsAsFile())
        GTEST_SKIP() << "the sonatiles program is not built";
    jacktest::JackServer server;
    ASSERT_TRUE(server.start()) << "jackd did not start";
    jacktest::JackSynthClient synth("mpe_synth");
    ASSERT_TRUE(synth.open());

    DeviceSimulatorProcess simulator;
    std::string error;
    ASSERT_TRUE(simulator.start(e2e::devicesimProgram(),
                                {"--no-scan-on-start", "--gesture", "slide"}, error))
        << error;

    TempFolder folder;
    e2e::SonatilesProcess app(folder.path());
    e2e::OscOutput osc;
    ASSERT_TRUE(osc.ready());
    const int receivePort = osctest::freeUdpPort();
    PreferenceMap preferences = e2e::oscPreferences(osc.port(), receivePort);
    // Notes from the touches; the zone's output is the synthesizer's port.
    preferences["MIDIInputPrimary"] = "__standalone__";
    preferences["MIDIOutputZone0"] = JackMidiBackend::displayName(synth.inputName());
    writePreferences(app.preferencesFolder(), preferences);
    ASSERT_TRUE(app.start({"--headless"})) << app.outputs();
    const auto send = [&](const std::string& path, const std::vector<std::string>& args) {
        return e2e::sendCommand(receivePort, path, args);
    };

    // Chosen until the synthesizer has heard it: the connection to a new
    // JACK port carries messages from the first cycle it is in the graph.
    ASSERT_TRUE(jacktest::waitFor([&] {
        EXPECT_TRUE(send("/control/segment0/set-midi-mode", {"s", "mpe"}));
        EXPECT_EQ(osc.nextReply(), kOk) << app.outputs();
        return findConfiguration(synth.messages(), 8) != std::string::npos;
    })) << app.outputs();
    ASSERT_TRUE(send("/control/segment0/add-mapping", {"i", "2"}));
    ASSERT_EQ(osc.nextReply(), kOk);
    ASSERT_TRUE(send("/control/sn-start", {"s", simulator.ptyPath()}));
    ASSERT_EQ(osc.nextReply(), kOk) << app.outputs();

    // A note-on of note 60 on a member channel (2-9), then bends on that
    // channel as the finger slides (the simulator's slide repeats without
    // lifting the finger, so the note lasts until the program quits).
    int channel = -1;
    const bool played = jacktest::waitFor([&] {
        const std::vector<Bytes>& all = synth.messages();
        channel = -1;
        int bends = 0;
        for (std::size_t i = findConfiguration(all, 8); i < all.size(); ++i) {
            const Bytes& m = all[i];
            if (channel < 0 && m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[1] == 60 && m[2] > 0)
                channel = m[0] & 0x0F;
            else if (channel >= 0 && m.size() == 3 && m[0] == 0xE0 + channel &&
                     (m[1] | (m[2] << 7)) > 8192 + 64)
                ++bends;
        }
        return bends >= 3;
    });
    EXPECT_TRUE(played) << "no bent note on a member channel; the synthesizer heard "
                        << synth.messages().size() << " messages\n"
                        << app.outputs();
    EXPECT_GE(channel, 1);
    EXPECT_LE(channel, 8);

    // The zone's pitch bend range, 48 semitones, reached every member
    // channel.
    const std::vector<Bytes>& all = synth.messages();
    for (int member = 1; member <= 8; ++member) {
        const auto status = static_cast<std::uint8_t>(0xB0 + member);
        const std::vector<Bytes> range = {{status, 101, 0}, {status, 100, 0}, {status, 6, 48}};
        EXPECT_NE(std::search(all.begin(), all.end(), range.begin(), range.end()), all.end())
            << "channel " << member;
    }

    EXPECT_GE(app.terminate(), 0.0) << app.outputs();
    EXPECT_EQ(app.exitCode(), 0) << app.outputs();
    // Quitting ended the note where it sounded: every note-on has its
    // note-off.
    int sounding = 0;
    for (const Bytes& m : synth.messages())
        if (m.size() == 3 && (m[0] & 0xF0) == 0x90 && m[2] > 0)
            ++sounding;
        else if (m.size() == 3 && ((m[0] & 0xF0) == 0x80 || ((m[0] & 0xF0) == 0x90 && m[2] == 0)))
            --sounding;
    EXPECT_EQ(sounding, 0);
}

} // namespace
