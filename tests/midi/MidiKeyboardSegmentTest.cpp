#include "midi/MidiKeyboardSegment.h"

#include "keyboard/PianoKey.h"
#include "keyboard/PianoKeyboard.h"
#include "midi/MidiOutputRouter.h"
#include "midi/OscMidiConverter.h"
#include "osc/OscMessage.h"

#include "midi/CapturingMidiPorts.h"
#include "midi/ZoneTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zone_test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Bytes = CapturingMidiPorts::Bytes;

namespace {

juce::MidiMessage noteOn(int channel, int note, int velocity) {
    return juce::MidiMessage::noteOn(channel, note, juce::uint8(velocity));
}
juce::MidiMessage noteOff(int channel, int note, int velocity = 0) {
    return juce::MidiMessage::noteOff(channel, note, juce::uint8(velocity));
}
juce::MidiMessage controller(int channel, int number, int value) {
    return juce::MidiMessage::controllerEvent(channel, number, value);
}

// A zone on router zone 0, whose output is device 0 of the capturing ports.
class ZoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Note-on times come from the hub's clock, which reads 0 until its
        // thread runs; stealing and the monophonic order need real times.
        ASSERT_TRUE(waitUntil([this] { return keyboard.currentTimestamp() > 0.0; }));
        ASSERT_TRUE(router.enablePort(0, 0));
        zone = std::make_unique<TestZone>(keyboard, log);
        zone->setMidiOutputRouter(&router);
        zone->setOutputPort(0);
        zone->setChannelMask(0xFFFF);
    }

    void play(const juce::MidiMessage& message) { zone->handleMidiMessage(nullptr, message); }
    std::vector<Bytes> sent() const { return ports.sent(0); }

    void makePolyphonic(int voices, bool stealing) {
        zone->setModePolyphonic();
        zone->setOutputChannelLowest(0);
        zone->setPolyphony(voices);
        zone->setVoiceStealingEnabled(stealing);
    }

    std::unique_ptr<OscMessage> command(const char* path, const Command& args) {
        return std::unique_ptr<OscMessage>(zone->handleControlMessage(
            path, args.types(), args.count(), args.values(), args.message()));
    }
    std::unique_ptr<OscMessage> command(const char* path) { return command(path, Command()); }

    PianoKeyboard keyboard;
    CapturingMidiPorts ports;
    MidiOutputRouter router{ports};
    FactoryLog log;
    std::unique_ptr<TestZone> zone;
};

// --- Polyphonic allocation -----------------------------------------------------

struct StealingCase {
    const char* name;
    bool stealing;
    std::vector<Bytes> afterThirdNote; // output caused by the third note-on
    int channelOf60;
    int channelOf64;
};

class PolyphonicAllocationTest : public ZoneTest,
                                 public ::testing::WithParamInterface<StealingCase> {};

TEST_P(PolyphonicAllocationTest, ThirdNoteOnTwoVoices) {
    const StealingCase& c = GetParam();
    makePolyphonic(2, c.stealing);

    play(noteOn(1, 60, 100));
    play(noteOn(1, 62, 101));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x90, 60, 100}), midiBytes({0x91, 62, 101})));
    EXPECT_EQ(keyboard.key(62)->midiChannel(), 1);

    ports.clearSent();
    play(noteOn(1, 64, 102));
    EXPECT_EQ(sent(), c.afterThirdNote);
    EXPECT_EQ(zone->channelForNote(60), c.channelOf60);
    EXPECT_EQ(zone->channelForNote(64), c.channelOf64);
    EXPECT_EQ(keyboard.key(64)->midiNoteIsOn(), c.channelOf64 >= 0);
}

INSTANTIATE_TEST_SUITE_P(Zone, PolyphonicAllocationTest,
                         ::testing::Values(StealingCase{"NoStealingDropsTheNote", false, {}, 0, -1},
                                           StealingCase{"StealingReleasesTheOldest",
                                                        true,
                                                        {midiBytes({0x80, 60, 64}),
                                                         midiBytes({0x90, 64, 102})},
                                                        -1,
                                                        0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ZoneTest, ReleasedChannelIsReusedAndNoteOffHasVelocity64) {
    makePolyphonic(2, false);
    play(noteOn(1, 60, 100));
    play(noteOn(1, 62, 100));
    play(noteOn(1, 64, 100)); // dropped
    ports.clearSent();

    play(noteOff(1, 60, 30));
    play(noteOn(1, 64, 90));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x80, 60, 64}), midiBytes({0x90, 64, 90})));
    EXPECT_EQ(zone->channelForNote(64), 0);
    EXPECT_THAT(zone->freeChannels(), IsEmpty());
}

TEST_F(ZoneTest, RepeatedNoteOnKeepsItsChannel) {
    makePolyphonic(4, false);
    play(noteOn(1, 60, 100));
    play(noteOn(1, 60, 80));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x90, 60, 100}), midiBytes({0x90, 60, 80})));
    EXPECT_THAT(zone->freeChannels(), ElementsAre(1, 2, 3));
}

TEST_F(ZoneTest, TranspositionAndAftertouchFollowTheAllocatedChannel) {
    makePolyphonic(4, false);
    zone->setOutputTransposition(-12);
    play(noteOn(1, 60, 100));
    play(noteOn(1, 62, 100));
    play(juce::MidiMessage::aftertouchChange(1, 62, 50));
    play(juce::MidiMessage::aftertouchChange(1, 70, 50)); // no channel: dropped
    play(noteOff(1, 62));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x90, 48, 100}), midiBytes({0x91, 50, 100}),
                                    midiBytes({0xA1, 50, 50}), midiBytes({0x81, 50, 64})));
}

TEST_F(ZoneTest, SystemResetAndAllNotesOffRefillTheChannels) {
    makePolyphonic(3, false);
    play(noteOn(1, 60, 100));
    play(noteOn(1, 61, 100));
    play(controller(1, 123, 0));
    EXPECT_THAT(zone->freeChannels(), ElementsAre(0, 1, 2));
    EXPECT_EQ(zone->channelForNote(60), -1);

    play(noteOn(1, 62, 100));
    ports.clearSent();
    play(juce::MidiMessage(0xFF));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xFF})));
    EXPECT_THAT(zone->freeChannels(), ElementsAre(0, 1, 2));
}

// --- Damper ------------------------------------------------------------------------

TEST_F(ZoneTest, DamperHoldsTheChannelUntilThePedalIsReleased) {
    makePolyphonic(2, false);
    zone->setUsesKeyboardMidiControllers(true);

    play(controller(1, 64, 127));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xB0, 64, 127}), midiBytes({0xB1, 64, 127})));
    ports.clearSent();

    play(noteOn(1, 60, 100));
    play(noteOff(1, 60));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x90, 60, 100}), midiBytes({0x80, 60, 64})));
    EXPECT_EQ(zone->channelForNote(60), 0);
    EXPECT_THAT(zone->freeChannels(), ElementsAre(1));
    EXPECT_THAT(zone->damperHeldNotes(), ElementsAre(60));
    EXPECT_GT(zone->noteOnTime(60), 0.0);
    EXPECT_FALSE(keyboard.key(60)->midiNoteIsOn());

    play(controller(1, 64, 0));
    EXPECT_THAT(zone->freeChannels(), ElementsAre(0, 1));
    EXPECT_THAT(zone->damperHeldNotes(), IsEmpty());
    EXPECT_EQ(zone->channelForNote(60), -1);
    EXPECT_EQ(zone->noteOnTime(60), 0.0);
}

TEST_F(ZoneTest, DamperHeldNoteStruckAgainGetsItsChannelBack) {
    makePolyphonic(2, false);
    zone->setUsesKeyboardMidiControllers(true);
    play(controller(1, 64, 127));
    play(noteOn(1, 60, 100));
    play(noteOn(1, 62, 100));
    play(noteOff(1, 62));
    ports.clearSent();

    play(noteOn(1, 62, 90));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x91, 62, 90})));
    EXPECT_THAT(zone->damperHeldNotes(), IsEmpty());
    EXPECT_EQ(keyboard.key(62)->midiChannel(), 1);
}

TEST_F(ZoneTest, FullZoneTakesTheChannelOfTheOldestDamperHeldNote) {
    makePolyphonic(2, false);
    zone->setUsesKeyboardMidiControllers(true);
    play(controller(1, 64, 127));
    play(noteOn(1, 62, 100));
    play(noteOn(1, 60, 100));
    play(noteOff(1, 62));
    play(noteOff(1, 60));
    // The note-offs go out at once; the damper keeps only the channels.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xB0, 64, 127}), midiBytes({0xB1, 64, 127}),
                                    midiBytes({0x90, 62, 100}), midiBytes({0x91, 60, 100}),
                                    midiBytes({0x80, 62, 64}), midiBytes({0x81, 60, 64})));
    ports.clearSent();

    play(noteOn(1, 64, 100));
    // 62 was struck first: its channel is released and taken, without a
    // second note-off for a note that has ended already.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x90, 64, 100})));
    EXPECT_EQ(zone->channelForNote(64), 0);
    EXPECT_THAT(zone->damperHeldNotes(), ElementsAre(60));
}

TEST_F(ZoneTest, DisabledDamperFreesTheChannelAtOnce) {
    makePolyphonic(2, false);
    zone->setUsesKeyboardMidiControllers(true);
    zone->setDamperPedalEnabled(false);
    play(controller(1, 64, 127));
    play(noteOn(1, 60, 100));
    play(noteOff(1, 60));
    EXPECT_THAT(zone->damperHeldNotes(), IsEmpty());
    EXPECT_THAT(zone->freeChannels(), ElementsAre(0, 1));
}

// --- Passthrough and monophonic -------------------------------------------------

TEST_F(ZoneTest, PassThroughTransposesAndSendsNoteOffWithVelocityZero) {
    zone->setModePassThrough();
    zone->setOutputTransposition(12);
    play(noteOn(4, 60, 100));
    EXPECT_TRUE(keyboard.key(60)->midiNoteIsOn());
    EXPECT_EQ(keyboard.key(60)->midiChannel(), 3);
    play(juce::MidiMessage::aftertouchChange(4, 60, 20));
    play(noteOff(4, 60, 40));
    play(noteOn(4, 62, 100));
    play(juce::MidiMessage(0x93, 62, 0)); // note-on with velocity 0 is a note-off
    play(juce::MidiMessage::programChange(4, 5));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x93, 72, 100}), midiBytes({0xA3, 72, 20}),
                                    midiBytes({0x83, 72, 0}), midiBytes({0x93, 74, 100}),
                                    midiBytes({0x83, 74, 0}), midiBytes({0xC3, 5})));
    EXPECT_FALSE(keyboard.key(60)->midiNoteIsOn());
}

// A note struck while the zone has no output (none chosen, or the output
// being changed) never sounded: its note-off must not reach the output
// attached afterwards, for a key's note and for a mapping's.
TEST_F(ZoneTest, NoteStruckWithoutAnOutputSendsNoNoteOffToTheNextOne) {
    zone->setModePassThrough();
    router.disablePort(0);
    play(noteOn(1, 60, 100));
    zone->startMappingNote(0, 72, 90);
    EXPECT_EQ(zone->soundingNoteCount(), 0);
    ASSERT_TRUE(router.enablePort(0, 0));
    play(noteOff(1, 60));
    zone->endMappingNote(0, 72, false);
    zone->releaseSoundingNotes();
    EXPECT_THAT(sent(), IsEmpty());

    // Struck with the output there, the same notes end there.
    play(noteOn(1, 60, 100));
    zone->startMappingNote(0, 72, 90);
    EXPECT_EQ(zone->soundingNoteCount(), 2);
    play(noteOff(1, 60));
    zone->endMappingNote(0, 72, false);
    EXPECT_EQ(zone->soundingNoteCount(), 0);
    EXPECT_EQ(sent().size(), 4u);
}

TEST_F(ZoneTest, ModeOffSendsNothing) {
    play(noteOn(1, 60, 100));
    play(juce::MidiMessage::programChange(1, 5));
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_FALSE(keyboard.key(60)->midiNoteIsOn());
}

TEST_F(ZoneTest, MonophonicUnmutesTheNewestHeldNote) {
    zone->setModeMonophonic();
    ASSERT_EQ(resultCode(command("/add-mapping", Command().i(1))), 0);
    log.clear();

    play(noteOn(1, 60, 100));
    play(noteOn(1, 64, 100));
    EXPECT_THAT(log.copy(),
                ElementsAre("muteAll", "noteOn 60", "noteWillBegin 60 0", "unmute 60 resend",
                            "muteAll", "noteOn 64", "noteWillBegin 64 0", "unmute 64 resend"));
    log.clear();
    ports.clearSent();

    play(noteOff(1, 64, 10));
    EXPECT_THAT(log.copy(), ElementsAre("noteOff 64", "unmute 60 resend"));
    // No note is re-sent for 60; the note-off keeps its velocity.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x80, 64, 10})));
    log.clear();

    play(noteOff(1, 60));
    EXPECT_THAT(log.copy(), ElementsAre("noteOff 60"));
}

// --- Channels and controllers ---------------------------------------------------

TEST_F(ZoneTest, SetMidiChannelsAndThePitchWheelOnEveryChannel) {
    zone->setModePolyphonic();
    zone->setUsesKeyboardPitchWheel(true);
    EXPECT_EQ(resultCode(command("/set-midi-channels", Command().i(8).i(5))), 0);
    EXPECT_EQ(zone->outputChannelLowest(), 4);
    EXPECT_EQ(zone->polyphony(), 4);
    EXPECT_THAT(zone->freeChannels(), ElementsAre(4, 5, 6, 7));

    play(noteOn(1, 60, 100));
    EXPECT_THAT(zone->freeChannels(), ElementsAre(5, 6, 7));
    play(controller(1, 123, 0));
    EXPECT_THAT(zone->freeChannels(), ElementsAre(4, 5, 6, 7));

    ports.clearSent();
    play(juce::MidiMessage::pitchWheel(1, 10000));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xE4, 0x10, 0x4E}), midiBytes({0xE5, 0x10, 0x4E}),
                                    midiBytes({0xE6, 0x10, 0x4E}), midiBytes({0xE7, 0x10, 0x4E})));
    EXPECT_EQ(zone->controllerValue(MidiKeyboardSegment::kPitchWheel), 10000);

    EXPECT_EQ(resultCode(command("/set-midi-channels", Command().i(0).i(5))), 1);
    EXPECT_EQ(resultCode(command("/set-midi-channels", Command().i(5).i(17))), 1);
    EXPECT_EQ(resultCode(command("/set-midi-channels", Command().i(5))), -1);
    EXPECT_EQ(zone->outputChannelLowest(), 4);
}

TEST_F(ZoneTest, ChannelAboveFifteenWrapsOnTheWayOut) {
    makePolyphonic(4, false);
    zone->setOutputChannelLowest(14);
    zone->setPolyphony(4); // channels 14, 15, 16, 17
    for (int note = 60; note < 64; ++note)
        play(noteOn(1, note, 100));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x9E, 60, 100}), midiBytes({0x9F, 61, 100}),
                                    midiBytes({0x90, 62, 100}), midiBytes({0x91, 63, 100})));
}

TEST_F(ZoneTest, KeyboardControllersPassOnlyWhenEnabled) {
    zone->setModePassThrough();
    play(controller(2, 1, 50));
    play(controller(2, 7, 60));
    play(juce::MidiMessage::channelPressureChange(2, 70));
    play(juce::MidiMessage::pitchWheel(2, 9000));
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_EQ(zone->controllerValue(7), 0);

    zone->setUsesKeyboardModWheel(true);
    zone->setUsesKeyboardMidiControllers(true);
    zone->setUsesKeyboardChannelPressure(true);
    play(controller(2, 1, 50));
    play(controller(2, 7, 60));
    play(juce::MidiMessage::channelPressureChange(2, 70));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xB1, 1, 50}), midiBytes({0xB1, 7, 60}),
                                    midiBytes({0xD1, 70})));
    EXPECT_EQ(zone->controllerValue(7), 60);
    EXPECT_EQ(zone->controllerValue(MidiKeyboardSegment::kChannelPressure), 70);

    // Switching a pass flag off resets what it stored.
    EXPECT_EQ(resultCode(command("/set-controller-pass", Command().i(0).i(0).i(0).i(0))), 0);
    EXPECT_EQ(zone->controllerValue(1), 0);
    EXPECT_EQ(zone->controllerValue(7), 0);
    EXPECT_EQ(zone->controllerValue(MidiKeyboardSegment::kChannelPressure), 0);
    EXPECT_EQ(resultCode(command("/set-controller-pass", Command().i(0).i(0).i(0))), -1);
}

TEST_F(ZoneTest, RetransmittedControllerGoesThroughItsConverter) {
    zone->setModePassThrough();
    zone->setUsesKeyboardMidiControllers(true);
    OscMidiConverter* converter = zone->acquireConverter(7);
    converter->setOutputRange(0, 0, 127, 0, false);
    converter->setIncomingController(7);
    play(controller(3, 7, 40));
    // The converter's output (no mapping contribution) plus the keyboard's 40.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xB2, 7, 40})));
    zone->releaseConverter(7);
}

struct RangeCase {
    float range;
    int semitones;
    int cents;
};

class PitchWheelRangeTest : public ZoneTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(PitchWheelRangeTest, SendsTheRegisteredParameterSequence) {
    const RangeCase& c = GetParam();
    zone->setPitchWheelRange(c.range);
    zone->setOutputChannelLowest(2);
    zone->sendPitchWheelRange();
    EXPECT_THAT(sent(),
                ElementsAre(midiBytes({0xB2, 101, 0}), midiBytes({0xB2, 100, 0}),
                            midiBytes({0xB2, 6, c.semitones}), midiBytes({0xB2, 38, c.cents}),
                            midiBytes({0xB2, 101, 127}), midiBytes({0xB2, 100, 127})));
}

INSTANTIATE_TEST_SUITE_P(Zone, PitchWheelRangeTest,
                         ::testing::Values(RangeCase{2.5f, 2, 50}, RangeCase{48.0f, 48, 0},
                                           RangeCase{2.3f, 2, 30}, RangeCase{60.0f, 48, 0}));

TEST_F(ZoneTest, PolyphonicZoneSendsThePitchWheelRangeOnEveryChannel) {
    makePolyphonic(3, false);
    EXPECT_EQ(resultCode(command("/set-pitchwheel-range", Command().f(12.0f))), 0);
    EXPECT_EQ(resultCode(command("/send-pitchwheel-range")), 0);
    const std::vector<Bytes> out = sent();
    ASSERT_EQ(out.size(), 18u);
    EXPECT_EQ(out[2], midiBytes({0xB0, 6, 12}));
    EXPECT_EQ(out[8], midiBytes({0xB1, 6, 12}));
    EXPECT_EQ(out[14], midiBytes({0xB2, 6, 12}));
}

// --- Standalone ---------------------------------------------------------------------

TEST_F(ZoneTest, StandaloneTurnsTouchesIntoNotes) {
    zone->setModePassThrough();
    zone->setNoteRange(48, 72);
    zone->enableStandaloneMode();
    keyboard.sendMessage("/sonatiles/on", "i", 60);
    keyboard.sendMessage("/sonatiles/on", "i", 80); // out of range
    keyboard.sendMessage("/sonatiles/off", "i", 60);
    zone->disableStandaloneMode();
    keyboard.sendMessage("/sonatiles/on", "i", 62);
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x90, 60, 64}), midiBytes({0x80, 60, 0})));
}

// A touch's release ends the note its touch started after the range has
// moved away from the key, once; other touches outside the range still play
// nothing.
TEST_F(ZoneTest, TouchReleaseEndsItsNoteOutsideTheNewRange) {
    zone->setModePassThrough();
    zone->setNoteRange(48, 72);
    zone->enableStandaloneMode();
    keyboard.sendMessage("/sonatiles/on", "i", 62);
    zone->setNoteRange(0, 20);
    keyboard.sendMessage("/sonatiles/on", "i", 64);
    keyboard.sendMessage("/sonatiles/off", "i", 64);
    keyboard.sendMessage("/sonatiles/off", "i", 62);
    keyboard.sendMessage("/sonatiles/off", "i", 62);
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x90, 62, 64}), midiBytes({0x80, 62, 0})));
    EXPECT_EQ(zone->soundingNoteCount(), 0);
}

// --- Control commands ---------------------------------------------------------------

TEST_F(ZoneTest, ControlCommandsValidateTheirArguments) {
    EXPECT_EQ(resultCode(command("/set-range", Command().i(100).i(50))), 0);
    EXPECT_EQ(zone->noteMin(), 50);
    EXPECT_EQ(zone->noteMax(), 100);
    EXPECT_EQ(resultCode(command("/set-range", Command().i(10).i(200))), 1);
    EXPECT_EQ(zone->noteMax(), 100);
    EXPECT_EQ(resultCode(command("/set-range", Command().i(10).f(20.0f))), -1);

    EXPECT_EQ(resultCode(command("/set-transpose", Command().i(49))), 1);
    EXPECT_EQ(resultCode(command("/set-transpose", Command().i(40))), 0);
    EXPECT_EQ(resultCode(command("/set-transpose-octave-up")), 0);
    EXPECT_EQ(zone->outputTransposition(), 48);
    EXPECT_EQ(resultCode(command("/set-transpose", Command().i(-40))), 0);
    EXPECT_EQ(resultCode(command("/set-transpose-octave-down")), 0);
    EXPECT_EQ(zone->outputTransposition(), -48);
    EXPECT_EQ(resultCode(command("/set-transpose", Command().s("up"))), -1);

    EXPECT_EQ(resultCode(command("/set-midi-mode", Command().s("polyphonic"))), 0);
    EXPECT_EQ(zone->mode(), MidiKeyboardSegment::ModePolyphonic);
    EXPECT_EQ(zone->polyphony(), 1);
    EXPECT_EQ(resultCode(command("/set-midi-mode", Command().s("Poly"))), 1);
    EXPECT_EQ(zone->mode(), MidiKeyboardSegment::ModePolyphonic);
    EXPECT_EQ(resultCode(command("/set-midi-mode", Command().s("passthrough"))), 0);
    EXPECT_EQ(zone->mode(), MidiKeyboardSegment::ModePassThrough);
    EXPECT_EQ(resultCode(command("/set-midi-mode", Command().s("mono"))), 0);
    EXPECT_EQ(zone->mode(), MidiKeyboardSegment::ModeMonophonic);
    EXPECT_EQ(resultCode(command("/set-midi-mode", Command().s("offline"))), 1);
    EXPECT_EQ(resultCode(command("/set-midi-mode", Command().s("off"))), 0);
    EXPECT_EQ(zone->mode(), MidiKeyboardSegment::ModeOff);

    EXPECT_EQ(resultCode(command("/set-midi-stealing", Command().i(1))), 0);
    EXPECT_TRUE(zone->voiceStealingEnabled());
    EXPECT_EQ(resultCode(command("/set-pitchwheel-range", Command().i(7))), 0);
    EXPECT_FLOAT_EQ(zone->pitchWheelRange(), 7.0f);
    EXPECT_EQ(resultCode(command("/set-pitchwheel-range", Command().s("7"))), -1);
    EXPECT_EQ(resultCode(command("/no-such-command")), -1);
}

TEST_F(ZoneTest, AddMappingNamesFactoriesAfterTheirType) {
    const int counter = zone->factoriesChangeCounter();
    EXPECT_EQ(resultCode(command("/add-mapping", Command().i(1))), 0);
    EXPECT_EQ(resultCode(command("/add-mapping", Command().i(1))), 0);
    EXPECT_EQ(resultCode(command("/add-mapping", Command().i(2))), 0);
    EXPECT_EQ(resultCode(command("/add-mapping", Command().i(4).s("taps"))), 0);
    EXPECT_EQ(resultCode(command("/add-mapping", Command().i(7))), 1);
    EXPECT_EQ(resultCode(command("/add-mapping", Command().s("vibrato"))), -1);
    EXPECT_EQ(zone->factoriesChangeCounter(), counter + 4);

    std::unique_ptr<OscMessage> list(command("/list-mappings"));
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->path(), "/list-mappings/result");
    EXPECT_EQ(list->types(), "issss");
    lo_arg** values = lo_message_get_argv(list->message());
    EXPECT_EQ(oscArgInt32(values[0]), 4);
    EXPECT_STREQ(oscArgString(values[1]), "vibrato");
    EXPECT_STREQ(oscArgString(values[2]), "vibrato2");
    EXPECT_STREQ(oscArgString(values[3]), "pitchbend");
    EXPECT_STREQ(oscArgString(values[4]), "taps");
    EXPECT_EQ(zone->splitter().factories(), zone->mappingFactories());
}

TEST_F(ZoneTest, MappingCommandsReachTheFactoryByShortName) {
    command("/add-mapping", Command().i(1));
    command("/add-mapping", Command().i(1));
    log.clear();

    std::unique_ptr<OscMessage> pong(command("/mapping/vibrato2/ping"));
    ASSERT_NE(pong, nullptr);
    EXPECT_EQ(pong->path(), "/mapping/vibrato2/pong");
    EXPECT_EQ(resultCode(command("/mapping/vibrato2/ok")), 0);
    EXPECT_EQ(resultCode(command("/mapping/vibrato2/unknown")), -1);
    EXPECT_THAT(log.copy(), ElementsAre("command /ping", "command /ok", "command /unknown"));

    EXPECT_EQ(resultCode(command("/mapping/vibrato")), -1);
    EXPECT_EQ(resultCode(command("/mapping/vibrato/")), -1);
    EXPECT_EQ(resultCode(command("/mapping/nobody/ping")), -1);

    EXPECT_EQ(resultCode(command("/mapping/vibrato/delete")), 0);
    ASSERT_EQ(zone->mappingFactories().size(), 1u);
    EXPECT_EQ(zone->mappingFactories()[0]->getShortName(), "vibrato2");
    EXPECT_EQ(zone->splitter().factories(), zone->mappingFactories());
    EXPECT_EQ(log.destroyed, 1);
}

TEST_F(ZoneTest, BypassedSplitterBypassesNewFactories) {
    zone->splitter().setBypassed(true);
    command("/add-mapping", Command().i(0));
    ASSERT_EQ(zone->mappingFactories().size(), 1u);
    EXPECT_EQ(zone->mappingFactories()[0]->bypassState(), MappingFactory::Bypassed);
}

// --- Presets ------------------------------------------------------------------------

TEST_F(ZoneTest, PresetRoundTrip) {
    zone->setOutputPort(3);
    zone->setModePolyphonic();
    zone->setChannelMask(0x0005);
    zone->setNoteRange(36, 96);
    zone->setOutputChannelLowest(2);
    zone->setOutputTransposition(-7);
    zone->setDamperPedalEnabled(false);
    zone->setUsesKeyboardPitchWheel(true);
    zone->setUsesKeyboardMidiControllers(true);
    zone->setPitchWheelRange(12.5f);
    zone->setPolyphony(6);
    zone->setVoiceStealingEnabled(true);
    command("/add-mapping", Command().i(1));
    command("/add-mapping", Command().i(2));

    const std::unique_ptr<juce::XmlElement> preset = zone->getPreset();
    ASSERT_EQ(preset->getTagName(), "Segment");
    const juce::XmlElement* properties = preset->getChildByName("Properties");
    ASSERT_NE(properties, nullptr);
    std::vector<std::string> keys;
    for (const auto* value : properties->getChildIterator())
        keys.push_back(value->getStringAttribute("name").toStdString());
    EXPECT_THAT(keys,
                ElementsAre("outputPort", "mode", "channelMask", "noteMin", "noteMax",
                            "outputChannelLowest", "outputTransposition", "damperPedalEnabled",
                            "usesKeyboardChannelPressure", "usesKeyboardPitchWheel",
                            "usesKeyboardModWheel", "usesKeyboardMidiControllers",
                            "pitchWheelRange", "retransmitMaxPolyphony", "useVoiceStealing"));
    EXPECT_EQ(preset->getNumChildElements(), 3);

    TestZone loaded(keyboard, log);
    ASSERT_TRUE(loaded.loadPreset(*preset));
    EXPECT_EQ(loaded.outputPort(), 3);
    EXPECT_EQ(loaded.mode(), MidiKeyboardSegment::ModePolyphonic);
    EXPECT_EQ(loaded.channelMask(), 0x0005);
    EXPECT_EQ(loaded.noteMin(), 36);
    EXPECT_EQ(loaded.noteMax(), 96);
    EXPECT_EQ(loaded.outputChannelLowest(), 2);
    EXPECT_EQ(loaded.outputTransposition(), -7);
    EXPECT_FALSE(loaded.damperPedalEnabled());
    EXPECT_FALSE(loaded.usesKeyboardChannelPressure());
    EXPECT_TRUE(loaded.usesKeyboardPitchWheel());
    EXPECT_FALSE(loaded.usesKeyboardModWheel());
    EXPECT_TRUE(loaded.usesKeyboardMidiControllers());
    EXPECT_FLOAT_EQ(loaded.pitchWheelRange(), 12.5f);
    EXPECT_EQ(loaded.polyphony(), 6);
    EXPECT_TRUE(loaded.voiceStealingEnabled());
    EXPECT_THAT(loaded.freeChannels(), ElementsAre(2, 3, 4, 5, 6, 7));

    // Loaded factories keep their control names but have no short names.
    const std::vector<MappingFactory*> factories = loaded.mappingFactories();
    ASSERT_EQ(factories.size(), 2u);
    EXPECT_EQ(factories[0]->getControlName(), "/sonatiles/mapping/segment3/vibrato");
    EXPECT_EQ(factories[0]->getShortName(), "");

    // The empty short name is reachable, first factory first, and a new
    // factory of the same type avoids the loaded name.
    std::unique_ptr<OscMessage> pong(
        loaded.handleControlMessage("/mapping//ping", "", 0, nullptr, nullptr));
    ASSERT_NE(pong, nullptr);
    EXPECT_EQ(pong->path(), "/mapping//pong");
    Command add;
    add.i(1);
    EXPECT_EQ(resultCode(loaded.handleControlMessage("/add-mapping", add.types(), add.count(),
                                                     add.values(), nullptr)),
              0);
    EXPECT_EQ(loaded.mappingFactories().back()->getShortName(), "vibrato2");
}

TEST_F(ZoneTest, PresetMissingALaterKeyFailsAfterApplyingTheEarlierOnes) {
    const std::unique_ptr<juce::XmlElement> preset = zone->getPreset();
    juce::XmlElement* properties = preset->getChildByName("Properties");
    for (auto* value : properties->getChildIterator())
        if (value->getStringAttribute("name") == "noteMin")
            value->setAttribute("val", 40);
    properties->removeChildElement(properties->getChildByAttribute("name", "useVoiceStealing"),
                                   true);

    TestZone loaded(keyboard, log);
    EXPECT_FALSE(loaded.loadPreset(*preset));
    EXPECT_EQ(loaded.noteMin(), 40);
}

TEST_F(ZoneTest, PresetFactoryElements) {
    const auto withFactory = [this](const std::function<void(juce::XmlElement&)>& edit) {
        std::unique_ptr<juce::XmlElement> preset = zone->getPreset();
        auto* factory = preset->createNewChildElement("MappingFactory");
        factory->setAttribute("type", "Vibrato");
        auto* value = factory->createNewChildElement("VALUE");
        value->setAttribute("name", "controlName");
        value->setAttribute("val", "/x");
        edit(*factory);
        return preset;
    };

    TestZone loaded(keyboard, log);
    EXPECT_TRUE(loaded.loadPreset(*withFactory([](juce::XmlElement&) {})));
    EXPECT_EQ(loaded.mappingFactories().size(), 1u);

    // An unknown type is skipped.
    EXPECT_TRUE(
        loaded.loadPreset(*withFactory([](juce::XmlElement& f) { f.setAttribute("type", "X"); })));
    EXPECT_THAT(loaded.mappingFactories(), IsEmpty());

    // A missing type, or a factory that fails to load, stops with false; the
    // failed factory is deleted.
    EXPECT_FALSE(
        loaded.loadPreset(*withFactory([](juce::XmlElement& f) { f.removeAttribute("type"); })));
    const int destroyedBefore = log.destroyed;
    EXPECT_FALSE(
        loaded.loadPreset(*withFactory([](juce::XmlElement& f) { f.setAttribute("fail", 1); })));
    EXPECT_THAT(loaded.mappingFactories(), IsEmpty());
    EXPECT_EQ(log.destroyed, destroyedBefore + 1);

    EXPECT_FALSE(loaded.loadPreset(juce::XmlElement("Segment")));
}

TEST(ZoneMappingTypes, NamesAndUnknownTypes) {
    PianoKeyboard keyboard;
    MidiKeyboardSegment zone(keyboard);
    EXPECT_EQ(MidiKeyboardSegment::mappingTypeName(3), "Split Key");
    EXPECT_EQ(MidiKeyboardSegment::mappingTypeName(7), "");
    EXPECT_EQ(MidiKeyboardSegment::mappingTypeIndex("ReleaseAngle"), 6);
    EXPECT_EQ(zone.createMappingFactory(7), nullptr);
    Command add;
    add.i(7);
    EXPECT_EQ(resultCode(zone.handleControlMessage("/add-mapping", add.types(), add.count(),
                                                   add.values(), nullptr)),
              1);
    EXPECT_TRUE(zone.mappingFactories().empty());
}

// --- Lifecycle and converters ------------------------------------------------------

TEST_F(ZoneTest, RegistersItsSplitterWithTheHubForItsLifetime) {
    auto other = std::make_unique<TestZone>(keyboard, log);
    MidiKeyboardSegment* raw = other.get();
    EXPECT_EQ(keyboard.mappingFactory(raw), &other->splitter());
    Command add;
    add.i(0);
    EXPECT_EQ(resultCode(other->handleControlMessage("/add-mapping", add.types(), add.count(),
                                                     add.values(), nullptr)),
              0);
    ASSERT_EQ(other->mappingFactories().size(), 1u);
    other.reset();
    EXPECT_EQ(keyboard.mappingFactory(raw), nullptr);
    EXPECT_EQ(log.destroyed, 1);
}

TEST_F(ZoneTest, ConvertersAreSharedByReferenceCount) {
    OscMidiConverter* first = zone->acquireConverter(128);
    EXPECT_EQ(zone->acquireConverter(128), first);
    EXPECT_EQ(first->midiOutputRouter(), &router);
    zone->releaseConverter(128);
    EXPECT_EQ(zone->converter(128), first);
    zone->releaseConverter(128);
    EXPECT_EQ(zone->converter(128), nullptr);

    testing::internal::CaptureStderr();
    zone->releaseConverter(128);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "BUG: releasing a missing OSC-MIDI converter\n");
}

} // namespace
