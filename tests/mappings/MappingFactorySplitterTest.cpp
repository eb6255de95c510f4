/*
 * Checks a splitter that stands in front of a list of mapping factories, both with an empty list
 * and with two recording factories in it. Calls made on the splitter reach the listed factories,
 * which write to one shared log, and the tests read back that log or the combined bypass state.
 * Each test gets a fresh fixture, so no list or log entry carries over.
 */
#include "mappings/MappingFactorySplitter.h"

#include "keyboard/PianoKeyboard.h"
#include "midi/MidiKeyboardSegment.h"

#include "midi/ZoneTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zone_test;
using ::testing::ElementsAre;

namespace {

class SplitterTest : public ::testing::Test {
protected:
    PianoKeyboard keyboard;
    MidiKeyboardSegment zone{keyboard};
    FactoryLog log;
    RecordingFactory a{zone, "A", "Control", log};
    RecordingFactory b{zone, "B", "Control", log};
    // Declared last so that it is destroyed first, while the factories whose addresses it was
    // given still exist.
    MappingFactorySplitter splitter{keyboard};
};

TEST_F(SplitterTest, EmptyListAnswersWithItsOwnFlag) {
    EXPECT_EQ(splitter.bypassState(), MappingFactory::NotBypassed);
    splitter.setBypassed(true);
    EXPECT_EQ(splitter.bypassState(), MappingFactory::Bypassed);
    EXPECT_EQ(splitter.mappingForNote(60), nullptr);
    EXPECT_TRUE(splitter.activeMappingNotes().empty());
}

TEST_F(SplitterTest, BypassStateOfTheListedFactories) {
    splitter.addFactory(&a);
    splitter.addFactory(&b);
    splitter.addFactory(&a); // listed once only
    EXPECT_EQ(splitter.factories().size(), 2u);
    EXPECT_EQ(splitter.bypassState(), MappingFactory::NotBypassed);
    b.setBypassed(true);
    EXPECT_EQ(splitter.bypassState(), MappingFactory::PartiallyBypassed);
    // Setting the splitter's flag also reaches the listed factories: a, untouched until now,
    // becomes bypassed, and the mixed state turns into Bypassed.
    splitter.setBypassed(true);
    EXPECT_EQ(a.bypassState(), MappingFactory::Bypassed);
    EXPECT_EQ(splitter.bypassState(), MappingFactory::Bypassed);
}

TEST_F(SplitterTest, ForwardsKeyEventsToEveryFactoryInOrder) {
    splitter.addFactory(&a);
    splitter.addFactory(&b);
    splitter.touchBegan(60, false, false, nullptr, nullptr, nullptr);
    splitter.muteAllMappings();
    splitter.unmuteMapping(61, true);
    splitter.noteWillBegin(62, 3, 100);
    splitter.removeMapping(60); // mappings remove themselves through their own factory
    // With a gone from the list, the note-off below is logged once, while each earlier logged call
    // appears twice, once per factory.
    splitter.removeFactory(&a);
    splitter.midiNoteOff(63, false, false, nullptr, nullptr, nullptr);
    EXPECT_THAT(log.copy(), ElementsAre("touchBegan 60", "touchBegan 60", "muteAll", "muteAll",
                                        "unmute 61 resend", "unmute 61 resend",
                                        "noteWillBegin 62 3", "noteWillBegin 62 3", "noteOff 63"));
}

TEST_F(SplitterTest, PresetElement) {
    std::unique_ptr<juce::XmlElement> preset(splitter.getPreset());
    EXPECT_EQ(preset->getTagName(), "MappingFactory");
    EXPECT_EQ(preset->getStringAttribute("type"), "Splitter");
    EXPECT_EQ(preset->getNumChildElements(), 0);
    // A null preset is accepted and reported as success.
    EXPECT_TRUE(splitter.loadPreset(nullptr));
    EXPECT_EQ(splitter.getShortName(), "");
    EXPECT_EQ(splitter.handleControlMessage("/set-bypass", "i", 0, nullptr, nullptr), nullptr);
}

} // namespace
