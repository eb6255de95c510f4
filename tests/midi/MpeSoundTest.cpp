// An MPE zone heard through a real synthesizer: FluidSynth, with the
// ocarina of a General MIDI soundfont, plays the zone's output on a private
// JACK server while jack_rec records it. Two notes are held at once, each on
// its member channel and panned to a side of its own; a slide along one key
// bends that note through a real pitch bend mapping. Measured from the
// recording, the bent note moves by the bend the mapping sent and the other
// stays where it was.

#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/ZoneRig.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "midi/ports/JackMidiBackend.h"
#include "midi/ports/SystemMidiPorts.h"

#include "midi/JackTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kSoundfont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int kOcarina = 79; // General MIDI program 80, counted from 0
// FluidSynth bends 12700 / 128 cents per semitone of the bend range.
constexpr double kFluidCentsPerSemitone = 12700.0 / 128.0;
constexpr double kRecordSeconds = 4.0;

// The two channels of a 16-bit stereo WAV file, as samples -1 ... 1; empty
// when the file is not one.
struct Recording {
    int rate = 0;
    std::vector<double> left;
    std::vector<double> right;
};

Recording readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> data((std::istreambuf_iterator<char>(in)),
                                 std::istreambuf_iterator<char>());
    Recording take;
    const auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        std::memcpy(&v, data.data() + at, 4);
        return v;
    };
    const auto u16 = [&](std::size_t at) {
        std::uint16_t v = 0;
        std::memcpy(&v, data.data() + at, 2);
        return v;
    };
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 ||
        std::memcmp(data.data() + 8, "WAVE", 4) != 0)
        return take;
    int channels = 0;
    int bits = 0;
    for (std::size_t at = 12; at + 8 <= data.size();) {
        const std::uint32_t size = u32(at + 4);
        const char* id = data.data() + at;
        if (std::memcmp(id, "fmt ", 4) == 0 && at + 24 <= data.size()) {
            channels = u16(at + 10);
            take.rate = static_cast<int>(u32(at + 12));
            bits = u16(at + 22);
        } else if (std::memcmp(id, "data", 4) == 0 && channels == 2 && bits == 16) {
            const std::size_t end = std::min<std::size_t>(data.size(), at + 8 + size);
            for (std::size_t s = at + 8; s + 4 <= end; s += 4) {
                take.left.push_back(static_cast<std::int16_t>(u16(s)) / 32768.0);
                take.right.push_back(static_cast<std::int16_t>(u16(s + 2)) / 32768.0);
            }
        }
        at += 8 + size + (size & 1);
    }
    return take;
}

// The frequency of a nearly pure tone between two times, from its rising
// zero crossings (interpolated between samples); 0 when it is silent there.
double frequencyOf(const std::vector<double>& samples, int rate, double from, double to) {
    const auto begin = static_cast<std::size_t>(from * rate);
    const auto end = std::min(samples.size(), static_cast<std::size_t>(to * rate));
    double peak = 0.0;
    for (std::size_t i = begin; i < end; ++i)
        peak = std::max(peak, std::abs(samples[i]));
    if (peak < 0.01)
        return 0.0;
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (std::size_t i = begin + 1; i < end; ++i) {
        if (samples[i - 1] < 0.0 && samples[i] >= 0.0) {
            const double t =
                static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (first < 0.0)
                first = t;
            last = t;
            ++crossings;
        }
    }
    if (crossings < 10)
        return 0.0;
    return (crossings - 1) * rate / (last - first);
}

double cents(double from, double to) {
    return 1200.0 * std::log2(to / from);
}

TEST(MpeSoundTest, TwoNotesKeepTheirOwnPitchWhileOneIsBent) {
    if (access(kSoundfont, R_OK) != 0)
        GTEST_SKIP() << "no " << kSoundfont << " (package timgm6mb-soundfont)";
    jacktest::TempDir dir;
    jacktest::JackServer server(true);
    ASSERT_TRUE(server.start()) << "jackd did not start";

    ChildProcess::Options options = ChildProcess::Options::outputTo(dir.file("fluidsynth.txt"));
    options.input = ChildProcess::Stream::pipe();
    ChildProcess synth({"fluidsynth", "-a", "jack", "-m", "jack", "-r", "48000", "-o",
                        "audio.jack.id=mpe_fluid", "-o", "midi.jack.id=mpe_fluid", "-o",
                        "audio.jack.autoconnect=0", "-o", "synth.reverb.active=0", "-o",
                        "synth.chorus.active=0", kSoundfont},
                       options);
    ASSERT_TRUE(synth.started()) << synth.error();
    // The ocarina on every channel, the zone's two members panned apart.
    const std::string shell = "prog 1 79\nprog 2 79\ncc 1 10 0\ncc 2 10 127\n";
    static_assert(kOcarina == 79);
    ASSERT_EQ(write(synth.inputFd(), shell.data(), shell.size()),
              static_cast<ssize_t>(shell.size()));

    PianoKeyboard keyboard;
    SystemMidiPorts ports("mpe_sound_test");
    MidiOutputRouter router(ports);
    keyboard.setMidiOutput(&router);
    auto zone = std::make_unique<MidiKeyboardSegment>(keyboard);
    zone->setMidiOutputRouter(&router);
    zone->setOutputPort(0);
    zone->setPolyphony(2);
    auto* bend = new SonatilePitchBendMappingFactory(keyboard, *zone);
    zone->addMappingFactory(bend, true);
    zone_rig::MessageRecorder bends(keyboard, bend->getControlName());

    const std::string synthPort = JackMidiBackend::displayName("mpe_fluid:midi_00");
    ASSERT_TRUE(jacktest::waitFor([&] {
        for (const auto& device : router.availableMidiDevices())
            if (device.second == synthPort)
                return router.enablePort(0, device.first);
        return false;
    })) << "FluidSynth's MIDI port is not listed\n"
        << juce::File(dir.file("fluidsynth.txt")).loadFileAsString();
    // A new connection carries messages from the first cycle it is in the
    // graph; the announcement goes after that.
    juce::Thread::sleep(300);
    ASSERT_TRUE(zone->setModeMpe());

    ChildProcess recorder({"jack_rec", "-f", dir.file("take.wav"), "-d",
                           std::to_string(kRecordSeconds), "-b", "16", "mpe_fluid:left",
                           "mpe_fluid:right"},
                          ChildProcess::Options::outputTo(dir.file("jack_rec.txt")));
    ASSERT_TRUE(recorder.started()) << recorder.error();
    juce::Thread::sleep(300);

    const auto touch = [&](int note, float y) {
        KeyTouchFrame frame = zone_rig::frameOf({y}, 0.5f);
        const PianoKeyboard::KeyDataScope scope(keyboard);
        keyboard.key(note)->touchInsertFrame(frame, keyboard.currentTimestamp());
    };
    const auto midi = [&](const juce::MidiMessage& message) {
        zone->handleMidiMessage(nullptr, message);
    };
    // G4 on the first member (left), C5 on the second (right).
    touch(67, 0.5f);
    midi(juce::MidiMessage::noteOn(1, 67, juce::uint8(100)));
    touch(72, 0.5f);
    midi(juce::MidiMessage::noteOn(1, 72, juce::uint8(100)));
    ASSERT_EQ(zone->channelForNote(67), 1);
    ASSERT_EQ(zone->channelForNote(72), 2);
    juce::Thread::sleep(1300);
    // Slid to the far end of the key over a tenth of a second.
    for (int step = 1; step <= 10; ++step) {
        touch(72, 0.5f + 0.05f * static_cast<float>(step));
        juce::Thread::sleep(10);
    }
    juce::Thread::sleep(1500);
    midi(juce::MidiMessage::noteOff(1, 67));
    midi(juce::MidiMessage::noteOff(1, 72));
    {
        const PianoKeyboard::KeyDataScope scope(keyboard);
        keyboard.key(67)->touchOff(keyboard.currentTimestamp());
        keyboard.key(72)->touchOff(keyboard.currentTimestamp());
    }
    ASSERT_TRUE(recorder.waitForExit(std::chrono::seconds(30)));

    std::vector<float> values = bends.values();
    ASSERT_FALSE(values.empty()) << "the slide bent nothing";
    const double semitones = values.back();
    ASSERT_GT(semitones, 0.5);

    const Recording take = readWav(dir.file("take.wav"));
    ASSERT_EQ(take.rate, 48000) << juce::File(dir.file("jack_rec.txt")).loadFileAsString();
    // Before the slide (the notes began 0.3 s in) and after it.
    const double leftBefore = frequencyOf(take.left, take.rate, 0.9, 1.5);
    const double leftAfter = frequencyOf(take.left, take.rate, 2.3, 3.1);
    const double rightBefore = frequencyOf(take.right, take.rate, 0.9, 1.5);
    const double rightAfter = frequencyOf(take.right, take.rate, 2.3, 3.1);
    ASSERT_GT(leftBefore, 0.0);
    ASSERT_GT(rightBefore, 0.0);
    ASSERT_GT(leftAfter, 0.0);
    ASSERT_GT(rightAfter, 0.0);
    std::printf("G4 %.3f Hz -> %.3f Hz, C5 %.3f Hz -> %.3f Hz: %.2f cents for a bend of %.4f "
                "semitones (%.2f expected)\n",
                leftBefore, leftAfter, rightBefore, rightAfter, cents(rightBefore, rightAfter),
                semitones, semitones * kFluidCentsPerSemitone);
    // The notes a fourth apart (500 cents), each where it was struck, in
    // whatever octave the instrument sounds.
    EXPECT_NEAR(std::remainder(cents(leftBefore, rightBefore), 1200.0), 500.0, 5.0)
        << leftBefore << " Hz and " << rightBefore << " Hz";
    EXPECT_NEAR(cents(leftBefore, leftAfter), 0.0, 3.0) << leftBefore << " -> " << leftAfter;
    EXPECT_NEAR(cents(rightBefore, rightAfter), semitones * kFluidCentsPerSemitone, 3.0)
        << rightBefore << " -> " << rightAfter << " Hz for a bend of " << semitones << " semitones";

    keyboard.setMidiOutput(nullptr);
    zone.reset();
}

} // namespace
