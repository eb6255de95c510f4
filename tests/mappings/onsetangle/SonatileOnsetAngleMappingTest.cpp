/*
 * Measures the finger's speed along the key at a note onset and checks the scoop that follows from
 * it, a short curve rising from a negative value to 0. One test runs a whole ZoneRig with its
 * scheduler; those that need exact times build the mapping directly, insert frames into a touch
 * node, call onTrigger for each and then processOnset with a fixed time. Results are read from two
 * OSC paths through a MessageRecorder and from scoopDepth and scoopDuration. The factory tests at
 * the end cover fixed settings and presets.
 */
#include "mappings/onsetangle/SonatileOnsetAngleMapping.h"
#include "mappings/onsetangle/SonatileOnsetAngleMappingFactory.h"

#include "mappings/ZoneRig.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace zone_rig;

namespace {

constexpr int kNote = 60;

std::vector<float> scoopValues(const MessageRecorder& recorder) {
    std::vector<float> values;
    for (const Recorded& message : recorder.messages("/sonatiles/scoop"))
        values.push_back(message.floats.at(0));
    return values;
}

} // namespace

TEST(OnsetAngleMapping, VelocityThreeAtNoteOnGivesALinearScoopFromMinusPointSixToZero) {
    ZoneRig rig;
    auto* factory = rig.addFactory<SonatileOnsetAngleMappingFactory>();
    MessageRecorder recorder(rig.keyboard, {"/sonatiles/onsetangle", "/sonatiles/scoop"});

    // Sliding at 3 key lengths per second up to the note-on.
    const Timestamp now = rig.keyboard.currentTimestamp();
    // Gives positions 0.40, 0.43, 0.46 and 0.49 in 10 ms steps ending at now, so the speed is 0.09
    // / 0.03 = 3. The frames are stamped in the recent past, just before the note-on.
    for (int k = 0; k < 4; ++k)
        rig.touch(kNote, {0.4f + 0.03f * static_cast<float>(k)}, now - 0.03 + 0.01 * k);
    rig.noteOn(kNote, 90);

    const auto reports = recorder.messages("/sonatiles/onsetangle");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].ints, std::vector<int>{kNote});
    EXPECT_NEAR(reports[0].floats.at(0), 3.0f, 1e-3f);

    auto* mapping = dynamic_cast<SonatileOnsetAngleMapping*>(factory->mappingForNote(kNote));
    ASSERT_NE(mapping, nullptr);
    // Speed 3 gives depth -0.6 and duration 0.125 s. The table below has -1.2 and 0.2 s for speed
    // 6, so the depth doubles with the speed while the duration does not.
    EXPECT_NEAR(mapping->scoopDepth(), -0.6f, 1e-4f);
    EXPECT_NEAR(mapping->scoopDuration(), 0.125, 1e-5);

    // The scheduler sends the scoop while it lasts, then one final 0.
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<float> values = scoopValues(recorder);
        return !values.empty() && values.back() == 0.0f;
    }));
    juce::Thread::sleep(30); // several more runs: nothing more is sent
    const std::vector<float> values = scoopValues(recorder);
    ASSERT_GE(values.size(), 2u);
    EXPECT_EQ(values.back(), 0.0f);
    // Stopping at i + 1 < size() leaves out the final 0, which would fail the strict check below,
    // and keeps values[i + 1] in range.
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        EXPECT_LT(values[i], 0.0f) << i;
        EXPECT_GE(values[i], -0.6f - 1e-4f) << i;
        EXPECT_LE(values[i], values[i + 1]) << i; // rising towards 0
    }

    // The pitch wheel converter set up by the factory resets the note's
    // channel before the zone sends the note itself.
    const ByteList expectedMidi = {midiBytes({0xE0, 0x00, 0x40}), noteOnBytes(0, kNote, 90)};
    // The centre of the 14-bit pitch wheel is 8192, sent low byte first as 00 40. The comparison
    // is exact, so the scoop itself must add no MIDI bytes here.
    EXPECT_EQ(rig.sent(), expectedMidi);
}

namespace {

struct OnsetCase {
    const char* name;
    std::vector<float> positions; // one frame each, the last at the note-on
    bool expectReport;
    float reported;
    double depth;          // 0: no scoop
    double duration;       // seconds
    double spacing = 0.01; // seconds between frames
};

class OnsetCaseTest : public ::testing::TestWithParam<OnsetCase> {};

// Speed is last minus first position over the time between them. TenIsLimitedToSix moves 0.3 in
// 0.03 s, which is 10 and is reported as 6. The row for 1.5 moves 0.0703125 in 0.046875 s and
// shows that the threshold itself gives no scoop. OnlyFourNewestFrames moves 0.03 in 0.03 s, which
// is 1; over its six frames it would be 0.53 / 0.05 = 10.6. LastContactOnly uses just 0.50 and
// 0.53, giving 3.
const OnsetCase kOnsetCases[] = {
    {"Three", {0.40f, 0.43f, 0.46f, 0.49f}, true, 3.0f, -0.6, 0.125},
    {"TenIsLimitedToSix", {0.1f, 0.2f, 0.3f, 0.4f}, true, 6.0f, -1.2, 0.2},
    // Binary fractions, so the velocity is exactly 1.5.
    {"ExactlyOnePointFiveHasNoScoop",
     {0.5f, 0.5234375f, 0.546875f, 0.5703125f},
     true,
     1.5f,
     0.0,
     0.0,
     0.015625},
    {"RestingFingerReportsZero", {0.5f, 0.5f, 0.5f}, true, 0.0f, 0.0, 0.0},
    {"DownwardSlideHasNoScoop", {0.6f, 0.57f, 0.54f, 0.51f}, true, -3.0f, 0.0, 0.0},
    // Only the four newest frames count: the fast start is left out.
    {"OnlyFourNewestFrames", {0.0f, 0.3f, 0.50f, 0.51f, 0.52f, 0.53f}, true, 1.0f, 0.0, 0.0},
    // The run of frames with touches since the finger last came down.
    {"LastContactOnly", {0.9f, -1.0f, 0.50f, 0.53f}, true, 3.0f, -0.6, 0.125},
    {"SingleFrameHasNoTimeSpan", {0.5f}, false, 0.0f, 0.0, 0.0},
    {"NoFrames", {}, false, 0.0f, 0.0, 0.0},
};

} // namespace

// Drives an unactivated mapping directly, with exact frame times, so the
// measurement is deterministic.
TEST_P(OnsetCaseTest, OnsetVelocityAndScoop) {
    const OnsetCase& c = GetParam();
    PianoKeyboard keyboard;
    Node<KeyTouchFrame> touches(64);
    SonatileOnsetAngleMapping mapping(keyboard, nullptr, kNote, &touches, nullptr, nullptr);
    MessageRecorder recorder(keyboard, {"/sonatiles/onsetangle"});

    const Timestamp onset = 50.0;
    const std::size_t count = c.positions.size();
    for (std::size_t k = 0; k < count; ++k) {
        const float position = c.positions[k];
        // A negative position stands for a frame without touches.
        KeyTouchFrame frame(position < 0.0f ? 0 : 1, &position, &position, 0.5f, true);
        // The last frame falls on the onset: four frames with 0.01 s spacing lie at 49.97, 49.98,
        // 49.99 and 50.0.
        const Timestamp t = onset - c.spacing * static_cast<double>(count - 1 - k);
        // onTrigger gets only a source and a time, so the frame has to be in the node before the
        // call.
        touches.insert(frame, t);
        mapping.onTrigger(touches.triggerSource(), t);
    }

    testing::internal::CaptureStdout();
    mapping.processOnset(onset);
    const std::string out = testing::internal::GetCapturedStdout();

    const auto reports = recorder.messages("/sonatiles/onsetangle");
    ASSERT_EQ(reports.size(), c.expectReport ? 1u : 0u);
    if (c.expectReport) {
        EXPECT_NEAR(reports[0].floats.at(0), c.reported, 1e-3f);
    }
    // SingleFrameHasNoTimeSpan also reports nothing, but it did deliver a frame, so the message is
    // checked for NoFrames alone.
    if (count == 0) {
        EXPECT_NE(out.find("Found empty touch buffer on key onset"), std::string::npos);
    }
    EXPECT_NEAR(mapping.scoopDepth(), c.depth, 1e-4);
    EXPECT_NEAR(mapping.scoopDuration(), c.duration, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(OnsetAngle, OnsetCaseTest, ::testing::ValuesIn(kOnsetCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OnsetAngleMapping, FramesOlderThanTheWindowAreLeftOut) {
    PianoKeyboard keyboard;
    Node<KeyTouchFrame> touches(64);
    SonatileOnsetAngleMapping mapping(keyboard, nullptr, kNote, &touches, nullptr, nullptr);
    MessageRecorder recorder(keyboard, {"/sonatiles/onsetangle"});
    // The walk stops at the second frame back, which is already 0.1 s or
    // more before the onset, and measures from it.
    const float positions[] = {0.1f, 0.2f, 0.5f};
    const Timestamp times[] = {49.75, 49.875, 49.96875};
    for (int k = 0; k < 3; ++k) {
        KeyTouchFrame frame(1, &positions[k], &positions[k], 0.5f, true);
        touches.insert(frame, times[k]);
        mapping.onTrigger(touches.triggerSource(), times[k]);
    }
    mapping.processOnset(50.0);
    const auto reports = recorder.messages("/sonatiles/onsetangle");
    ASSERT_EQ(reports.size(), 1u);
    // The newest frame and the one 0.125 s before the onset give 0.3 / 0.09375 = 3.2. Going on to
    // the oldest frame would give 0.4 / 0.21875, about 1.83.
    EXPECT_NEAR(reports[0].floats.at(0), 0.3f / 0.09375f, 1e-3f);
}

TEST(OnsetAngleMapping, MutedMappingReportsNothingAndResetEmptiesTheHistory) {
    PianoKeyboard keyboard;
    Node<KeyTouchFrame> touches(64);
    SonatileOnsetAngleMapping mapping(keyboard, nullptr, kNote, &touches, nullptr, nullptr);
    MessageRecorder recorder(keyboard, {"/sonatiles/onsetangle", "/sonatiles/scoop"});
    for (int k = 0; k < 4; ++k) {
        const float position = 0.4f + 0.03f * static_cast<float>(k);
        KeyTouchFrame frame(1, &position, &position, 0.5f, true);
        touches.insert(frame, 20.0 + 0.01 * k);
        mapping.onTrigger(touches.triggerSource(), 20.0 + 0.01 * k);
    }
    mapping.mute();
    mapping.processOnset(20.03);
    EXPECT_TRUE(recorder.messages("/sonatiles/onsetangle").empty());
    EXPECT_NEAR(mapping.scoopDepth(), -0.6f, 1e-4f); // still computed
    // A scoop of -0.6 has been computed at this point, so the silence is due to muting.
    mapping.process();
    EXPECT_TRUE(recorder.messages("/sonatiles/scoop").empty());

    // Muting is lifted first, as otherwise the missing report at the end could be its effect and
    // not that of the reset.
    mapping.unmute(false);
    mapping.resetState();
    testing::internal::CaptureStdout();
    mapping.processOnset(20.03);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Found empty touch buffer on key onset"),
              std::string::npos);
    EXPECT_TRUE(recorder.messages("/sonatiles/onsetangle").empty());
}

TEST(OnsetAngleMapping, ProcessSendsNothingAndAsksForNoRerunWithoutAScoop) {
    PianoKeyboard keyboard;
    SonatileOnsetAngleMapping mapping(keyboard, nullptr, kNote, nullptr, nullptr, nullptr);
    MessageRecorder recorder(keyboard, {"/sonatiles/scoop"});
    // A return of 0.0 asks for no further run. The null touch node does not matter, since no frame
    // or onset is delivered here.
    EXPECT_EQ(mapping.process(), 0.0);
    EXPECT_TRUE(recorder.messages("/sonatiles/scoop").empty());
}

// --- Factory ------------------------------------------------------------------

TEST(OnsetAngleMappingFactory, SetsUpThePitchWheelAndHasOnlyTheCommonPresetKeys) {
    ZoneRig rig;
    SonatileOnsetAngleMappingFactory factory(rig.keyboard, *rig.zone);
    EXPECT_EQ(factory.getName(), "Onset\nAngle");
    // MIDI controllers end at 127; 128 stands for the pitch wheel here. The range of -2 to 2 below
    // leaves room for the deepest scoop, -1.2.
    EXPECT_EQ(factory.midiControllerNumber(), 128);
    EXPECT_FLOAT_EQ(factory.inputRangeMin(), -2.0f);
    EXPECT_FLOAT_EQ(factory.inputRangeMax(), 2.0f);
    EXPECT_FLOAT_EQ(factory.inputRangeCenter(), 0.0f);
    EXPECT_EQ(factory.outOfRangeBehavior(), 2);
    EXPECT_NE(factory.converter(), nullptr);

    std::unique_ptr<juce::XmlElement> preset(factory.getPreset());
    EXPECT_EQ(preset->getStringAttribute("type"), "OnsetAngle");
    // Just the 8 shared keys: this mapping adds no settings of its own to a preset.
    EXPECT_EQ(preset->getNumChildElements(), 8);
}

TEST(OnsetAngleMappingFactory, PresetRoundTripAndMissingKey) {
    ZoneRig rig;
    SonatileOnsetAngleMappingFactory original(rig.keyboard, *rig.zone);
    original.setName("onset");
    original.setActiveNotes(0x00F);
    original.setBypassed(true);
    std::unique_ptr<juce::XmlElement> saved(original.getPreset());

    SonatileOnsetAngleMappingFactory restored(rig.keyboard, *rig.zone);
    ASSERT_TRUE(restored.loadPreset(saved.get()));
    std::unique_ptr<juce::XmlElement> again(restored.getPreset());
    EXPECT_TRUE(again->isEquivalentTo(saved.get(), false)) << presetText(*saved) << "\n"
                                                           << presetText(*again);

    for (const char* key : {"controlName", "inputRangeMax", "midiControllerNumber", "bypassed"}) {
        SCOPED_TRACE(key);
        // Each pass copies the full preset and takes out one key, so a failure to load can be put
        // down to that key alone. A new target keeps the passes independent.
        std::unique_ptr<juce::XmlElement> missing(new juce::XmlElement(*saved));
        missing->removeChildElement(missing->getChildByAttribute("name", key), true);
        SonatileOnsetAngleMappingFactory target(rig.keyboard, *rig.zone);
        EXPECT_FALSE(target.loadPreset(missing.get()));
    }
}
