// The controller under load from every side at once: a UDP client sends OSC
// control commands as fast as it can (zones added and deleted, presets saved
// and loaded, mappings added, changed and removed, zone ranges and outputs,
// the sensor device started and stopped), the device simulator streams at
// full rate with gestures on several keys, a MIDI thread plays notes, and a
// message-thread timer polls every zone and factory every 50 ms through the
// calls the windows use, also on the numbers it saw at its last poll (which
// may have gone since). Built to run under ThreadSanitizer and
// AddressSanitizer: it must end clean, every command queue drained, and with
// every note-on ended at its output.

#include "WaitUntil.h"
#include "app/ControlReplies.h"
#include "app/ControllerTestSupport.h"
#include "app/EngineParts.h"
#include "devicesim/DeviceSimulator.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/SoundingNotes.h"
#include "osc/OscUdpTestSupport.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <lo/lo.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRunMs = 4000;
constexpr int kPollMs = 50;
constexpr std::size_t kMostWaiting = 8;
constexpr const char* kStatusReply = "/sonatiles/control/status";

// What a control panel does every 50 ms, through the controller only: read
// every zone and its factories, read again the numbers it held from the last
// poll, and act on a factory now and then.
class PanelPoller : private juce::Timer {
public:
    explicit PanelPoller(MainApplicationController& controller) : controller_(controller) {
        startTimer(kPollMs);
    }
    ~PanelPoller() override { stopTimer(); }

    int polls = 0;
    int mostZonesSeen = 0;
    int mostFactoriesSeen = 0;
    int staleCallsRefused = 0;

private:
    void timerCallback() override {
        ++polls;
        const std::vector<int> numbers = controller_.zoneNumbers();
        mostZonesSeen = std::max(mostZonesSeen, static_cast<int>(numbers.size()));
        // Numbers held from the last poll: a zone deleted since is a no-op.
        for (int number : heldNumbers_) {
            MainApplicationController::ZoneSnapshot snapshot;
            if (!controller_.zoneSnapshot(number, snapshot)) {
                ++staleCallsRefused;
                EXPECT_FALSE(controller_.withZone(number, [](MidiKeyboardSegment&) {}));
            }
            for (const std::string& name : heldFactories_[number])
                controller_.withMappingFactory(
                    number, name, [](MappingFactory& factory) { factory.bypassState(); });
        }
        heldFactories_.clear();
        for (int number : numbers) {
            MainApplicationController::ZoneSnapshot snapshot;
            if (!controller_.zoneSnapshot(number, snapshot))
                continue;
            EXPECT_EQ(snapshot.number, number);
            EXPECT_LE(snapshot.noteMin, snapshot.noteMax);
            const auto factories = controller_.mappingFactorySnapshots(number);
            mostFactoriesSeen = std::max(mostFactoriesSeen, static_cast<int>(factories.size()));
            for (const auto& factory : factories) {
                heldFactories_[number].push_back(factory.shortName);
                // The bypass switch of a row, flipped back and forth.
                if (polls % 4 == 0)
                    controller_.withMappingFactory(number, factory.index, [](MappingFactory& f) {
                        f.setBypassed(f.bypassState() == 0);
                    });
            }
        }
        heldNumbers_ = numbers;
    }

    MainApplicationController& controller_;
    std::vector<int> heldNumbers_;
    std::map<int, std::vector<std::string>> heldFactories_;
};

// One command of the client's mix.
void sendRandomCommand(lo_address address, std::mt19937& random, const std::string& presetPath,
                       const std::string& devicePath) {
    const int zone = static_cast<int>(random() % 4);
    const std::string segment = "/sonatiles/control/segment" + std::to_string(zone);
    const char* const names[] = {"vib", "bend", "ctl"};
    const std::string name = names[random() % 3];
    // Mappings are deleted twice as often as they are added, and now and
    // then the preset is cleared, so that the zones stay small: a preset
    // load holds the key-data lock for as long as it reads.
    switch (random() % 16) {
    case 0:
    case 1:
        lo_send(address, "/sonatiles/control/add-segment", "");
        break;
    case 2:
        lo_send(address, "/sonatiles/control/delete-segment", "i", 1 + zone);
        break;
    case 3:
        lo_send(address, "/sonatiles/control/preset-save", "s", presetPath.c_str());
        break;
    case 4:
        lo_send(address, "/sonatiles/control/preset-load", "s", presetPath.c_str());
        break;
    case 5: {
        // Vibrato, pitch bend or control, under a name of the client's own.
        const int type = name == "vib" ? 1 : name == "bend" ? 2 : 0;
        lo_send(address, (segment + "/add-mapping").c_str(), "is", type, name.c_str());
        break;
    }
    case 6:
        lo_send(address, "/sonatiles/control/preset-clear", "");
        break;
    case 7:
        lo_send(address, (segment + "/mapping/" + name + "/set-bypass").c_str(), "i",
                static_cast<int>(random() % 2));
        break;
    case 8:
        lo_send(address, (segment + "/mapping/" + name + "/set-active-notes").c_str(), "i",
                static_cast<int>(random() & 0xFFF));
        break;
    case 9:
    case 10:
        lo_send(address, (segment + "/mapping/" + name + "/delete").c_str(), "");
        break;
    case 11: {
        const int low = 36 + static_cast<int>(random() % 24);
        lo_send(address, (segment + "/set-range").c_str(), "ii", low, low + 40);
        break;
    }
    case 12:
        lo_send(address, (segment + "/set-midi-out").c_str(), "i",
                static_cast<int>(random() % 4) - 1);
        break;
    case 13:
        if (random() % 2 == 0)
            lo_send(address, (segment + "/list-mappings").c_str(), "");
        else
            lo_send(address, "/sonatiles/control/status", "");
        break;
    case 14:
        lo_send(address, "/sonatiles/control/sn-stop", "");
        break;
    default:
        lo_send(address, "/sonatiles/control/sn-start", "s", devicePath.c_str());
        break;
    }
}

TEST(ControlThreadStressTest, CommandsSimulatorMidiAndPanelPollingTogetherEndClean) {
    TempFolder folder;
    ControllerRig rig(folder.path());
    ControlReplies replies;
    replies.countOnly();
    ASSERT_GT(replies.port(), 0);
    rig->clearOscDestinations();
    ASSERT_EQ(rig->addOscDestination("127.0.0.1", std::to_string(replies.port())), 0);
    rig->setOscSendEnabled(true);
    for (int attempt = 0; attempt < 5 && !rig->oscReceiver().isListening(); ++attempt) {
        rig->setOscReceivePort(osctest::freeUdpPort());
        rig->setOscReceiveEnabled(true);
    }
    ASSERT_TRUE(rig->oscReceiver().isListening());

    // Touches play notes; every zone starts with an output. The lowest
    // octave stays put (no detection after a start), so that the touches'
    // notes never meet the MIDI thread's.
    rig->setStartupAutodetects(false);
    rig->enterStandaloneMode();
    rig->selectZoneMidiOutput(0, 0);
    for (int number = 1; number < 3; ++number)
        rig->selectZoneMidiOutput(number, number);

    DeviceSimulator simulator; // 1000 scans a second, four boards
    ASSERT_TRUE(simulator.open());
    ASSERT_TRUE(rig->startSensorDevice(simulator.ptyPath()));
    simulator.playGesture(DeviceSimulator::GestureKind::Demo, 12, 0.2, true);
    simulator.setTouch(30, {{0.4f, 0.5f}});

    const std::string presetPath = folder.child("stress.snpreset").getFullPathName().toStdString();
    const std::string devicePath = simulator.ptyPath();
    const int port = rig->oscReceiver().port();
    std::atomic<bool> running{true};
    std::atomic<int> sent{0};

    std::thread client([&] {
        lo_address address = lo_address_new("127.0.0.1", std::to_string(port).c_str());
        std::mt19937 random(14);
        while (running.load()) {
            sendRandomCommand(address, random, presetPath, devicePath);
            ++sent;
            // As fast as the message thread takes them, on a slow machine
            // (or under a sanitizer) too: a few commands wait at most.
            do
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            while (running.load() && rig->pendingControlCommands() > kMostWaiting);
        }
        lo_address_free(address);
    });
    std::thread midi([&] {
        // Notes below the simulator's keys, so that both sources never strike
        // the same note.
        for (int note = 20; running.load(); note = note == 30 ? 20 : note + 1) {
            rig->midiInputController().handleIncomingMidiMessage(
                nullptr, juce::MidiMessage::noteOn(1, note, static_cast<juce::uint8>(90)));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            rig->midiInputController().handleIncomingMidiMessage(
                nullptr, juce::MidiMessage::noteOff(1, note));
        }
    });

    PanelPoller poller(*rig);
    const double end = juce::Time::getMillisecondCounterHiRes() + kRunMs;
    test_support::pumpUntil([&] { return juce::Time::getMillisecondCounterHiRes() > end; },
                            kRunMs + 1000);
    running = false;
    client.join();
    midi.join();

    // Every datagram still on its way is taken in and run: a status request
    // sent last answers after all of them.
    lo_address address = lo_address_new("127.0.0.1", std::to_string(port).c_str());
    const int statusBefore = replies.count(kStatusReply);
    bool answered = false;
    for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
        lo_send(address, "/sonatiles/control/status", "");
        answered = test_support::pumpUntil(
            [&] { return replies.count(kStatusReply) > statusBefore; }, 200);
    }
    EXPECT_TRUE(answered);
    lo_address_free(address);
    rig->setOscReceiveEnabled(false);
    EXPECT_TRUE(test_support::pumpUntil([&] { return rig->pendingControlCommands() == 0; }));

    // Scanning stops: every touch ends, and with it every note.
    simulator.stopGesture();
    rig->closeSensorDevice();
    const auto report = rig->statusReport();
    for (const auto& [name, value] : report) {
        if (name == "notesSounding" || name == "touchesOn") {
            EXPECT_EQ(value, 0) << name;
        }
    }

    // Every note-on is ended on the output it went to, and no output gets a
    // note-off for a note that does not sound there (a note struck while a
    // zone's output is being changed goes nowhere, and so does its end).
    std::size_t notes = 0;
    std::size_t strayNoteOffs = 0;
    for (const CapturingMidiPorts::OutputRecord& output : rig.ports->outputRecords()) {
        SCOPED_TRACE("output of device " + std::to_string(output.deviceIndex));
        std::map<sounding_notes::Note, bool> sounding;
        for (const auto& m : output.messages) {
            const sounding_notes::Note note{m[0] & 0x0F, m.size() > 1 ? m[1] : 0};
            if (sounding_notes::isNoteOn(m)) {
                ++notes;
                sounding[note] = true;
            } else if (sounding_notes::isNoteOff(m)) {
                strayNoteOffs += sounding[note] ? 0 : 1;
                sounding[note] = false;
            }
        }
        for (const auto& [note, on] : sounding)
            EXPECT_FALSE(on) << "stuck: channel " << note.first << " note " << note.second;
    }
    // The run did what it was meant to: notes played, commands answered,
    // zones and factories came and went under the panel's eyes.
    EXPECT_EQ(strayNoteOffs, 0u);
    EXPECT_GT(notes, 0u);
    EXPECT_GT(sent.load(), 0);
    EXPECT_GT(replies.total(), 0);
    EXPECT_GT(poller.polls, 0);
    EXPECT_GT(poller.mostZonesSeen, 1);
    EXPECT_GT(poller.mostFactoriesSeen, 0);
    std::printf("stress: %d commands sent, %d replies, %d polls, %d stale calls refused, "
                "%zu notes, %zu stray note-offs\n",
                sent.load(), replies.total(), poller.polls, poller.staleCallsRefused, notes,
                strayNoteOffs);
}

} // namespace
