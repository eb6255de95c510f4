/*
 * Plays notes and touch frames into a ZoneRig and compares the MIDI bytes that come out with those
 * a multi-finger trigger should send. The fixture owns the rig and a factory added to it; frame
 * and tap feed touches with explicit timestamps, so tap spacing does not depend on how fast the
 * tests run. Settings are made on the factory before the note or touch that creates a mapping, and
 * clearSent drops the played note's own bytes. The last tests cover preset saving and loading.
 */
#include "mappings/multifinger/SonatileMultiFingerTriggerMapping.h"
#include "mappings/multifinger/SonatileMultiFingerTriggerMappingFactory.h"

#include "mappings/ZoneRig.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace zone_rig;

namespace {

constexpr int kNote = 60;
constexpr int kVelocity = 100;

class MultiFingerTest : public ::testing::Test {
protected:
    MultiFingerTest() : factory(rig.addFactory<SonatileMultiFingerTriggerMappingFactory>()) {}

    // One frame with `fingers` touches at time t.
    void frame(int fingers, Timestamp t) {
        // Any count other than 1 or 2 ends up in the default branch and gives three touches, so
        // frame(0, t) would not lift the fingers; touchOff on the rig does that.
        switch (fingers) {
        case 1:
            rig.touch(kNote, {0.3f}, t);
            break;
        case 2:
            rig.touch(kNote, {0.3f, 0.7f}, t);
            break;
        default:
            rig.touch(kNote, {0.2f, 0.5f, 0.8f}, t);
            break;
        }
    }
    // A two-finger tap starting at t: two frames with two touches, then one
    // finger again.
    void tap(Timestamp t) {
        // With the two-frame setting the tests start from, the frame at t + 0.005 completes the
        // trigger and the one at t + 0.01 releases it. One finger stays down, so the touch itself
        // does not end between taps.
        frame(2, t);
        frame(2, t + 0.005);
        frame(1, t + 0.01);
    }

    // Has to stay above factory: members are constructed in declaration order, and the constructor
    // calls rig.addFactory to fill the pointer.
    ZoneRig rig;
    SonatileMultiFingerTriggerMappingFactory* factory;
};

} // namespace

TEST_F(MultiFingerTest, SecondFingerHeldForTwoFramesRestrikesTheNoteWithItsVelocity) {
    rig.noteOn(kNote, kVelocity);
    frame(1, 10.0);
    frame(2, 10.01);
    EXPECT_EQ(rig.sent(), ByteList{noteOnBytes(0, kNote, kVelocity)}); // one frame is not enough
    frame(2, 10.02);
    const ByteList restruck = {noteOnBytes(0, kNote, kVelocity), noteOnBytes(0, kNote, kVelocity)};
    EXPECT_EQ(rig.sent(), restruck);

    // Holding on, a third finger, and lifting the second send nothing.
    frame(2, 10.03);
    frame(3, 10.04);
    frame(2, 10.05);
    frame(1, 10.06);
    EXPECT_EQ(rig.sent(), restruck);
}

TEST_F(MultiFingerTest, AlsoSendOnReleaseRestrikesWhenTheSecondFingerLifts) {
    // With this action the tap gives two note-ons, one at 20.005 when the second frame completes
    // the trigger and one at 20.01 when the finger count falls back to one.
    factory->setTriggerOffAction(SonatileMultiFingerTriggerMapping::ActionNoteOn);
    rig.noteOn(kNote, kVelocity);
    rig.clearSent();
    tap(20.0);
    EXPECT_EQ(rig.sent(),
              (ByteList{noteOnBytes(0, kNote, kVelocity), noteOnBytes(0, kNote, kVelocity)}));
}

namespace {

struct TapCase {
    const char* name;
    std::vector<double> tapStarts; // seconds
    int expectedTriggers;
};

class DoubleTapTest : public MultiFingerTest, public ::testing::WithParamInterface<TapCase> {};

// The spacing limit is left at 0.3 s here. A gap of 0.2 s passes and one of 0.35 s fails, but the
// late tap still counts as the first of a new pair, so 30.35 and 30.55 trigger once. Four quick
// taps give three triggers, for taps 1 and 2, 2 and 3, and 3 and 4: a tap that ends one pair also
// begins the next.
const TapCase kTapCases[] = {
    {"TwoTapsCloseTogetherTrigger", {30.0, 30.2}, 1},
    {"TwoTapsTooFarApartDoNot", {30.0, 30.35}, 0},
    {"FarApartTapStartsANewSeries", {30.0, 30.35, 30.55}, 1},
    {"OneTapIsNotEnough", {30.0}, 0},
    // Each completed pair triggers once the previous trigger was released.
    {"FourQuickTaps", {30.0, 30.1, 30.2, 30.3}, 3},
};

} // namespace

TEST_P(DoubleTapTest, TwoTapsWithinTheSpacingTrigger) {
    factory->setNumConsecutiveTapsForTrigger(2);
    factory->setTriggerOnNoteNum(72);
    factory->setTriggerOnNoteVel(90);
    rig.noteOn(kNote, kVelocity);
    rig.clearSent();
    for (const double start : GetParam().tapStarts)
        tap(start);
    EXPECT_EQ(rig.sent(), ByteList(static_cast<std::size_t>(GetParam().expectedTriggers),
                                   noteOnBytes(0, 72, 90)));
}

INSTANTIATE_TEST_SUITE_P(MultiFinger, DoubleTapTest, ::testing::ValuesIn(kTapCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MultiFingerTest, OtherNoteStillSoundingIsStoppedWhenTheMappingGoes) {
    // No release action is set, so nothing ends note 72 when the extra finger lifts. Its stop is
    // left to the removal of the mapping.
    factory->setTriggerOnNoteNum(72);
    factory->setTriggerOnNoteVel(200); // limited to 127
    rig.noteOn(kNote, kVelocity);
    frame(2, 40.0);
    frame(2, 40.01);
    // The touch ends while the note is still held, which keeps the mapping alive; the list below
    // therefore has no stop for 72 yet.
    rig.touchOff(kNote, 40.02);
    EXPECT_EQ(rig.sent(), (ByteList{noteOnBytes(0, kNote, kVelocity), noteOnBytes(0, 72, 127)}));
    rig.clearSent();

    rig.noteOff(kNote); // touch and note have ended: the mapping is removed
    // Note 72 is stopped with a note-on of velocity 0, which MIDI treats as a note-off, and this
    // comes before the zone's own note-off for 60.
    EXPECT_EQ(rig.sent(), (ByteList{noteOnBytes(0, 72, 0), noteOffBytes(0, kNote, 64)}));
    EXPECT_TRUE(factory->activeMappingNotes().empty());
}

TEST_F(MultiFingerTest, NoteOffActionStopsTheOtherNoteWhichIsThenNotStoppedAgain) {
    factory->setTriggerOnNoteNum(72);
    factory->setTriggerOffNoteNum(72);
    // The trigger starts 72 at the second frame of the tap and this action stops it at the third.
    // No trigger velocity is set, so 72 takes the velocity 100 of the played note.
    factory->setTriggerOffAction(SonatileMultiFingerTriggerMapping::ActionNoteOff);
    rig.noteOn(kNote, kVelocity);
    rig.clearSent();
    tap(50.0);
    EXPECT_EQ(rig.sent(), (ByteList{noteOnBytes(0, 72, kVelocity), noteOnBytes(0, 72, 0)}));
    rig.clearSent();
    rig.touchOff(kNote, 50.1);
    rig.noteOff(kNote);
    EXPECT_EQ(rig.sent(), ByteList{noteOffBytes(0, kNote, 64)});
}

TEST_F(MultiFingerTest, TouchesBeforeTheNoteAreIgnoredAndResetTheFrameCount) {
    frame(2, 60.0);
    frame(2, 60.01);
    frame(2, 60.02);
    EXPECT_TRUE(rig.sent().empty());
    // The mapping already exists from the touches, so the silence above comes from waiting for the
    // note and not from the lack of a mapping.
    ASSERT_EQ(factory->activeMappingNotes(), std::vector<int>{kNote});

    rig.noteOn(kNote, kVelocity);
    frame(2, 60.03); // counting starts again here
    EXPECT_EQ(rig.sent(), ByteList{noteOnBytes(0, kNote, kVelocity)});
    frame(2, 60.04);
    EXPECT_EQ(rig.sent(),
              (ByteList{noteOnBytes(0, kNote, kVelocity), noteOnBytes(0, kNote, kVelocity)}));
}

TEST_F(MultiFingerTest, WithoutNeedingTheNoteTouchesAloneTriggerButHaveNoChannel) {
    factory->setNeedsMidiNoteOn(false);
    factory->setTriggerOffAction(SonatileMultiFingerTriggerMapping::ActionNoteOn);
    // The key has no note, so there is no channel to send on.
    tap(70.0);
    // An empty output alone would not show whether the trigger ran, so the mapping's own state is
    // read below: the tap was counted and the trigger released again.
    EXPECT_TRUE(rig.sent().empty());
    auto* mapping =
        dynamic_cast<SonatileMultiFingerTriggerMapping*>(factory->mappingForNote(kNote));
    ASSERT_NE(mapping, nullptr);
    EXPECT_FALSE(mapping->hasTriggered()); // triggered and released
    EXPECT_EQ(mapping->tapsCount(), 1);
}

TEST_F(MultiFingerTest, MutedMappingSendsNothing) {
    rig.noteOn(kNote, kVelocity);
    factory->muteMapping(kNote);
    rig.clearSent();
    tap(80.0);
    EXPECT_TRUE(rig.sent().empty());
}

TEST_F(MultiFingerTest, NewMappingGetsTheFactorySettings) {
    factory->setNumTouchesForTrigger(3);
    factory->setNumFramesForTrigger(4);
    factory->setNumConsecutiveTapsForTrigger(5);
    factory->setMaxTapSpacing(0.5);
    factory->setNeedsMidiNoteOn(false);
    factory->setTriggerOnAction(3);
    factory->setTriggerOffAction(2);
    factory->setTriggerOnNoteNum(61);
    factory->setTriggerOffNoteNum(62);
    factory->setTriggerOnNoteVel(63);
    factory->setTriggerOffNoteVel(64);
    rig.noteOn(kNote, kVelocity);
    auto* mapping =
        dynamic_cast<SonatileMultiFingerTriggerMapping*>(factory->mappingForNote(kNote));
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(mapping->numTouchesForTrigger(), 3);
    EXPECT_EQ(mapping->numFramesForTrigger(), 4);
    EXPECT_EQ(mapping->numConsecutiveTapsForTrigger(), 5);
    EXPECT_DOUBLE_EQ(mapping->maxTapSpacing(), 0.5);
    EXPECT_FALSE(mapping->needsMidiNoteOn());
    EXPECT_EQ(mapping->triggerOnAction(), 3);
    EXPECT_EQ(mapping->triggerOffAction(), 2);
    EXPECT_EQ(mapping->triggerOnNoteNum(), 61);
    EXPECT_EQ(mapping->triggerOffNoteNum(), 62);
    EXPECT_EQ(mapping->triggerOnNoteVel(), 63);
    EXPECT_EQ(mapping->triggerOffNoteVel(), 64);
}

// --- Factory ------------------------------------------------------------------

TEST_F(MultiFingerTest, NameAndPresetKeys) {
    EXPECT_EQ(factory->getName(), "Multi-Finger\nTrigger");
    std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    EXPECT_EQ(preset->getStringAttribute("type"), "MultiFingerTrigger");
    const char* const ownKeys[] = {
        "numTouchesForTrigger", "numFramesForTrigger", "numConsecutiveTapsForTrigger",
        "maxTapSpacing",        "needsMidiNoteOn",     "triggerOnAction",
        "triggerOffAction",     "triggerOnNoteNum",    "triggerOffNoteNum",
        "triggerOnNoteVel",     "triggerOffNoteVel"};
    // The 8 shared keys come first and the 11 own keys follow from index 8, in this order. A wrong
    // count has to end the test, since getChildElement returns null past the end.
    ASSERT_EQ(preset->getNumChildElements(), 8 + 11);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(preset->getChildElement(8 + i)->getStringAttribute("name"), ownKeys[i]);
}

TEST_F(MultiFingerTest, PresetRoundTripGivesTheSameElement) {
    // The first set-up keeps the defaults and the second changes nine settings; defaults alone
    // could not show that loading writes anything.
    const std::function<void(SonatileMultiFingerTriggerMappingFactory&)> setups[] = {
        [](SonatileMultiFingerTriggerMappingFactory&) {},
        [](SonatileMultiFingerTriggerMappingFactory& f) {
            f.setName("fingers");
            f.setNumTouchesForTrigger(3);
            f.setNumConsecutiveTapsForTrigger(2);
            f.setMaxTapSpacing(0.25);
            f.setNeedsMidiNoteOn(false);
            f.setTriggerOnAction(3);
            f.setTriggerOffAction(2);
            f.setTriggerOnNoteNum(48);
            f.setTriggerOffNoteVel(12);
        },
    };
    for (const auto& setup : setups) {
        SonatileMultiFingerTriggerMappingFactory original(rig.keyboard, *rig.zone);
        setup(original);
        std::unique_ptr<juce::XmlElement> saved(original.getPreset());
        SonatileMultiFingerTriggerMappingFactory restored(rig.keyboard, *rig.zone);
        ASSERT_TRUE(restored.loadPreset(saved.get()));
        std::unique_ptr<juce::XmlElement> again(restored.getPreset());
        EXPECT_TRUE(again->isEquivalentTo(saved.get(), false)) << presetText(*saved) << "\n"
                                                               << presetText(*again);
    }
}

TEST_F(MultiFingerTest, OwnKeysAreOptionalButCommonKeysAreRequired) {
    SonatileMultiFingerTriggerMappingFactory source(rig.keyboard, *rig.zone);
    std::unique_ptr<juce::XmlElement> preset(source.getPreset());
    preset->getChildByAttribute("name", "triggerOnAction")->setAttribute("val", "3");
    preset->getChildByAttribute("name", "triggerOnNoteNum")->setAttribute("val", "60");
    for (const char* key : {"numTouchesForTrigger", "maxTapSpacing", "needsMidiNoteOn"})
        preset->removeChildElement(preset->getChildByAttribute("name", key), true);

    SonatileMultiFingerTriggerMappingFactory target(rig.keyboard, *rig.zone);
    // Differs from the value a fresh factory has, so the check below can tell a kept setting from
    // one reset to the default.
    target.setNumTouchesForTrigger(3);
    ASSERT_TRUE(target.loadPreset(preset.get()));
    EXPECT_EQ(target.triggerOnAction(), 3);
    EXPECT_EQ(target.triggerOnNoteNum(), 60);
    EXPECT_EQ(target.numTouchesForTrigger(), 3); // absent: kept
    EXPECT_DOUBLE_EQ(target.maxTapSpacing(), 0.3);
    EXPECT_TRUE(target.needsMidiNoteOn());

    preset->removeChildElement(preset->getChildByAttribute("name", "outOfRangeBehavior"), true);
    EXPECT_FALSE(target.loadPreset(preset.get()));
}
