// Deleting a mapping factory while emulated touches arrive over OSC.
//
// Two threads meet the same factory from opposite ends. The receiver's server
// thread delivers an emulated touch: the key sends "/sonatiles/on" through the
// hub, and the standalone zone, inside that delivery, plays it as a note, which
// reaches the factory's keyBegan through the zone's splitter. The main thread
// meanwhile deletes the factory, whose vibrato mappings send their last value
// (0) through the hub as they go. Were the mappings deactivated under the
// factory's mappings lock, the two threads would take the hub's listener lock
// and that lock in opposite orders: a deadlock on a bad day, and a
// lock-order inversion under ThreadSanitizer on every run.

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
#include <lo/lo.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>

namespace {

using test_support::waitUntil;
using ::testing::IsEmpty;

constexpr int kVibratoType = 1;
constexpr int kLowestNote = 48; // the emulator's default lowest note
constexpr std::array<int, 4> kKeyOffsets = {12, 14, 16, 19};

std::string notePath(int offset) {
    return "/sonatiles/emulation0/note" + std::to_string(offset) + "/1";
}

class FactoryDeletionLockOrderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(waitUntil([this] { return keyboard.currentTimestamp() > 0.0; }));
        controller.setMidiOutputRouter(&router);
        ASSERT_TRUE(router.enablePort(0, 0));
        zone = controller.addSegment(0);
        zone->setModePolyphonic();
        zone->enableStandaloneMode();
        for (int attempt = 0; attempt < 5 && !receiver.isListening(); ++attempt)
            receiver.setPort(osctest::freeUdpPort());
        ASSERT_TRUE(receiver.isListening());
    }
    void TearDown() override { receiver.setPort(0); }

    // Touches the keys and lets go of them again and again until stopped,
    // each through a real UDP packet to the receiver.
    void playTouches(const std::atomic<bool>& stop) {
        lo_address to = lo_address_new("127.0.0.1", std::to_string(receiver.port()).c_str());
        while (!stop.load()) {
            for (int offset : kKeyOffsets)
                lo_send(to, notePath(offset).c_str(), "ff", 0.3f, 0.5f);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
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

TEST_F(FactoryDeletionLockOrderTest, FactoriesWithLiveMappingsGoWhileTouchesArriveOverOsc) {
    std::atomic<bool> stop{false};
    std::thread touches([&] { playTouches(stop); });

    int deletedWithMappings = 0;
    for (int round = 0; round < 40; ++round) {
        MappingFactory* factory = zone->createMappingFactory(kVibratoType);
        ASSERT_NE(factory, nullptr);
        zone->addMappingFactory(factory, true);
        // Delete it while it has mappings, so that they send as they go.
        if (waitUntil([factory] { return !factory->activeMappingNotes().empty(); }, 2000))
            ++deletedWithMappings;
        zone->removeMappingFactory(factory);
    }
    stop.store(true);
    touches.join();

    EXPECT_GT(deletedWithMappings, 0);
    ASSERT_TRUE(waitUntil([this] { return !anyKeyTouched(); }));
    EXPECT_EQ(zone->mappingFactories().size(), 0u);
    // Every note the touches played was released.
    ASSERT_TRUE(waitUntil([this] { return sounding_notes::soundingAfter(ports.sent(0)).empty(); }));
    EXPECT_THAT(sounding_notes::soundingAfter(ports.sent(0)), IsEmpty());
}

} // namespace
