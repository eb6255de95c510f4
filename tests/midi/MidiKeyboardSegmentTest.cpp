// The zone playing notes: voice allocation, the damper, its modes, channels,
// controllers and standalone touches.
#include "midi/ZoneTestFixture.h"

using namespace zone_fixture;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// --- Polyphonic allocation -----------------------------------------------------

struct StealingCase {
    const char* name;
    bool stealing;
    std::vector<Bytes> afterThirdNote; // output caused by the third note-on
    // Channels are counted from 0 here, and -1 means that the note has no channel.
    int channelOf60;
    int channelOf64;
};

// Runs the same three notes with stealing off and on, so the two cases differ only in what happens
// when both voices are taken.
class PolyphonicAllocationTest : public ZoneTest,
                                 public ::testing::WithParamInterface<StealingCase> {};

TEST_P(PolyphonicAllocationTest, ThirdNoteOnTwoVoices) {
    const StealingCase& c = GetParam();
    makePolyphonic(2, c.stealing);

    play(noteOn(1, 60, 100));
    play(noteOn(1, 62, 101));
    // The lowest free channel is handed out first: 60 goes to channel 0 (status 0x90) and 62 to
    // channel 1 (status 0x91), whatever channel the keyboard played on.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x90, 60, 100}), midiBytes({0x91, 62, 101})));
    EXPECT_EQ(keyboard.key(62)->midiChannel(), 1);

    ports.clearSent();
    play(noteOn(1, 64, 102));
    // Without stealing the third note produces nothing. With it, the note-off for 60 has to come
    // before the note-on for 64, because both use channel 0.
    EXPECT_EQ(sent(), c.afterThirdNote);
    EXPECT_EQ(zone->channelForNote(60), c.channelOf60);
    EXPECT_EQ(zone->channelForNote(64), c.channelOf64);
    // The key is marked as on only if its note got a channel, so a dropped note leaves no key that
    // seems to sound.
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

    // The velocity 30 of this release is not passed on: a polyphonic zone sends 64.
    play(noteOff(1, 60, 30));
    // The third note was dropped, not queued, so 64 has to be struck again to sound. It then takes
    // channel 0, which 60 has just given back.
    play(noteOn(1, 64, 90));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x80, 60, 64}), midiBytes({0x90, 64, 90})));
    EXPECT_EQ(zone->channelForNote(64), 0);
    EXPECT_THAT(zone->freeChannels(), IsEmpty());
}

TEST_F(ZoneTest, RepeatedNoteOnKeepsItsChannel) {
    makePolyphonic(4, false);
    play(noteOn(1, 60, 100));
    // The second strike goes out on the same channel with no note-off in between, and it uses no
    // further voice: 1, 2 and 3 remain free.
    play(noteOn(1, 60, 80));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x90, 60, 100}), midiBytes({0x90, 60, 80})));
    EXPECT_THAT(zone->freeChannels(), ElementsAre(1, 2, 3));
}

TEST_F(ZoneTest, TranspositionAndAftertouchFollowTheAllocatedChannel) {
    makePolyphonic(4, false);
    // With -12, note 60 is sent as 48 and 62 as 50. The zone still looks notes up by the
    // untransposed key.
    zone->setOutputTransposition(-12);
    play(noteOn(1, 60, 100));
    play(noteOn(1, 62, 100));
    // Aftertouch follows the note and not the incoming channel: 62 was given channel 1, so the
    // status becomes 0xA1.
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
    // Controller 123 is All Notes Off. It returns both channels, and the notes lose their
    // assignment without their own note-offs having come in.
    play(controller(1, 123, 0));
    EXPECT_THAT(zone->freeChannels(), ElementsAre(0, 1, 2));
    EXPECT_EQ(zone->channelForNote(60), -1);

    play(noteOn(1, 62, 100));
    ports.clearSent();
    // A system reset refills the channels too, and it is passed on once, as it belongs to no
    // channel.
    play(juce::MidiMessage(0xFF));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xFF})));
    EXPECT_THAT(zone->freeChannels(), ElementsAre(0, 1, 2));
}

// --- Damper ------------------------------------------------------------------------

TEST_F(ZoneTest, DamperHoldsTheChannelUntilThePedalIsReleased) {
    makePolyphonic(2, false);
    // The pedal is controller 64, and it reaches the outputs only when keyboard controllers are
    // passed.
    zone->setUsesKeyboardMidiControllers(true);

    play(controller(1, 64, 127));
    // The voices are spread over two channels, so the pedal goes to both; a synthesizer would
    // otherwise hold the notes of one channel only.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xB0, 64, 127}), midiBytes({0xB1, 64, 127})));
    ports.clearSent();

    play(noteOn(1, 60, 100));
    play(noteOff(1, 60));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x90, 60, 100}), midiBytes({0x80, 60, 64})));
    // The note-off has been sent, but the synthesizer may still sustain the note, so its channel
    // is kept out of the free list until the pedal goes up.
    EXPECT_EQ(zone->channelForNote(60), 0);
    EXPECT_THAT(zone->freeChannels(), ElementsAre(1));
    EXPECT_THAT(zone->damperHeldNotes(), ElementsAre(60));
    // The strike time is kept as long as the channel is held; 0 stands for a note that has none.
    EXPECT_GT(zone->noteOnTime(60), 0.0);
    // The key itself is up, although its channel is still reserved.
    EXPECT_FALSE(keyboard.key(60)->midiNoteIsOn());

    play(controller(1, 64, 0));
    // The returned channel takes its place in ascending order and is not appended behind channel
    // 1.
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

    // The held note gets back channel 1, the one it had before. It leaves the held list, so a
    // later pedal release does not free the channel of a key that is down.
    play(noteOn(1, 62, 90));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x91, 62, 90})));
    EXPECT_THAT(zone->damperHeldNotes(), IsEmpty());
    EXPECT_EQ(keyboard.key(62)->midiChannel(), 1);
}

TEST_F(ZoneTest, FullZoneTakesTheChannelOfTheOldestDamperHeldNote) {
    // Stealing is off, yet a channel held only by the damper may still be taken. Stealing concerns
    // notes whose keys are down.
    makePolyphonic(2, false);
    zone->setUsesKeyboardMidiControllers(true);
    play(controller(1, 64, 127));
    // 62 is struck before 60, so the strike order and the note order differ and the test can tell
    // which one decides.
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
    // Only one channel is taken; 60 keeps channel 1 until the pedal is released or its channel is
    // needed.
    EXPECT_THAT(zone->damperHeldNotes(), ElementsAre(60));
}

TEST_F(ZoneTest, DisabledDamperFreesTheChannelAtOnce) {
    makePolyphonic(2, false);
    zone->setUsesKeyboardMidiControllers(true);
    // The pedal message may still be passed on, but the zone no longer reserves channels for it.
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
    // Passthrough keeps the incoming channel: channel 4 has the status 0x93 and is stored in the
    // key as 3. The key is looked up by 60, while 72 is what goes out.
    play(noteOn(4, 60, 100));
    EXPECT_TRUE(keyboard.key(60)->midiNoteIsOn());
    EXPECT_EQ(keyboard.key(60)->midiChannel(), 3);
    play(juce::MidiMessage::aftertouchChange(4, 60, 20));
    // The release velocity 40 is replaced by 0, where a polyphonic zone would send 64.
    play(noteOff(4, 60, 40));
    play(noteOn(4, 62, 100));
    play(juce::MidiMessage(0x93, 62, 0)); // note-on with velocity 0 is a note-off
    // A program change has no note, so it goes out without transposition on its own channel.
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
    // Closing the router's zone 0 leaves the zone playing with nowhere to send.
    router.disablePort(0);
    play(noteOn(1, 60, 100));
    zone->startMappingNote(0, 72, 90);
    // A note that was not delivered is not counted as sounding, and this count is what decides
    // later whether a note-off is owed.
    EXPECT_EQ(zone->soundingNoteCount(), 0);
    ASSERT_TRUE(router.enablePort(0, 0));
    play(noteOff(1, 60));
    // Each of the three ways to end a note is tried: the key's release, the mapping's own end, and
    // the release of whatever still sounds.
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
    // Two note-ons and two note-offs, one pair for the key and one for the mapping.
    EXPECT_EQ(sent().size(), 4u);
}

TEST_F(ZoneTest, ModeOffSendsNothing) {
    // No mode is set first, so this checks the mode in which the fixture's zone starts.
    play(noteOn(1, 60, 100));
    play(juce::MidiMessage::programChange(1, 5));
    EXPECT_THAT(sent(), IsEmpty());
    EXPECT_FALSE(keyboard.key(60)->midiNoteIsOn());
}

TEST_F(ZoneTest, MonophonicUnmutesTheNewestHeldNote) {
    zone->setModeMonophonic();
    // A mapping is needed because its factory records the mute and unmute calls, which is where
    // monophonic behaviour can be seen.
    ASSERT_EQ(resultCode(command("/add-mapping", Command().i(1))), 0);
    log.clear();

    play(noteOn(1, 60, 100));
    play(noteOn(1, 64, 100));
    // Everything is muted before the new note starts, and only that note is then unmuted, so at
    // most one note is heard at a time.
    EXPECT_THAT(log.copy(),
                ElementsAre("muteAll", "noteOn 60", "noteWillBegin 60 0", "unmute 60 resend",
                            "muteAll", "noteOn 64", "noteWillBegin 64 0", "unmute 64 resend"));
    log.clear();
    ports.clearSent();

    // 60 is still held and becomes the newest held note, so it is unmuted while its key has never
    // been released.
    play(noteOff(1, 64, 10));
    EXPECT_THAT(log.copy(), ElementsAre("noteOff 64", "unmute 60 resend"));
    // No note is re-sent for 60; the note-off keeps its velocity.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x80, 64, 10})));
    log.clear();

    // No other key is down now, so nothing is unmuted after the last release.
    play(noteOff(1, 60));
    EXPECT_THAT(log.copy(), ElementsAre("noteOff 60"));
}

// --- Channels and controllers ---------------------------------------------------

TEST_F(ZoneTest, SetMidiChannelsAndThePitchWheelOnEveryChannel) {
    zone->setModePolyphonic();
    zone->setUsesKeyboardPitchWheel(true);
    // The command counts channels from 1 and accepts them in either order: 8 and 5 mean channels 5
    // to 8, stored as 4 to 7. The polyphony follows as 8 - 5 + 1 = 4.
    EXPECT_EQ(resultCode(command("/set-midi-channels", Command().i(8).i(5))), 0);
    EXPECT_EQ(zone->outputChannelLowest(), 4);
    EXPECT_EQ(zone->polyphony(), 4);
    EXPECT_THAT(zone->freeChannels(), ElementsAre(4, 5, 6, 7));

    play(noteOn(1, 60, 100));
    EXPECT_THAT(zone->freeChannels(), ElementsAre(5, 6, 7));
    play(controller(1, 123, 0));
    EXPECT_THAT(zone->freeChannels(), ElementsAre(4, 5, 6, 7));

    ports.clearSent();
    // The wheel value is split into two 7-bit halves, low half first: 10000 = 78 x 128 + 16, which
    // gives 0x10 and then 0x4E. It is sent on all four channels because a voice may be on any of
    // them.
    play(juce::MidiMessage::pitchWheel(1, 10000));
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xE4, 0x10, 0x4E}), midiBytes({0xE5, 0x10, 0x4E}),
                                    midiBytes({0xE6, 0x10, 0x4E}), midiBytes({0xE7, 0x10, 0x4E})));
    EXPECT_EQ(zone->controllerValue(MidiKeyboardSegment::kPitchWheel), 10000);

    // Channels 0 and 17 lie outside 1 to 16 and are refused as values, while a single argument is
    // a type mismatch. None of the three changes the lowest channel.
    EXPECT_EQ(resultCode(command("/set-midi-channels", Command().i(0).i(5))), 1);
    EXPECT_EQ(resultCode(command("/set-midi-channels", Command().i(5).i(17))), 1);
    EXPECT_EQ(resultCode(command("/set-midi-channels", Command().i(5))), -1);
    EXPECT_EQ(zone->outputChannelLowest(), 4);
}

TEST_F(ZoneTest, ChannelAboveFifteenWrapsOnTheWayOut) {
    makePolyphonic(4, false);
    zone->setOutputChannelLowest(14);
    // The zone keeps the numbers 16 and 17 internally; only the status byte wraps, so 16 goes out
    // as 0x90 and 17 as 0x91.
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
    // A controller that is not passed on is not stored either.
    EXPECT_EQ(zone->controllerValue(7), 0);

    // Each kind of controller has a flag of its own: controller 1 uses the mod wheel flag and
    // controller 7 the general one. The pitch wheel flag stays off.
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
    // This ties the converter to the keyboard's controller 7, so the controller's value becomes
    // part of what the converter sends.
    converter->setIncomingController(7);
    // There must be one message and not two: the value goes out through the converter instead of
    // being forwarded beside it.
    play(controller(3, 7, 40));
    // The converter's output (no mapping contribution) plus the keyboard's 40.
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0xB2, 7, 40})));
    zone->releaseConverter(7);
}

struct RangeCase {
    // A range in semitones, with the whole semitones and the remaining cents expected on the wire.
    float range;
    int semitones;
    int cents;
};

class PitchWheelRangeTest : public ZoneTest, public ::testing::WithParamInterface<RangeCase> {};

TEST_P(PitchWheelRangeTest, SendsTheRegisteredParameterSequence) {
    const RangeCase& c = GetParam();
    zone->setPitchWheelRange(c.range);
    // The zone is not polyphonic, so the sequence goes only to its lowest channel: 2, with the
    // status 0xB2.
    zone->setOutputChannelLowest(2);
    zone->sendPitchWheelRange();
    // Controllers 101 and 100 select registered parameter 0, the pitch bend range. Controllers 6
    // and 38 then carry semitones and cents, and 127 in both selectors deselects the parameter, so
    // later data entry cannot change it. The order is therefore part of the check.
    EXPECT_THAT(sent(),
                ElementsAre(midiBytes({0xB2, 101, 0}), midiBytes({0xB2, 100, 0}),
                            midiBytes({0xB2, 6, c.semitones}), midiBytes({0xB2, 38, c.cents}),
                            midiBytes({0xB2, 101, 127}), midiBytes({0xB2, 100, 127})));
}

// The cents are rounded: 2.3f is slightly below 2.3, so truncating its fraction times 100 would
// give 29 and not 30. A range of 60 is limited to 48 semitones.
INSTANTIATE_TEST_SUITE_P(Zone, PitchWheelRangeTest,
                         ::testing::Values(RangeCase{2.5f, 2, 50}, RangeCase{48.0f, 48, 0},
                                           RangeCase{2.3f, 2, 30}, RangeCase{60.0f, 48, 0}));

TEST_F(ZoneTest, PolyphonicZoneSendsThePitchWheelRangeOnEveryChannel) {
    makePolyphonic(3, false);
    EXPECT_EQ(resultCode(command("/set-pitchwheel-range", Command().f(12.0f))), 0);
    EXPECT_EQ(resultCode(command("/send-pitchwheel-range")), 0);
    const std::vector<Bytes> out = sent();
    // Six messages on each of three channels. The semitone message is the third of its group,
    // hence the indices 2, 8 and 14.
    ASSERT_EQ(out.size(), 18u);
    EXPECT_EQ(out[2], midiBytes({0xB0, 6, 12}));
    EXPECT_EQ(out[8], midiBytes({0xB1, 6, 12}));
    EXPECT_EQ(out[14], midiBytes({0xB2, 6, 12}));
}

// --- Standalone ---------------------------------------------------------------------

TEST_F(ZoneTest, StandaloneTurnsTouchesIntoNotes) {
    zone->setModePassThrough();
    zone->setNoteRange(48, 72);
    // From here on the zone turns touch messages from the keyboard into notes by itself, with no
    // MIDI input involved.
    zone->enableStandaloneMode();
    keyboard.sendMessage("/sonatiles/on", "i", 60);
    keyboard.sendMessage("/sonatiles/on", "i", 80); // out of range
    keyboard.sendMessage("/sonatiles/off", "i", 60);
    zone->disableStandaloneMode();
    // After standalone mode is disabled, a touch inside the range no longer starts a note.
    keyboard.sendMessage("/sonatiles/on", "i", 62);
    // A touch note has the fixed velocity 64, and its end follows passthrough mode with velocity
    // 0.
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
    // The range moves while 62 is sounding, so its release arrives for a key that is now outside
    // it.
    zone->setNoteRange(0, 20);
    keyboard.sendMessage("/sonatiles/on", "i", 64);
    // 64 started no note under the new range, so its release has nothing to end.
    keyboard.sendMessage("/sonatiles/off", "i", 64);
    keyboard.sendMessage("/sonatiles/off", "i", 62);
    // The first release has already ended the note, and a second one must not send another
    // note-off.
    keyboard.sendMessage("/sonatiles/off", "i", 62);
    EXPECT_THAT(sent(), ElementsAre(midiBytes({0x90, 62, 64}), midiBytes({0x80, 62, 0})));
    EXPECT_EQ(zone->soundingNoteCount(), 0);
}

} // namespace
