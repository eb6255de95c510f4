// Changes made to a zone while its notes sound, through the controller with
// captured MIDI ports: no note is left without its note-off, whatever changes
// in between; and zones layered over the same keys each sound their own
// notes once.

#include "app/ControllerTestSupport.h"
#include "app/ZoneChangeCases.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using zone_changes::Bytes;

class ZoneChangeNotesTest : public ::testing::TestWithParam<std::tuple<zone_changes::Case, int>> {};

TEST_P(ZoneChangeNotesTest, EveryNoteOnGetsExactlyOneNoteOff) {
    TempFolder folder;
    zone_changes::CapturedRig rig(folder.path(), true);
    zone_changes::run(rig, folder.path(), std::get<0>(GetParam()), std::get<1>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Changes, ZoneChangeNotesTest,
                         ::testing::Combine(::testing::ValuesIn(zone_changes::cases()),
                                            ::testing::Values(MidiKeyboardSegment::ModePassThrough,
                                                              MidiKeyboardSegment::ModeMonophonic,
                                                              MidiKeyboardSegment::ModePolyphonic,
                                                              MidiKeyboardSegment::ModeMpe)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    zone_changes::modeName(std::get<1>(info.param));
                         });

// The same changes while the keys are touched in standalone mode, by the
// sensor device or through the OSC emulator: a touch's release ends its note
// as a keyboard's note-off does.
class ZoneChangeTouchesTest
    : public ::testing::TestWithParam<std::tuple<zone_changes::Case, int, zone_changes::Player>> {};

TEST_P(ZoneChangeTouchesTest, EveryNoteOnGetsExactlyOneNoteOff) {
    TempFolder folder;
    zone_changes::CapturedRig rig(folder.path(), true);
    zone_changes::run(rig, folder.path(), std::get<0>(GetParam()), std::get<1>(GetParam()),
                      std::get<2>(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ZoneChangeTouchesTest,
    ::testing::Combine(
        ::testing::ValuesIn(zone_changes::touchCases()),
        ::testing::Values(MidiKeyboardSegment::ModePassThrough, MidiKeyboardSegment::ModeMonophonic,
                          MidiKeyboardSegment::ModePolyphonic, MidiKeyboardSegment::ModeMpe),
        ::testing::Values(zone_changes::Player::Touches, zone_changes::Player::EmulatedTouches)),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) +
               zone_changes::modeName(std::get<1>(info.param)) +
               zone_changes::playerName(std::get<2>(info.param));
    });

// Two zones over the same keys, each to an output of its own.
struct LayerCase {
    const char* name;
    int modeA;
    int modeB;
    int lowestB; // zone B's first output channel (0-15)
};

void PrintTo(const LayerCase& c, std::ostream* out) {
    *out << c.name;
}

class LayeredZonesTest : public ::testing::TestWithParam<LayerCase> {};

TEST_P(LayeredZonesTest, EachZoneSoundsItsOwnNotesOnce) {
    const LayerCase& c = GetParam();
    TempFolder folder;
    zone_changes::CapturedRig rig(folder.path(), true);
    MainApplicationController& controller = *rig.controller();
    MidiKeyboardSegment* a = controller.zone(0);
    MidiKeyboardSegment* b = controller.addZone();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->outputPort(), 1);
    rig.selectOutput(0, 0);
    rig.selectOutput(1, 1);
    ASSERT_TRUE(rig.selectInput(0));
    zone_changes::setMode(*a, c.modeA);
    zone_changes::setMode(*b, c.modeB);
    b->setOutputChannelLowest(c.lowestB);
    b->setPolyphony(4);

    const int chord[] = {60, 64, 67};
    for (const int note : chord)
        rig.play(0, juce::MidiMessage::noteOn(1, note, juce::uint8(100)));
    EXPECT_EQ(zone_changes::notesSounding(controller), 6);
    for (const int note : chord)
        rig.play(0, juce::MidiMessage::noteOff(1, note));
    EXPECT_EQ(zone_changes::notesSounding(controller), 0);

    // What each zone sends, given its mode: passthrough keeps the keyboard's
    // channel 1, polyphonic takes the zone's channels from the lowest up.
    const auto expected = [](int mode, int lowest) {
        std::vector<Bytes> notes;
        const int chords[] = {60, 64, 67};
        for (int i = 0; i < 3; ++i) {
            const int channel = mode == MidiKeyboardSegment::ModePolyphonic ? lowest + i : 0;
            notes.push_back(midiBytes({0x90 | channel, chords[i], 100}));
        }
        for (int i = 0; i < 3; ++i) {
            const bool poly = mode == MidiKeyboardSegment::ModePolyphonic;
            const int channel = poly ? lowest + i : 0;
            notes.push_back(midiBytes({0x80 | channel, chords[i], poly ? 64 : 0}));
        }
        return notes;
    };
    EXPECT_EQ(rig.notesAt(0), expected(c.modeA, 0));
    EXPECT_EQ(rig.notesAt(1), expected(c.modeB, c.lowestB));
    for (int output = 0; output < 2; ++output)
        EXPECT_EQ(sounding_notes::pairingFaults(rig.notesAt(output)), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Layers, LayeredZonesTest,
    ::testing::Values(
        // Zone B on channels 5-8.
        LayerCase{"PassThroughWithPolyphonic", MidiKeyboardSegment::ModePassThrough,
                  MidiKeyboardSegment::ModePolyphonic, 4},
        // Both allocate from channel 1: each answers only its own note-ons.
        LayerCase{"PolyphonicWithPolyphonic", MidiKeyboardSegment::ModePolyphonic,
                  MidiKeyboardSegment::ModePolyphonic, 0},
        LayerCase{"PolyphonicOnOtherChannels", MidiKeyboardSegment::ModePolyphonic,
                  MidiKeyboardSegment::ModePolyphonic, 8}),
    [](const ::testing::TestParamInfo<LayerCase>& info) { return info.param.name; });

// Touches play notes in standalone mode; leaving it, their releases no longer
// reach the zones, so their notes end at once, and the keyboard's own notes
// sound on.
TEST(StandaloneNotesTest, LeavingStandaloneModeEndsTheTouchesNotes) {
    TempFolder folder;
    zone_changes::CapturedRig rig(folder.path(), true);
    MainApplicationController& controller = *rig.controller();
    rig.selectOutput(0, 0);
    ASSERT_TRUE(rig.selectInput(0));
    // A key announces its touch under the key-data lock, as every input
    // event is applied to the keys.
    const auto touch = [&controller](const char* path, int note) {
        const PianoKeyboard::KeyDataScope sl(controller.keyboard());
        controller.keyboard().sendMessage(path, "i", note);
    };
    controller.enterStandaloneMode();
    touch("/sonatiles/on", 60);
    touch("/sonatiles/on", 62);
    rig.play(0, juce::MidiMessage::noteOn(2, 64, juce::uint8(100)));
    EXPECT_EQ(zone_changes::notesSounding(controller), 3);

    controller.leaveStandaloneMode();
    EXPECT_EQ(zone_changes::notesSounding(controller), 1);
    touch("/sonatiles/off", 60);
    touch("/sonatiles/off", 62);
    rig.play(0, juce::MidiMessage::noteOff(2, 64));
    EXPECT_EQ(zone_changes::notesSounding(controller), 0);
    EXPECT_EQ(rig.notesAt(0),
              (std::vector<Bytes>{midiBytes({0x90, 60, 64}), midiBytes({0x90, 62, 64}),
                                  midiBytes({0x91, 64, 100}), midiBytes({0x80, 60, 64}),
                                  midiBytes({0x80, 62, 64}), midiBytes({0x81, 64, 0})}));
}

} // namespace
