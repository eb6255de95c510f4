#include "midi/MidiKeyboardSegment.h"

#include "keyboard/PianoKeyboard.h"
#include "midi/MidiInputController.h"
#include "midi/MidiOutputRouter.h"

#include "midi/CapturingMidiPorts.h"
#include "midi/ZoneTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

using namespace zone_test;
using Bytes = CapturingMidiPorts::Bytes;
using ByteList = std::vector<Bytes>;

namespace {

// A registered parameter as a synthesizer expects it: select (101, 100),
// data entry MSB (6) and LSB (38, -1 for none), deselect (101 = 100 = 127).
ByteList rpn(int channel, int parameter, int msb, int lsb = -1) {
    const auto cc = [channel](int controller, int value) {
        return Bytes{static_cast<std::uint8_t>(0xB0 | channel),
                     static_cast<std::uint8_t>(controller), static_cast<std::uint8_t>(value)};
    };
    ByteList bytes = {cc(101, parameter >> 7), cc(100, parameter & 0x7F), cc(6, msb)};
    if (lsb >= 0)
        bytes.push_back(cc(38, lsb));
    bytes.push_back(cc(101, 127));
    bytes.push_back(cc(100, 127));
    return bytes;
}
ByteList operator+(ByteList a, const ByteList& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The whole announcement of an MPE zone: the configuration message on the
// manager channel, then pitch bend sensitivity 2 there and `range` on each
// member channel, in ascending channel order.
ByteList announcement(bool upper, int members, int range) {
    const int manager = upper ? 15 : 0;
    ByteList bytes = rpn(manager, 6, members) + rpn(manager, 0, 2, 0);
    for (int i = 1; i <= members; ++i)
        bytes = bytes + rpn(upper ? 15 - members - 1 + i : i, 0, range, 0);
    return bytes;
}

// Two zones (numbers 0 and 1) of a MIDI input controller, both sent to
// capturing device 0, as two zones of one keyboard played into one
// synthesizer.
class MpeZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(waitUntil([this] { return keyboard.currentTimestamp() > 0.0; }));
        input.setMidiOutputRouter(&router);
        first = input.addSegment(0);
        second = input.addSegment(1);
        ASSERT_TRUE(router.enablePort(0, 0));
        ASSERT_TRUE(router.enablePort(1, 0));
        for (MidiKeyboardSegment* zone : {first, second}) {
            zone->setModePassThrough();
            zone->setPolyphony(8);
        }
    }
    void TearDown() override { input.removeAllSegments(); }

    ByteList sent() const { return ports.sent(0); }
    void clearSent() { ports.clearSent(); }
    void play(MidiKeyboardSegment* zone, const juce::MidiMessage& message) {
        zone->handleMidiMessage(nullptr, message);
    }

    PianoKeyboard keyboard;
    CapturingMidiPorts ports;
    MidiOutputRouter router{ports};
    MidiInputController input{keyboard, ports};
    MidiKeyboardSegment* first = nullptr;
    MidiKeyboardSegment* second = nullptr;
};

TEST_F(MpeZoneTest, ConfigurationMessageIsTheRegisteredParameterSix) {
    first->setPolyphony(1);
    ASSERT_TRUE(first->setModeMpe());
    // Spelled out once: lower zone of one member channel.
    EXPECT_THAT(sent(), ::testing::ElementsAre(
                            Bytes{0xB0, 101, 0}, Bytes{0xB0, 100, 6}, Bytes{0xB0, 6, 1},
                            Bytes{0xB0, 101, 127}, Bytes{0xB0, 100, 127}, //
                            Bytes{0xB0, 101, 0}, Bytes{0xB0, 100, 0}, Bytes{0xB0, 6, 2},
                            Bytes{0xB0, 38, 0}, Bytes{0xB0, 101, 127}, Bytes{0xB0, 100, 127},
                            Bytes{0xB1, 101, 0}, Bytes{0xB1, 100, 0}, Bytes{0xB1, 6, 48},
                            Bytes{0xB1, 38, 0}, Bytes{0xB1, 101, 127}, Bytes{0xB1, 100, 127}));
    EXPECT_EQ(first->mode(), MidiKeyboardSegment::ModeMpe);
    EXPECT_FLOAT_EQ(first->pitchWheelRange(), 48.0f);
}

// What one step of setting up zones sends to the shared device.
struct AnnouncementCase {
    const char* name;
    // Done before the recording starts.
    std::function<void(MidiKeyboardSegment& first, MidiKeyboardSegment& second)> before;
    // The step whose output is compared.
    std::function<void(MidiKeyboardSegment& first, MidiKeyboardSegment& second)> step;
    ByteList expected;
    bool secondIsUpper;
};

void PrintTo(const AnnouncementCase& c, std::ostream* os) {
    *os << c.name;
}

class MpeAnnouncementTest : public MpeZoneTest,
                            public ::testing::WithParamInterface<AnnouncementCase> {};

TEST_P(MpeAnnouncementTest, SendsTheConfigurationAndTheRanges) {
    const AnnouncementCase& c = GetParam();
    c.before(*first, *second);
    clearSent();
    c.step(*first, *second);
    EXPECT_EQ(sent(), c.expected);
    EXPECT_EQ(second->mpeUpperZone(), c.secondIsUpper);
}

const auto kNothing = [](MidiKeyboardSegment&, MidiKeyboardSegment&) {};

const AnnouncementCase kAnnouncementCases[] = {
    {"LowerSeven", kNothing,
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) {
         b.setPolyphony(7);
         b.setModeMpe();
     },
     announcement(false, 7, 48), false},
    {"LowerFifteen", kNothing,
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) {
         b.setPolyphony(16); // an MPE zone has at most 15 members
         b.setModeMpe();
     },
     announcement(false, 15, 48), false},
    {"UpperOneBesideALowerZone",
     [](MidiKeyboardSegment& a, MidiKeyboardSegment& b) {
         a.setModeMpe();
         b.setPolyphony(1);
     },
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) { b.setModeMpe(); },
     announcement(true, 1, 48), true},
    // Lower 7 (channels 1-8) and upper 7 (channels 9-16) fill the device.
    {"UpperSevenBesideALowerZone",
     [](MidiKeyboardSegment& a, MidiKeyboardSegment& b) {
         a.setPolyphony(7);
         a.setModeMpe();
         b.setPolyphony(7);
     },
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) { b.setModeMpe(); },
     announcement(true, 7, 48), true},
    // The upper zone stays upper when the lower one leaves, and grows to 15
    // members: a change of the member count announces the zone again.
    {"UpperGrowsToFifteen",
     [](MidiKeyboardSegment& a, MidiKeyboardSegment& b) {
         a.setPolyphony(1);
         a.setModeMpe();
         b.setPolyphony(1);
         b.setModeMpe();
         a.setModePassThrough();
     },
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) { b.setPolyphony(15); },
     announcement(true, 15, 48), true},
    // A range the user chose is kept, whole semitones and hundredths.
    {"ChosenRange",
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) {
         b.setPitchWheelRange(24.5f);
         b.setPolyphony(1);
     },
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) { b.setModeMpe(); },
     rpn(0, 6, 1) + rpn(0, 0, 2, 0) + rpn(1, 0, 24, 50), false},
    // Leaving the mode: 0 members, on the manager channel only.
    {"LeavingLower", [](MidiKeyboardSegment&, MidiKeyboardSegment& b) { b.setModeMpe(); },
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) { b.setModePolyphonic(); }, rpn(0, 6, 0),
     false},
    {"LeavingUpper",
     [](MidiKeyboardSegment& a, MidiKeyboardSegment& b) {
         a.setPolyphony(4);
         a.setModeMpe();
         b.setPolyphony(4);
         b.setModeMpe();
     },
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) { b.setModeOff(); }, rpn(15, 6, 0), true},
    // The same member count again sends nothing; a zone not in MPE mode
    // never sends the configuration message.
    {"SameCount",
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) { b.setModeMpe(); },
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) { b.setPolyphony(8); },
     {},
     false},
    {"NotMpe",
     kNothing,
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) {
         b.setPolyphony(3);
         b.setModeMonophonic();
     },
     {},
     false},
    // The zone's own "/send-pitchwheel-range": the ranges without the
    // configuration message.
    {"SendRanges",
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) {
         b.setPolyphony(2);
         b.setModeMpe();
         b.setPitchWheelRange(12.0f);
     },
     [](MidiKeyboardSegment&, MidiKeyboardSegment& b) { b.sendPitchWheelRange(); },
     rpn(0, 0, 2, 0) + rpn(1, 0, 12, 0) + rpn(2, 0, 12, 0), false},
};

INSTANTIATE_TEST_SUITE_P(Cases, MpeAnnouncementTest, ::testing::ValuesIn(kAnnouncementCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MpeZoneTest, ZonesThatWouldShareAChannelAreRefused) {
    // Lower 8 (channels 1-9) beside upper 8 (channels 8-16) would share two.
    ASSERT_TRUE(first->setModeMpe());
    clearSent();
    EXPECT_FALSE(second->setModeMpe());
    EXPECT_EQ(second->mode(), MidiKeyboardSegment::ModePassThrough);
    EXPECT_THAT(sent(), ::testing::IsEmpty());

    // Small enough, it fits as the upper zone; growing into the lower one is
    // refused and changes nothing.
    ASSERT_TRUE(second->setPolyphony(6));
    ASSERT_TRUE(second->setModeMpe());
    EXPECT_TRUE(second->mpeUpperZone());
    clearSent();
    EXPECT_FALSE(second->setPolyphony(8));
    EXPECT_FALSE(first->setPolyphony(9));
    EXPECT_EQ(second->polyphony(), 6);
    EXPECT_EQ(first->polyphony(), 8);
    EXPECT_THAT(sent(), ::testing::IsEmpty());

    // A third MPE zone on the device has no room at all.
    MidiKeyboardSegment* third = input.addSegment(2);
    ASSERT_TRUE(router.enablePort(2, 0));
    third->setPolyphony(1);
    EXPECT_FALSE(third->setModeMpe());

    // A zone on another device is free to be a lower zone there.
    ASSERT_TRUE(router.enablePort(2, 1));
    EXPECT_TRUE(third->setModeMpe());
    EXPECT_FALSE(third->mpeUpperZone());
    EXPECT_EQ(third->mpeZoneFits(0, 1), false);
}

TEST_F(MpeZoneTest, KeyboardControllersGoOnceOnTheManagerChannel) {
    for (MidiKeyboardSegment* zone : {first, second}) {
        zone->setPolyphony(4);
        zone->setUsesKeyboardMidiControllers(true);
        zone->setUsesKeyboardModWheel(true);
        zone->setUsesKeyboardPitchWheel(true);
        ASSERT_TRUE(zone->setModeMpe());
    }
    clearSent();
    play(first, juce::MidiMessage::controllerEvent(1, 64, 127));
    play(first, juce::MidiMessage::controllerEvent(3, 1, 90));
    play(second, juce::MidiMessage::pitchWheel(1, 12000));
    play(second, juce::MidiMessage::controllerEvent(1, 64, 0));
    EXPECT_EQ(sent(),
              (ByteList{{0xB0, 64, 127}, {0xB0, 1, 90}, {0xEF, 0x60, 0x5D}, {0xBF, 64, 0}}));
}

TEST_F(MpeZoneTest, NotesTakeTheMemberChannelReleasedLongestAgo) {
    first->setPolyphony(3);
    ASSERT_TRUE(first->setModeMpe());
    clearSent();
    const auto strike = [this](int note) {
        play(first, juce::MidiMessage::noteOn(1, note, juce::uint8(100)));
        return first->channelForNote(note);
    };
    // Fresh channels from the manager outward, then the one freed first.
    EXPECT_EQ(strike(60), 1);
    EXPECT_EQ(strike(62), 2);
    play(first, juce::MidiMessage::noteOff(1, 62));
    play(first, juce::MidiMessage::noteOff(1, 60));
    EXPECT_EQ(strike(64), 3);
    EXPECT_EQ(strike(65), 2);
    EXPECT_EQ(strike(67), 1);

    // Each note-on follows neutral expression on its channel.
    const ByteList all = sent();
    const Bytes noteOn67{0x91, 67, 100};
    const auto at = std::find(all.begin(), all.end(), noteOn67);
    ASSERT_NE(at, all.end());
    ASSERT_GE(at - all.begin(), 3);
    EXPECT_EQ(ByteList(at - 3, at + 1),
              (ByteList{{0xE1, 0x00, 0x40}, {0xB1, 74, 64}, {0xD1, 0}, noteOn67}));
}

TEST_F(MpeZoneTest, UpperZoneNotesStartBesideTheManager) {
    first->setPolyphony(2);
    ASSERT_TRUE(first->setModeMpe());
    second->setPolyphony(3);
    ASSERT_TRUE(second->setModeMpe());
    play(second, juce::MidiMessage::noteOn(1, 60, juce::uint8(100)));
    play(second, juce::MidiMessage::noteOn(1, 62, juce::uint8(100)));
    EXPECT_EQ(second->channelForNote(60), 14);
    EXPECT_EQ(second->channelForNote(62), 13);
    EXPECT_EQ(second->freeChannels(), std::vector<int>{12});
}

TEST_F(MpeZoneTest, EveryNoteEndsWhateverChangesUnderIt) {
    // Leaving the mode, or deleting the zone, while notes sound: the notes
    // still get their note-offs where they went.
    first->setPolyphony(2);
    ASSERT_TRUE(first->setModeMpe());
    play(first, juce::MidiMessage::noteOn(1, 60, juce::uint8(100)));
    first->setModePolyphonic();
    play(first, juce::MidiMessage::noteOff(1, 60));
    EXPECT_EQ(first->soundingNoteCount(), 0);
    const ByteList afterMode = sent();
    EXPECT_NE(std::find(afterMode.begin(), afterMode.end(), Bytes{0x81, 60, 64}), afterMode.end());

    ASSERT_TRUE(first->setModeMpe());
    play(first, juce::MidiMessage::noteOn(1, 62, juce::uint8(100)));
    const int channel = first->channelForNote(62);
    clearSent();
    ASSERT_TRUE(input.removeSegment(first));
    first = nullptr;
    const ByteList afterDelete = sent();
    ASSERT_EQ(afterDelete.size(), 6u);
    EXPECT_EQ(afterDelete[0], (Bytes{static_cast<std::uint8_t>(0x80 | channel), 62, 64}));
    EXPECT_EQ(ByteList(afterDelete.begin() + 1, afterDelete.end()), rpn(0, 6, 0));
}

} // namespace
