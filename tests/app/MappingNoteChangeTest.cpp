// Notes the mappings play themselves (a multi-finger trigger's note, a key
// division re-strike) held across the changes that end a zone's notes: each
// note-on that left the program is ended by exactly one note-off of the same
// channel and note number on the output it went to.

#include "app/ControllerTestSupport.h"
#include "app/ZoneChangeCases.h"
#include "keyboard/KeyTouchFrame.h"
#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "mappings/ZoneRig.h"
#include "mappings/keydivision/SonatileKeyDivisionMappingFactory.h"
#include "mappings/multifinger/SonatileMultiFingerTriggerMappingFactory.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using zone_changes::Bytes;
constexpr int kKey = 60;

enum class Kind { TriggerOtherNote, TriggerOwnNote, DivisionRetrigger };

const char* kindName(Kind kind) {
    switch (kind) {
    case Kind::TriggerOtherNote:
        return "TriggerOtherNote";
    case Kind::TriggerOwnNote:
        return "TriggerOwnNote";
    default:
        return "DivisionRetrigger";
    }
}

struct Change {
    const char* name;
    std::function<void(zone_changes::Session&, MappingFactory*)> apply;
    bool zoneGoes = false;
    bool mappingGoes = false;
};

void PrintTo(const Change& c, std::ostream* out) {
    *out << c.name;
}

const Change kChanges[] = {
    {"OutputPort", [](zone_changes::Session& s, MappingFactory*) { s.rig().selectOutput(0, 1); }},
    {"OutputClosed",
     [](zone_changes::Session& s, MappingFactory*) { s.controller().clearZoneMidiOutput(0); }},
    {"ZoneNumber", [](zone_changes::Session& s, MappingFactory*) { s.zone().setOutputPort(5); }},
    {"Mode",
     [](zone_changes::Session& s, MappingFactory*) {
         zone_changes::setMode(s.zone(), MidiKeyboardSegment::ModeOff);
     }},
    {"MappingDeleted",
     [](zone_changes::Session& s, MappingFactory* f) { s.zone().removeMappingFactory(f); }, false,
     true},
    {"PresetLoad",
     [](zone_changes::Session& s, MappingFactory*) {
         const juce::File preset = zone_changes::presetWith(s, "outputTransposition", 5);
         EXPECT_TRUE(s.controller().loadPresetFile(preset));
     },
     false, true}, // the preset's factories replace the zone's
    {"ZoneDelete",
     [](zone_changes::Session& s, MappingFactory*) {
         MidiKeyboardSegment* zone = &s.zone();
         ASSERT_TRUE(s.controller().midiInputController().removeSegment(zone));
     },
     true},
    {"Quit", [](zone_changes::Session& s, MappingFactory*) { s.rig().quit(); }, true},
};

class MappingNoteChangeTest : public ::testing::TestWithParam<std::tuple<Kind, Change>> {
protected:
    void touch(std::initializer_list<float> positions) {
        std::vector<float> locs(positions);
        std::vector<float> sizes(locs.size(), 0.5f);
        KeyTouchFrame frame(static_cast<int>(locs.size()), locs.data(), sizes.data(), 0.5f, true);
        PianoKeyboard& keyboard = controller_->keyboard();
        const PianoKeyboard::KeyDataScope sl(keyboard);
        keyboard.key(kKey)->touchInsertFrame(frame, time_ += 0.005);
    }
    void touchOff() {
        PianoKeyboard& keyboard = controller_->keyboard();
        const PianoKeyboard::KeyDataScope sl(keyboard);
        keyboard.key(kKey)->touchOff(time_ += 0.005);
    }
    // One finger, then two: the trigger fires on the second two-finger
    // frame; the division re-strikes for a new finger on the other segment.
    void strike(Kind kind, float secondFinger) {
        touch({0.2f});
        touch({0.2f, secondFinger});
        touch({0.2f, secondFinger});
        if (kind == Kind::DivisionRetrigger && division_ != nullptr) {
            // A forced resend travels behind the re-strike on the mapping
            // thread: once the new finger's segment is reported after it,
            // the re-strike has gone out.
            const int segment = secondFinger < 0.5f ? 0 : 1;
            const std::size_t seen = segments_->messages("/sonatiles/keysegment").size();
            division_->unmuteMapping(kKey, true);
            ASSERT_TRUE(zone_rig::waitUntil([&] {
                const auto reported = segments_->messages("/sonatiles/keysegment");
                return reported.size() > seen && reported.back().ints.size() == 2 &&
                       reported.back().ints[1] == segment;
            }));
        }
    }

    MainApplicationController* controller_ = nullptr;
    SonatileKeyDivisionMappingFactory* division_ = nullptr;
    std::unique_ptr<zone_rig::MessageRecorder> segments_;
    Timestamp time_ = 10.0;
};

TEST_P(MappingNoteChangeTest, EveryNoteOnGetsExactlyOneNoteOff) {
    const Kind kind = std::get<0>(GetParam());
    const Change& change = std::get<1>(GetParam());
    TempFolder folder;
    zone_changes::CapturedRig rig(folder.path(), true);
    zone_changes::Session s(rig, folder.path());
    controller_ = rig.controller();
    rig.selectOutput(0, 0);
    ASSERT_TRUE(rig.selectInput(0));
    zone_changes::setMode(s.zone(), MidiKeyboardSegment::ModePassThrough);

    MappingFactory* factory = nullptr;
    if (kind == Kind::DivisionRetrigger) {
        division_ = new SonatileKeyDivisionMappingFactory(controller_->keyboard(), s.zone());
        division_->setRetrigger(true);
        factory = division_;
        segments_ = std::make_unique<zone_rig::MessageRecorder>(
            controller_->keyboard(), std::initializer_list<const char*>{"/sonatiles/keysegment"});
    } else {
        auto* trigger =
            new SonatileMultiFingerTriggerMappingFactory(controller_->keyboard(), s.zone());
        if (kind == Kind::TriggerOtherNote)
            trigger->setTriggerOnNoteNum(50);
        factory = trigger;
    }
    s.zone().addMappingFactory(factory, true);

    touch({0.2f});
    s.hold(kKey);
    strike(kind, 0.8f);
    const std::vector<Bytes> before = rig.notesAt(0);
    ASSERT_EQ(before.size(), 2u) << "the mapping did not play its note";

    // The recorder listens to the program's hub, which quitting takes away.
    if (change.zoneGoes)
        segments_.reset();
    change.apply(s, factory);
    if (change.mappingGoes || change.zoneGoes)
        division_ = nullptr;
    if (!change.zoneGoes) {
        // Struck again after the change, then the key and its touch end.
        strike(kind, 0.2f);
        s.releaseAll();
        touchOff();
        EXPECT_TRUE(
            zone_rig::waitUntil([&] { return zone_changes::notesSounding(*controller_) == 0; }));
    }
    segments_.reset();

    for (int output = 0; output < 2; ++output) {
        SCOPED_TRACE("output " + std::to_string(output));
        // A note a mapping strikes again while it sounds is a second
        // note-on of it, which its one note-off ends; nothing else may
        // differ.
        int restrikes = 0;
        for (const std::string& fault : sounding_notes::pairingFaults(rig.notesAt(output))) {
            EXPECT_EQ(fault.rfind("note-on while sounding: channel 0 note ", 0), 0u) << fault;
            ++restrikes;
        }
        if (output == 0 && kind != Kind::TriggerOtherNote) {
            EXPECT_GE(restrikes, 1) << "the key's note was not struck again";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, MappingNoteChangeTest,
                         ::testing::Combine(::testing::Values(Kind::TriggerOtherNote,
                                                              Kind::TriggerOwnNote,
                                                              Kind::DivisionRetrigger),
                                            ::testing::ValuesIn(kChanges)),
                         [](const auto& info) {
                             return std::string(kindName(std::get<0>(info.param))) +
                                    std::get<1>(info.param).name;
                         });

} // namespace
