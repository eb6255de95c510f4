/*
 * Checks that touch frames on a key become controller values on the MIDI output, and that the
 * factory's settings, commands and presets hold. Frames and notes go in through a ZoneRig, and
 * results come back either as control changes on channel 0 or as values caught by a
 * MessageRecorder on the factory's control name. Output arrives some time after the input, so the
 * tests poll with waitUntil before they compare. Settings are made before the note begins, and
 * each test builds its own rig so that nothing carries over.
 */
#include "mappings/control/SonatileControlMappingFactory.h"

#include "mappings/ZoneRig.h"
#include "midi/ZoneTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace zone_rig;
using zone_test::Command;
using zone_test::resultCode;

namespace {

using ControlChanges = std::vector<std::pair<int, int>>;

// Control changes sent on channel 0 after the first `skip` of them.
ControlChanges controlChangesAfter(ZoneRig& harness, std::size_t skip) {
    ControlChanges all = harness.controlChanges(0);
    // A skip equal to or past the size gives an empty list; without this the start iterator could
    // lie beyond the end.
    if (skip >= all.size())
        return {};
    return ControlChanges(all.begin() + static_cast<long>(skip), all.end());
}

// Sends a command as the factory would receive it, with types, argument count, values and message
// all taken from the one Command. The reply goes to resultCode, which the command table below
// expects to give -1 when the factory does not answer.
OscMessage* command(MappingFactory& factory, const char* path, const Command& c) {
    return factory.handleControlMessage(path, c.types(), c.count(), c.values(), c.message());
}

} // namespace

// Relative input with a dead zone and "Always Positive" direction, driving a
// 14-bit controller: every value leaves the dead zone's width behind, negative
// slides come out positive, and each value goes out as MSB then LSB.
TEST(SonatileControlMappingTest, RelativeInputWithDeadZoneAlwaysPositiveOn14BitController) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileControlMappingFactory>();
    EXPECT_EQ(resultCode(command(*factory, "/set-midi-controller", Command().i(7).i(1))), 0);
    EXPECT_EQ(resultCode(command(*factory, "/set-input-type", Command().i(2))), 0);
    EXPECT_EQ(resultCode(command(*factory, "/set-threshold", Command().f(0.1f))), 0);
    EXPECT_EQ(resultCode(command(*factory, "/set-direction", Command().s("always"))), 0);
    ASSERT_EQ(factory->midiControllerNumber(), 7);
    ASSERT_TRUE(factory->uses14Bit());

    const int note = 60;
    harness.touch(note, frameOf({0.4f})); // the first touch: the reference value
    harness.noteOn(note);
    ASSERT_EQ(harness.zone->channelForNote(note), 0);
    // The channel starts from the converter's default as the note begins.
    ASSERT_TRUE(waitUntil([&] { return harness.controlChanges(0).size() >= 2; }));
    // The opening MSB and LSB pair has arrived by now; counting it here lets the later checks look
    // at nothing but the slides.
    const std::size_t before = harness.controlChanges(0).size();

    // 0.05 above the first touch stays in the dead zone: nothing is sent.
    harness.touch(note, frameOf({0.45f}));
    // 0.3 above: 0.2 after the dead zone, 127 * 0.2 * 128 = 3251 in 14 bits.
    harness.touch(note, frameOf({0.7f}));
    // Waiting for two more messages before each new slide keeps the values apart: every value
    // costs one MSB and one LSB message, so the counts go 2, 4, 6.
    ASSERT_TRUE(waitUntil([&] { return controlChangesAfter(harness, before).size() >= 2; }));
    // 0.25 below: -0.15 after the dead zone, made positive: 2438.
    harness.touch(note, frameOf({0.15f}));
    ASSERT_TRUE(waitUntil([&] { return controlChangesAfter(harness, before).size() >= 4; }));
    // Back inside the dead zone: 0 now that the threshold has been crossed.
    harness.touch(note, frameOf({0.45f}));
    ASSERT_TRUE(waitUntil([&] { return controlChangesAfter(harness, before).size() >= 6; }));

    // Controller 39 is 7 + 32, where MIDI puts the low seven bits of controller 7. So 3251 splits
    // into 25 and 51 (25 * 128 + 51), and 2438 into 19 and 6. The exact comparison also proves
    // that the 0.45 step before the first crossing sent nothing.
    const ControlChanges expected = {
        {7, 3251 >> 7}, {39, 3251 & 0x7F}, {7, 2438 >> 7}, {39, 2438 & 0x7F}, {7, 0}, {39, 0}};
    EXPECT_EQ(controlChangesAfter(harness, before), expected);

    // The mapping lives as long as the touch or the note does, so both must end before the factory
    // can be empty.
    harness.touchOff(note);
    harness.noteOff(note);
    EXPECT_TRUE(harness.waitForNoMappings(*factory));
}

// --- The value computation, seen on the factory's control path -------------

struct ValueCase {
    const char* name;
    // In the cases below, 1 reads the X position, 2 the position along the key, 3 the contact
    // area, 4 the mean of two fingers and 5 their distance.
    int inputParameter;
    // 1 is absolute and 2 relative to the first touch; the note-onset test further down uses 3.
    int inputType;
    float threshold;
    // 1 keeps the sign, 2 reverses it and 3 makes the value positive.
    int direction;
    bool ignoresTwoFingers;
    // Each step is a frame and the value it must produce (none: no output).
    std::vector<std::pair<KeyTouchFrame, std::optional<float>>> steps;
};

class SonatileControlMappingValueTest : public ::testing::TestWithParam<ValueCase> {};

// Replays one row of kValueCases. Steps that should be silent are not waited for; a value they
// wrongly produce makes the list longer or shifts it, and the comparison at the end fails.
TEST_P(SonatileControlMappingValueTest, ProducesTheExpectedValues) {
    const ValueCase& c = GetParam();
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileControlMappingFactory>();
    factory->setInputParameter(c.inputParameter);
    factory->setInputType(c.inputType);
    factory->setThreshold(c.threshold);
    factory->setDirection(c.direction);
    factory->setIgnoresTwoFingers(c.ignoresTwoFingers);
    // Listens on the control name, so the values are the computed ones, before they are scaled to
    // an output range and sent as MIDI.
    MessageRecorder recorder(harness.keyboard, factory->getControlName());

    const int note = 62;
    harness.noteOn(note); // the note first: every frame then feeds the mapping
    std::vector<float> expected;
    for (const auto& step : c.steps) {
        harness.touch(note, step.first);
        if (step.second) {
            expected.push_back(*step.second);
            // The wait counts the values due so far, this one included, so the next frame is not
            // inserted until this one has been answered.
            ASSERT_TRUE(waitUntil([&] { return recorder.count() >= expected.size(); }))
                << "no value for step " << expected.size();
        }
    }
    // Let the mapping catch up with a trailing frame that must stay silent.
    juce::Thread::sleep(20);
    const std::vector<float> values = recorder.values();
    ASSERT_EQ(values.size(), expected.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_NEAR(values[i], expected[i], 1e-5f) << "value " << i;
}

const ValueCase kValueCases[] = {
    // Relative to the first touch (0.5), threshold 0.1: 0.05, 0.15, -0.2.
    {"FirstTouchRelativeNormal",
     2,
     2,
     0.1f,
     1,
     false,
     {{frameOf({0.5f}), std::nullopt},
      {frameOf({0.55f}), std::nullopt},
      {frameOf({0.65f}), 0.05f},
      {frameOf({0.3f}), -0.1f}}},
    {"FirstTouchRelativeReverse",
     2,
     2,
     0.1f,
     2,
     false,
     {{frameOf({0.5f}), std::nullopt},
      {frameOf({0.55f}), std::nullopt},
      {frameOf({0.65f}), -0.05f},
      {frameOf({0.3f}), 0.1f}}},
    {"FirstTouchRelativeAlwaysPositive",
     2,
     2,
     0.1f,
     3,
     false,
     {{frameOf({0.5f}), std::nullopt},
      {frameOf({0.55f}), std::nullopt},
      {frameOf({0.65f}), 0.05f},
      {frameOf({0.3f}), 0.1f}}},
    // Absolute input ignores threshold and direction. Its history is never
    // restarted, so the very first sample (the oldest retained one) is never
    // processed: the first usable frame primes it.
    {"AbsoluteIgnoresThresholdAndDirection",
     2,
     1,
     0.3f,
     2,
     false,
     {{frameOf({0.1f}), std::nullopt}, {frameOf({0.2f}), 0.2f}, {frameOf({0.25f}), 0.25f}}},
    {"XPosition",
     1,
     1,
     0.0f,
     1,
     false,
     {{frameOf({0.2f}, 0.1f), std::nullopt}, {frameOf({0.2f}, 0.3f), 0.3f}}},
    {"ContactArea",
     3,
     1,
     0.0f,
     1,
     false,
     {{frameOf({0.2f}, -1.0f, {0.6f}), std::nullopt}, {frameOf({0.2f}, -1.0f, {0.7f}), 0.7f}}},
    // One finger gives no value for the two-finger inputs.
    {"TwoFingerMean",
     4,
     1,
     0.0f,
     1,
     false,
     {{frameOf({0.2f}), std::nullopt},
      {frameOf({0.2f, 0.6f}), std::nullopt},
      {frameOf({0.2f, 0.5f}), 0.35f}}},
    // With three fingers the distance is that of the two chosen first.
    {"TwoFingerDistance",
     5,
     1,
     0.0f,
     1,
     false,
     {{frameOf({0.2f}), std::nullopt},
      {frameOf({0.2f, 0.6f}), std::nullopt},
      {frameOf({0.2f, 0.7f}), 0.5f},
      {frameOf({0.2f, 0.7f, 0.9f}), 0.5f}}},
    // A second finger suspends the output until it is lifted.
    {"IgnoresTwoFingers",
     2,
     1,
     0.0f,
     1,
     true,
     {{frameOf({0.3f}), std::nullopt},
      {frameOf({0.35f}), 0.35f},
      {frameOf({0.35f, 0.8f}), std::nullopt},
      {frameOf({0.5f}), 0.5f}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SonatileControlMappingValueTest, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Note-onset relative input takes its reference when the note begins, and
// frames before the note feed nothing.
TEST(SonatileControlMappingTest, NoteOnsetRelativeTakesTheReferenceAtTheNote) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileControlMappingFactory>();
    factory->setInputType(3);
    MessageRecorder recorder(harness.keyboard, factory->getControlName());

    const int note = 64;
    // Two different positions come before the note, so the result tells which one is the
    // reference: 0.7 - 0.6 = 0.1 for the last position before the note, where the first touch
    // would give 0.5.
    harness.touch(note, frameOf({0.2f}));
    harness.touch(note, frameOf({0.6f}));
    harness.noteOn(note);
    harness.touch(note, frameOf({0.7f}));
    ASSERT_TRUE(waitUntil([&] { return recorder.count() >= 1; }));
    EXPECT_NEAR(recorder.values().back(), 0.1f, 1e-5f);
}

// --- Factory ------------------------------------------------------------------

TEST(SonatileControlMappingFactoryTest, SwitchingToAndFromThePitchWheelConvertsTheOutputRange) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileControlMappingFactory>();
    EXPECT_EQ(factory->getName(), "Control");
    EXPECT_EQ(factory->midiControllerNumber(), 1);
    // 64 makes the conversion visible: it becomes 64 * 128 = 8192, the wheel's centre, and comes
    // back as 8192 / 128 = 64.
    factory->setOutputDefault(64.0f);

    // 128 stands for the pitch wheel, whose range is 0 to 16383 instead of 0 to 127.
    factory->setController(128);
    EXPECT_EQ(factory->midiControllerNumber(), 128);
    EXPECT_EQ(factory->outputRangeMin(), 0.0f);
    EXPECT_EQ(factory->outputRangeMax(), 16383.0f);
    EXPECT_EQ(factory->outputDefault(), 8192.0f);
    ASSERT_NE(factory->converter(), nullptr);
    EXPECT_EQ(factory->converter()->incomingController(), 128);

    factory->setController(1);
    EXPECT_EQ(factory->outputRangeMax(), 127.0f);
    EXPECT_EQ(factory->outputDefault(), 64.0f);
    EXPECT_EQ(factory->converter()->controller(), 1);

    factory->setController(131);
    EXPECT_EQ(factory->midiControllerNumber(), 1);
}

struct CommandCase {
    const char* name;
    const char* path;
    std::function<void(Command&)> arguments;
    int expectedResult; // -1: not answered
    std::function<bool(SonatileControlMappingFactory&)> check;
};

class SonatileControlMappingCommandTest : public ::testing::TestWithParam<CommandCase> {};

// Runs one row on a new factory, so what a refused command leaves behind is the factory's default.
TEST_P(SonatileControlMappingCommandTest, AppliesTheCommand) {
    const CommandCase& c = GetParam();
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileControlMappingFactory>();
    Command arguments;
    c.arguments(arguments);
    EXPECT_EQ(resultCode(command(*factory, c.path, arguments)), c.expectedResult);
    EXPECT_TRUE(c.check(*factory));
}

// An answer of 0 does not mean that the value was taken. Input parameter 6 and input type 0 are
// answered with 0 but leave the defaults 2 and 1, while -3 and 2 for the input range are limited
// to -1 and 1. A direction given as a number is stored even when it is 7; given as text, an
// unknown word answers 1 and leaves direction 1. An integer for the threshold gets no answer,
// because that command expects a float.
const CommandCase kCommandCases[] = {
    {"InputParameter", "/set-input-parameter", [](Command& a) { a.i(5); }, 0,
     [](auto& f) { return f.inputParameter() == 5; }},
    {"InputParameterOutOfRange", "/set-input-parameter", [](Command& a) { a.i(6); }, 0,
     [](auto& f) { return f.inputParameter() == 2; }},
    {"InputTypeOutOfRange", "/set-input-type", [](Command& a) { a.i(0); }, 0,
     [](auto& f) { return f.inputType() == 1; }},
    {"InputRangeMinClamped", "/set-input-range-min", [](Command& a) { a.f(-3.0f); }, 0,
     [](auto& f) { return f.inputRangeMin() == -1.0f; }},
    {"InputRangeMaxClamped", "/set-input-range-max", [](Command& a) { a.f(0.5f); }, 0,
     [](auto& f) { return f.inputRangeMax() == 0.5f; }},
    {"InputRangeCenter", "/set-input-range-center", [](Command& a) { a.f(2.0f); }, 0,
     [](auto& f) { return f.inputRangeCenter() == 1.0f; }},
    {"OutputRange", "/set-output-range-max", [](Command& a) { a.f(100.0f); }, 0,
     [](auto& f) { return f.outputRangeMax() == 100.0f; }},
    {"OutOfRange", "/set-out-of-range-behavior", [](Command& a) { a.i(3); }, 0,
     [](auto& f) { return f.outOfRangeBehavior() == 3; }},
    {"ControllerZeroChangesNothing", "/set-midi-controller", [](Command& a) { a.i(0); }, 0,
     [](auto& f) { return f.midiControllerNumber() == 1 && !f.uses14Bit(); }},
    {"ControllerWith14Bit", "/set-midi-controller", [](Command& a) { a.i(10).i(1); }, 0,
     [](auto& f) { return f.midiControllerNumber() == 10 && f.uses14Bit(); }},
    {"IgnoresFingers", "/set-ignores-multiple-fingers", [](Command& a) { a.i(1).i(0); }, 0,
     [](auto& f) { return f.ignoresTwoFingers() && !f.ignoresThreeFingers(); }},
    {"IgnoresFingersNeedsBoth", "/set-ignores-multiple-fingers", [](Command& a) { a.i(1); }, -1,
     [](auto& f) { return !f.ignoresTwoFingers(); }},
    {"DirectionIntStoredAsGiven", "/set-direction", [](Command& a) { a.i(7); }, 0,
     [](auto& f) { return f.direction() == 7; }},
    {"DirectionPrefix", "/set-direction", [](Command& a) { a.s("reverse"); }, 0,
     [](auto& f) { return f.direction() == 2; }},
    {"DirectionBoth", "/set-direction", [](Command& a) { a.s("both"); }, 0,
     [](auto& f) { return f.direction() == 3; }},
    {"DirectionUnknown", "/set-direction", [](Command& a) { a.s("up"); }, 1,
     [](auto& f) { return f.direction() == 1; }},
    {"WrongTypeFallsThrough", "/set-threshold", [](Command& a) { a.i(1); }, -1,
     [](auto& f) { return f.threshold() == 0.0f; }},
    {"CommonCommand", "/set-bypass", [](Command& a) { a.i(1); }, 0,
     [](auto& f) { return f.isBypassed(); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, SonatileControlMappingCommandTest,
                         ::testing::ValuesIn(kCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SonatileControlMappingFactoryTest, PresetRoundTrip) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileControlMappingFactory>();
    factory->setUses14BitControl(true);
    factory->setController(7);
    factory->setInputParameter(4);
    factory->setInputType(3);
    factory->setOutputRangeMin(10.0f);
    factory->setOutputRangeMax(100.0f);
    factory->setOutputDefault(20.0f);
    factory->setThreshold(0.125f);
    factory->setIgnoresThreeFingers(true);
    factory->setDirection(2);
    factory->setInputRangeMin(-0.5f);

    const std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    EXPECT_EQ(preset->getTagName(), "MappingFactory");
    EXPECT_EQ(preset->getStringAttribute("type"), "Control");
    std::vector<std::string> keys = commonPresetKeys();
    for (const char* key :
         {"inputParameter", "inputType", "outputRangeMin", "outputRangeMax", "outputDefault",
          "threshold", "ignoresTwoFingers", "ignoresThreeFingers", "direction", "use14Bit"})
        keys.push_back(key);
    EXPECT_EQ(presetKeys(*preset), keys);

    SonatileControlMappingFactory loaded(harness.keyboard, *harness.zone);
    ASSERT_TRUE(loaded.loadPreset(preset.get()));
    const std::unique_ptr<juce::XmlElement> again(loaded.getPreset());
    EXPECT_TRUE(again->isEquivalentTo(preset.get(), false)) << again->toString() << "\n"
                                                            << preset->toString();
    EXPECT_TRUE(loaded.uses14Bit());
    ASSERT_NE(loaded.converter(), nullptr);
    EXPECT_EQ(loaded.converter()->controller(), 7);
}

TEST(SonatileControlMappingFactoryTest, PresetLoadingNeedsEveryKeyButUse14Bit) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileControlMappingFactory>();
    const std::unique_ptr<juce::XmlElement> preset(factory->getPreset());

    // Leaves out one key at a time and loads the rest into a fresh factory, so no earlier load can
    // fill the gap.
    for (const std::string& key : presetKeys(*preset)) {
        SonatileControlMappingFactory loaded(harness.keyboard, *harness.zone);
        const auto reduced = withoutValue(*preset, key);
        // The comparison is the expected result: true for use14Bit, the one key that may be
        // absent, and false for the others.
        EXPECT_EQ(loaded.loadPreset(reduced.get()), key == "use14Bit") << key;
    }
    SonatileControlMappingFactory loaded(harness.keyboard, *harness.zone);
    EXPECT_FALSE(loaded.loadPreset(nullptr));
}
