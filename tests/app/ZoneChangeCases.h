#pragma once

// Changes made to a zone while its notes sound, as a table that runs against
// any program rig (captured ports, or a real JACK server): each case holds
// notes, makes the change, releases the keys and plays one note more, and
// every note-on that left the program must have been ended by exactly one
// note-off of the same channel and note number on the same output. The keys
// are played on a MIDI keyboard, or touched in standalone mode: by the sensor
// device, or by another program through the OSC emulator.

#include "WaitUntil.h"
#include "app/ControllerTestSupport.h"
#include "app/EngineParts.h"
#include "app/MainApplicationController.h"
#include "device/SonatileOscEmulator.h"
#include "keyboard/KeyTouchFrame.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "midi/MidiInputController.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/SoundingNotes.h"
#include "osc/OscUdpTestSupport.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <lo/lo.h>

#include <array>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace zone_changes {

using Bytes = sounding_notes::Bytes;

// What the cases need of a running program with one zone (number 0): two
// keyboard inputs and two outputs whose messages can be read back.
class Rig {
public:
    virtual ~Rig() = default;
    // Null once the program has quit.
    virtual MainApplicationController* controller() = 0;
    // Makes output 0 or 1 the output of a zone number, ready to carry
    // messages.
    virtual void selectOutput(int zoneNumber, int which) = 0;
    // Makes keyboard input 0 or 1 the primary input; false when the rig has
    // no inputs of its own (the keyboard is then handed to the program).
    virtual bool selectInput(int which) = 0;
    // Plays a message on keyboard input 0 or 1 and returns once the program
    // has handled it. A message on an input that is not open is lost.
    virtual void play(int which, const juce::MidiMessage& message) = 0;
    // The note messages output 0 or 1 has carried.
    virtual std::vector<Bytes> notesAt(int which) = 0;
    // Ends the program as quitting does.
    virtual void quit() = 0;
};

// The program on captured ports: inputs "In A" and "In B", outputs "Out A"
// and "Out B" (devices 0 and 1). Without inputs of its own, the keyboard is
// handed to the input controller directly, as a rig on other ports does.
class CapturedRig : public Rig {
public:
    CapturedRig(const juce::File& folder, bool ownInputs)
        : rig_(folder), journal_(rig_.ports->journal()), ownInputs_(ownInputs) {}

    MainApplicationController* controller() override { return rig_.controller.get(); }
    void selectOutput(int zoneNumber, int which) override {
        rig_->selectZoneMidiOutput(zoneNumber, which);
    }
    bool selectInput(int which) override {
        if (!ownInputs_)
            return false;
        rig_->selectMidiInput(which, true);
        return rig_->primaryMidiInputId() == which;
    }
    void play(int which, const juce::MidiMessage& message) override {
        if (rig_.controller == nullptr)
            return;
        // A key on a keyboard that is no longer open goes nowhere.
        if (ownInputs_)
            rig_.ports->inject(which, message);
        else
            rig_->midiInputController().handleIncomingMidiMessage(nullptr, message);
    }
    std::vector<Bytes> notesAt(int which) override {
        return sounding_notes::notesIn(journal_->sent(which));
    }
    void quit() override { rig_.controller.reset(); }

private:
    ControllerRig rig_;
    std::shared_ptr<CapturingMidiPorts::Journal> journal_;
    bool ownInputs_;
};

inline int notesSounding(MainApplicationController& controller) {
    for (const auto& entry : controller.statusReport())
        if (entry.first == "notesSounding")
            return static_cast<int>(entry.second);
    return -1;
}

inline void setMode(MidiKeyboardSegment& zone, int mode) {
    switch (mode) {
    case MidiKeyboardSegment::ModePassThrough:
        zone.setModePassThrough();
        break;
    case MidiKeyboardSegment::ModeMonophonic:
        zone.setModeMonophonic();
        break;
    case MidiKeyboardSegment::ModePolyphonic:
        zone.setModePolyphonic();
        break;
    case MidiKeyboardSegment::ModeMpe:
        zone.setModeMpe();
        break;
    default:
        zone.setModeOff();
        break;
    }
}

inline const char* modeName(int mode) {
    switch (mode) {
    case MidiKeyboardSegment::ModePassThrough:
        return "PassThrough";
    case MidiKeyboardSegment::ModeMonophonic:
        return "Monophonic";
    case MidiKeyboardSegment::ModePolyphonic:
        return "Polyphonic";
    case MidiKeyboardSegment::ModeMpe:
        return "Mpe";
    default:
        return "Off";
    }
}

// How the keys are played: on a MIDI keyboard; by touches the sensor device
// reports (standalone mode, where a touch plays its key on channel 1 with
// velocity 64); or by touches another program sends the OSC emulator over
// UDP (standalone mode too).
enum class Player { Midi, Touches, EmulatedTouches };

inline const char* playerName(Player player) {
    switch (player) {
    case Player::Touches:
        return "Touches";
    case Player::EmulatedTouches:
        return "EmulatedTouches";
    default:
        return "Midi";
    }
}

// Touches keys of a running program in standalone mode, as the sensor device
// does (a frame or a touch-off given to the key under the key-data lock) or
// as another program does through the emulator ("/sonatiles/emulation0/note"
// N "/1" over UDP to the program's OSC port). Each returns once the key has
// taken the touch.
class Toucher {
public:
    Toucher(MainApplicationController& controller, Player player)
        : controller_(controller), player_(player) {
        controller_.enterStandaloneMode();
        if (player_ != Player::EmulatedTouches)
            return;
        for (int attempt = 0; attempt < 5 && !controller_.oscReceiver().isListening(); ++attempt) {
            controller_.setOscReceivePort(osctest::freeUdpPort());
            controller_.setOscReceiveEnabled(true);
        }
        EXPECT_TRUE(controller_.oscReceiver().isListening()) << "no OSC port for the emulator";
        address_ =
            lo_address_new("127.0.0.1", std::to_string(controller_.oscReceiver().port()).c_str());
    }
    ~Toucher() {
        if (address_ != nullptr)
            lo_address_free(address_);
    }
    Toucher(const Toucher&) = delete;
    Toucher& operator=(const Toucher&) = delete;

    void touch(int note, bool down) {
        if (player_ == Player::EmulatedTouches)
            emulate(note, down);
        else
            sense(note, down);
    }

private:
    void sense(int note, bool down) {
        PianoKeyboard& keyboard = controller_.keyboard();
        const PianoKeyboard::KeyDataScope sl(keyboard);
        PianoKey* key = keyboard.key(note);
        ASSERT_NE(key, nullptr);
        if (!down) {
            key->touchOff(keyboard.currentTimestamp());
            return;
        }
        const float position = 0.5f;
        const float size = 1.0f;
        const bool black = ((1 << (note % 12)) & 0x54A) != 0; // C#, D#, F#, G#, A#
        KeyTouchFrame frame(1, &position, &size, -1.0f, !black);
        key->touchInsertFrame(frame, keyboard.currentTimestamp());
    }

    // A finger is lifted with the path it was put down with, as the other
    // program knows nothing of the notes the emulator makes of its paths.
    void emulate(int note, bool down) {
        ASSERT_NE(address_, nullptr);
        SonatileOscEmulator& emulator = controller_.emulator();
        std::string& path = paths_[static_cast<std::size_t>(note)];
        if (down) {
            const int offset = note - emulator.lowestMidiNote();
            ASSERT_GE(offset, 0);
            path = "/sonatiles/emulation0/note" + std::to_string(offset) + "/1";
            lo_send(address_, path.c_str(), "ff", 0.5f, 0.5f);
        } else {
            ASSERT_FALSE(path.empty()) << "note " << note << " was not touched";
            lo_send(address_, (path + "/z").c_str(), "i", 0);
        }
        // The emulator changes its frame and gives it to the key under the
        // key-data lock, which frame() takes: once it shows the change, the
        // key and the zones have handled it.
        EXPECT_TRUE(test_support::waitUntil(
            [&] { return emulator.frame(note).count == (down ? 1 : 0); }, kWaitMs))
            << "the emulator did not take the touch of note " << note;
    }

    // One datagram on the loopback interface: far longer than it takes on a
    // loaded machine under ThreadSanitizer, short enough that a touch lost
    // for each of a case's keys fails before the test's time is up.
    static constexpr int kWaitMs = 30000;

    MainApplicationController& controller_;
    Player player_;
    lo_address address_ = nullptr;
    std::array<std::string, 128> paths_; // the path each note was touched with
};

// The keys held across a change, and the keyboard they came from.
class Session {
public:
    Session(Rig& rig, const juce::File& folder, Player player = Player::Midi)
        : rig_(rig), folder_(folder), player_(player) {
        if (player_ != Player::Midi)
            toucher_ = std::make_unique<Toucher>(controller(), player_);
    }

    Rig& rig() { return rig_; }
    MainApplicationController& controller() { return *rig_.controller(); }
    MidiKeyboardSegment& zone() { return *controller().zone(0); }
    const juce::File& folder() const { return folder_; }

    // A touched key plays on channel 1, whatever the channel asked.
    void hold(int note, int channel = 1) {
        if (toucher_ != nullptr)
            toucher_->touch(note, true);
        else
            rig_.play(input_, juce::MidiMessage::noteOn(channel, note, juce::uint8(kHeldVelocity)));
        held_.emplace_back(input_, std::make_pair(channel, note));
    }
    // Later keys come from another keyboard; the held ones stay where they
    // were played.
    void useInput(int which) { input_ = which; }
    void releaseAll() {
        for (const auto& key : held_) {
            if (toucher_ != nullptr)
                toucher_->touch(key.second.second, false);
            else
                rig_.play(key.first,
                          juce::MidiMessage::noteOff(key.second.first, key.second.second));
        }
        held_.clear();
    }
    // One key struck and released after the change. A keyboard's has a
    // velocity of its own, a touch's (always velocity 64) a note number that
    // no held key is sent as, whatever the case transposes.
    void playAfter() {
        if (toucher_ != nullptr) {
            const MidiKeyboardSegment* zone = controller().zone(0);
            afterSentNote_ =
                kTouchedAfterNote + (zone != nullptr ? zone->outputTransposition() : 0);
            toucher_->touch(kTouchedAfterNote, true);
            toucher_->touch(kTouchedAfterNote, false);
            return;
        }
        rig_.play(input_, juce::MidiMessage::noteOn(1, kAfterNote, juce::uint8(kAfterVelocity)));
        rig_.play(input_, juce::MidiMessage::noteOff(1, kAfterNote));
    }
    // Whether a note-on that left the program is the key played after the
    // change.
    bool isAfterNoteOn(const Bytes& m) const {
        if (!sounding_notes::isNoteOn(m))
            return false;
        return toucher_ != nullptr ? m[1] == afterSentNote_ : m[2] == kAfterVelocity;
    }

    static constexpr int kHeldVelocity = 100;
    static constexpr int kAfterVelocity = 33;
    static constexpr int kAfterNote = 72;
    static constexpr int kTouchedAfterNote = 83;

private:
    Rig& rig_;
    juce::File folder_;
    Player player_;
    std::unique_ptr<Toucher> toucher_;
    int input_ = 0;
    int afterSentNote_ = -1;
    std::vector<std::pair<int, std::pair<int, int>>> held_; // (input, (channel, note))
};

struct Case {
    const char* name;
    // Made while 60 (channel 1), 64 (channel 2) and 67 (channel 1) are held.
    std::function<void(Session&)> change;
    // How many note-ons the key played after the change sends (all outputs).
    int afterNoteOns;
    bool needsInputs = false;
    bool quits = false;
    // How many note-ons the key touched after the change sends, when the
    // keys are touched (-1: afterNoteOns).
    int touchedAfterNoteOns = -1;
};

inline void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

// A saved preset of the current zones, with one setting of the zone changed.
inline juce::File presetWith(Session& s, const char* key, int value) {
    const juce::File file = s.folder().getChildFile("changed.snpreset");
    EXPECT_TRUE(s.controller().savePresetFile(file));
    auto xml = juce::parseXML(file);
    EXPECT_NE(xml, nullptr);
    if (xml == nullptr)
        return file;
    for (auto* segments : xml->getChildWithTagNameIterator("KeyboardSegments"))
        for (auto* segment : segments->getChildWithTagNameIterator("Segment"))
            if (auto* properties = segment->getChildByName("Properties"))
                for (auto* entry : properties->getChildWithTagNameIterator("VALUE"))
                    if (entry->getStringAttribute("name") == key)
                        entry->setAttribute("val", value);
    EXPECT_TRUE(xml->writeTo(file));
    return file;
}

inline std::vector<Case> cases() {
    using Zone = MidiKeyboardSegment;
    return {
        // Every mode in turn, a key more held in each.
        {"EveryMode",
         [](Session& s) {
             const int modes[] = {Zone::ModeMonophonic,  Zone::ModePolyphonic, Zone::ModeOff,
                                  Zone::ModePassThrough, Zone::ModePolyphonic, Zone::ModeMpe};
             // Keys not held yet: a polyphonic zone would strike them again.
             const int notes[] = {62, 63, 65, 66, 68, 70};
             for (std::size_t i = 0; i < std::size(modes); ++i) {
                 setMode(s.zone(), modes[i]);
                 s.hold(notes[i]);
             }
         },
         1},
        // Another octave of keys under the sensor (and the emulator): a
        // touch's lift names another key now.
        {"SensorLowestNote",
         [](Session& s) {
             s.controller().setSensorLowestMidiNote(36);
             s.hold(62);
         },
         1},
        {"Transposition",
         [](Session& s) {
             s.zone().setOutputTransposition(7);
             s.hold(62);
             s.zone().setOutputTransposition(-12);
         },
         1},
        {"RangeAwayFromTheKeys", [](Session& s) { s.zone().setNoteRange(0, 20); }, 0},
        {"RangeOverPartOfTheKeys",
         [](Session& s) {
             s.zone().setNoteRange(66, 127);
             s.hold(69);
         },
         1},
        // Touches play on no input channel: the mask does not apply to them.
        {"InputChannels", [](Session& s) { s.zone().setChannelMask(1 << 2); }, 0, false, false, 1},
        // "/set-midi-channels" 5 8.
        {"OutputChannels",
         [](Session& s) {
             s.zone().setOutputChannelLowest(4);
             s.zone().setPolyphony(4);
             s.hold(62);
         },
         1},
        {"Polyphony",
         [](Session& s) {
             s.zone().setPolyphony(1);
             s.hold(62);
         },
         1},
        {"OutputPort",
         [](Session& s) {
             s.rig().selectOutput(0, 1);
             s.hold(62);
         },
         1},
        {"OutputClosed", [](Session& s) { s.controller().clearZoneMidiOutput(0); }, 0},
        // The zone's number keys its output: a zone renumbered (as a preset
        // does) has none.
        {"ZoneNumber",
         [](Session& s) {
             s.zone().setOutputPort(5);
             s.hold(62);
         },
         0},
        {"Input",
         [](Session& s) {
             ASSERT_TRUE(s.rig().selectInput(1));
             s.useInput(1);
             s.hold(62);
         },
         1, true},
        {"PresetLoad",
         [](Session& s) {
             const juce::File preset = presetWith(s, "outputTransposition", 5);
             EXPECT_TRUE(s.controller().loadPresetFile(preset));
             s.hold(62);
         },
         1},
        {"ZoneDelete",
         [](Session& s) {
             MidiKeyboardSegment* zone = &s.zone();
             ASSERT_TRUE(s.controller().midiInputController().removeSegment(zone));
         },
         0},
        {"Quit", [](Session& s) { s.rig().quit(); }, 0, false, true},
    };
}

// The cases that run with touched keys too: those that need no keyboard
// inputs.
inline std::vector<Case> touchCases() {
    std::vector<Case> touched;
    for (const Case& c : cases())
        if (!c.needsInputs)
            touched.push_back(c);
    return touched;
}

// Sets the zone up in a mode, holds the keys, makes the change, releases
// them and checks both outputs.
inline void run(Rig& rig, const juce::File& folder, const Case& c, int mode,
                Player player = Player::Midi) {
    Session s(rig, folder, player);
    MainApplicationController& controller = s.controller();
    ASSERT_EQ(controller.zoneCount(), 1);
    rig.selectOutput(0, 0);
    if (c.needsInputs)
        ASSERT_TRUE(rig.selectInput(0));
    else
        rig.selectInput(0);
    setMode(s.zone(), mode);

    s.hold(60, 1);
    s.hold(64, 2);
    s.hold(67, 1);
    EXPECT_EQ(notesSounding(controller), 3);

    c.change(s);
    if (!c.quits) {
        s.releaseAll();
        s.playAfter();
        EXPECT_EQ(notesSounding(*rig.controller()), 0);
    }

    int afterNoteOns = 0;
    for (int output = 0; output < 2; ++output) {
        SCOPED_TRACE("output " + std::to_string(output));
        const std::vector<Bytes> notes = rig.notesAt(output);
        EXPECT_EQ(sounding_notes::pairingFaults(notes), std::vector<std::string>{});
        for (const Bytes& m : notes)
            if (s.isAfterNoteOn(m))
                ++afterNoteOns;
    }
    const bool touched = player != Player::Midi && c.touchedAfterNoteOns >= 0;
    EXPECT_EQ(afterNoteOns, touched ? c.touchedAfterNoteOns : c.afterNoteOns)
        << "the key played after the change";
}

} // namespace zone_changes
