/*
 * Checks how OSC values sent for a note become MIDI bytes on the channel that note sounds on. A
 * test acquires a converter from the zone with make(), sets its output range, adds one or more
 * control paths, gives a key a channel with sound() and then sends values through the keyboard.
 * The converter's output passes through the router to the capturing ports, where sent() reads it
 * back. sound() must come before value(), since a key without a channel produces no output.
 */
#include "mappings/OscMidiConverter.h"

#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "midi/MidiKeyboardSegment.h"
#include "midi/MidiOutputRouter.h"

#include "midi/CapturingMidiPorts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = CapturingMidiPorts::Bytes;

namespace {

constexpr const char* kPath = "/sonatiles/mapping/segment0/test";
constexpr const char* kOtherPath = "/sonatiles/mapping/segment0/other";

class ConverterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(router.enablePort(0, 0));
        zone.setMidiOutputRouter(&router);
    }
    void TearDown() override {
        // One release for each acquire, so the list may name a controller more than once.
        for (int controller : acquired)
            zone.releaseConverter(controller);
    }

    OscMidiConverter& make(int controller) {
        acquired.push_back(controller);
        return *zone.acquireConverter(controller);
    }
    // Gives the key of a note a MIDI channel, as a sounding note has.
    void sound(int note, int channel) {
        keyboard.key(note)->midiNoteOn(&zone, 100, channel, keyboard.currentTimestamp());
    }
    void value(const char* path, int note, float v) { keyboard.sendMessage(path, "if", note, v); }
    std::vector<Bytes> sent() const { return ports.sent(0); }

    PianoKeyboard keyboard;
    CapturingMidiPorts ports;
    MidiOutputRouter router{ports};
    // Declared after the keyboard and the router it uses, so it is destroyed before them.
    MidiKeyboardSegment zone{keyboard};
    std::vector<int> acquired;
};

TEST_F(ConverterTest, PitchWheelInSemitones) {
    OscMidiConverter& c = make(128);
    // The arguments are default, minimum, maximum, centre and the 14-bit flag; -1 leaves a value
    // to the converter.
    c.setOutputRange(-1, -1, -1, -1, false);
    c.addControl(kPath, 0.0f, 0.0f, 0.0f, OscMidiConverter::kOutOfRangeClip);
    sound(60, 3);
    // 12288 is 96 * 128 + 0, and a pitch wheel message carries the low seven bits first: 0x00,
    // then 0x60. The 3 in 0xE3 is the channel.
    value(kPath, 60, 1.0f);
    // d = 0.75, contribution 0.25: floor(16383 * 0.25 + 8192 + 0.5) = 12288.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xE3, 0x00, 0x60})));
}

TEST_F(ConverterTest, ContributionsOnAChannelAreSummed) {
    OscMidiConverter& c = make(128);
    c.setOutputRange(-1, -1, -1, -1, false);
    c.addControl(kPath, 0.0f, 0.0f, 0.0f, OscMidiConverter::kOutOfRangeClip);
    c.addControl(kOtherPath, 0.0f, 0.0f, 0.0f, OscMidiConverter::kOutOfRangeClip);
    sound(60, 0);
    value(kPath, 60, 1.0f);
    value(kOtherPath, 60, -1.0f);
    // 0.25 and -0.25 cancel out, which leaves the wheel centre 8192 = 0x40 * 128. Only the last
    // message is compared because the first value has already sent one.
    EXPECT_EQ(sent().back(), midiBytes({0xE0, 0x00, 0x40}));
    EXPECT_EQ(c.currentValue(0), 8192);
    // A new value replaces the path's earlier contribution: -0.25 twice gives
    // floor(16383 * -0.5 + 8192 + 0.5) = 1.
    value(kPath, 60, -1.0f);
    EXPECT_EQ(c.currentValue(0), 1);
}

struct RangeCase {
    const char* name;
    float input;
    int behaviour;
    std::vector<Bytes> expected;
};

class OutOfRangeTest : public ConverterTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(OutOfRangeTest, ControlChange) {
    const RangeCase& rc = GetParam();
    OscMidiConverter& c = make(7);
    c.setOutputRange(0, 0, 127, 0, false);
    c.addControl(kPath, 0.0f, 1.0f, 0.0f, rc.behaviour);
    sound(60, 1);
    value(kPath, 60, rc.input);
    // The whole list is compared, so an ignored input must send nothing at all. In range, 0.5 *
    // 127 = 63.5 rounds up to 64; extrapolating 1.5 gives 190.5, which is held at 127.
    EXPECT_EQ(sent(), rc.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Converter, OutOfRangeTest,
    ::testing::Values(
        RangeCase{"InRange", 0.5f, 0, {midiBytes({0xB1, 7, 64})}},
        RangeCase{"ClipAbove", 1.5f, 2, {midiBytes({0xB1, 7, 127})}},
        RangeCase{"ExtrapolateAboveHitsTheLimit", 1.5f, 3, {midiBytes({0xB1, 7, 127})}},
        RangeCase{"OtherBehaviourIgnoresIt", 1.5f, 0, {}},
        RangeCase{"ClipBelow", -0.5f, 2, {midiBytes({0xB1, 7, 0})}},
        RangeCase{"MissingValueIgnored", std::numeric_limits<float>::quiet_NaN(), 3, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConverterTest, ExtrapolationKeepsTheOffsetOutsideTheInputRange) {
    OscMidiConverter& c = make(7);
    c.setOutputRange(0, 0, 100, 50, false);
    c.addControl(kPath, 0.0f, 1.0f, 0.5f, OscMidiConverter::kOutOfRangeExtrapolate);
    sound(60, 0);
    value(kPath, 60, -0.25f); // d = -0.25, contribution -0.75
    // 50 - 0.75 * 100 = -25, which is held at 0.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xB0, 7, 0})));
    value(kPath, 60, 1.25f); // contribution 0.75: 50 + 75 = 125
    // 125 lies above the configured maximum of 100: extrapolation may leave the output range and
    // stops only at the limits of a 7-bit value.
    EXPECT_EQ(sent().back(), midiBytes({0xB0, 7, 125}));
}

TEST_F(ConverterTest, FourteenBitControllerSendsBothHalves) {
    OscMidiConverter& c = make(7);
    c.setOutputRange(0, 0, 127, 0, true);
    c.addControl(kPath, 0.0f, 127.0f, 0.0f, OscMidiConverter::kOutOfRangeClip);
    sound(60, 2);
    value(kPath, 60, 64.0f);
    // The range is given in 7-bit units and scaled by 128, so 64 becomes 8192: upper half 64 on
    // controller 7, then lower half 0 on controller 7 + 32 = 39.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xB2, 7, 64}), midiBytes({0xB2, 39, 0})));
}

TEST_F(ConverterTest, ControllersFrom96UpAreNeverFourteenBit) {
    OscMidiConverter& c = make(100);
    c.setOutputRange(0, 0, 127, 0, true);
    c.addControl(kPath, 0.0f, 1.0f, 0.0f, OscMidiConverter::kOutOfRangeClip);
    sound(60, 0);
    value(kPath, 60, 1.0f);
    // The lower half would need controller 100 + 32 = 132, beyond the last controller number 127,
    // so the 14-bit request yields a single 7-bit message.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xB0, 100, 127})));
}

TEST_F(ConverterTest, ResendsOnlyOnChangeUnlessForced) {
    OscMidiConverter& c = make(129);
    c.setOutputRange(0, 0, 127, 0, false);
    c.addControl(kPath, 0.0f, 1.0f, 0.0f, OscMidiConverter::kOutOfRangeClip);
    sound(60, 4);
    value(kPath, 60, 0.5f);
    value(kPath, 60, 0.5f);
    // The second, equal value is held back, since the channel already has 64.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xD4, 64})));
    // Channel 4, no note (-1), forced: the same bytes go out again.
    c.sendValue(4, -1, true);
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xD4, 64}), midiBytes({0xD4, 64})));
}

TEST_F(ConverterTest, RemoveControlResendsTheChannelsItTouched) {
    OscMidiConverter& c = make(7);
    c.setOutputRange(0, 0, 127, 0, false);
    c.addControl(kPath, 0.0f, 1.0f, 0.0f, OscMidiConverter::kOutOfRangeClip);
    sound(60, 0);
    sound(62, 5);
    value(kPath, 60, 0.5f);
    value(kPath, 62, 1.0f);
    ports.clearSent();

    c.removeControl(kPath);
    // With the contributions gone both channels fall back to the centre, 0. One message per
    // channel is expected, channel 0 before channel 5.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xB0, 7, 0}), midiBytes({0xB5, 7, 0})));
    EXPECT_FALSE(c.hasControl(kPath));
    // The path is no longer followed.
    value(kPath, 60, 1.0f);
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(ConverterTest, ResetChannelSendsTheDefault) {
    OscMidiConverter& pitch = make(128);
    pitch.setOutputRange(-1, -1, -1, -1, false);
    pitch.resetChannel(2);
    // With no default configured, the pitch wheel resets to its centre, 8192.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xE2, 0x00, 0x40})));

    // 14-bit control change: the default is in the same units as the range.
    OscMidiConverter& volume = make(7);
    volume.setOutputRange(64, 0, 127, 0, true);
    volume.resetChannel(1);
    // One pitch wheel message from above plus the two halves of the 14-bit default, 64 * 128 =
    // 8192.
    EXPECT_EQ(sent().size(), 3u);
    EXPECT_EQ(sent()[1], midiBytes({0xB1, 7, 64}));
    EXPECT_EQ(sent()[2], midiBytes({0xB1, 39, 0}));
}

TEST_F(ConverterTest, ResetChannelForgetsContributionsAndAlwaysSendsNext) {
    OscMidiConverter& c = make(7);
    c.setOutputRange(0, 0, 127, 0, false);
    c.addControl(kPath, 0.0f, 1.0f, 0.0f, OscMidiConverter::kOutOfRangeClip);
    sound(60, 0);
    value(kPath, 60, 0.0f);
    c.resetChannel(0);
    value(kPath, 60, 0.0f);
    // The three messages are the first value, the default sent by the reset, and the equal value
    // after it. The last would be held back if the reset kept the value sent before.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xB0, 7, 0}), midiBytes({0xB0, 7, 0}),
                                    midiBytes({0xB0, 7, 0})));
}

TEST_F(ConverterTest, PolyAftertouchNeedsANote) {
    zone.setOutputTransposition(12);
    OscMidiConverter& c = make(130);
    c.setOutputRange(0, 0, 127, 0, false);
    c.addControl(kPath, 0.0f, 1.0f, 0.0f, OscMidiConverter::kOutOfRangeClip);
    sound(60, 1);
    value(kPath, 60, 1.0f);
    // Neither this forced send nor the reset below names a note, so both send nothing; the one
    // message comes from value(), with note 60 + 12 = 72.
    c.sendValue(1, -1, true);
    c.resetChannel(1);
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xA1, 72, 127})));
}

TEST_F(ConverterTest, IgnoresMessagesItCannotPlace) {
    OscMidiConverter& c = make(7);
    c.setOutputRange(0, 0, 127, 0, false);
    c.addControl(kPath, 0.0f, 1.0f, 0.0f, OscMidiConverter::kOutOfRangeClip);
    value(kPath, 61, 1.0f);                     // key has no channel
    keyboard.sendMessage(kPath, "ii", 200, 1);  // no such key
    keyboard.sendMessage(kPath, "fi", 60.0, 1); // note is not an int
    // From here the key has a channel, so the next two messages are dropped for their arguments
    // alone.
    sound(60, 0);
    keyboard.sendMessage(kPath, "is", 60, "x"); // value is not a number
    keyboard.sendMessage(kPath, "i", 60);       // no value
    EXPECT_THAT(sent(), IsEmpty());
    // Also shows that the path was connected all along and the silence above was not a matter of
    // setup.
    keyboard.sendMessage(kPath, "ii", 60, 1); // int values are accepted
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xB0, 7, 127})));
}

TEST_F(ConverterTest, AddsTheKeyboardsOwnValue) {
    zone.setUsesKeyboardPitchWheel(true);
    // JUCE counts channels from 1, so this is channel 0 in the converter's terms.
    zone.handleMidiMessage(nullptr, juce::MidiMessage::pitchWheel(1, 10000));
    ASSERT_EQ(zone.controllerValue(128), 10000);
    OscMidiConverter& c = make(128);
    c.setOutputRange(-1, -1, -1, -1, false);
    c.setIncomingController(128);
    c.sendValue(0, -1, true);
    // No control has been added, so the output is the keyboard's wheel value itself: 10000 = 78 *
    // 128 + 16.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xE0, 10000 & 0x7F, 10000 >> 7})));
    // An unsupported number clears the setting to -1 instead of keeping 128.
    c.setIncomingController(131);
    EXPECT_EQ(c.incomingController(), -1);
}

TEST_F(ConverterTest, OutputRangeLimits) {
    OscMidiConverter& c = make(7);
    c.setOutputRange(0, -5, 500, 0, false); // bad minimum and maximum
    c.addControl(kPath, 0.0f, 1.0f, 0.0f, OscMidiConverter::kOutOfRangeClip);
    sound(60, 0);
    value(kPath, 60, 1.0f);
    // Full input reaches 127, as with a range of 0 to 127, so neither bad limit gets through to
    // the output.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xB0, 7, 127})));
    // Channels run from 0 to 15; 16 is answered with -1 instead of being looked up.
    EXPECT_EQ(c.currentValue(16), -1);
}

} // namespace
