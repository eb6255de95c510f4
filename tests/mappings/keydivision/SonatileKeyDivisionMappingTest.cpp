/*
 * Checks how a key is divided into segments and how the chosen segment bends the note. A touch or
 * a note makes a mapping that copies the factory's tuning, so a test that needs another tuning
 * sets it first. The note-on picks a segment from finger position, finger count or, after a
 * timeout, the default; the mapping then reports it and sends a pitch offset, which the zone's
 * converter turns into a pitch wheel message. The fixture captures these stages with two recorders
 * and the rig's sent bytes. Further tests cover the display, presets and commands.
 */
#include "mappings/keydivision/SonatileKeyDivisionMapping.h"
#include "mappings/keydivision/SonatileKeyDivisionMappingFactory.h"

#include "keyboard/KeyboardDisplay.h"
#include "mappings/ZoneRig.h"
#include "midi/ZoneTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

using namespace zone_rig;

namespace {

constexpr const char* kSegmentPath = SonatileKeyDivisionMapping::kSegmentPath;
using Factory = SonatileKeyDivisionMappingFactory;

// The pitch wheel the zone's converter sends for an offset in semitones with
// the zone's default pitch-wheel range of 2 semitones.
int pitchWheelFor(float semitones) {
    // Maps -2 to +2 semitones onto 0 to 1 and centres the result on 8192; adding 0.5 before floor
    // rounds to the nearest step. For 0.5 semitones d is 0.625, so the wheel is 16383 * 0.125 +
    // 8192 = 10239.875, sent as 10240.
    const double d = (2.0 + semitones) / 4.0;
    return static_cast<int>(std::floor(16383.0 * (d - 0.5) + 8192.0 + 0.5));
}

// Shared set-up: a rig on the whole keyboard with one factory left at its defaults, plus recorders
// for segments and offsets. The helpers filter by note or channel, so output for another key does
// not disturb a check.
class KeyDivisionTest : public ::testing::Test {
protected:
    KeyDivisionTest() {
        // The display is attached before the factory is made, so that the factory finds it when it
        // registers its divisions.
        rig.keyboard.setDisplay(&display);
        factory = rig.addFactory<Factory>();
        recorder = std::make_unique<MessageRecorder>(
            rig.keyboard, std::initializer_list<const char*>{kSegmentPath});
        values = std::make_unique<MessageRecorder>(
            rig.keyboard, std::initializer_list<const char*>{factory->getControlName().c_str()});
    }
    ~KeyDivisionTest() override {
        // The recorders were made with the rig's keyboard, so they are dropped while it still
        // exists.
        values.reset();
        recorder.reset();
    }

    void touch(int note, std::initializer_list<float> positions) {
        // Uses the keyboard's own clock, so that the frame and the note-on that follows have
        // comparable times.
        rig.touch(note, positions, rig.keyboard.currentTimestamp());
    }

    // The segments reported for a note, in order.
    std::vector<int> segments(int note) const {
        // A segment report carries two integers, the note and the segment; the size is tested
        // first so that the indexing is valid.
        std::vector<int> result;
        for (const Recorded& message : recorder->messages(kSegmentPath))
            if (message.ints.size() == 2 && message.ints[0] == note)
                result.push_back(message.ints[1]);
        return result;
    }
    bool waitForSegments(int note, std::size_t count) const {
        return waitUntil([&] { return segments(note).size() >= count; });
    }
    // The output values (semitones) sent for a note, in order.
    std::vector<float> offsets(int note) const {
        std::vector<float> result;
        for (const Recorded& message : values->messages(factory->getControlName()))
            if (message.ints.size() == 1 && message.ints[0] == note && message.floats.size() == 1)
                result.push_back(message.floats[0]);
        return result;
    }
    std::vector<int> pitchWheels(int channel) const {
        std::vector<int> result;
        // A pitch wheel message is status 0xE0 plus the channel, then the low and the high seven
        // bits: 0 and 80 give 80 * 128 = 10240.
        for (const auto& bytes : rig.sent())
            if (bytes.size() == 3 && bytes[0] == 0xE0 + channel)
                result.push_back(bytes[1] | (bytes[2] << 7));
        return result;
    }
    SonatileKeyDivisionMapping* mappingFor(int note) {
        return dynamic_cast<SonatileKeyDivisionMapping*>(factory->mappingForNote(note));
    }

    KeyboardDisplay display; // outlives the rig, whose factories unregister from it
    ZoneRig rig;
    Factory* factory = nullptr;
    std::unique_ptr<MessageRecorder> recorder;
    std::unique_ptr<MessageRecorder> values;
};

} // namespace

// --- The built-in tunings ---------------------------------------------------

TEST(KeyDivisionTunings, TablesNamesAndSegmentCounts) {
    struct Case {
        int tuning;
        const char* name;
        int segments;
        // Pitches are in cents above C, stored key by key: with two segments, entries 2 and 3 are
        // the front and back of C sharp.
        std::vector<float> firstEntries;
        float lastEntry;
    };
    // One step of an equal division of the octave, in cents: about 63.16 for 19 steps and 38.71
    // for 31.
    const float s19 = 1200.0f / 19.0f;
    const float s31 = 1200.0f / 31.0f;
    // With fewer steps than table entries, neighbours share a pitch: 19 tones fill 24 entries, so
    // C sharp has 2 * s19 in both halves; 31 tones fill 36, so the front and middle of C sharp
    // both have 3 * s31.
    const Case cases[] = {
        {0, "19-tone Equal Temperament", 2, {0, s19, 2 * s19, 2 * s19, 3 * s19}, 18 * s19},
        {1, "24-tone Equal Temperament", 2, {0, 50, 100, 150}, 1150},
        {2, "31-tone Equal Temperament", 3, {0, s31, 2 * s31, 3 * s31, 3 * s31, 4 * s31}, 30 * s31},
        {3, "36-tone Equal Temperament", 3, {0, 100.0f / 3, 200.0f / 3}, 3500.0f / 3},
        {4, "Yarman-24c Maqam Tuning", 2, {0, -75.256f, 83.059f, 143.623f}, 1071.942f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Factory::tuningName(c.tuning), c.name);
        EXPECT_EQ(Factory::segmentsForTuning(c.tuning), c.segments);
        const std::vector<float> table = Factory::pitchTableForTuning(c.tuning);
        // One entry for each segment of the 12 keys; a shorter table would make the indexing below
        // invalid, so the test stops here.
        ASSERT_EQ(table.size(), static_cast<std::size_t>(12 * c.segments));
        for (std::size_t i = 0; i < c.firstEntries.size(); ++i)
            EXPECT_NEAR(table[i], c.firstEntries[i], 1e-3) << "entry " << i;
        EXPECT_NEAR(table.back(), c.lastEntry, 1e-3);
    }
    for (const int unknown : {-1, 5}) {
        EXPECT_EQ(Factory::tuningName(unknown), "");
        EXPECT_EQ(Factory::segmentsForTuning(unknown), 0);
        EXPECT_TRUE(Factory::pitchTableForTuning(unknown).empty());
    }
}

// --- Segments and pitch offsets through a real zone --------------------------

namespace {

struct SegmentCase {
    const char* name;
    int tuning;
    int note;
    float position; // of the single finger at note-on
    int segment;
    float semitones;
};

// The segment is the whole part of position times segment count: 0.5 * 3 = 1.5 gives 1, and 0.99 *
// 3 = 2.97 gives 2. The bend is the table entry minus 100 cents per key above C, divided by 100:
// the back of C sharp in 31 tones is 154.84 - 100 = 54.84 cents, or 0.548 semitones. Notes in
// other octaves, such as 48 and 73, use the same twelve keys.
const SegmentCase kSegmentCases[] = {
    {"TwentyFourToneEUpperHalf", 1, 64, 0.7f, 1, 0.5f},
    {"TwentyFourToneELowerHalf", 1, 64, 0.2f, 0, 0.0f},
    {"NineteenToneCUpper", 0, 60, 0.9f, 1, 1200.0f / 19 / 100},
    {"NineteenToneCSharpUpper", 0, 61, 0.6f, 1, (2 * 1200.0f / 19 - 100) / 100},
    {"ThirtyOneToneCSharpFront", 2, 61, 0.1f, 0, (3 * 1200.0f / 31 - 100) / 100},
    {"ThirtyOneToneCSharpMiddle", 2, 61, 0.5f, 1, (3 * 1200.0f / 31 - 100) / 100},
    {"ThirtyOneToneCSharpBack", 2, 61, 0.99f, 2, (4 * 1200.0f / 31 - 100) / 100},
    {"ThirtySixToneBBack", 3, 71, 0.9f, 2, (3500.0f / 3 - 1100) / 100},
    {"ThirtySixToneCMiddle", 3, 48, 0.5f, 1, 1.0f / 3},
    {"YarmanCSharpFront", 4, 61, 0.3f, 0, (83.059f - 100) / 100},
    {"YarmanCSharpBack", 4, 73, 0.8f, 1, (143.623f - 100) / 100},
    {"YarmanEBack", 4, 64, 0.8f, 1, (362.503f - 400) / 100},
};

// Adds the parameter through WithParamInterface because KeyDivisionTest already derives from
// ::testing::Test, and TestWithParam would bring in that base a second time.
class KeyDivisionSegmentTest : public KeyDivisionTest,
                               public ::testing::WithParamInterface<SegmentCase> {};

} // namespace

TEST_P(KeyDivisionSegmentTest, TouchPositionAtNoteOnSelectsTheSegmentAndItsPitch) {
    const SegmentCase& c = GetParam();
    // Has to come before the touch, since the touch makes the mapping and the mapping keeps the
    // tuning it was made with.
    factory->setTuning(c.tuning);
    touch(c.note, {c.position});
    rig.noteOn(c.note, 100);
    const int channel = rig.keyboard.key(c.note)->midiChannel();
    ASSERT_GE(channel, 0);

    ASSERT_TRUE(waitForSegments(c.note, 1));
    EXPECT_EQ(segments(c.note), std::vector<int>{c.segment});
    ASSERT_TRUE(waitUntil([&] { return offsets(c.note).size() == 1; }));
    EXPECT_NEAR(offsets(c.note)[0], c.semitones, 1e-4);
    const int wheel = pitchWheelFor(c.semitones);
    // Waits for the latest wheel message to match, as the channel may send a starting value first.
    EXPECT_TRUE(waitUntil([&] {
        const std::vector<int> sent = pitchWheels(channel);
        return !sent.empty() && sent.back() == wheel;
    })) << "expected pitch wheel "
        << wheel;
}

INSTANTIATE_TEST_SUITE_P(KeyDivision, KeyDivisionSegmentTest, ::testing::ValuesIn(kSegmentCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Detection modes ----------------------------------------------------------

namespace {

struct DetectionCase {
    const char* name;
    int tuning;
    // 1 uses the position, 2 the number of fingers and 3 both; with the unknown mode 7 the segment
    // comes from the default after the timeout.
    int mode;
    std::vector<float> fingers;
    int segment;
};

// The finger count selects one less than its number, limited to the last segment: three fingers
// give 2 on three segments but 1 on two. With both methods the larger result is expected: two
// fingers near the front give 1 by count and 0 by position, and a single finger at 0.9 gives 0 by
// count and 2 by position.
const DetectionCase kDetectionCases[] = {
    {"PositionIgnoresTheSecondFinger", 1, 1, {0.1f, 0.2f}, 0},
    {"TwoFingersSelectSegmentOneWhereverTheyAre", 1, 2, {0.1f, 0.2f}, 1},
    {"ThreeFingersAreLimitedToTheLastSegment", 1, 2, {0.1f, 0.2f, 0.3f}, 1},
    {"ThreeFingersOnThreeSegments", 2, 2, {0.1f, 0.2f, 0.3f}, 2},
    {"BothTakesTheFingerCount", 2, 3, {0.1f, 0.2f}, 1},
    {"BothTakesThePosition", 2, 3, {0.9f}, 2},
    {"UnknownModeWaitsForTheDefault", 1, 7, {0.9f}, 0},
};

class KeyDivisionDetectionTest : public KeyDivisionTest,
                                 public ::testing::WithParamInterface<DetectionCase> {};

} // namespace

TEST_P(KeyDivisionDetectionTest, ModeChoosesTheSegment) {
    const DetectionCase& c = GetParam();
    factory->setTuning(c.tuning);
    factory->setDetectionMode(c.mode);
    std::vector<float> locs(c.fingers);
    std::vector<float> sizes(locs.size(), 0.5f);
    KeyTouchFrame frame(static_cast<int>(locs.size()), locs.data(), sizes.data(), 0.5f, true);
    {
        const PianoKeyboard::KeyDataScope sl(rig.keyboard);
        rig.keyboard.key(62)->touchInsertFrame(frame, rig.keyboard.currentTimestamp());
    }
    rig.noteOn(62, 100);
    ASSERT_TRUE(waitForSegments(62, 1));
    EXPECT_EQ(segments(62), std::vector<int>{c.segment});
}

INSTANTIATE_TEST_SUITE_P(KeyDivision, KeyDivisionDetectionTest,
                         ::testing::ValuesIn(kDetectionCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Timing, note-off, muting ----------------------------------------------------

TEST_F(KeyDivisionTest, NoteOnWithoutTouchGetsTheDefaultSegmentAfterTheTimeout) {
    const Timestamp before = rig.keyboard.currentTimestamp();
    rig.noteOn(64, 100);
    ASSERT_TRUE(waitForSegments(64, 1));
    // The report is sent no sooner than the timeout after the note-on.
    EXPECT_GE(rig.keyboard.currentTimestamp() - before, factory->timeout());
    EXPECT_EQ(segments(64), std::vector<int>{0});
    const SonatileKeyDivisionMapping* mapping = mappingFor(64);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->currentSegment(), 0);
    ASSERT_TRUE(waitUntil([&] { return offsets(64).size() == 1; }));
    EXPECT_FLOAT_EQ(offsets(64)[0], 0.0f);
}

TEST_F(KeyDivisionTest, NoteOffForgetsTheSegmentSoTheNextNoteChoosesAgain) {
    touch(64, {0.7f});
    rig.noteOn(64, 100);
    ASSERT_TRUE(waitForSegments(64, 1));
    rig.noteOff(64); // the touch is held: the mapping stays
    ASSERT_NE(mappingFor(64), nullptr);
    // -1 means that no segment is in effect, so the next note-on has to choose one.
    EXPECT_EQ(mappingFor(64)->currentSegment(), -1);
    // A touch in the front half, where the first was in the back, so a remembered segment would
    // show up as a second 1.
    touch(64, {0.2f});
    rig.noteOn(64, 100);
    ASSERT_TRUE(waitForSegments(64, 2));
    EXPECT_EQ(segments(64), (std::vector<int>{1, 0}));

    rig.touchOff(64, rig.keyboard.currentTimestamp());
    rig.noteOff(64);
    EXPECT_TRUE(waitUntil([&] { return factory->activeMappingNotes().empty(); }));
    EXPECT_EQ(segments(64), (std::vector<int>{1, 0}));
}

TEST_F(KeyDivisionTest, MutedMappingSendsNothingUntilUnmutedWithResend) {
    touch(64, {0.7f});
    factory->muteMapping(64);
    rig.noteOn(64, 100);
    ASSERT_NE(mappingFor(64), nullptr);
    // Muting stops the output but not the choice, so a segment is ready for the resend.
    EXPECT_EQ(mappingFor(64)->currentSegment(), 1);
    factory->unmuteMapping(64, true);
    ASSERT_TRUE(waitForSegments(64, 1));
    // A single entry proves that nothing was sent while the mapping was muted.
    EXPECT_EQ(segments(64), std::vector<int>{1});
    ASSERT_TRUE(waitUntil([&] { return offsets(64).size() == 1; }));
    EXPECT_FLOAT_EQ(offsets(64)[0], 0.5f);
}

// --- Re-strike by a second finger --------------------------------------------------

namespace {

struct RetriggerCase {
    const char* name;
    bool retrigger;
    bool keepsVelocity;
    float secondFinger;
    bool restrikes;
    int velocity;
};

// The first finger at 0.2 holds segment 0 of two. A second at 0.8 falls in segment 1 and
// re-strikes, while one at 0.3 is still in segment 0 and does not, although two fingers at note-on
// would count as segment 1.
const RetriggerCase kRetriggerCases[] = {
    {"OtherSegmentRestrikesWithTheNoteVelocity", true, true, 0.8f, true, 90},
    {"OtherSegmentRestrikesWithVelocity64", true, false, 0.8f, true, 64},
    {"SameSegmentDoesNothing", true, true, 0.3f, false, 0},
    {"OffDoesNothing", false, true, 0.8f, false, 0},
};

class KeyDivisionRetriggerTest : public KeyDivisionTest,
                                 public ::testing::WithParamInterface<RetriggerCase> {};

} // namespace

TEST_P(KeyDivisionRetriggerTest, SecondFingerWhileTheNoteIsHeld) {
    const RetriggerCase& c = GetParam();
    factory->setRetrigger(c.retrigger);
    factory->setRetriggerKeepsVelocity(c.keepsVelocity);
    touch(64, {0.2f});
    rig.noteOn(64, 90);
    const int channel = rig.keyboard.key(64)->midiChannel();
    ASSERT_TRUE(waitForSegments(64, 1));
    ASSERT_TRUE(waitUntil([&] { return offsets(64).size() == 1; }));
    // From here on the sent bytes should describe the second finger alone, which is why the first
    // segment and offset were awaited above.
    rig.clearSent();

    touch(64, {0.2f, c.secondFinger});
    // A forced resend of the segment in effect travels the same way as a
    // re-strike (a pending segment not yet sent is simply sent forced): once
    // it has arrived, anything the second finger caused has been sent.
    factory->unmuteMapping(64, true);
    const int expectedSegment = c.restrikes ? 1 : 0;
    const float expectedOffset = c.restrikes ? 0.5f : 0.0f;
    // Two entries are required because the first report alone already matches when no re-strike is
    // expected.
    ASSERT_TRUE(waitUntil([&] {
        const std::vector<int> reported = segments(64);
        const std::vector<float> sentOffsets = offsets(64);
        return reported.size() >= 2 && reported.back() == expectedSegment &&
               sentOffsets.size() >= 2 && sentOffsets.back() == expectedOffset;
    }));
    EXPECT_EQ(mappingFor(64)->currentSegment(), expectedSegment);

    ByteList noteOns;
    for (const auto& bytes : rig.sent())
        if ((bytes[0] & 0xF0) == 0x90)
            noteOns.push_back(bytes);
    if (c.restrikes) {
        EXPECT_EQ(noteOns, ByteList{noteOnBytes(channel, 64, c.velocity)});
        // The note is struck again first, then the pitch moves.
        EXPECT_EQ(rig.sent().front(), noteOnBytes(channel, 64, c.velocity));
        // Exactly one wheel message: the forced resend, if it comes on top of the re-strike, must
        // not move the pitch again.
        EXPECT_EQ(pitchWheels(channel), std::vector<int>{pitchWheelFor(0.5f)});
    } else {
        // The forced resend repeats the offset 0, yet no wheel message may follow.
        EXPECT_TRUE(noteOns.empty());
        EXPECT_TRUE(pitchWheels(channel).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(KeyDivision, KeyDivisionRetriggerTest,
                         ::testing::ValuesIn(kRetriggerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Factory --------------------------------------------------------------------

TEST_F(KeyDivisionTest, NewMappingsCopyTheTuningInEffectWhenTheyAreMade) {
    touch(64, {0.5f}); // 24-tone: E's back half is a quarter tone up
    // Changing the tuning here must not reach the mapping for 64, which exists already.
    factory->setTuning(Factory::TuningYarman24c);
    touch(65, {0.5f});
    factory->setTuning(99); // ignored
    EXPECT_EQ(factory->tuning(), Factory::TuningYarman24c);

    SonatileKeyDivisionMapping* e = mappingFor(64);
    SonatileKeyDivisionMapping* f = mappingFor(65);
    ASSERT_NE(e, nullptr);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(e->numSegments(), 2);
    EXPECT_FLOAT_EQ(e->pitch(1), 0.5f);
    // F is 500 cents above C: 498.04 - 500 gives about -0.02 semitones for the front, and 415.305
    // - 500 about -0.85 for the back.
    EXPECT_NEAR(f->pitch(0), (498.04f - 500) / 100, 1e-5);
    EXPECT_NEAR(f->pitch(1), (415.305f - 500) / 100, 1e-5);
    EXPECT_EQ(f->detectionMode(), SonatileKeyDivisionMapping::DetectBoth);
    EXPECT_DOUBLE_EQ(f->timeout(), 0.025);
    EXPECT_FALSE(f->retrigger());
    EXPECT_TRUE(f->retriggerKeepsVelocity());
}

TEST_F(KeyDivisionTest, DisplayShowsTheSegmentsOfTheZoneWhileTheFactoryLives) {
    // The fixture's factory covers the whole keyboard with two segments.
    EXPECT_EQ(display.divisionsForKey(0), 2);
    rig.zone->removeMappingFactory(factory);
    factory = nullptr;
    EXPECT_EQ(display.divisionsForKey(60), 1);

    // Set before the new factory is added, so the factory registers with the range 48 to 72. The
    // checks at 47, 48, 72 and 73 show that both ends belong to it.
    rig.zone->setNoteRange(48, 72);
    auto* divided = rig.addFactory<Factory>();
    EXPECT_EQ(display.divisionsForKey(47), 1);
    EXPECT_EQ(display.divisionsForKey(48), 2);
    EXPECT_EQ(display.divisionsForKey(72), 2);
    EXPECT_EQ(display.divisionsForKey(73), 1);
    // Unlike existing mappings, the display follows a change of tuning at once.
    divided->setTuning(Factory::Tuning31Tone);
    EXPECT_EQ(display.divisionsForKey(60), 3);
    divided->setTuning(Factory::Tuning19Tone);
    EXPECT_EQ(display.divisionsForKey(60), 2);
    rig.zone->removeMappingFactory(divided);
    EXPECT_EQ(display.divisionsForKey(60), 1);
}

TEST_F(KeyDivisionTest, NameTypeAndPitchWheelOutput) {
    EXPECT_EQ(factory->getName(), "Split\nKeys");
    EXPECT_EQ(factory->midiControllerNumber(), 128);
    EXPECT_EQ(factory->outOfRangeBehavior(), 2);
    EXPECT_EQ(factory->getControlName(), "/sonatiles/mapping/segment0/splitkeys");
    std::unique_ptr<MappingFactory> made(rig.zone->createMappingFactory(3));
    EXPECT_NE(dynamic_cast<Factory*>(made.get()), nullptr);
}

TEST_F(KeyDivisionTest, PresetRoundTripGivesTheSameElement) {
    factory->setBypassed(true);
    factory->setActiveNotes(0x0F0);
    std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    ASSERT_NE(preset, nullptr);
    EXPECT_EQ(preset->getStringAttribute("type"), "KeyDivision");
    std::vector<std::string> keys;
    for (const auto* child : preset->getChildWithTagNameIterator("VALUE"))
        keys.push_back(child->getStringAttribute("name").toStdString());
    // The order is part of the check: the common keys come first, then the three of this type. The
    // keep-velocity setting is not among them.
    EXPECT_EQ(keys, (std::vector<std::string>{"controlName", "inputRangeMin", "inputRangeMax",
                                              "inputRangeCenter", "outOfRangeBehavior",
                                              "midiControllerNumber", "bypassed", "activeNotes",
                                              "tuning", "detectionMode", "retrigger"}));

    Factory loaded(rig.keyboard, *rig.zone);
    ASSERT_TRUE(loaded.loadPreset(preset.get()));
    std::unique_ptr<juce::XmlElement> again(loaded.getPreset());
    EXPECT_TRUE(again->isEquivalentTo(preset.get(), false)) << presetText(*preset) << "\n"
                                                            << presetText(*again);
}

TEST_F(KeyDivisionTest, PresetWithoutACommonKeyFails) {
    std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    for (const auto* child : preset->getChildWithTagNameIterator("VALUE")) {
        const juce::String name = child->getStringAttribute("name");
        // The type's own keys came later; presets without them still load.
        if (name == Factory::kTuningKey || name == Factory::kDetectionModeKey ||
            name == Factory::kRetriggerKey)
            continue;
        SCOPED_TRACE(name.toStdString());
        // Works on a copy, because removing a child from preset would disturb the outer loop.
        juce::XmlElement incomplete(*preset);
        for (auto* copy : incomplete.getChildWithTagNameIterator("VALUE"))
            if (copy->getStringAttribute("name") == name) {
                incomplete.removeChildElement(copy, true);
                // Removal deletes the child, so the loop must end before its iterator is moved on.
                break;
            }
        Factory loaded(rig.keyboard, *rig.zone);
        EXPECT_FALSE(loaded.loadPreset(&incomplete));
    }
    Factory loaded(rig.keyboard, *rig.zone);
    EXPECT_FALSE(loaded.loadPreset(nullptr));
}

// Every tuning with every detection mode and both re-strike settings comes
// back exactly: save, load into a new factory, save gives the same XML.
TEST_F(KeyDivisionTest, TuningsModesAndRetriggerComeBackExactly) {
    for (int tuning = 0; tuning < Factory::kNumTunings; ++tuning)
        for (int mode : {1, 2, 3})
            for (bool restrike : {false, true}) {
                SCOPED_TRACE(Factory::tuningName(tuning) + " mode " + std::to_string(mode) +
                             (restrike ? " re-strike" : ""));
                Factory original(rig.keyboard, *rig.zone);
                original.setTuning(tuning);
                original.setDetectionMode(mode);
                original.setRetrigger(restrike);
                std::unique_ptr<juce::XmlElement> saved(original.getPreset());

                Factory loaded(rig.keyboard, *rig.zone);
                ASSERT_TRUE(loaded.loadPreset(saved.get()));
                // Checked one by one, since a setting lost in both saves would leave the two XML
                // texts equal.
                EXPECT_EQ(loaded.tuning(), tuning);
                EXPECT_EQ(loaded.segmentsPerKey(), Factory::segmentsForTuning(tuning));
                // The preset stores only the tuning number, so the table must have been rebuilt
                // from it.
                EXPECT_EQ(loaded.pitchTable(), Factory::pitchTableForTuning(tuning));
                EXPECT_EQ(loaded.detectionMode(), mode);
                EXPECT_EQ(loaded.retrigger(), restrike);
                std::unique_ptr<juce::XmlElement> again(loaded.getPreset());
                EXPECT_EQ(presetText(*again), presetText(*saved));
            }
}

// Older presets lack the keys, and damaged ones hold values out of range:
// both load with today's defaults for what is missing or wrong.
TEST_F(KeyDivisionTest, MissingOrOutOfRangeKeysKeepTheDefaults) {
    struct Case {
        const char* name;
        const char* tuning;    // nullptr: key absent
        const char* mode;      // nullptr: key absent
        const char* retrigger; // nullptr: key absent
        int expectedTuning;
        int expectedMode;
        bool expectedRetrigger;
    };
    // Text that is not a number reads as 0. For the tuning 0 is valid, so "abc" gives tuning 0 and
    // not the default 1; for the mode 0 is out of range, so "x" gives the default 3; for the
    // re-strike 0 is false, while the 7 in another row counts as true.
    const Case cases[] = {
        {"OlderPreset", nullptr, nullptr, nullptr, 1, 3, false},
        {"TuningOnly", "2", nullptr, nullptr, 2, 3, false},
        {"TuningOutOfRange", "5", "1", "1", 1, 1, true},
        {"NegativeTuning", "-1", "2", "0", 1, 2, false},
        {"ModeOutOfRange", "4", "0", "1", 4, 3, true},
        {"ModeTooLarge", "0", "4", "7", 0, 3, true},
        {"NotNumbers", "abc", "x", "y", 0, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Factory original(rig.keyboard, *rig.zone);
        std::unique_ptr<juce::XmlElement> preset(original.getPreset());
        const std::pair<const char*, const char*> keys[] = {{Factory::kTuningKey, c.tuning},
                                                            {Factory::kDetectionModeKey, c.mode},
                                                            {Factory::kRetriggerKey, c.retrigger}};
        for (const auto& [key, text] : keys) {
            juce::XmlElement* value = preset->getChildByAttribute("name", key);
            ASSERT_NE(value, nullptr);
            if (text == nullptr)
                preset->removeChildElement(value, true);
            else
                value->setAttribute("val", text);
        }
        Factory loaded(rig.keyboard, *rig.zone);
        ASSERT_TRUE(loaded.loadPreset(preset.get()));
        EXPECT_EQ(loaded.tuning(), c.expectedTuning);
        EXPECT_EQ(loaded.detectionMode(), c.expectedMode);
        EXPECT_EQ(loaded.retrigger(), c.expectedRetrigger);
    }
}

// The factory's own commands: numbers out of range answer 1 and change
// nothing; a wrong argument type answers nothing.
TEST_F(KeyDivisionTest, CommandsSetTuningModeAndRetrigger) {
    struct Case {
        const char* path;
        char type;
        int argument;
        int expectedResult; // -1: not answered
        int tuning;
        int mode;
        bool retrigger;
    };
    // The rows run in order on one factory, so each starts from the settings the one before left:
    // tuning 2 from the first row is still expected in the last. Reordering them changes the
    // expected values.
    const Case cases[] = {
        {"/set-tuning", 'i', 2, 0, 2, 3, false},
        {"/set-tuning", 'i', 5, 1, 2, 3, false},
        {"/set-tuning", 'i', -1, 1, 2, 3, false},
        {"/set-tuning", 'f', 3, -1, 2, 3, false},
        {"/set-detection-mode", 'i', 1, 0, 2, 1, false},
        {"/set-detection-mode", 'i', 0, 1, 2, 1, false},
        {"/set-detection-mode", 'i', 4, 1, 2, 1, false},
        {"/set-detection-mode", 'i', 2, 0, 2, 2, false},
        {"/set-retrigger", 'i', 1, 0, 2, 2, true},
        {"/set-retrigger", 's', 0, -1, 2, 2, true},
        {"/set-retrigger", 'i', 0, 0, 2, 2, false},
        {"/set-bypass", 'i', 1, 0, 2, 2, false}, // the common commands still answer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.type + std::to_string(c.argument));
        zone_test::Command arguments;
        if (c.type == 'i')
            arguments.i(c.argument);
        else if (c.type == 'f')
            arguments.f(static_cast<float>(c.argument));
        else
            arguments.s("on");
        EXPECT_EQ(zone_test::resultCode(
                      factory->handleControlMessage(c.path, arguments.types(), arguments.count(),
                                                    arguments.values(), arguments.message())),
                  c.expectedResult);
        // The settings are compared after each row, so a command that also changes a setting it
        // does not name is noticed.
        EXPECT_EQ(factory->tuning(), c.tuning);
        EXPECT_EQ(factory->segmentsPerKey(), Factory::segmentsForTuning(c.tuning));
        EXPECT_EQ(factory->detectionMode(), c.mode);
        EXPECT_EQ(factory->retrigger(), c.retrigger);
    }
}
