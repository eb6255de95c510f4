/*
 * Plays strikes, slides and releases on a real key and checks what the release-angle mapping makes
 * of them. At the note-off the mapping walks back through its recent touch frames, works out the
 * finger's velocity, reports it on /sonatiles/releaseangle and, if direction, minimum and enable
 * flags allow, sends a short burst of notes ahead of the zone's own note-off. Most tests clear the
 * captured MIDI just before the note-off, so the byte lists hold what the release alone sends. The
 * later tests cover the factory: its built-in configurations, the switch to custom settings, and
 * presets, including damaged ones.
 */
#include "mappings/releaseangle/SonatileReleaseAngleMapping.h"
#include "mappings/releaseangle/SonatileReleaseAngleMappingFactory.h"

#include "core/LogCapture.h"
#include "mappings/ZoneRig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace zone_rig;

namespace {

constexpr int kNote = 60;
constexpr int kVelocity = 100;

// Strikes and slides on one key, with the measurement reports recorded. The factory belongs to the
// zone and feeds its settings to the mapping that each new note or touch creates.
class ReleaseAngleTest : public ::testing::Test {
protected:
    // Runs once `rig` is built, so the zone exists by the time the factory is handed to it.
    ReleaseAngleTest() : factory(rig.addFactory<SonatileReleaseAngleMappingFactory>()) {}

    // Note-on, then one contact of frames 10 ms apart sliding linearly from
    // `from` to `to`, then the finger leaves. Frame times are chosen so the
    // velocity comes out exact: (to - from) / ((frames - 1) * 0.015625).
    void strikeAndSlide(float from, float to, int frames = 5) {
        rig.noteOn(kNote, kVelocity);
        for (int k = 0; k < frames; ++k) {
            // `frames` must be at least 2, since frames - 1 is the divisor. The last frame lands
            // on `to`.
            const float position =
                from + (to - from) * static_cast<float>(k) / static_cast<float>(frames - 1);
            // The step is 1/64 s, which binary floating point holds exactly. Five frames span 4/64
            // = 0.0625 s, so a slide of 0.25 gives exactly 4 key lengths per second. The times are
            // the gesture's own and have nothing to do with the clock.
            rig.touch(kNote, {position}, 100.0 + 0.015625 * k);
        }
        // The finger leaves one step after the last frame.
        rig.touchOff(kNote, 100.0 + 0.015625 * frames);
    }

    // The burst's notes end in the reverse of the order they started in: 36 on, 31 on, 31 off, 36
    // off. Each note-off has velocity 64.
    ByteList upBurstConfiguration0() const {
        return {noteOnBytes(0, 36, 64), noteOnBytes(0, 31, 96), noteOffBytes(0, 31, 64),
                noteOffBytes(0, 36, 64)};
    }

    ZoneRig rig;
    // Declared after `rig`, so it is destroyed first and can still unsubscribe from a living
    // keyboard.
    MessageRecorder recorder{rig.keyboard, {"/sonatiles/releaseangle"}};
    // Owned by the zone; the fixture must not delete it.
    SonatileReleaseAngleMappingFactory* factory;
};

} // namespace

// The burst must come out before the note-off of the played note, and exactly one report must be
// made.
TEST_F(ReleaseAngleTest, FastUpwardReleaseWithConfigurationZeroPlaysTheUpBurstInOrder) {
    // 0.25 -> 0.5 over 62.5 ms: 4 key lengths per second, upwards.
    strikeAndSlide(0.25f, 0.5f);
    // Drops the note-on, and anything else sent so far, from the comparison.
    rig.clearSent();
    rig.noteOff(kNote);

    ByteList expected = upBurstConfiguration0();
    expected.push_back(noteOffBytes(0, kNote, 64)); // the zone's own note-off comes after
    EXPECT_EQ(rig.sent(), expected);

    const auto reports = recorder.messages("/sonatiles/releaseangle");
    ASSERT_EQ(reports.size(), 1u);
    // A report carries the note as its int and the signed velocity as its float.
    EXPECT_EQ(reports[0].ints, std::vector<int>{kNote});
    ASSERT_EQ(reports[0].floats.size(), 1u);
    EXPECT_FLOAT_EQ(reports[0].floats[0], 4.0f);

    // The removal waited for the measurement, then happened at once.
    EXPECT_TRUE(factory->activeMappingNotes().empty());
}

// The measurement reports the frames it walks, the velocity and the burst,
// each a line of standard output, in that order.
TEST_F(ReleaseAngleTest, MeasurementAndBurstArePrintedAsLines) {
    strikeAndSlide(0.25f, 0.5f);
    // Made after the slide, so the lines captured are those of the note-off alone.
    const LogCapture printed;
    rig.noteOff(kNote);

    const std::vector<std::string> out = printed.out();
    // At least one examined frame plus the two closing lines. The indexing below relies on this,
    // hence the ASSERT.
    ASSERT_GE(out.size(), 3u) << ::testing::PrintToString(out);
    // Covers all lines but the last two. rfind with position 0 can match just at the start, so it
    // serves as a starts-with test.
    for (std::size_t i = 0; i + 2 < out.size(); ++i)
        EXPECT_EQ(out[i].rfind("examining sample ", 0), 0u) << out[i];
    EXPECT_EQ(out[out.size() - 2], "Found release velocity 4 on note 60");
    EXPECT_EQ(out.back(), "Send up-release messages for note 60 on channel 0");
    EXPECT_TRUE(printed.errors().empty());
}

TEST_F(ReleaseAngleTest, FingerThatLeftBeforeTheNoteOffIsMeasuredOverItsLastContactOnly) {
    rig.noteOn(kNote, kVelocity);
    // The newest frame lies at this time, and the others are placed relative to it.
    const Timestamp leave = 200.0;
    // An earlier resting contact, lifted 70 ms before the last one left.
    for (const double age : {0.2, 0.15, 0.1, 0.08})
        rig.touch(kNote, {0.8f}, leave - age);
    // This lift separates the two contacts. If the walk went on past it, it would compare 0.5 with
    // the resting 0.8 and find a downward movement instead of an upward one.
    rig.touchOff(kNote, leave - 0.07);
    // The last contact slides 0.2 key lengths in the 50 ms before leaving.
    for (int k = 0; k <= 5; ++k)
        rig.touch(kNote, {0.3f + 0.04f * static_cast<float>(k)}, leave - 0.05 + 0.01 * k);
    rig.touchOff(kNote, leave + 0.01);
    rig.clearSent();
    rig.noteOff(kNote); // some time after the finger left

    const auto reports = recorder.messages("/sonatiles/releaseangle");
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_EQ(reports[0].floats.size(), 1u);
    // 0.2 key lengths in 0.05 s make 4. These times aren't exact in binary, hence the tolerance.
    EXPECT_NEAR(reports[0].floats[0], 4.0f, 1e-3f);
    const ByteList sent = rig.sent();
    // Four burst messages and the zone's own note-off.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(ByteList(sent.begin(), sent.begin() + 4), upBurstConfiguration0());
}

namespace {

// One release: the slide, the factory settings in force and what must come of it.
struct ReleaseCase {
    const char* name;
    float from, to; // the contact's positions; velocity = 16 * (to - from)
    // Compared with the size of the velocity, so the minimum for downward movement is a positive
    // number too.
    float upMinimum, downMinimum;
    bool upEnabled, downEnabled;
    bool muted;
    // Separate from the burst: a release too slow for its minimum, or in a disabled direction, is
    // still reported.
    bool expectReport;
    // Holds the burst alone; the test appends the zone's own note-off.
    ByteList expectedBurst;
};

// Reuses the rig and the slide helper, with one fresh zone and factory per case.
class ReleaseCaseTest : public ReleaseAngleTest,
                        public ::testing::WithParamInterface<ReleaseCase> {};

// Defined ahead of the table below, which copies both lists while it is being initialised; objects
// in one source file are initialised in order of definition.
const ByteList kUp0 = {noteOnBytes(0, 36, 64), noteOnBytes(0, 31, 96), noteOffBytes(0, 31, 64),
                       noteOffBytes(0, 36, 64)};
// The down burst opens with the same note as the up burst and differs in its second: 33 at
// velocity 80.
const ByteList kDown0 = {noteOnBytes(0, 36, 64), noteOnBytes(0, 33, 80), noteOffBytes(0, 33, 64),
                         noteOffBytes(0, 36, 64)};

// The slides between 0.25 and 0.5 give 4 or -4. A minimum of exactly 4 still fires, so the
// comparison is inclusive, and 4.5 doesn't. SlowDownward gives 16 * -0.05 = -0.8, whose size is
// below 1.5. A minimum of -4 acts as 4. Muting suppresses the report along with the burst.
const ReleaseCase kReleaseCases[] = {
    {"Up", 0.25f, 0.5f, 1.0f, 1.5f, true, true, false, true, kUp0},
    {"Down", 0.5f, 0.25f, 1.0f, 1.5f, true, true, false, true, kDown0},
    {"ExactlyUpMinimum", 0.25f, 0.5f, 4.0f, 1.5f, true, true, false, true, kUp0},
    {"BelowUpMinimum", 0.25f, 0.5f, 4.5f, 1.5f, true, true, false, true, {}},
    {"ExactlyDownMinimum", 0.5f, 0.25f, 1.0f, 4.0f, true, true, false, true, kDown0},
    {"SlowDownward", 0.5f, 0.45f, 1.0f, 1.5f, true, true, false, true, {}},
    {"UpDisabled", 0.25f, 0.5f, 1.0f, 1.5f, false, true, false, true, {}},
    {"DownDisabled", 0.5f, 0.25f, 1.0f, 1.5f, true, false, false, true, {}},
    {"NegativeMinimumIsAMagnitude", 0.25f, 0.5f, -4.0f, 1.5f, true, true, false, true, kUp0},
    {"MutedSendsNothing", 0.25f, 0.5f, 1.0f, 1.5f, true, true, true, false, {}},
};

} // namespace

TEST_P(ReleaseCaseTest, BurstDependsOnDirectionMinimumAndEnableFlags) {
    const ReleaseCase& c = GetParam();
    // The settings go in before the strike, because the mapping receives them when the note-on
    // creates it.
    factory->setUpMinimumAngle(c.upMinimum);
    factory->setDownMinimumAngle(c.downMinimum);
    factory->setUpEnabled(c.upEnabled);
    factory->setDownEnabled(c.downEnabled);

    strikeAndSlide(c.from, c.to);
    // Muted once the mapping exists and has its frames, so nothing but the mute keeps it from
    // measuring.
    if (c.muted)
        factory->muteMapping(kNote);
    rig.clearSent();
    rig.noteOff(kNote);

    ByteList expected = c.expectedBurst;
    // The played note must end in every case, muted or not.
    expected.push_back(noteOffBytes(0, kNote, 64));
    EXPECT_EQ(rig.sent(), expected);
    const auto reports = recorder.messages("/sonatiles/releaseangle");
    ASSERT_EQ(reports.size(), c.expectReport ? 1u : 0u);
    if (c.expectReport) {
        // The report keeps its sign: 0.5 to 0.25 gives -4.
        EXPECT_NEAR(reports[0].floats.at(0), 16.0f * (c.to - c.from), 1e-4f);
    }
    // A mapping that sends nothing must still be removed, muted ones included.
    EXPECT_TRUE(factory->activeMappingNotes().empty());
}

INSTANTIATE_TEST_SUITE_P(ReleaseAngle, ReleaseCaseTest, ::testing::ValuesIn(kReleaseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReleaseAngleTest, KeyReleasedWithoutTouchesReportsNothingButIsRemoved) {
    rig.noteOn(kNote, kVelocity);
    // The note-on alone creates the mapping, so the release has one to ask even though the key was
    // never touched.
    ASSERT_EQ(factory->activeMappingNotes(), std::vector<int>{kNote});
    rig.clearSent();

    testing::internal::CaptureStdout();
    rig.noteOff(kNote);
    const std::string out = testing::internal::GetCapturedStdout();

    // With no frame to measure from, the mapping prints this line and sends neither report nor
    // burst.
    EXPECT_NE(out.find("Found empty touch buffer on key release"), std::string::npos);
    EXPECT_EQ(rig.sent(), ByteList{noteOffBytes(0, kNote, 64)});
    EXPECT_TRUE(recorder.messages("/sonatiles/releaseangle").empty());
    EXPECT_TRUE(factory->activeMappingNotes().empty());
}

TEST_F(ReleaseAngleTest, TouchOutlastingTheNoteIsMeasuredAtNoteOffAndRemovedWhenItEnds) {
    rig.noteOn(kNote, kVelocity);
    // The same slide as elsewhere, 0.25 to 0.5 in 4/64 s, but with no lift after it.
    for (int k = 0; k < 5; ++k)
        rig.touch(kNote, {0.25f + 0.0625f * static_cast<float>(k)}, 300.0 + 0.015625 * k);
    rig.clearSent();
    rig.noteOff(kNote); // still touching

    // The burst comes at the note-off and doesn't wait for the finger to leave.
    ByteList expected = kUp0;
    expected.push_back(noteOffBytes(0, kNote, 64));
    EXPECT_EQ(rig.sent(), expected);
    // A finger still on the key keeps the mapping alive after its note has ended.
    EXPECT_EQ(factory->activeMappingNotes(), std::vector<int>{kNote});

    rig.touchOff(kNote, 301.0);
    EXPECT_TRUE(factory->activeMappingNotes().empty());
}

TEST_F(ReleaseAngleTest, TouchWithoutNoteIsRemovedWhenItEnds) {
    // Without a note-on the mapping is ready for removal all along.
    rig.touch(kNote, {0.3f}, 400.0);
    // A touch is enough to create a mapping; no note is needed.
    ASSERT_EQ(factory->activeMappingNotes(), std::vector<int>{kNote});
    rig.touchOff(kNote, 400.1);
    EXPECT_TRUE(factory->activeMappingNotes().empty());
    // No note was played, so the end of the touch must not set off a burst.
    EXPECT_TRUE(rig.sent().empty());
}

TEST_F(ReleaseAngleTest, RemovalIsDeferredUntilTheMappingHasHandledTheNoteOff) {
    rig.noteOn(kNote, kVelocity);
    auto* mapping = dynamic_cast<SonatileReleaseAngleMapping*>(factory->mappingForNote(kNote));
    ASSERT_NE(mapping, nullptr);
    // False means not yet: the note is still on, and removing the mapping now would lose the
    // measurement. The request is remembered so that it can be met after the note-off.
    EXPECT_FALSE(mapping->requestRemoval());
    EXPECT_TRUE(mapping->removalRequested());
    // A mapping without a note can go at once.
    rig.touch(kNote + 1, {0.3f}, 500.0);
    auto* untouched =
        dynamic_cast<SonatileReleaseAngleMapping*>(factory->mappingForNote(kNote + 1));
    ASSERT_NE(untouched, nullptr);
    // True means that nothing holds the mapping back, as it has no note-off to wait for.
    EXPECT_TRUE(untouched->requestRemoval());
    rig.touchOff(kNote + 1, 500.1);
}

TEST_F(ReleaseAngleTest, NewMappingGetsTheFactorySettings) {
    // Comes first because choosing a configuration overwrites every setting, which would undo the
    // changes below.
    factory->setConfiguration(1);
    factory->setWindowSizeMilliseconds(40.0f);
    factory->setUpEnabled(false);
    factory->setDownMinimumAngle(-2.5f);
    factory->setUpNote(2, 55);
    factory->setUpVelocity(2, 70);

    rig.noteOn(kNote, kVelocity);
    auto* mapping = dynamic_cast<SonatileReleaseAngleMapping*>(factory->mappingForNote(kNote));
    ASSERT_NE(mapping, nullptr);
    // The factory takes milliseconds and the mapping seconds: 40 ms becomes 0.04.
    EXPECT_DOUBLE_EQ(mapping->window(), 0.04);
    EXPECT_FALSE(mapping->upEnabled());
    EXPECT_TRUE(mapping->downEnabled());
    EXPECT_FLOAT_EQ(mapping->upMinimumAngle(), 1.0f);
    // The factory stores the size of -2.5, so the mapping gets 2.5.
    EXPECT_FLOAT_EQ(mapping->downMinimumAngle(), 2.5f);
    // Slots 0 and 1 come from configuration 1, and slot 2 from the two setters above.
    const SonatileReleaseAngleMapping::NoteArray upNotes = {48, 42, 55};
    const SonatileReleaseAngleMapping::NoteArray upVelocities = {64, 96, 70};
    const SonatileReleaseAngleMapping::NoteArray downNotes = {48, 46};
    const SonatileReleaseAngleMapping::NoteArray downVelocities = {64, 96};
    EXPECT_EQ(mapping->upNotes(), upNotes);
    EXPECT_EQ(mapping->upVelocities(), upVelocities);
    EXPECT_EQ(mapping->downNotes(), downNotes);
    EXPECT_EQ(mapping->downVelocities(), downVelocities);
}

TEST_F(ReleaseAngleTest, WindowLimitsHowFarBackTheMeasurementLooks) {
    // A fast slide, then a slow one in the last 30 ms. The walk stops at the
    // first frame 40 ms or more older than the newest and measures from
    // there, so the fast part is left out.
    factory->setWindowSizeMilliseconds(40.0f);
    rig.noteOn(kNote, kVelocity);
    rig.touch(kNote, {0.1f}, 600.0);
    rig.touch(kNote, {0.5f}, 600.03);
    // These frames lie at 600.06 to 600.09. Counting back 40 ms from the newest gives 600.05, and
    // the first frame at least that old is the one at 600.03.
    for (int k = 1; k <= 4; ++k)
        rig.touch(kNote, {0.5f + 0.005f * static_cast<float>(k)}, 600.05 + 0.01 * k);
    rig.clearSent();
    rig.noteOff(kNote);

    const auto reports = recorder.messages("/sonatiles/releaseangle");
    ASSERT_EQ(reports.size(), 1u);
    // From 0.5 to 0.52 in 60 ms is about 0.33. Measuring from the first frame instead would give
    // 0.42 / 0.09, about 4.7.
    EXPECT_NEAR(reports[0].floats.at(0), 0.02f / 0.06f, 1e-3f);
    // 0.33 is below the default upward minimum of 1, so there is no burst. Including the fast part
    // would have set one off.
    EXPECT_EQ(rig.sent(), ByteList{noteOffBytes(0, kNote, 64)});
}

TEST(ReleaseAngleMappingStandalone, HistoryKeepsOnlyTheNewestFramesAndResetEmptiesIt) {
    PianoKeyboard keyboard;
    // Room for 64 frames, so all 40 stay in this buffer and any limit met is that of the mapping's
    // own history.
    Node<KeyTouchFrame> touches(64);
    SonatileReleaseAngleMapping mapping(keyboard, nullptr, 60, &touches, nullptr, nullptr);
    // More frames than the history holds, sliding at 2 key lengths per
    // second; the walk stops at the oldest retained frame without reading
    // beyond it.
    for (int k = 0; k < 40; ++k) {
        const float position = 0.01f * static_cast<float>(k);
        KeyTouchFrame frame(1, &position, &position, 0.5f, true);
        // The frame must be in the buffer before the trigger tells the mapping about it.
        touches.insert(frame, 10.0 + 0.005 * k);
        mapping.onTrigger(touches.triggerSource(), 10.0 + 0.005 * k);
    }
    MessageRecorder recorder(keyboard, {"/sonatiles/releaseangle"});
    // The frames span 39 * 0.005 = 0.195 s, so a window of one second can't end the walk; the
    // history has to.
    mapping.setWindow(1.0);
    // No zone is at work here, so the note-on is passed in by hand. The mapping needs it before it
    // will measure at the note-off.
    lo_message on = lo_message_new();
    lo_message_add_int32(on, 60);
    lo_message_add_int32(on, 0);
    lo_message_add_int32(on, 100);
    mapping.handleMessage("/midi/noteon", "iii", 3, lo_message_get_argv(on), nullptr);
    mapping.noteOffReceived(0);
    const auto reports = recorder.messages("/sonatiles/releaseangle");
    ASSERT_EQ(reports.size(), 1u);
    // 0.01 key lengths per 0.005 s is 2 at any history length, so the result doesn't depend on how
    // many frames are kept.
    EXPECT_NEAR(reports[0].floats.at(0), 2.0f, 1e-3f);

    mapping.resetState();
    EXPECT_FALSE(mapping.midiNoteIsOn());
    // The note is switched on again so that the emptied history alone accounts for the missing
    // measurement.
    mapping.handleMessage("/midi/noteon", "iii", 3, lo_message_get_argv(on), nullptr);
    testing::internal::CaptureStdout();
    mapping.noteOffReceived(0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Found empty touch buffer"),
              std::string::npos);
    // Freed last, since the argument pointers passed above point into this message.
    lo_message_free(on);
}

// --- Factory ------------------------------------------------------------------

namespace {

// Holds a factory that is never handed to the zone, so the fixture owns it and no key events reach
// its settings.
class ReleaseAngleFactoryTest : public ::testing::Test {
protected:
    // Declared before the factory, which refers to the rig's keyboard and zone and so must be
    // destroyed first.
    ZoneRig rig;
    SonatileReleaseAngleMappingFactory factory{rig.keyboard, *rig.zone};
};

// The two filled slots of each burst in one built-in configuration.
struct ConfigurationCase {
    int configuration;
    int up[4];   // note 0, velocity 0, note 1, velocity 1
    int down[4]; // the same for the down burst
};

} // namespace

TEST_F(ReleaseAngleFactoryTest, ConfigurationsSetEverySetting) {
    const ConfigurationCase cases[] = {
        {0, {36, 64, 31, 96}, {36, 64, 33, 80}},
        {1, {48, 64, 42, 96}, {48, 64, 46, 96}},
    };
    for (const ConfigurationCase& c : cases) {
        SCOPED_TRACE(c.configuration);
        // Settings are disturbed first, slot 5 among them, so a configuration that leaves one of
        // them alone is caught.
        factory.setUpEnabled(false);
        factory.setDownMinimumAngle(7.0f);
        factory.setWindowSizeMilliseconds(20.0f);
        factory.setUpNote(5, 99);
        factory.setConfiguration(c.configuration);

        EXPECT_EQ(factory.currentConfiguration(), c.configuration);
        EXPECT_TRUE(factory.upEnabled());
        EXPECT_TRUE(factory.downEnabled());
        EXPECT_FLOAT_EQ(factory.upMinimumAngle(), 1.0f);
        EXPECT_FLOAT_EQ(factory.downMinimumAngle(), 1.5f);
        EXPECT_FLOAT_EQ(factory.windowSizeMilliseconds(), 100.0f);
        EXPECT_EQ(factory.upNote(0), c.up[0]);
        EXPECT_EQ(factory.upVelocity(0), c.up[1]);
        EXPECT_EQ(factory.upNote(1), c.up[2]);
        EXPECT_EQ(factory.upVelocity(1), c.up[3]);
        EXPECT_EQ(factory.downNote(0), c.down[0]);
        EXPECT_EQ(factory.downVelocity(0), c.down[1]);
        EXPECT_EQ(factory.downNote(1), c.down[2]);
        EXPECT_EQ(factory.downVelocity(1), c.down[3]);
        // The slots a configuration doesn't use are cleared to 0, including the 99 put into up
        // slot 5.
        for (int slot = 2; slot < 16; ++slot) {
            EXPECT_EQ(factory.upNote(slot), 0);
            EXPECT_EQ(factory.downVelocity(slot), 0);
        }
    }
    // There is no configuration 2, so the call changes neither the number nor the notes.
    factory.setConfiguration(2);
    EXPECT_EQ(factory.currentConfiguration(), 1);
    EXPECT_EQ(factory.upNote(0), 48);
}

TEST_F(ReleaseAngleFactoryTest, OnlyChangedValuesMakeTheSettingsCustom) {
    // Configuration 0 already has these values, so setting them again must not turn it into custom
    // settings.
    factory.setUpNote(0, 36); // unchanged
    factory.setUpEnabled(true);
    factory.setDownMinimumAngle(-1.5f); // the same magnitude
    factory.setWindowSizeMilliseconds(100.0f);
    EXPECT_EQ(factory.currentConfiguration(), 0);

    // Slots run from 0 to 15; 16 and -1 are ignored instead of being written past either end.
    factory.setUpNote(16, 50); // no such slot
    factory.setDownVelocity(-1, 50);
    EXPECT_EQ(factory.currentConfiguration(), 0);

    factory.setUpNote(0, 40);
    // -1 marks custom settings, reached here by the first real change, from 36 to 40.
    EXPECT_EQ(factory.currentConfiguration(), -1);
    EXPECT_EQ(factory.upNote(0), 40);

    factory.setDownVelocity(1, 300); // out of range stores 0
    EXPECT_EQ(factory.downVelocity(1), 0);
    factory.setUpMinimumAngle(-3.0f);
    EXPECT_FLOAT_EQ(factory.upMinimumAngle(), 3.0f);
}

TEST_F(ReleaseAngleFactoryTest, NameAndPresetType) {
    EXPECT_EQ(factory.getName(), "Release\nAngle");
    std::unique_ptr<juce::XmlElement> preset(factory.getPreset());
    EXPECT_EQ(preset->getTagName(), "MappingFactory");
    EXPECT_EQ(preset->getStringAttribute("type"), "ReleaseAngle");
    // The type's keys follow the eight common ones, in order.
    const char* const expectedKeys[] = {"controlName",
                                        "inputRangeMin",
                                        "inputRangeMax",
                                        "inputRangeCenter",
                                        "outOfRangeBehavior",
                                        "midiControllerNumber",
                                        "bypassed",
                                        "activeNotes",
                                        "currentConfiguration",
                                        "upEnabled",
                                        "downEnabled",
                                        "upMinimumAngle",
                                        "downMinimumAngle",
                                        "windowSizeMilliseconds",
                                        "upNotes",
                                        "upVelocities",
                                        "downNotes",
                                        "downVelocities"};
    // Eight common keys and ten of this type. The ASSERT stops the loop from reading children that
    // aren't there.
    ASSERT_EQ(preset->getNumChildElements(), 18);
    for (int i = 0; i < 18; ++i)
        EXPECT_EQ(preset->getChildElement(i)->getStringAttribute("name"), expectedKeys[i]);
}

TEST_F(ReleaseAngleFactoryTest, PresetRoundTripGivesTheSameElement) {
    // Three kinds of state to save: as constructed, another built-in configuration, and custom
    // settings together with changed common values.
    const std::function<void(SonatileReleaseAngleMappingFactory&)> setups[] = {
        [](SonatileReleaseAngleMappingFactory&) {},
        [](SonatileReleaseAngleMappingFactory& f) { f.setConfiguration(1); },
        [](SonatileReleaseAngleMappingFactory& f) {
            f.setName("release");
            f.setBypassed(true);
            f.setActiveNotes(0x0F0);
            f.setDownEnabled(false);
            f.setUpMinimumAngle(2.25f);
            f.setDownMinimumAngle(3.5f);
            f.setWindowSizeMilliseconds(75.0f);
        },
    };
    for (const auto& setup : setups) {
        SonatileReleaseAngleMappingFactory original(rig.keyboard, *rig.zone);
        setup(original);
        std::unique_ptr<juce::XmlElement> saved(original.getPreset());

        // A new factory starts from configuration 0, so whatever differs from that must have come
        // out of the preset.
        SonatileReleaseAngleMappingFactory restored(rig.keyboard, *rig.zone);
        ASSERT_TRUE(restored.loadPreset(saved.get()));
        std::unique_ptr<juce::XmlElement> again(restored.getPreset());
        EXPECT_TRUE(again->isEquivalentTo(saved.get(), false)) << presetText(*saved) << "\n"
                                                               << presetText(*again);
    }
}

TEST_F(ReleaseAngleFactoryTest, StoredConfigurationWinsOverTheOtherKeys) {
    // Changing the minimum makes the settings custom, so the preset is saved with -1 and with
    // values that no configuration has.
    SonatileReleaseAngleMappingFactory custom(rig.keyboard, *rig.zone);
    custom.setUpMinimumAngle(9.0f);
    custom.setWindowSizeMilliseconds(30.0f);
    std::unique_ptr<juce::XmlElement> preset(custom.getPreset());

    // Configuration 1 is applied whatever the other keys say.
    preset->getChildByAttribute("name", "currentConfiguration")->setAttribute("val", "1");
    // The stored 9 and 30 must lose to the configuration's own 1 and 100.
    ASSERT_TRUE(factory.loadPreset(preset.get()));
    EXPECT_EQ(factory.currentConfiguration(), 1);
    EXPECT_FLOAT_EQ(factory.upMinimumAngle(), 1.0f);
    EXPECT_FLOAT_EQ(factory.windowSizeMilliseconds(), 100.0f);
    EXPECT_EQ(factory.upNote(0), 48);

    // -1 alone keeps the constructed configuration 0 values.
    SonatileReleaseAngleMappingFactory fresh(rig.keyboard, *rig.zone);
    std::unique_ptr<juce::XmlElement> bare(fresh.getPreset());
    for (const char* key : {"upEnabled", "downEnabled", "upMinimumAngle", "downMinimumAngle",
                            "windowSizeMilliseconds"})
        bare->removeChildElement(bare->getChildByAttribute("name", key), true);
    // With the key present and set to -1, the five keys removed above are optional, unlike when
    // the key itself is absent.
    bare->getChildByAttribute("name", "currentConfiguration")->setAttribute("val", "-1");
    SonatileReleaseAngleMappingFactory loaded(rig.keyboard, *rig.zone);
    ASSERT_TRUE(loaded.loadPreset(bare.get()));
    EXPECT_FLOAT_EQ(loaded.downMinimumAngle(), 1.5f);
    EXPECT_EQ(loaded.upNote(1), 31);
}

TEST_F(ReleaseAngleFactoryTest, MissingRequiredKeysFailTheLoad) {
    std::unique_ptr<juce::XmlElement> full(factory.getPreset());
    SonatileReleaseAngleMappingFactory target(rig.keyboard, *rig.zone);

    // A common key is always required.
    std::unique_ptr<juce::XmlElement> noCommon(new juce::XmlElement(*full));
    noCommon->removeChildElement(noCommon->getChildByAttribute("name", "activeNotes"), true);
    EXPECT_FALSE(target.loadPreset(noCommon.get()));
    EXPECT_FALSE(target.loadPreset(nullptr));

    // Without "currentConfiguration" all five custom keys are required ...
    std::unique_ptr<juce::XmlElement> noConfiguration(new juce::XmlElement(*full));
    noConfiguration->removeChildElement(
        noConfiguration->getChildByAttribute("name", "currentConfiguration"), true);
    // 5 differs from the default of 1, so finding it after the last load proves that the keys were
    // read.
    noConfiguration->getChildByAttribute("name", "upMinimumAngle")->setAttribute("val", "5");
    for (const char* key : {"upEnabled", "downEnabled", "upMinimumAngle", "downMinimumAngle",
                            "windowSizeMilliseconds"}) {
        SCOPED_TRACE(key);
        // A fresh copy each round, so exactly one of the five keys is missing at a time.
        std::unique_ptr<juce::XmlElement> missing(new juce::XmlElement(*noConfiguration));
        missing->removeChildElement(missing->getChildByAttribute("name", key), true);
        EXPECT_FALSE(target.loadPreset(missing.get()));
    }
    // ... and with all of them the settings become custom.
    ASSERT_TRUE(target.loadPreset(noConfiguration.get()));
    // With no configuration number to go by, the loaded values count as custom.
    EXPECT_EQ(target.currentConfiguration(), -1);
    EXPECT_FLOAT_EQ(target.upMinimumAngle(), 5.0f);
}

// Custom bursts come back exactly: save, load into a new factory, save gives
// the same XML, and every slot holds its value.
TEST_F(ReleaseAngleFactoryTest, CustomBurstsComeBackExactly) {
    // One slot's number and the four values to put into it.
    struct Slot {
        int slot, upNote, upVelocity, downNote, downVelocity;
    };
    // The first setup leaves slot 1 as configuration 0 has it. The second checks that stored zeros
    // stay zeros and don't bring back 36 and 31. The third uses the first and last slots, one
    // between them, and the limits 1 and 127.
    const std::vector<std::vector<Slot>> setups = {
        {{0, 40, 100, 41, 90}},
        {{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}}, // configuration 0's slots emptied
        {{0, 60, 1, 61, 2}, {7, 127, 127, 1, 1}, {15, 99, 64, 98, 63}},
    };
    for (std::size_t i = 0; i < setups.size(); ++i) {
        SCOPED_TRACE("setup " + std::to_string(i));
        SonatileReleaseAngleMappingFactory original(rig.keyboard, *rig.zone);
        for (const Slot& s : setups[i]) {
            original.setUpNote(s.slot, s.upNote);
            original.setUpVelocity(s.slot, s.upVelocity);
            original.setDownNote(s.slot, s.downNote);
            original.setDownVelocity(s.slot, s.downVelocity);
        }
        // Needed for the test to mean anything: with a built-in configuration stored, loading
        // would apply that one instead.
        ASSERT_EQ(original.currentConfiguration(), -1);
        std::unique_ptr<juce::XmlElement> saved(original.getPreset());

        SonatileReleaseAngleMappingFactory loaded(rig.keyboard, *rig.zone);
        ASSERT_TRUE(loaded.loadPreset(saved.get()));
        EXPECT_EQ(loaded.currentConfiguration(), -1);
        // All sixteen slots are compared, so a value that moved to a neighbouring slot is found
        // too.
        for (int slot = 0; slot < 16; ++slot) {
            EXPECT_EQ(loaded.upNote(slot), original.upNote(slot)) << slot;
            EXPECT_EQ(loaded.upVelocity(slot), original.upVelocity(slot)) << slot;
            EXPECT_EQ(loaded.downNote(slot), original.downNote(slot)) << slot;
            EXPECT_EQ(loaded.downVelocity(slot), original.downVelocity(slot)) << slot;
        }
        std::unique_ptr<juce::XmlElement> again(loaded.getPreset());
        EXPECT_EQ(presetText(*again), presetText(*saved));
    }
}

// Bursts as older presets (no burst keys) and damaged ones hold them.
TEST_F(ReleaseAngleFactoryTest, MissingOrDamagedBurstsLoadSafely) {
    // One form of the stored up notes and the sixteen values that must come of it.
    struct Case {
        const char* name;
        const char* upNotes; // nullptr: the key is absent
        std::vector<int> expectedUpNotes;
    };
    const std::vector<int> configurationZero = {36, 31, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // A bad entry counts as 0 but keeps its place: "300 12 abc -4 5" gives 0, 12, 0, 0, 5. The
    // same holds for a number too big to store, so the 7 after it stays in slot 1. "40" alone sets
    // slot 1 to 0 and doesn't leave configuration 0's 31 there. Entries after the sixteenth are
    // dropped.
    const Case cases[] = {
        {"OlderPreset", nullptr, configurationZero},
        {"Short", "40", {40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"OutOfRangeAndText", "300 12 abc -4 5", {0, 12, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"Long",
         "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18",
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
        {"Empty", "", std::vector<int>(16, 0)},
        {"HugeNumber", "99999999999999999999 7", {0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SonatileReleaseAngleMappingFactory custom(rig.keyboard, *rig.zone);
        // Makes the settings custom, so the preset holds -1 and the burst keys count. The 80 also
        // shows that a damaged burst doesn't disturb other settings.
        custom.setWindowSizeMilliseconds(80.0f);
        std::unique_ptr<juce::XmlElement> preset(custom.getPreset());
        juce::XmlElement* value = preset->getChildByAttribute("name", "upNotes");
        ASSERT_NE(value, nullptr);
        if (c.upNotes == nullptr) {
            // An older preset lacks all four burst keys, not just the one under test, and the
            // bursts of configuration 0 must then remain.
            for (const char* key : {"upNotes", "upVelocities", "downNotes", "downVelocities"})
                preset->removeChildElement(preset->getChildByAttribute("name", key), true);
        } else {
            value->setAttribute("val", c.upNotes);
        }
        SonatileReleaseAngleMappingFactory loaded(rig.keyboard, *rig.zone);
        // Damage to a burst must not fail the load.
        ASSERT_TRUE(loaded.loadPreset(preset.get()));
        EXPECT_EQ(loaded.currentConfiguration(), -1);
        EXPECT_FLOAT_EQ(loaded.windowSizeMilliseconds(), 80.0f);
        std::vector<int> upNotes;
        for (int slot = 0; slot < 16; ++slot)
            upNotes.push_back(loaded.upNote(slot));
        EXPECT_EQ(upNotes, c.expectedUpNotes);
        EXPECT_EQ(loaded.downNote(1), 33); // the untouched burst as saved
    }
}
