// A stress test of the mapping engine under concurrent use: a sensor-like
// thread streams touch frames into ten keys at about 1 kHz, a MIDI-like thread
// plays notes and controllers through the MIDI input controller, and a
// GUI-like thread adds, reconfigures and removes factories of all seven
// mapping types, toggles bypass, switches zone modes and saves and reloads
// zone presets, while the mapping scheduler runs every mapping. Afterwards all
// touches and notes are released and the test checks that every mapping goes
// away, that the converters are all released once the factories are gone, and
// that only well-formed MIDI reached the outputs.
//
// It runs for 2 s; SONATILES_STRESS_SECONDS sets another duration (for
// longer runs, and for runs under ThreadSanitizer).

#include "keyboard/KeyTouchFrame.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/MappingFactory.h"
#include "mappings/control/SonatileControlMappingFactory.h"
#include "mappings/keydivision/SonatileKeyDivisionMappingFactory.h"
#include "mappings/multifinger/SonatileMultiFingerTriggerMappingFactory.h"
#include "mappings/onsetangle/SonatileOnsetAngleMappingFactory.h"
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"
#include "mappings/releaseangle/SonatileReleaseAngleMappingFactory.h"
#include "mappings/vibrato/SonatileVibratoMappingFactory.h"
#include "midi/MidiInputController.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"
#include "osc/OscMessage.h"

#include "midi/CapturingMidiPorts.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <lo/lo.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The touched keys: five in each zone.
constexpr std::array<int, 10> kTouchedKeys = {41, 45, 48, 52, 55, 60, 64, 67, 71, 76};
// Played but never touched; 90 lies outside both zones.
constexpr std::array<int, 3> kUntouchedNotes = {50, 62, 90};
constexpr int kZoneCount = 2;
constexpr int kMaxPolyphony = 8;
constexpr int kMaxFactoriesPerZone = 10;

double stressSeconds() {
    const char* text = std::getenv("SONATILES_STRESS_SECONDS");
    if (text == nullptr || *text == '\0')
        return 2.0;
    const double seconds = std::atof(text);
    return std::isfinite(seconds) && seconds > 0.0 ? std::min(seconds, 3600.0) : 2.0;
}

bool waitUntil(const std::function<bool()>& cond, int timeoutMs = 20000) {
    const double deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (!cond()) {
        if (juce::Time::getMillisecondCounterHiRes() > deadline)
            return false;
        juce::Thread::sleep(2);
    }
    return true;
}

std::string hexBytes(const CapturingMidiPorts::Bytes& bytes) {
    std::ostringstream out;
    out << std::hex;
    for (const std::uint8_t b : bytes)
        out << static_cast<int>(b) << ' ';
    return out.str();
}

// Why the captured message is not a well-formed MIDI message for a zone whose
// output channels are 0 to kMaxPolyphony - 1, or "" when it is.
std::string malformation(const CapturingMidiPorts::Bytes& bytes) {
    if (bytes.empty())
        return "empty message";
    const int status = bytes[0];
    if (status < 0x80)
        return "no status byte: " + hexBytes(bytes);
    for (std::size_t i = 1; i < bytes.size(); ++i)
        if (bytes[i] >= 0x80 && !(status == 0xF0 && i + 1 == bytes.size() && bytes[i] == 0xF7))
            return "data byte with the top bit set: " + hexBytes(bytes);
    std::size_t expected = 1;
    switch (status & 0xF0) {
    case 0x80:
    case 0x90:
    case 0xA0:
    case 0xB0:
    case 0xE0:
        expected = 3;
        break;
    case 0xC0:
    case 0xD0:
        expected = 2;
        break;
    default: // system messages: only the one-byte reset is sent by the zones
        if (status == 0xF0)
            return "unexpected system exclusive: " + hexBytes(bytes);
        expected = status == 0xF2 ? 3 : (status == 0xF1 || status == 0xF3 ? 2 : 1);
        break;
    }
    if (bytes.size() != expected)
        return "wrong length for its status: " + hexBytes(bytes);
    if (status < 0xF0 && (status & 0x0F) >= kMaxPolyphony)
        return "channel outside the zone's output channels: " + hexBytes(bytes);
    return std::string();
}

// A real keyboard hub, a MIDI input controller with two polyphonic zones
// (36-59 on output 0, 60-84 on output 1) and a router whose outputs are
// captured.
struct StressRig {
    StressRig() {
        keyboard.setMidiOutput(&router);
        controller = std::make_unique<MidiInputController>(keyboard, ports);
        controller->setMidiOutputRouter(&router);
        for (int z = 0; z < kZoneCount; ++z) {
            MidiKeyboardSegment* zone = controller->addSegment(z);
            zone->setNoteRange(z == 0 ? 36 : 60, z == 0 ? 59 : 84);
            zone->setPolyphony(kMaxPolyphony);
            zone->setModePolyphonic();
            zone->setVoiceStealingEnabled(true);
            zones[static_cast<std::size_t>(z)] = zone;
            router.enablePort(z, z);
        }
    }
    ~StressRig() {
        // Zones (and with them every factory and mapping) go before the
        // router they send to.
        controller.reset();
        keyboard.setMidiOutput(nullptr);
    }
    StressRig(const StressRig&) = delete;
    StressRig& operator=(const StressRig&) = delete;

    // What a MIDI input port delivers, with input channel 1.
    void midi(const juce::MidiMessage& message) {
        midiMessages.fetch_add(1, std::memory_order_relaxed);
        controller->handleIncomingMidiMessage(nullptr, message);
    }

    // What the threads did, for the summary line.
    std::atomic<long> frames{0};
    std::atomic<long> midiMessages{0};
    std::atomic<long> edits{0};
    std::atomic<long> zoneReplacements{0};

    PianoKeyboard keyboard;
    CapturingMidiPorts ports;
    MidiOutputRouter router{ports};
    std::unique_ptr<MidiInputController> controller;
    std::array<MidiKeyboardSegment*, kZoneCount> zones{};
};

// Runs a body on its own thread until stopped; joins on destruction, so a
// failing test never leaves it running.
class StressThread {
public:
    explicit StressThread(std::function<void(const std::atomic<bool>&)> body)
        : thread_([this, body = std::move(body)] { body(stop_); }) {}
    ~StressThread() { stopAndJoin(); }
    StressThread(const StressThread&) = delete;
    StressThread& operator=(const StressThread&) = delete;

    void stopAndJoin() {
        stop_.store(true);
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Collects every malformed message seen on the outputs, checking and
// clearing the capture from time to time so that long runs stay small.
class OutputChecker {
public:
    explicit OutputChecker(CapturingMidiPorts& ports) : ports_(ports) {}

    void check() {
        for (int device = 0; device < kZoneCount; ++device) {
            for (const CapturingMidiPorts::Bytes& bytes : ports_.sent(device)) {
                ++messages_;
                const std::string problem = malformation(bytes);
                if (!problem.empty() && problems_.size() < 20)
                    problems_.push_back("output " + std::to_string(device) + ": " + problem);
            }
        }
        ports_.clearSent();
    }
    const std::vector<std::string>& problems() const { return problems_; }
    long messages() const { return messages_; }

private:
    CapturingMidiPorts& ports_;
    std::vector<std::string> problems_;
    long messages_ = 0;
};

// Sensor-like: every millisecond each key either holds a touch that moves
// (one to three fingers, sliding along and rocking across the key) or is
// released; touches last 20-400 ms with 5-150 ms gaps.
void sensorThread(StressRig& rig, const std::atomic<bool>& stop) {
    std::mt19937 random(1);
    struct KeyState {
        bool touched = false;
        int remainingMs = 0;
        int fingers = 1;
        double phase = 0.0;
    };
    std::array<KeyState, kTouchedKeys.size()> keys{};
    for (std::size_t k = 0; k < keys.size(); ++k) {
        keys[k].remainingMs = 1 + static_cast<int>(random() % 50);
        keys[k].phase = 0.7 * static_cast<double>(k);
    }
    const float sizes[3] = {0.4f, 0.3f, 0.2f};

    while (!stop.load()) {
        const double t = juce::Time::getMillisecondCounterHiRes() * 0.001;
        for (std::size_t k = 0; k < keys.size(); ++k) {
            KeyState& key = keys[k];
            PianoKey* const pianoKey = rig.keyboard.key(kTouchedKeys[k]);
            if (--key.remainingMs <= 0) {
                key.touched = !key.touched;
                key.remainingMs = key.touched ? 20 + static_cast<int>(random() % 380)
                                              : 5 + static_cast<int>(random() % 145);
                key.fingers = 1 + static_cast<int>(random() % 3);
                if (!key.touched) {
                    const PianoKeyboard::KeyDataScope sl(rig.keyboard);
                    pianoKey->touchOff(rig.keyboard.currentTimestamp());
                }
            }
            if (!key.touched)
                continue;
            // A finger is added or lifted now and then during a touch.
            if (random() % 64 == 0)
                key.fingers = 1 + static_cast<int>(random() % 3);
            const double w = 2.0 * juce::MathConstants<double>::pi;
            float locs[3];
            locs[0] = static_cast<float>(0.3 + 0.25 * std::sin(w * 1.5 * t + key.phase));
            locs[1] = static_cast<float>(0.65 + 0.05 * std::sin(w * 6.0 * t + key.phase));
            locs[2] = static_cast<float>(0.85 + 0.1 * std::sin(w * 0.7 * t));
            const float locH = static_cast<float>(0.5 + 0.4 * std::sin(w * 6.0 * t + key.phase));
            KeyTouchFrame frame(key.fingers, locs, sizes, locH, true);
            const PianoKeyboard::KeyDataScope sl(rig.keyboard);
            pianoKey->touchInsertFrame(frame, rig.keyboard.currentTimestamp());
            rig.frames.fetch_add(1, std::memory_order_relaxed);
        }
        juce::Thread::sleep(1);
    }
}

// MIDI-like: note-ons and note-offs on the touched keys and a few others,
// with now and then a damper pedal change, the pitch wheel, the mod wheel,
// channel pressure or polyphonic aftertouch.
void midiThread(StressRig& rig, const std::atomic<bool>& stop) {
    std::mt19937 random(2);
    std::vector<int> notes(kTouchedKeys.begin(), kTouchedKeys.end());
    notes.insert(notes.end(), kUntouchedNotes.begin(), kUntouchedNotes.end());
    std::set<int> sounding;

    while (!stop.load()) {
        const int note = notes[random() % notes.size()];
        if (sounding.count(note) != 0) {
            rig.midi(juce::MidiMessage::noteOff(1, note));
            sounding.erase(note);
        } else {
            rig.midi(
                juce::MidiMessage::noteOn(1, note, static_cast<juce::uint8>(1 + random() % 127)));
            sounding.insert(note);
        }
        switch (random() % 16) {
        case 0:
            rig.midi(juce::MidiMessage::controllerEvent(1, 64, random() % 2 == 0 ? 0 : 127));
            break;
        case 1:
            rig.midi(juce::MidiMessage::pitchWheel(1, static_cast<int>(random() % 16384)));
            break;
        case 2:
            rig.midi(juce::MidiMessage::controllerEvent(1, 1, static_cast<int>(random() % 128)));
            break;
        case 3:
            rig.midi(juce::MidiMessage::channelPressureChange(1, static_cast<int>(random() % 128)));
            break;
        case 4:
            rig.midi(
                juce::MidiMessage::aftertouchChange(1, note, static_cast<int>(random() % 128)));
            break;
        default:
            break;
        }
        juce::Thread::sleep(1 + static_cast<int>(random() % 4));
    }
}

// A command for a factory of the zone, through the zone's "/mapping/" path.
void sendMappingCommand(MidiKeyboardSegment& zone, const std::string& shortName,
                        const char* command, int argument) {
    lo_message message = lo_message_new();
    lo_message_add_int32(message, argument);
    const std::string path = "/mapping/" + shortName + command;
    std::unique_ptr<OscMessage> reply(
        zone.handleControlMessage(path.c_str(), "i", 1, lo_message_get_argv(message), message));
    lo_message_free(message);
}

// Changes a setting of the factory's own type.
void changeTypeSetting(MappingFactory* factory, std::mt19937& random) {
    const int choice = static_cast<int>(random() % 4);
    if (auto* control = dynamic_cast<SonatileControlMappingFactory*>(factory)) {
        if (choice == 0)
            control->setController(static_cast<int>(random() % 131));
        else if (choice == 1)
            control->setInputParameter(1 + static_cast<int>(random() % 5));
        else if (choice == 2)
            control->setInputType(1 + static_cast<int>(random() % 3));
        else
            control->setDirection(1 + static_cast<int>(random() % 3));
    } else if (auto* vibrato = dynamic_cast<SonatileVibratoMappingFactory*>(factory)) {
        if (choice == 0)
            vibrato->setVibratoControl(random() % 2 == 0 ? 128 : static_cast<int>(random() % 128));
        else
            vibrato->setVibratoRange(0.5f + static_cast<float>(random() % 4));
    } else if (auto* bend = dynamic_cast<SonatilePitchBendMappingFactory*>(factory)) {
        if (choice == 0)
            bend->setBendFixedEndpoints(0.1f, 0.05f);
        else if (choice == 1)
            bend->setBendVariableEndpoints();
        else
            bend->setBendRange(1.0f + static_cast<float>(random() % 12));
    } else if (auto* division = dynamic_cast<SonatileKeyDivisionMappingFactory*>(factory)) {
        if (choice < 2)
            division->setTuning(
                static_cast<int>(random() % SonatileKeyDivisionMappingFactory::kNumTunings));
        else
            division->setRetrigger(random() % 2 == 0);
    } else if (auto* multi = dynamic_cast<SonatileMultiFingerTriggerMappingFactory*>(factory)) {
        if (choice == 0)
            multi->setNumTouchesForTrigger(2 + static_cast<int>(random() % 2));
        else if (choice == 1)
            multi->setNumConsecutiveTapsForTrigger(1 + static_cast<int>(random() % 2));
        else
            multi->setTriggerOnNoteNum(static_cast<int>(random() % 128) - 1);
    } else if (auto* release = dynamic_cast<SonatileReleaseAngleMappingFactory*>(factory)) {
        if (choice < 2)
            release->setConfiguration(static_cast<int>(random() % 2));
        else
            release->setWindowSizeMilliseconds(20.0f + static_cast<float>(random() % 80));
    }
}

// GUI-like: edits the zones the way the zone panel, the mapping list and the
// preset menu do, a few hundred times per second.
void guiThread(StressRig& rig, const std::atomic<bool>& stop) {
    std::mt19937 random(3);
    while (!stop.load()) {
        MidiKeyboardSegment& zone = *rig.zones[random() % rig.zones.size()];
        const std::vector<MappingFactory*> factories = zone.mappingFactories();
        MappingFactory* const someFactory =
            factories.empty() ? nullptr : factories[random() % factories.size()];

        if (random() % 128 == 0) {
            // Replace the zone with a new one of the same number and range,
            // as deleting a zone tab and adding it again does.
            const int number = zone.outputPort();
            const int lowest = zone.noteMin();
            const int highest = zone.noteMax();
            rig.controller->removeSegment(&zone);
            MidiKeyboardSegment* replacement = rig.controller->addSegment(number);
            replacement->setNoteRange(lowest, highest);
            replacement->setPolyphony(kMaxPolyphony);
            replacement->setModePolyphonic();
            replacement->setVoiceStealingEnabled(true);
            for (int type = 0; type < MidiKeyboardSegment::kNumMappingTypes; ++type)
                replacement->addMappingFactory(replacement->createMappingFactory(type), true);
            for (auto& slot : rig.zones)
                if (slot == &zone)
                    slot = replacement;
            rig.zoneReplacements.fetch_add(1);
            continue;
        }

        switch (random() % 14) {
        case 0:
        case 1:
        case 2:
            if (factories.size() < kMaxFactoriesPerZone)
                if (MappingFactory* factory = zone.createMappingFactory(
                        static_cast<int>(random() % MidiKeyboardSegment::kNumMappingTypes)))
                    zone.addMappingFactory(factory, true);
            break;
        case 3:
        case 4:
            if (someFactory != nullptr)
                zone.removeMappingFactory(someFactory);
            break;
        case 5:
        case 6:
            if (someFactory != nullptr)
                changeTypeSetting(someFactory, random);
            break;
        case 7:
            if (someFactory != nullptr)
                someFactory->setBypassed(random() % 2 == 0);
            break;
        case 8:
            if (someFactory != nullptr)
                sendMappingCommand(zone, someFactory->getShortName(),
                                   random() % 2 == 0 ? "/set-bypass" : "/set-active-notes",
                                   random() % 2 == 0 ? 0 : 0xFFF);
            break;
        case 9:
            zone.splitter().setBypassed(random() % 4 == 0);
            break;
        case 10:
            if (random() % 3 == 0)
                zone.setModeMonophonic();
            else
                zone.setModePolyphonic();
            break;
        case 11:
            zone.setPolyphony(1 + static_cast<int>(random() % kMaxPolyphony));
            zone.setUsesKeyboardMidiControllers(random() % 2 == 0);
            zone.setUsesKeyboardPitchWheel(random() % 2 == 0);
            break;
        case 12: {
            // Save and reload the zone, as loading a preset does.
            const std::unique_ptr<juce::XmlElement> preset = zone.getPreset();
            zone.loadPreset(*preset);
            break;
        }
        default: {
            // What the mapping list polls.
            const std::unique_ptr<juce::XmlElement> all = rig.controller->segmentsXml();
            for (MappingFactory* factory : factories) {
                factory->bypassState();
                factory->activeMappingNotes();
                factory->getShortName();
            }
            break;
        }
        }
        rig.edits.fetch_add(1);
        juce::Thread::sleep(static_cast<int>(random() % 3));
    }
}

bool noMappingLeft(StressRig& rig) {
    for (MidiKeyboardSegment* zone : rig.zones)
        for (MappingFactory* factory : zone->mappingFactories())
            if (!factory->activeMappingNotes().empty())
                return false;
    return true;
}

std::string mappingsLeft(StressRig& rig) {
    std::ostringstream out;
    for (std::size_t z = 0; z < rig.zones.size(); ++z)
        for (MappingFactory* factory : rig.zones[z]->mappingFactories())
            for (const int note : factory->activeMappingNotes())
                out << "zone " << z << " " << factory->getShortName() << " note " << note << "; ";
    return out.str();
}

TEST(MappingConcurrencyStressTest, SensorMidiAndGuiThreadsTogetherLeaveNoMappingBehind) {
    StressRig rig;
    // Every type is present from the start; the GUI thread changes the set.
    for (MidiKeyboardSegment* zone : rig.zones)
        for (int type = 0; type < MidiKeyboardSegment::kNumMappingTypes; ++type)
            zone->addMappingFactory(zone->createMappingFactory(type), true);

    OutputChecker checker(rig.ports);
    const double seconds = stressSeconds();
    {
        StressThread sensor([&rig](const std::atomic<bool>& stop) { sensorThread(rig, stop); });
        StressThread midi([&rig](const std::atomic<bool>& stop) { midiThread(rig, stop); });
        StressThread gui([&rig](const std::atomic<bool>& stop) { guiThread(rig, stop); });

        const double end = juce::Time::getMillisecondCounterHiRes() + seconds * 1000.0;
        while (juce::Time::getMillisecondCounterHiRes() < end) {
            juce::Thread::sleep(50);
            checker.check();
        }
        gui.stopAndJoin();
        midi.stopAndJoin();
        sensor.stopAndJoin();
    }
    std::cout << "Stress run of " << seconds << " s: " << rig.frames.load() << " touch frames, "
              << rig.midiMessages.load() << " MIDI messages in, " << rig.edits.load()
              << " zone edits, " << rig.zoneReplacements.load() << " zone replacements, "
              << checker.messages() << " MIDI messages out" << std::endl;
    EXPECT_GT(rig.frames.load(), 0);
    EXPECT_GT(rig.midiMessages.load(), 0);
    EXPECT_GT(rig.edits.load(), 0);

    // Release every touch; then play every note once more in polyphonic
    // mode with the damper up. Mode changes and channel-set rebuilds do not
    // send note-offs, so a key may still believe its note is on; a fresh
    // note-on and note-off brings it back in step.
    for (const int note : kTouchedKeys) {
        const PianoKeyboard::KeyDataScope sl(rig.keyboard);
        rig.keyboard.key(note)->touchOff(rig.keyboard.currentTimestamp());
    }
    for (MidiKeyboardSegment* zone : rig.zones) {
        zone->setUsesKeyboardMidiControllers(false);
        zone->setPolyphony(kMaxPolyphony);
        zone->setModePolyphonic();
    }
    std::vector<int> allNotes(kTouchedKeys.begin(), kTouchedKeys.end());
    allNotes.insert(allNotes.end(), kUntouchedNotes.begin(), kUntouchedNotes.end());
    for (const int note : allNotes) {
        rig.midi(juce::MidiMessage::noteOn(1, note, static_cast<juce::uint8>(64)));
        rig.midi(juce::MidiMessage::noteOff(1, note));
    }

    for (const int note : allNotes) {
        EXPECT_FALSE(rig.keyboard.key(note)->midiNoteIsOn()) << "note " << note;
        EXPECT_FALSE(rig.keyboard.key(note)->touchIsActive()) << "note " << note;
    }
    // Release angle mappings finish their work after the note before they go.
    EXPECT_TRUE(waitUntil([&rig] { return noMappingLeft(rig); })) << mappingsLeft(rig);

    // With every factory gone, no converter may be left holding a reference.
    for (MidiKeyboardSegment* zone : rig.zones) {
        zone->removeAllMappingFactories();
        for (int controller = 0; controller < MidiKeyboardSegment::kNumControllers; ++controller)
            EXPECT_EQ(zone->converter(controller), nullptr) << "controller " << controller;
    }

    checker.check();
    EXPECT_GT(checker.messages(), 0);
    for (const std::string& problem : checker.problems())
        ADD_FAILURE() << problem;
}

} // namespace
