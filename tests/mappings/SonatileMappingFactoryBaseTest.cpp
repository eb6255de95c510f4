// What the factories have in common apart from their mappings: names, the
// converter, commands and presets.

#include "mappings/SonatileBaseMappingFactoryFixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace base_factory_test;

namespace {

// --- Names ------------------------------------------------------------------

TEST_F(SonatileBaseMappingFactoryTest, SetNameBuildsTheControlPath) {
    // The control path ends in the short name, so a rename shows up as a new last part while the
    // segment part stays.
    EXPECT_EQ(factory->getShortName(), "probe");
    EXPECT_EQ(factory->getControlName(), "/sonatiles/mapping/segment2/probe");

    // This call has to leave both names as they were, or the two checks after it fail.
    factory->setName("");
    EXPECT_EQ(factory->getShortName(), "probe");
    EXPECT_EQ(factory->getControlName(), "/sonatiles/mapping/segment2/probe");

    // The touch makes the mapping for note 60 while the path still ends in "probe", so it has to
    // come before the rename.
    touch(60);
    factory->setName("other");
    EXPECT_EQ(factory->getControlName(), "/sonatiles/mapping/segment2/other");
    // Mappings made before keep the path they were given.
    EXPECT_EQ(static_cast<PlainMapping*>(factory->mappingForNote(60))->outputPath(),
              "/sonatiles/mapping/segment2/probe");
    // Key 61 is first touched after the rename, so its mapping is built with the new path.
    touch(61);
    EXPECT_EQ(static_cast<PlainMapping*>(factory->mappingForNote(61))->outputPath(),
              "/sonatiles/mapping/segment2/other");
}

TEST_F(SonatileBaseMappingFactoryTest, RenamingMovesTheConverterRegistration) {
    // Naming controller 7 makes the factory acquire a converter from the zone and register its
    // control path there.
    factory->setMidiParameters(7, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1, false, 2);
    OscMidiConverter* conv = zone->converter(7);
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(factory->converter(), conv);
    EXPECT_TRUE(conv->hasControl("/sonatiles/mapping/segment2/probe"));
    // The rename has to swap the registration on the converter the factory already holds: the old
    // path goes, the new one comes. `conv` is read again afterwards, so the converter must outlive
    // the rename.
    factory->setName("renamed");
    EXPECT_FALSE(conv->hasControl("/sonatiles/mapping/segment2/probe"));
    EXPECT_TRUE(conv->hasControl("/sonatiles/mapping/segment2/renamed"));
}

// --- Converter acquisition ---------------------------------------------------

TEST_F(SonatileBaseMappingFactoryTest, SameControllerTwiceAcquiresOnce) {
    factory->setMidiParameters(7, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1, false, 2);
    // The second call names the controller already held. The range and the out-of-range behavior
    // must still be taken over, although no new reference is.
    factory->setMidiParameters(7, 0.2f, 0.8f, 0.0f, -1, -1, -1, -1, false, 3);
    EXPECT_EQ(factory->inputRangeMin(), 0.2f);
    EXPECT_EQ(factory->outOfRangeBehavior(), 3);
    ASSERT_NE(zone->converter(7), nullptr);
    // One reference: releasing it with the factory deletes the converter.
    zone->removeMappingFactory(factory);
    // The zone has given up the factory, so the fixture's pointer is cleared and can't be used by
    // mistake.
    factory = nullptr;
    // Had the second call counted another reference, the converter would still be found here.
    EXPECT_EQ(zone->converter(7), nullptr);
}

TEST_F(SonatileBaseMappingFactoryTest, NegativeControllerChangesNothing) {
    // A negative controller makes the whole call void. The range 0.3 to 0.4 and the 14-bit flag
    // passed along with it are dropped too, so the range still reads 0 to 1.
    factory->setMidiParameters(-1, 0.3f, 0.4f, 0.0f, -1, -1, -1, -1, true, 3);
    EXPECT_EQ(factory->midiControllerNumber(), -1);
    EXPECT_EQ(factory->converter(), nullptr);
    EXPECT_EQ(factory->inputRangeMin(), 0.0f);
    EXPECT_EQ(factory->inputRangeMax(), 1.0f);
    EXPECT_FALSE(factory->uses14Bit());
}

TEST_F(SonatileBaseMappingFactoryTest, ChangingControllerReleasesTheOldConverter) {
    auto* other = addFactory<PlainMapping>();
    other->setName("second");
    // Both factories ask for controller 7 and share one converter, which then holds two references
    // and two control paths.
    factory->setMidiParameters(7, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1, false, 2);
    other->setMidiParameters(7, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1, false, 2);
    OscMidiConverter* shared = zone->converter(7);
    ASSERT_NE(shared, nullptr);

    // Moving to controller 1 has to give back the reference on 7, take the factory's path off that
    // converter and register it on the new one.
    factory->setMidiParameters(1, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1, false, 2);
    EXPECT_EQ(factory->midiControllerNumber(), 1);
    EXPECT_EQ(factory->converter(), zone->converter(1));
    EXPECT_TRUE(zone->converter(1)->hasControl("/sonatiles/mapping/segment2/probe"));
    // The other factory still holds controller 7, which no longer hears this
    // factory's path.
    EXPECT_EQ(zone->converter(7), shared);
    EXPECT_FALSE(shared->hasControl("/sonatiles/mapping/segment2/probe"));
    EXPECT_TRUE(shared->hasControl("/sonatiles/mapping/segment2/second"));

    // This was the last reference to controller 7, so its converter goes with the factory, while
    // controller 1 lives on until the first factory is removed as well.
    zone->removeMappingFactory(other);
    EXPECT_EQ(zone->converter(7), nullptr);
    zone->removeMappingFactory(factory);
    factory = nullptr;
    EXPECT_EQ(zone->converter(1), nullptr);
}

TEST_F(SonatileBaseMappingFactoryTest, NoteWillBeginResetsTheNotesChannel) {
    // Acquiring the pitch wheel may send messages of its own, so the captured output is cleared
    // before the note-on.
    factory->setMidiParameters(MidiKeyboardSegment::kPitchWheel, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1,
                               false, 2);
    ports.clearSent();
    noteOn(60, 5);
    // 0xE5 is a pitch-wheel message on channel 5 (counted from 0). The data bytes 0x00 and 0x40
    // give 0x40 << 7 = 8192, the wheel's centre. Contains lets other messages stand beside it.
    EXPECT_THAT(ports.sent(0), Contains(CapturingMidiPorts::Bytes{0xE5, 0x00, 0x40}));
}

// --- Commands ------------------------------------------------------------------

struct CommandCase {
    // Used as the suffix of the test's name, so it must be unique and hold just letters, digits
    // and underscores.
    const char* name;
    const char* path;
    std::vector<char> types; // 'i' int 1 or 0x1FFF, 'f' float, 's' string
    int expectedResult;      // resultCode: 0 answered, -1 not answered
    // The state expected after the command. A refused command must leave both values as they were:
    // not bypassed, and mask 0x00F.
    bool bypassedAfter;
    int activeNotesAfter;
};

// Each case runs on a fixture of its own, so no command sees the state another one left.
class SonatileBaseMappingFactoryCommandTest : public SonatileBaseMappingFactoryTest,
                                              public ::testing::WithParamInterface<CommandCase> {};

TEST_P(SonatileBaseMappingFactoryCommandTest, AnswersOnlyWellFormedCommands) {
    const CommandCase& c = GetParam();
    // A starting mask of 0x00F differs from the 0xFFF an accepted command leaves, so a refusal and
    // a success can be told apart.
    factory->setActiveNotes(0x00F);
    Command args;
    // An int argument is 0x1FFF for the note mask. Its bit 12 lies above the twelve note bits, so
    // the stored value must be 0x1FFF & 0xFFF = 0xFFF.
    const bool activeNotesCommand = std::string(c.path) == "/set-active-notes";
    for (char t : c.types) {
        if (t == 'i')
            args.i(activeNotesCommand ? 0x1FFF : 1);
        else if (t == 'f')
            args.f(1.0f);
        else
            args.s("1");
    }
    // The reply code and the state are checked together, so a command that answers without acting,
    // or acts without answering, fails.
    EXPECT_EQ(resultCode(command(c.path, args)), c.expectedResult);
    EXPECT_EQ(factory->isBypassed(), c.bypassedAfter);
    EXPECT_EQ(factory->activeNotes(), c.activeNotesAfter);
}

// Extra arguments after a valid first one are tolerated; a missing first argument or one of the
// wrong type gets no answer.
INSTANTIATE_TEST_SUITE_P(
    SonatileBaseMappingFactory, SonatileBaseMappingFactoryCommandTest,
    ::testing::Values(
        CommandCase{"Bypass", "/set-bypass", {'i'}, 0, true, 0x00F},
        CommandCase{"BypassExtraArguments", "/set-bypass", {'i', 'f'}, 0, true, 0x00F},
        CommandCase{"BypassFloat", "/set-bypass", {'f'}, -1, false, 0x00F},
        CommandCase{"BypassMissing", "/set-bypass", {}, -1, false, 0x00F},
        CommandCase{"ActiveNotesMasked", "/set-active-notes", {'i'}, 0, false, 0xFFF},
        CommandCase{"ActiveNotesString", "/set-active-notes", {'s'}, -1, false, 0x00F},
        CommandCase{"ActiveNotesMissing", "/set-active-notes", {}, -1, false, 0x00F},
        CommandCase{"Unknown", "/set-something", {'i'}, -1, false, 0x00F}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

TEST_F(SonatileBaseMappingFactoryTest, BypassCommandWithZeroClearsIt) {
    // Set beforehand, since clearing a flag that is already clear would prove nothing.
    factory->setBypassed(true);
    Command args;
    args.i(0);
    EXPECT_EQ(resultCode(command("/set-bypass", args)), 0);
    EXPECT_FALSE(factory->isBypassed());
    EXPECT_EQ(factory->handleControlMessage(nullptr, "", 0, nullptr, nullptr), nullptr);
}

// --- Presets -----------------------------------------------------------------

std::vector<std::string> valueNames(const juce::XmlElement& preset) {
    // Names are gathered in document order, so the ElementsAre checks on them also fix the order
    // in which keys are written.
    std::vector<std::string> names;
    for (const auto* child : preset.getChildWithTagNameIterator("VALUE"))
        names.push_back(child->getStringAttribute("name").toStdString());
    return names;
}

TEST_F(SonatileBaseMappingFactoryTest, TemplateAloneWritesUnknownWithTheCommonKeys) {
    // Used directly, with no derived factory to supply a type name or keys of its own.
    SonatileBaseMappingFactory<PlainMapping> plain(keyboard, *zone);
    std::unique_ptr<juce::XmlElement> preset(plain.getPreset());
    EXPECT_EQ(preset->getTagName(), "MappingFactory");
    EXPECT_EQ(preset->getStringAttribute("type"), "Unknown");
    EXPECT_THAT(valueNames(*preset),
                ElementsAre("controlName", "inputRangeMin", "inputRangeMax", "inputRangeCenter",
                            "outOfRangeBehavior", "midiControllerNumber", "bypassed",
                            "activeNotes"));
    const auto* controller = preset->getChildByAttribute("name", "midiControllerNumber");
    // -1 stands for no controller assigned.
    EXPECT_EQ(controller->getStringAttribute("val"), "-1");
    // 4095 is 0xFFF: all twelve note bits are set until someone changes the mask.
    EXPECT_EQ(preset->getChildByAttribute("name", "activeNotes")->getStringAttribute("val"),
              "4095");
    EXPECT_EQ(preset->getChildByAttribute("name", "bypassed")->getStringAttribute("val"), "0");
    EXPECT_EQ(plain.getName(), "Unknown\nMapping");
}

TEST_F(SonatileBaseMappingFactoryTest, PresetRoundTrip) {
    // These values differ from the defaults, so a key that is lost in saving or loading shows up
    // as a difference.
    factory->setMidiParameters(7, 0.1f, 0.9f, 0.25f, -1, -1, -1, -1, false, 3);
    factory->setBypassed(true);
    factory->setActiveNotes(0x0F0);
    // The derived factory's own value, which is written after the eight common keys.
    factory->depth = 0.75f;
    std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    EXPECT_EQ(preset->getStringAttribute("type"), "Probe");
    EXPECT_THAT(valueNames(*preset),
                ElementsAre("controlName", "inputRangeMin", "inputRangeMax", "inputRangeCenter",
                            "outOfRangeBehavior", "midiControllerNumber", "bypassed", "activeNotes",
                            "depth"));
    EXPECT_EQ(preset->getChildByAttribute("name", "bypassed")->getStringAttribute("val"), "1");

    // The zone takes ownership. With false it doesn't name the factory, so the control path found
    // below has to come from the preset.
    auto* loaded = new ProbeFactory<PlainMapping>(keyboard, *zone);
    zone->addMappingFactory(loaded, false);
    ASSERT_TRUE(loaded->loadPreset(preset.get()));
    std::unique_ptr<juce::XmlElement> again(loaded->getPreset());
    // False makes the order of attributes count as well. On failure both elements are printed.
    EXPECT_TRUE(again->isEquivalentTo(preset.get(), false)) << again->toString() << "\n"
                                                            << preset->toString();
    EXPECT_EQ(loaded->getShortName(), "");
    EXPECT_EQ(loaded->getControlName(), "/sonatiles/mapping/segment2/probe");
    EXPECT_EQ(loaded->inputRangeMax(), 0.9f);
    EXPECT_EQ(loaded->midiControllerNumber(), 7);
    // Loading must acquire the converter, not just store the number. The first factory still holds
    // controller 7, so both end up with the same object.
    ASSERT_NE(loaded->converter(), nullptr);
    EXPECT_EQ(loaded->converter(), zone->converter(7));
}

TEST_F(SonatileBaseMappingFactoryTest, LoadingANewControlNameDropsTheOldRegistration) {
    factory->setMidiParameters(7, 0.0f, 1.0f, 0.0f, -1, -1, -1, -1, false, 2);
    std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    // The factory is registered as "probe" when the edited preset arrives, so loading has to take
    // off the old path before the new one replaces it.
    preset->getChildByAttribute("name", "controlName")
        ->setAttribute("val", "/sonatiles/mapping/segment2/loaded");
    ASSERT_TRUE(factory->loadPreset(preset.get()));
    // Looked up after the load, because loading may release and acquire the converter again.
    OscMidiConverter* conv = zone->converter(7);
    EXPECT_FALSE(conv->hasControl("/sonatiles/mapping/segment2/probe"));
    EXPECT_TRUE(conv->hasControl("/sonatiles/mapping/segment2/loaded"));
}

class SonatileBaseMappingFactoryMissingKeyTest : public SonatileBaseMappingFactoryTest,
                                                 public ::testing::WithParamInterface<const char*> {
};

TEST_P(SonatileBaseMappingFactoryMissingKeyTest, LoadFails) {
    std::unique_ptr<juce::XmlElement> preset(factory->getPreset());
    juce::XmlElement* value = preset->getChildByAttribute("name", GetParam());
    ASSERT_NE(value, nullptr);
    // True also deletes the removed element, so `value` must not be used from here on.
    preset->removeChildElement(value, true);

    ProbeFactory<PlainMapping> loaded(keyboard, *zone);
    // The preset carries the untouched factory's mask, so 0x123 surviving the load shows that the
    // common keys are checked before any is applied.
    loaded.setActiveNotes(0x123);
    EXPECT_FALSE(loaded.loadPreset(preset.get()));
    // "depth" belongs to the derived factory. For that key just the failure is checked, not what
    // was applied before it.
    if (std::string(GetParam()) != "depth") {
        EXPECT_EQ(loaded.activeNotes(), 0x123); // a common key missing: nothing applied
    }
}

// The eight common keys and the derived one, each left out in turn. A newly required key belongs
// in this list too.
INSTANTIATE_TEST_SUITE_P(SonatileBaseMappingFactory, SonatileBaseMappingFactoryMissingKeyTest,
                         ::testing::Values("controlName", "inputRangeMin", "inputRangeMax",
                                           "inputRangeCenter", "outOfRangeBehavior",
                                           "midiControllerNumber", "bypassed", "activeNotes",
                                           "depth"));

TEST_F(SonatileBaseMappingFactoryTest, LoadingNothingFails) {
    // A null preset must be reported as a failed load, not dereferenced.
    EXPECT_FALSE(factory->loadPreset(nullptr));
}

} // namespace
