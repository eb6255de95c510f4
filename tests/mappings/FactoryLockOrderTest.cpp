// Mapping factories used from two threads while emulated touches arrive over
// OSC.
//
// The receiver's server thread delivers an emulated touch: the key sends
// "/sonatiles/on" through the hub, and the standalone zone, inside that
// delivery, plays it as a note, which reaches the factory through the zone's
// splitter. So the hub's listener lock is held when the factory's mappings
// lock is taken. Meanwhile the main thread uses the same factory in ways that
// send messages through the hub: it deletes the factory (its vibrato mappings
// send their last value, 0, as they go), or plays MIDI notes into the zone as
// the MIDI input thread would (a monophonic zone has the newest note's mapping
// resend its value). Done under the mappings lock, either takes the two locks
// in the other order: a deadlock on a bad day, and a lock-order inversion
// under ThreadSanitizer on every run.

#include "device/SonatileOscEmulator.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiInputController.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "osc/OscUdpReceiver.h"

#include "WaitUntil.h"
#include "midi/CapturingMidiPorts.h"
#include "midi/SoundingNotes.h"
#include "osc/OscUdpTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <lo/lo.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace {

using test_support::waitUntil;
using ::testing::IsEmpty;

// Indices of the zone's mapping types.
constexpr int kVibratoType = 1;
constexpr int kLowestNote = 48; // the emulator's default lowest note
constexpr std::array<int, 4> kKeyOffsets = {12, 14, 16, 19};
constexpr int kUntouchedNote = 72;

struct LockOrderCase {
    const char* name;
    int mode;
    int factoryType;
    int midiNote; // played by the main thread before each deletion; -1 for none
};

const LockOrderCase kLockOrderCases[] = {
    {"DeletedVibratoSendsItsLastValues", MidiKeyboardSegment::ModePolyphonic, kVibratoType, -1},
    {"MonophonicNotesResendTheNewestValue", MidiKeyboardSegment::ModeMonophonic, kVibratoType,
     kUntouchedNote},
};

std::string notePath(int offset) {
    return "/sonatiles/emulation0/note" + std::to_string(offset) + "/1";
}

class FactoryLockOrderTest : public ::testing::TestWithParam<LockOrderCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(waitUntil([this] { return keyboard.currentTimestamp() > 0.0; }));
        controller.setMidiOutputRouter(&router);
        ASSERT_TRUE(router.enablePort(0, 0));
        zone = controller.addSegment(0);
        if (GetParam().mode == MidiKeyboardSegment::ModeMonophonic)
            zone->setModeMonophonic();
        else
            zone->setModePolyphonic();
        zone->enableStandaloneMode();
        for (int attempt = 0; attempt < 5 && !receiver.isListening(); ++attempt)
            receiver.setPort(osctest::freeUdpPort());
        ASSERT_TRUE(receiver.isListening());
    }
    void TearDown() override { receiver.setPort(0); }

    // Touches the keys, slides along them and lets go of them again and
    // again until stopped, each through a real UDP packet to the receiver.
    void playTouches(const std::atomic<bool>& stop) {
        lo_address to = lo_address_new("127.0.0.1", std::to_string(receiver.port()).c_str());
        while (!stop.load()) {
            for (float position : {0.3f, 0.4f, 0.5f, 0.6f}) {
                for (int offset : kKeyOffsets)
                    lo_send(to, notePath(offset).c_str(), "ff", position, 0.5f);
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            for (int offset : kKeyOffsets)
                lo_send(to, (notePath(offset) + "/z").c_str(), "i", 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (int offset : kKeyOffsets)
            lo_send(to, (notePath(offset) + "/z").c_str(), "i", 0);
        lo_address_free(to);
    }

    bool anyKeyTouched() {
        for (int offset : kKeyOffsets)
            if (keyboard.key(kLowestNote + offset)->touchIsActive())
                return true;
        return false;
    }

    PianoKeyboard keyboard;
    CapturingMidiPorts ports;
    MidiOutputRouter router{ports};
    MidiInputController controller{keyboard, ports};
    MidiKeyboardSegment* zone = nullptr;
    OscUdpReceiver receiver;
    SonatileOscEmulator emulator{keyboard, receiver};
};

TEST_P(FactoryLockOrderTest, FactoriesWithLiveMappingsWhileTouchesArriveOverOsc) {
    const LockOrderCase& c = GetParam();
    std::atomic<bool> stop{false};
    std::thread touches([&] { playTouches(stop); });

    int usedWithMappings = 0;
    for (int round = 0; round < 40; ++round) {
        MappingFactory* factory = zone->createMappingFactory(c.factoryType);
        ASSERT_NE(factory, nullptr);
        zone->addMappingFactory(factory, true);
        // Use it while it has mappings, so that they send.
        if (waitUntil([factory] { return !factory->activeMappingNotes().empty(); }, 2000))
            ++usedWithMappings;
        if (c.midiNote >= 0) {
            const PianoKeyboard::KeyDataScope sl(keyboard); // as the MIDI input controller
            zone->handleMidiMessage(nullptr, juce::MidiMessage::noteOn(1, c.midiNote, 0.8f));
            zone->handleMidiMessage(nullptr, juce::MidiMessage::noteOff(1, c.midiNote));
        }
        zone->removeMappingFactory(factory);
    }
    stop.store(true);
    touches.join();

    EXPECT_GT(usedWithMappings, 0);
    ASSERT_TRUE(waitUntil([this] { return !anyKeyTouched(); }));
    EXPECT_EQ(zone->mappingFactories().size(), 0u);
    // Every note the touches and the main thread played was released.
    ASSERT_TRUE(waitUntil([this] { return sounding_notes::soundingAfter(ports.sent(0)).empty(); }));
    EXPECT_THAT(sounding_notes::soundingAfter(ports.sent(0)), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Cases, FactoryLockOrderTest, ::testing::ValuesIn(kLockOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
