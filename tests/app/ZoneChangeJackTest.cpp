// The zone changes made while notes sound, through a real JACK server: the
// zone's outputs are JACK ports connected to two jack_midi_dump clients. Each
// case runs first with captured ports; the dumps must then print the same
// notes, and every note-on there must be ended by exactly one note-off.

#include "app/ControllerTestSupport.h"
#include "app/ZoneChangeCases.h"
#include "midi/MidiOutputRouter.h"
#include "midi/ports/JackMidiBackend.h"

#include "midi/JackTestSupport.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using zone_changes::Bytes;

// The program's own MIDI devices on a private JACK server; the keyboard is
// handed to the input controller directly. One server and its two dumps
// serve every case, each case a program of its own.
class JackRig : public zone_changes::Rig {
public:
    bool start() {
        if (!server_.start())
            return false;
        dumps_[0] = std::make_unique<jacktest::MidiDump>(dir_, "zone_dump_a");
        dumps_[1] = std::make_unique<jacktest::MidiDump>(dir_, "zone_dump_b");
        return true;
    }

    // Starts the program for a case; the dumps must end up printing the
    // notes the same case sent to captured ports.
    bool begin(const juce::File& folder, std::array<std::vector<Bytes>, 2> expected) {
        controller_ = std::make_unique<MainApplicationController>(folder);
        expected_ = std::move(expected);
        for (int which = 0; which < 2; ++which) {
            const auto w = static_cast<std::size_t>(which);
            if (!jacktest::waitFor([&] {
                    dumps_[w]->restartIfEnded();
                    return deviceId(which) >= 0;
                }))
                return false;
            from_[w] = dumps_[w]->messages().size();
        }
        return true;
    }

    MainApplicationController* controller() override { return controller_.get(); }

    void selectOutput(int zoneNumber, int which) override {
        const int id = deviceId(which);
        ASSERT_GE(id, 0);
        // The dump's port can be connected only once its client is active.
        ASSERT_TRUE(jacktest::waitFor([&] {
            controller_->selectZoneMidiOutput(zoneNumber, id);
            return controller_->zoneMidiOutputId(zoneNumber) == id;
        })) << "the zone's output does not open";
        // A new port carries messages from the first cycle in which its
        // connection is in the server's graph: probes until the dump prints
        // one.
        const auto w = static_cast<std::size_t>(which);
        const std::size_t probes = dumps_[w]->probesSeen();
        ASSERT_TRUE(jacktest::waitFor([&] {
            controller_->midiOutputRouter().sendMessage(
                zoneNumber, juce::MidiMessage(jacktest::probeMessage.data(), 1));
            return dumps_[w]->probesSeen() > probes;
        })) << "the zone's output does not reach the dump";
    }
    bool selectInput(int) override { return false; }
    void play(int, const juce::MidiMessage& message) override {
        if (controller_ != nullptr)
            controller_->midiInputController().handleIncomingMidiMessage(nullptr, message);
    }
    // The notes the dump printed since the case began.
    std::vector<Bytes> notesAt(int which) override {
        const auto w = static_cast<std::size_t>(which);
        std::vector<Bytes> notes;
        jacktest::waitFor([&] {
            const std::vector<Bytes> all = dumps_[w]->messages();
            notes = sounding_notes::notesIn(
                std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(from_[w]), all.end()));
            return notes == expected_[w];
        });
        EXPECT_EQ(notes, expected_[w]) << "jack_midi_dump printed:\n" << dumps_[w]->text();
        return notes;
    }
    void quit() override { controller_.reset(); }

    ~JackRig() override { controller_.reset(); }

private:
    int deviceId(int which) {
        const std::string name =
            JackMidiBackend::displayName(which == 0 ? "zone_dump_a:input" : "zone_dump_b:input");
        for (const auto& device : controller_->listMidiOutputDevices())
            if (device.second == name)
                return device.first;
        return -1;
    }

    jacktest::TempDir dir_;
    jacktest::JackServer server_;
    std::array<std::unique_ptr<jacktest::MidiDump>, 2> dumps_;
    std::unique_ptr<MainApplicationController> controller_;
    std::array<std::vector<Bytes>, 2> expected_;
    std::array<std::size_t, 2> from_{};
};

// Runs a case first with captured ports, then through the dumps.
void runThroughJack(JackRig& rig, const zone_changes::Case& c, int mode,
                    zone_changes::Player player) {
    SCOPED_TRACE(std::string(c.name) + " from " + zone_changes::modeName(mode) + " with " +
                 zone_changes::playerName(player));
    std::array<std::vector<Bytes>, 2> captured;
    {
        TempFolder folder;
        zone_changes::CapturedRig capturedRig(folder.path(), false);
        zone_changes::run(capturedRig, folder.path(), c, mode, player);
        for (int which = 0; which < 2; ++which)
            captured[static_cast<std::size_t>(which)] = capturedRig.notesAt(which);
    }
    TempFolder folder;
    ASSERT_TRUE(rig.begin(folder.path(), captured)) << "the dumps are not listed";
    zone_changes::run(rig, folder.path(), c, mode, player);
    rig.quit();
}

constexpr int kJackModes[] = {MidiKeyboardSegment::ModePassThrough,
                              MidiKeyboardSegment::ModePolyphonic};

// Every case that needs no keyboard inputs of the rig's own, from
// passthrough and from polyphonic mode.
TEST(ZoneChangeJackTest, EveryNoteOnGetsExactlyOneNoteOffAtTheDumps) {
    JackRig rig;
    ASSERT_TRUE(rig.start()) << "jackd did not start";
    for (const zone_changes::Case& c : zone_changes::cases()) {
        if (c.needsInputs)
            continue;
        for (const int mode : kJackModes)
            runThroughJack(rig, c, mode, zone_changes::Player::Midi);
    }
}

// The same with the keys touched in standalone mode: by the sensor device,
// and through the OSC emulator.
void runTouchCasesThroughJack(zone_changes::Player player) {
    JackRig rig;
    ASSERT_TRUE(rig.start()) << "jackd did not start";
    for (const zone_changes::Case& c : zone_changes::touchCases())
        for (const int mode : kJackModes)
            runThroughJack(rig, c, mode, player);
}

TEST(ZoneChangeJackTest, EveryNoteOfATouchGetsExactlyOneNoteOffAtTheDumps) {
    runTouchCasesThroughJack(zone_changes::Player::Touches);
}

TEST(ZoneChangeJackTest, EveryNoteOfAnEmulatedTouchGetsExactlyOneNoteOffAtTheDumps) {
    runTouchCasesThroughJack(zone_changes::Player::EmulatedTouches);
}

} // namespace
