#pragma once

// Changes made to a zone while its notes sound, as a table that runs against
// any program rig (captured ports, or a real JACK server): each case holds
// notes, makes the change, releases the keys and plays one note more, and
// every note-on that left the program must have been ended by exactly one
// note-off of the same channel and note number on the same output.

#include "app/ControllerTestSupport.h"
#include "app/MainApplicationController.h"
#include "midi/MidiInputController.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/SoundingNotes.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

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

// The keys held across a change, and the keyboard they came from.
class Session {
public:
    Session(Rig& rig, const juce::File& folder) : rig_(rig), folder_(folder) {}

    Rig& rig() { return rig_; }
    MainApplicationController& controller() { return *rig_.controller(); }
    MidiKeyboardSegment& zone() { return *controller().zone(0); }
    const juce::File& folder() const { return folder_; }

    void hold(int note, int channel = 1) {
        rig_.play(input_, juce::MidiMessage::noteOn(channel, note, juce::uint8(kHeldVelocity)));
        held_.emplace_back(input_, std::make_pair(channel, note));
    }
    // Later keys come from another keyboard; the held ones stay where they
    // were played.
    void useInput(int which) { input_ = which; }
    void releaseAll() {
        for (const auto& key : held_)
            rig_.play(key.first, juce::MidiMessage::noteOff(key.second.first, key.second.second));
        held_.clear();
    }
    // One key struck and released after the change, with a velocity of its
    // own so that its note-on can be told apart.
    void playAfter() {
        rig_.play(input_, juce::MidiMessage::noteOn(1, kAfterNote, juce::uint8(kAfterVelocity)));
        rig_.play(input_, juce::MidiMessage::noteOff(1, kAfterNote));
    }

    static constexpr int kHeldVelocity = 100;
    static constexpr int kAfterVelocity = 33;
    static constexpr int kAfterNote = 72;

private:
    Rig& rig_;
    juce::File folder_;
    int input_ = 0;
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
        {"InputChannels", [](Session& s) { s.zone().setChannelMask(1 << 2); }, 0},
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

// Sets the zone up in a mode, holds the keys, makes the change, releases
// them and checks both outputs.
inline void run(Rig& rig, const juce::File& folder, const Case& c, int mode) {
    Session s(rig, folder);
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
            if (sounding_notes::isNoteOn(m) && m[2] == Session::kAfterVelocity)
                ++afterNoteOns;
    }
    EXPECT_EQ(afterNoteOns, c.afterNoteOns) << "the key played after the change";
}

} // namespace zone_changes
