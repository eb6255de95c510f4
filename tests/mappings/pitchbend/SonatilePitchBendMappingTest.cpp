/*
 * Slides fingers on a key and checks that the distance from the note's onset turns into
 * pitch-wheel values on the note's channel. Each bend case sets up the factory, touches the key,
 * starts the note and then sends its slides one by one, waiting between them for the output to
 * arrive. The factory tests check that settings reach new mappings, that control messages change
 * them, and that presets survive saving and loading. kBendCases and kBendCommandCases hold the
 * data for the parameterized tests.
 */
#include "mappings/pitchbend/SonatilePitchBendMappingFactory.h"

#include "mappings/ZoneRig.h"
#include "midi/ZoneTestSupport.h"

#include <gtest/gtest.h>

#include <optional>

using namespace zone_rig;
using zone_test::Command;
using zone_test::resultCode;

namespace {

// Unpacks a Command into the arguments of handleControlMessage and passes back the raw reply,
// which resultCode turns into a number, with -1 for a command that was not answered.
OscMessage* command(MappingFactory& factory, const char* path, const Command& c) {
    return factory.handleControlMessage(path, c.types(), c.count(), c.values(), c.message());
}

} // namespace

// Pitch-wheel values (zone range 2 semitones) for slides from a note onset.
// The default dead zone is 0.1 key lengths (0.2 semitones / range 2).
struct BendCase {
    const char* name;
    bool fixedEndpoints;
    bool ignoresTwoFingers;
    float onset;
    // Frames after the note-on and the pitch-wheel value each must produce.
    std::vector<std::pair<KeyTouchFrame, std::optional<int>>> slides;
};

class SonatilePitchBendMappingTest : public ::testing::TestWithParam<BendCase> {};

TEST_P(SonatilePitchBendMappingTest, SendsTheBendOnThePitchWheel) {
    const BendCase& c = GetParam();
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatilePitchBendMappingFactory>();
    // Settings must be in place before the first touch, since that touch creates the mapping and
    // the mapping takes them over then.
    if (c.fixedEndpoints)
        factory->setBendFixedEndpoints(0.1f, 0.0f);
    factory->setBendIgnoresMultipleFingers(c.ignoresTwoFingers, false);

    const int note = 67;
    harness.touch(note, frameOf({c.onset}));
    harness.noteOn(note);
    const int channel = harness.zone->channelForNote(note);
    ASSERT_GE(channel, 0);
    // The channel starts neutral.
    ASSERT_TRUE(waitUntil([&] { return harness.pitchWheelValues(channel).size() == 1; }));
    std::vector<int> expected = {8192};
    for (const auto& slide : c.slides) {
        harness.touch(note, slide.first);
        if (slide.second) {
            expected.push_back(*slide.second);
            // Waiting after each slide lets its value arrive before the next frame is sent, so a
            // failure names the right slide.
            ASSERT_TRUE(waitUntil([&] {
                return harness.pitchWheelValues(channel).size() >= expected.size();
            })) << "no value for slide to "
                << slide.first.locs[0];
        } else {
            // There is no event to wait for when nothing is expected. A stray value that arrives
            // in these 10 ms is caught by the exact comparison after the loop.
            juce::Thread::sleep(10);
        }
    }
    EXPECT_EQ(harness.pitchWheelValues(channel), expected);

    harness.touchOff(note);
    harness.noteOff(note);
    EXPECT_TRUE(harness.waitForNoMappings(*factory));
}

const BendCase kBendCases[] = {
    // Variable endpoints, onset 0.5: scale up (1 - 0.5) * 2 / 0.4 = 2.5, so a
    // slide of 0.3 bends (0.3 - 0.1) * 2.5 = 0.5 semitones (10240) and the far
    // end bends 1.0 (12288). Within the dead zone nothing is sent at first.
    {"VariableUp",
     false,
     false,
     0.5f,
     {{frameOf({0.55f}), std::nullopt}, {frameOf({0.8f}), 10240}, {frameOf({1.0f}), 12288}}},
    // Down by 0.3: (-0.3 + 0.1) * 2.5 = -0.5 semitones; once active, a return
    // into the dead zone sends the neutral value.
    {"VariableDownAndBack",
     false,
     false,
     0.5f,
     {{frameOf({0.2f}), 6144}, {frameOf({0.45f}), 8192}}},
    // Fixed endpoints: scale 2 / 0.4 = 5, the end of the key is exactly the
    // full range (16383); a slide of 0.3 bends 1.0 semitone.
    {"FixedUp", true, false, 0.5f, {{frameOf({0.8f}), 12288}, {frameOf({1.0f}), 16383}}},
    // Onset at 0.95: no room above, so sliding up gives no bend; sliding down
    // to 0.45 bends -(0.4 * 2 / 0.85) = -0.941 semitones.
    {"FixedNoRoomAbove", true, false, 0.95f, {{frameOf({0.45f}), 4337}, {frameOf({1.0f}), 8192}}},
    // A frame with two touches is skipped entirely when two fingers are
    // ignored (it would bend 0.5 semitones); the followed finger then goes on.
    {"IgnoresTwoFingers",
     false,
     true,
     0.5f,
     {{frameOf({0.8f, 0.2f}), std::nullopt}, {frameOf({0.65f}), 8704}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SonatilePitchBendMappingTest, ::testing::ValuesIn(kBendCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A slide made while the note is off bends nothing; the onset is where the
// finger is when the note begins.
TEST(SonatilePitchBendMappingBehaviourTest, OnsetIsTakenAtTheNoteOn) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatilePitchBendMappingFactory>();
    // Records the bend in semitones, before the converter turns it into wheel values.
    MessageRecorder recorder(harness.keyboard, factory->getControlName());
    const int note = 69;
    harness.touch(note, frameOf({0.3f}));
    harness.touch(note, frameOf({0.9f}));
    juce::Thread::sleep(10);
    EXPECT_EQ(recorder.count(), 0u);

    // The onset is now 0.9, the finger's last position. Had it been the first touch at 0.3, the
    // move to 0.6 would bend upwards.
    harness.noteOn(note);
    harness.touch(note, frameOf({0.6f}));
    // Scale down 2 * 0.9 / 0.8 = 2.25: (-0.3 + 0.1) * 2.25 = -0.45 semitones.
    ASSERT_TRUE(waitUntil([&] { return recorder.count() >= 1; }));
    EXPECT_NEAR(recorder.values().back(), -0.45f, 1e-5f);
    // A bend of -0.45 semitones is 1843.2 steps below 8192, which rounds to 6349.
    EXPECT_EQ(harness.pitchWheelValues(0), (std::vector<int>{8192, 6349}));
}

// --- Factory ------------------------------------------------------------------

TEST(SonatilePitchBendMappingFactoryTest, NewMappingsGetTheFactorySettings) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatilePitchBendMappingFactory>();
    EXPECT_EQ(factory->getName(), "Pitch\nBend");
    EXPECT_EQ(factory->getControlName(), "/sonatiles/mapping/segment0/pitchbend");
    ASSERT_NE(factory->converter(), nullptr);
    EXPECT_EQ(factory->converter()->controller(), 128);
    EXPECT_EQ(factory->converter()->incomingController(), 128);
    EXPECT_TRUE(factory->converter()->hasControl(factory->getControlName()));

    // 0.5 semitones over a range of 2 is a dead zone of 0.25 key lengths,
    // larger than the 0.1 key lengths of the other threshold.
    factory->setBendThresholdSemitones(0.5f);
    // A touch alone creates the mapping; no note is needed to read its settings.
    harness.touch(60, frameOf({0.5f}));
    auto* variable = dynamic_cast<SonatilePitchBendMapping*>(factory->mappingForNote(60));
    ASSERT_NE(variable, nullptr);
    EXPECT_FLOAT_EQ(variable->threshold(), 0.25f);
    // Mode 1 is variable endpoints; mode 2, expected further down, is fixed endpoints.
    EXPECT_EQ(variable->bendMode(), 1);

    factory->setBendFixedEndpoints(0.2f, 0.05f);
    factory->setBendIgnoresMultipleFingers(true, true);
    // Another key is used so that its mapping is created after the change and takes the new
    // settings.
    harness.touch(62, frameOf({0.5f}));
    auto* fixed = dynamic_cast<SonatilePitchBendMapping*>(factory->mappingForNote(62));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->bendMode(), 2);
    EXPECT_EQ(fixed->fixedModeMinEnableDistance(), 0.2f);
    EXPECT_EQ(fixed->fixedModeBufferDistance(), 0.05f);
    EXPECT_TRUE(fixed->ignoresTwoFingers());
    EXPECT_TRUE(fixed->ignoresThreeFingers());

    harness.touchOff(60);
    harness.touchOff(62);
    EXPECT_TRUE(harness.waitForNoMappings(*factory));
}

struct BendCommandCase {
    const char* name;
    const char* path;
    std::function<void(Command&)> arguments;
    int expectedResult; // -1: not answered
    std::function<bool(SonatilePitchBendMappingFactory&)> check;
};

class SonatilePitchBendMappingCommandTest : public ::testing::TestWithParam<BendCommandCase> {};

TEST_P(SonatilePitchBendMappingCommandTest, AppliesTheCommand) {
    const BendCommandCase& c = GetParam();
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatilePitchBendMappingFactory>();
    Command arguments;
    c.arguments(arguments);
    EXPECT_EQ(resultCode(command(*factory, c.path, arguments)), c.expectedResult);
    // The check also runs when the command is not answered, to show that the factory kept its
    // setting.
    EXPECT_TRUE(c.check(*factory));
}

// Argument types decide the outcome. In FixedWithoutBuffer the second argument is an int, so it is
// not taken as the buffer distance, which ends up 0, yet the command still answers 0. The finger
// command needs two ints and the range command a float; the rows with a wrong type get -1 and
// change nothing. The bypass command is shared between mappings and is reached through the same
// call.
const BendCommandCase kBendCommandCases[] = {
    {"Range", "/set-bend-range", [](Command& a) { a.f(12.0f); }, 0,
     [](auto& f) { return f.bendRange() == 12.0f; }},
    {"Threshold", "/set-bend-threshold", [](Command& a) { a.f(0.4f); }, 0,
     [](auto& f) { return f.bendThresholdSemitones() == 0.4f; }},
    {"FixedWithBuffer", "/set-bend-fixed-endpoints", [](Command& a) { a.f(0.2f).f(0.05f); }, 0,
     [](auto& f) {
         return f.bendMode() == 2 && f.fixedModeMinEnableDistance() == 0.2f &&
                f.fixedModeBufferDistance() == 0.05f;
     }},
    {"FixedWithoutBuffer", "/set-bend-fixed-endpoints", [](Command& a) { a.f(0.3f).i(1); }, 0,
     [](auto& f) {
         return f.bendMode() == 2 && f.fixedModeMinEnableDistance() == 0.3f &&
                f.fixedModeBufferDistance() == 0.0f;
     }},
    {"Variable", "/set-bend-variable-endpoints", [](Command&) {}, 0,
     [](auto& f) { return f.bendMode() == 1; }},
    {"IgnoresFingers", "/set-bend-ignores-multiple-fingers", [](Command& a) { a.i(0).i(1); }, 0,
     [](auto& f) { return !f.bendIgnoresTwoFingers() && f.bendIgnoresThreeFingers(); }},
    {"IgnoresFingersNeedsTwoInts", "/set-bend-ignores-multiple-fingers",
     [](Command& a) { a.i(1).f(1.0f); }, -1, [](auto& f) { return !f.bendIgnoresTwoFingers(); }},
    {"WrongTypeFallsThrough", "/set-bend-range", [](Command& a) { a.i(3); }, -1,
     [](auto& f) { return f.bendRange() == 2.0f; }},
    {"CommonCommand", "/set-bypass", [](Command& a) { a.i(1); }, 0,
     [](auto& f) { return f.isBypassed(); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, SonatilePitchBendMappingCommandTest,
                         ::testing::ValuesIn(kBendCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SonatilePitchBendMappingFactoryTest, PresetRoundTrip) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatilePitchBendMappingFactory>();
    // The changed values make a key that loading skips stand out, since the second factory starts
    // from its defaults.
    factory->setBendRange(7.0f);
    factory->setBendThresholdSemitones(0.3f);
    factory->setBendThresholdKeyLength(0.15f);
    factory->setBendFixedEndpoints(0.25f, 0.05f);
    factory->setBendIgnoresMultipleFingers(false, true);
    factory->setActiveNotes(0x0F0);

    const std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    EXPECT_EQ(preset->getStringAttribute("type"), "PitchBend");
    std::vector<std::string> keys = commonPresetKeys();
    for (const char* key :
         {"bendRangeSemitones", "bendThresholdSemitones", "bendThresholdKeyLength", "bendMode",
          "fixedModeMinEnableDistance", "fixedModeBufferDistance", "bendIgnoresTwoFingers",
          "bendIgnoresThreeFingers"})
        keys.push_back(key);
    // Shared keys come first and own keys follow; the comparison covers their order as well as
    // their names.
    EXPECT_EQ(presetKeys(*preset), keys);

    SonatilePitchBendMappingFactory loaded(harness.keyboard, *harness.zone);
    ASSERT_TRUE(loaded.loadPreset(preset.get()));
    const std::unique_ptr<juce::XmlElement> again(loaded.getPreset());
    EXPECT_TRUE(again->isEquivalentTo(preset.get(), false)) << again->toString() << "\n"
                                                            << preset->toString();
    // Loading must leave the converter set to the pitch wheel.
    EXPECT_EQ(loaded.converter()->incomingController(), 128);
}

TEST(SonatilePitchBendMappingFactoryTest, PresetLoadingNeedsEveryKey) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatilePitchBendMappingFactory>();
    const std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    // The list holds shared and own keys alike, so leaving out any one of them must make loading
    // fail. A new factory per key keeps the passes apart.
    for (const std::string& key : presetKeys(*preset)) {
        SonatilePitchBendMappingFactory loaded(harness.keyboard, *harness.zone);
        // The stripped copy is a temporary that lives until the end of the full expression, so the
        // pointer stays valid during loadPreset.
        EXPECT_FALSE(loaded.loadPreset(withoutValue(*preset, key).get())) << key;
    }
}
