#include "mappings/vibrato/SonatileVibratoMappingFactory.h"

#include "mappings/ZoneRig.h"
#include "midi/ZoneTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace zone_rig;
using zone_test::Command;
using zone_test::resultCode;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kNote = 61; // a black key: the horizontal position is always used
constexpr double kFramePeriod = 0.005;

OscMessage* command(MappingFactory& factory, const char* path, const Command& c) {
    return factory.handleControlMessage(path, c.types(), c.count(), c.values(), c.message());
}

// Plays a finger on kNote: still at the centre, then rocking sideways at 6 Hz
// with amplitude 0.1 (a tenth of the key width), then still again.
class VibratoGesture {
public:
    VibratoGesture(ZoneRig& harness) : harness_(harness) {}

    KeyTouchFrame frameAt(float horizontal) const { return frameOf({0.3f}, horizontal); }

    // The note sounds with the finger still at the centre.
    void begin() {
        t_ = harness_.keyboard.currentTimestamp() + 0.01;
        harness_.touchAt(kNote, frameAt(0.5f), t_);
        harness_.noteOn(kNote);
        hold(0.1);
    }
    void hold(double seconds) {
        for (double end = t_ + seconds; t_ < end;) {
            t_ += kFramePeriod;
            harness_.touchAt(kNote, frameAt(0.5f), t_);
        }
    }
    // Returns the time the rocking started.
    double rock(double seconds, const std::function<bool()>& stopWhen = nullptr) {
        const double start = t_;
        for (double end = t_ + seconds; t_ < end;) {
            t_ += kFramePeriod;
            const double phase = 2.0 * kPi * 6.0 * (t_ - start);
            harness_.touchAt(kNote, frameAt(0.5f + 0.1f * static_cast<float>(std::sin(phase))), t_);
            if (stopWhen && stopWhen())
                break;
        }
        return start;
    }

private:
    ZoneRig& harness_;
    double t_ = 0.0;
};

// The mapping of kNote, for probing its state while it sends.
SonatileVibratoMapping* mappingOf(SonatileVibratoMappingFactory& factory) {
    return dynamic_cast<SonatileVibratoMapping*>(factory.mappingForNote(kNote));
}

MessageRecorder::Probe stateProbe(SonatileVibratoMapping* mapping) {
    return [mapping] { return std::make_pair(mapping->vibratoState(), mapping->lastRampValue()); };
}

} // namespace

// A 6 Hz rocking gesture on a held note: no output until the first swing has
// come back the other way, then a fade-in, full vibrato on the pitch wheel,
// and, once the finger is still for longer than the timeout, a fade-out that
// ends on the neutral pitch wheel.
TEST(SonatileVibratoMappingTest, RockingGestureFadesInAndOutOnThePitchWheel) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileVibratoMappingFactory>();
    VibratoGesture gesture(harness);
    gesture.begin();
    SonatileVibratoMapping* mapping = mappingOf(*factory);
    ASSERT_NE(mapping, nullptr);
    ASSERT_EQ(harness.zone->channelForNote(kNote), 0);
    auto recorder = std::make_unique<MessageRecorder>(harness.keyboard, factory->getControlName(),
                                                      stateProbe(mapping));

    const double rockStart = gesture.rock(1.0);
    gesture.hold(0.6);
    ASSERT_TRUE(waitUntil([&] {
        const auto records = recorder->messages();
        return !records.empty() &&
               records.back().probedInt == SonatileVibratoMapping::kStateInactive;
    })) << "the vibrato did not end";
    const auto records = recorder->messages();
    recorder.reset();

    // Onset: the first value comes after the first half-swing, well within
    // the first cycle and a half.
    ASSERT_GE(records.size(), 20u);
    EXPECT_GT(records.front().time, rockStart + 1.0 / 24.0);
    EXPECT_LT(records.front().time, rockStart + 0.25);

    // The states run fading in, active, fading out, and end inactive with 0.
    std::vector<int> phases;
    for (const auto& record : records)
        if (phases.empty() || phases.back() != record.probedInt)
            phases.push_back(record.probedInt);
    EXPECT_EQ(phases, (std::vector<int>{1, 2, 3, 0}));
    EXPECT_EQ(records.back().value(), 0.0f);

    // The fade-in scale rises, the fade-out scale falls, both within 0 ... 1.
    float previousRamp = 0.0f;
    float peak = 0.0f;
    for (const auto& record : records) {
        if (record.probedInt == SonatileVibratoMapping::kStateFadingIn) {
            EXPECT_GE(record.probedFloat, previousRamp);
            EXPECT_LT(record.probedFloat, 1.0f);
            previousRamp = record.probedFloat;
        } else if (record.probedInt == SonatileVibratoMapping::kStateActive) {
            peak = std::max(peak, std::fabs(record.value()));
        }
    }
    previousRamp = 1.0f;
    for (const auto& record : records)
        if (record.probedInt == SonatileVibratoMapping::kStateFadingOut) {
            EXPECT_LE(record.probedFloat, previousRamp);
            previousRamp = record.probedFloat;
        }
    // Soft-limited full vibrato: well above noise, below the range of 1.25.
    EXPECT_GT(peak, 0.1f);
    EXPECT_LT(peak, 1.25f);

    // MIDI: the neutral value when the note began, bends to both sides, and
    // the neutral value again at the end.
    const std::vector<int> wheel = harness.pitchWheelValues(0);
    ASSERT_GE(wheel.size(), 3u);
    EXPECT_EQ(wheel.front(), 8192);
    EXPECT_EQ(wheel.back(), 8192);
    EXPECT_GT(*std::max_element(wheel.begin(), wheel.end()), 8192 + 300);
    EXPECT_LT(*std::min_element(wheel.begin(), wheel.end()), 8192 - 300);

    harness.touchOff(kNote);
    harness.noteOff(kNote);
    EXPECT_TRUE(harness.waitForNoMappings(*factory));
}

// Releasing the note while the vibrato runs fades the last value out to 0 at
// once, without waiting for the timeout; the finger's further motion is not
// followed.
TEST(SonatileVibratoMappingTest, NoteOffFadesTheLastValueOut) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileVibratoMappingFactory>();
    VibratoGesture gesture(harness);
    gesture.begin();
    SonatileVibratoMapping* mapping = mappingOf(*factory);
    ASSERT_NE(mapping, nullptr);
    auto recorder = std::make_unique<MessageRecorder>(harness.keyboard, factory->getControlName(),
                                                      stateProbe(mapping));

    gesture.rock(2.0, [&] {
        const auto records = recorder->messages();
        return records.size() > 10 &&
               records.back().probedInt == SonatileVibratoMapping::kStateActive &&
               std::fabs(records.back().value()) > 0.05f;
    });
    ASSERT_EQ(mapping->vibratoState(), SonatileVibratoMapping::kStateActive);
    const std::size_t beforeRelease = recorder->count();
    harness.noteOff(kNote);
    gesture.rock(0.2); // ignored: the note is off
    ASSERT_TRUE(waitUntil([&] {
        const auto records = recorder->messages();
        return records.back().probedInt == SonatileVibratoMapping::kStateInactive;
    }));
    const auto records = recorder->messages();
    recorder.reset();

    // A run already under way when the note ended may still send an active
    // value; the fade starts with the first value sent after it.
    std::size_t fadeStart = beforeRelease;
    while (fadeStart < records.size() &&
           records[fadeStart].probedInt == SonatileVibratoMapping::kStateActive)
        ++fadeStart;
    std::vector<Recorded> fade(records.begin() + static_cast<long>(fadeStart), records.end());
    ASSERT_GE(fade.size(), 2u);
    float previous = std::fabs(records[fadeStart - 1].value());
    for (std::size_t i = 0; i + 1 < fade.size(); ++i) {
        EXPECT_EQ(fade[i].probedInt, SonatileVibratoMapping::kStateFadingOut);
        EXPECT_LE(std::fabs(fade[i].value()), previous + 1e-6f);
        previous = std::fabs(fade[i].value());
    }
    EXPECT_EQ(fade.back().value(), 0.0f);
    // The fade lasts at most 0.3 s.
    EXPECT_LT(fade.back().time - fade.front().time, 0.3 + 0.1);

    harness.touchOff(kNote);
    EXPECT_TRUE(harness.waitForNoMappings(*factory));
}

// A finger that stays still produces nothing at all.
TEST(SonatileVibratoMappingTest, StillFingerSendsNothing) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileVibratoMappingFactory>();
    MessageRecorder recorder(harness.keyboard, factory->getControlName());
    VibratoGesture gesture(harness);
    gesture.begin();
    gesture.hold(0.2);
    juce::Thread::sleep(20);
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_EQ(harness.pitchWheelValues(0), std::vector<int>{8192});
}

// --- Factory ------------------------------------------------------------------

TEST(SonatileVibratoMappingFactoryTest, NewMappingsGetTheFactorySettings) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileVibratoMappingFactory>();
    EXPECT_EQ(factory->getName(), "Vibrato");
    EXPECT_EQ(factory->getControlName(), "/sonatiles/mapping/segment0/vibrato");
    ASSERT_NE(factory->converter(), nullptr);
    EXPECT_EQ(factory->converter()->controller(), 128);
    EXPECT_EQ(factory->converter()->incomingController(), 128);
    EXPECT_TRUE(factory->converter()->hasControl(factory->getControlName()));

    factory->setVibratoRange(0.5f);
    factory->setVibratoPrescaler(3.0f);
    factory->setVibratoTimeout(0.25f);
    factory->setVibratoThreshold(0.1f);
    factory->setVibratoRatioX(0.4f);
    harness.touch(kNote, frameOf({0.3f}, 0.5f));
    auto* mapping = mappingOf(*factory);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->range(), 0.5f);
    EXPECT_EQ(mapping->prescaler(), 3.0f);
    EXPECT_DOUBLE_EQ(mapping->timeout(), 0.25);
    EXPECT_EQ(mapping->onsetThresholdX(), 0.1f);
    EXPECT_EQ(mapping->onsetThresholdY(), 0.02f);
    EXPECT_EQ(mapping->onsetRatioX(), 0.4f);
    EXPECT_EQ(mapping->onsetRatioY(), 0.8f);
    harness.touchOff(kNote);
    EXPECT_TRUE(harness.waitForNoMappings(*factory));
}

struct VibratoCommandCase {
    const char* name;
    const char* path;
    std::function<void(Command&)> arguments;
    int expectedResult; // -1: not answered
    std::function<bool(SonatileVibratoMappingFactory&)> check;
};

class SonatileVibratoMappingCommandTest : public ::testing::TestWithParam<VibratoCommandCase> {};

TEST_P(SonatileVibratoMappingCommandTest, AppliesTheCommand) {
    const VibratoCommandCase& c = GetParam();
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileVibratoMappingFactory>();
    Command arguments;
    c.arguments(arguments);
    EXPECT_EQ(resultCode(command(*factory, c.path, arguments)), c.expectedResult);
    EXPECT_TRUE(c.check(*factory));
}

const VibratoCommandCase kVibratoCommandCases[] = {
    {"RangeLimitedAbove", "/set-vibrato-range", [](Command& a) { a.f(500.0f); }, 0,
     [](auto& f) { return f.vibratoRange() == 127.0f; }},
    {"RangeLimitedBelow", "/set-vibrato-range", [](Command& a) { a.f(0.0f); }, 0,
     [](auto& f) { return f.vibratoRange() == 0.01f; }},
    {"ThresholdLimited", "/set-vibrato-threshold", [](Command& a) { a.f(-1.0f); }, 0,
     [](auto& f) { return f.vibratoThreshold() == 0.0f; }},
    {"Prescaler", "/set-vibrato-prescaler", [](Command& a) { a.f(4.0f); }, 0,
     [](auto& f) { return f.vibratoPrescaler() == 4.0f; }},
    {"Timeout", "/set-vibrato-timeout", [](Command& a) { a.f(0.8f); }, 0,
     [](auto& f) { return f.vibratoTimeout() == 0.8f; }},
    {"ControlOutOfRange", "/set-vibrato-control", [](Command& a) { a.i(131); }, 0,
     [](auto& f) { return f.vibratoControl() == 128 && f.converter()->controller() == 128; }},
    {"ControlToController", "/set-vibrato-control", [](Command& a) { a.i(7); }, 0,
     [](auto& f) {
         return f.vibratoControl() == 7 && f.converter()->controller() == 7 &&
                f.converter()->incomingController() == 7 && f.inputRangeMax() == 127.0f &&
                f.outOfRangeBehavior() == 3;
     }},
    {"WrongTypeFallsThrough", "/set-vibrato-range", [](Command& a) { a.i(2); }, -1,
     [](auto& f) { return f.vibratoRange() == 1.25f; }},
    {"CommonCommand", "/set-active-notes", [](Command& a) { a.i(0x1FFF); }, 0,
     [](auto& f) { return f.activeNotes() == 0xFFF; }},
};

INSTANTIATE_TEST_SUITE_P(Cases, SonatileVibratoMappingCommandTest,
                         ::testing::ValuesIn(kVibratoCommandCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SonatileVibratoMappingFactoryTest, PresetRoundTrip) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileVibratoMappingFactory>();
    factory->setVibratoControl(11);
    factory->setVibratoRange(2.5f);
    factory->setVibratoPrescaler(1.5f);
    factory->setVibratoTimeout(0.3f);
    factory->setVibratoThreshold(0.07f);
    factory->setVibratoThresholdY(0.03f);
    factory->setVibratoRatioX(0.35f);
    factory->setVibratoRatioY(0.75f);

    const std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    EXPECT_EQ(preset->getStringAttribute("type"), "Vibrato");
    std::vector<std::string> keys = commonPresetKeys();
    for (const char* key : {"vibratoControl", "vibratoRange", "vibratoPrescaler", "vibratoTimeout",
                            "vibratoOnsetThresholdX", "vibratoOnsetThresholdY",
                            "vibratoOnsetRatioX", "vibratoOnsetRatioY"})
        keys.push_back(key);
    EXPECT_EQ(presetKeys(*preset), keys);

    SonatileVibratoMappingFactory loaded(harness.keyboard, *harness.zone);
    ASSERT_TRUE(loaded.loadPreset(preset.get()));
    const std::unique_ptr<juce::XmlElement> again(loaded.getPreset());
    EXPECT_TRUE(again->isEquivalentTo(preset.get(), false)) << again->toString() << "\n"
                                                            << preset->toString();
    // The loaded target is set up again: controller 11 with its own range.
    EXPECT_EQ(loaded.converter()->controller(), 11);
    EXPECT_EQ(loaded.converter()->incomingController(), 11);
}

TEST(SonatileVibratoMappingFactoryTest, PresetLoadingNeedsEveryKey) {
    ZoneRig harness;
    auto* factory = harness.addFactory<SonatileVibratoMappingFactory>();
    const std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    for (const std::string& key : presetKeys(*preset)) {
        SonatileVibratoMappingFactory loaded(harness.keyboard, *harness.zone);
        EXPECT_FALSE(loaded.loadPreset(withoutValue(*preset, key).get())) << key;
    }
}
