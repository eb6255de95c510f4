/*
 * Runs presets through the controller in both directions and checks what ends up on disk and in
 * memory. The shared fixture starts a controller in a temporary folder and gives it two zones.
 * Tests save them, edit the XML or write raw files, load the result, then compare the zones, the
 * last error text and the LastSavedPreset preference. Two parameterised suites cover the refusals:
 * files that cannot be read as a preset, and save targets that must not be overwritten. Expected
 * error texts come from PresetFile::describe, so rewording a message there does not break these
 * tests.
 */
#include "app/PresetFile.h"
#include "app/ControllerTestSupport.h"
#include "app/MainApplicationController.h"
#include "mappings/MappingFactory.h"
#include "midi/MidiKeyboardSegment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

// Compared as a whole list against the VALUE names of a saved zone, so the order here must be the
// order in the file. A key added to, dropped from or moved in the saved zone needs the same change
// here.
const std::vector<std::string> kZoneKeys = {"outputPort",
                                            "mode",
                                            "channelMask",
                                            "noteMin",
                                            "noteMax",
                                            "outputChannelLowest",
                                            "outputTransposition",
                                            "damperPedalEnabled",
                                            "usesKeyboardChannelPressure",
                                            "usesKeyboardPitchWheel",
                                            "usesKeyboardModWheel",
                                            "usesKeyboardMidiControllers",
                                            "pitchWheelRange",
                                            "retransmitMaxPolyphony",
                                            "useVoiceStealing"};

// Looks at direct children only, in document order. Comparing the returned list therefore checks
// names, number and order at once.
std::vector<std::string> childTags(const juce::XmlElement& e) {
    std::vector<std::string> tags;
    for (const juce::XmlElement* child : e.getChildIterator())
        tags.push_back(child->getTagName().toStdString());
    return tags;
}

// Returns the first VALUE with exactly this name. The element still belongs to the tree, so the
// pointer lasts only as long as the tree does. Callers use the result without testing for null and
// so may ask only for keys that are present.
juce::XmlElement* valueNamed(juce::XmlElement& properties, const char* name) {
    for (juce::XmlElement* v : properties.getChildWithTagNameIterator("VALUE"))
        if (v->getStringAttribute("name") == name)
            return v;
    return nullptr;
}

// A controller with two zones: zone 0 with the vibrato and pitch-bend
// mappings, zone 1 covering 60-84 and transposed.
class PresetTest : public ::testing::Test {
protected:
    // Only the second zone is added by hand; zone 0 and its two mappings come from the startup
    // actions, which therefore have to run first. The range and transposition set here are the
    // values the tests look for in the file.
    PresetTest() : rig(temp.path()) {
        rig->runStartupActions();
        MidiKeyboardSegment* second = rig->addZone();
        second->setNoteRange(60, 84);
        second->setOutputTransposition(-12);
    }

    // Lists the zone pointers without owning them. Two equal lists mean the same zone objects in
    // the same order, which is how a test shows that a failed or cancelled load replaced nothing.
    // It does not compare settings.
    std::vector<MidiKeyboardSegment*> zones() {
        std::vector<MidiKeyboardSegment*> list;
        for (int i = 0; i < rig->zoneCount(); ++i)
            list.push_back(rig->zone(i));
        return list;
    }

    // Must stay declared before the rig: members are built in declaration order and the rig's
    // constructor argument is this folder's path. Destruction runs in reverse, so the rig is gone
    // before the folder object.
    TempFolder temp;
    ControllerRig rig;
};

TEST_F(PresetTest, SavedDocumentHasTheFrameAndTheZonesInOrderAndLoadsBackEdited) {
    const juce::File file = temp.child("two zones.snpreset");
    ASSERT_TRUE(rig->savePresetFile(file));
    EXPECT_EQ(rig->preferences().getValue("LastSavedPreset"), file.getFullPathName());

    // The declaration and the absence of a DOCTYPE are checked on the raw text, because the parsed
    // tree below starts at the document element and would not show them.
    const juce::String text = file.loadFileAsString();
    EXPECT_TRUE(text.startsWith("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << text;
    EXPECT_FALSE(text.contains("<!DOCTYPE"));

    auto root = juce::parseXML(file);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->getTagName(), "SonatilesPreset");
    EXPECT_EQ(root->getStringAttribute("format"), "0.1");
    // The frame checks are ASSERTs because the following lines dereference the elements they
    // establish: the zone list first, then its two segments.
    ASSERT_EQ(childTags(*root), std::vector<std::string>{"KeyboardSegments"});
    juce::XmlElement* segments = root->getChildByName("KeyboardSegments");
    ASSERT_EQ(childTags(*segments), (std::vector<std::string>{"Segment", "Segment"}));

    juce::XmlElement* first = segments->getChildElement(0);
    juce::XmlElement* second = segments->getChildElement(1);
    EXPECT_EQ(childTags(*first),
              (std::vector<std::string>{"Properties", "MappingFactory", "MappingFactory"}));
    EXPECT_EQ(first->getChildElement(1)->getStringAttribute("type"), "Vibrato");
    EXPECT_EQ(first->getChildElement(2)->getStringAttribute("type"), "PitchBend");
    EXPECT_EQ(childTags(*second), std::vector<std::string>{"Properties"});

    juce::XmlElement* properties = second->getChildByName("Properties");
    std::vector<std::string> keys;
    for (const juce::XmlElement* v : properties->getChildWithTagNameIterator("VALUE"))
        keys.push_back(v->getStringAttribute("name").toStdString());
    EXPECT_EQ(keys, kZoneKeys);
    // The port follows the zone's position in this setup: 1 for the second zone here, 0 for the
    // first zone further down. The two values show that each segment carries its own settings.
    EXPECT_EQ(valueNamed(*properties, "outputPort")->getStringAttribute("val"), "1");
    EXPECT_EQ(valueNamed(*properties, "noteMin")->getStringAttribute("val"), "60");
    EXPECT_EQ(valueNamed(*properties, "noteMax")->getStringAttribute("val"), "84");
    EXPECT_EQ(valueNamed(*properties, "outputTransposition")->getStringAttribute("val"), "-12");
    EXPECT_EQ(valueNamed(*properties, "mode")->getStringAttribute("val"), "1");
    EXPECT_EQ(valueNamed(*properties, "retransmitMaxPolyphony")->getStringAttribute("val"), "8");
    EXPECT_EQ(valueNamed(*properties, "channelMask")->getStringAttribute("val"), "65535");
    EXPECT_EQ(
        valueNamed(*first->getChildByName("Properties"), "outputPort")->getStringAttribute("val"),
        "0");

    // Edit on disk: move the second zone and drop the format attribute.
    valueNamed(*properties, "noteMin")->setAttribute("val", "72");
    // The load below has to succeed without this attribute, so its absence must not count as an
    // error.
    root->removeAttribute("format");
    ASSERT_TRUE(root->writeTo(file));

    // The zones in memory are exchanged before loading, so the range and transposition checked
    // afterwards have to come from the file. The count of 2 also shows that loading replaces the
    // present zones instead of appending to them.
    rig->clearZones();
    rig->addZone();
    rig->addZone(); // three zones before the load
    ASSERT_TRUE(rig->loadPresetFile(file));
    ASSERT_EQ(rig->zoneCount(), 2);
    EXPECT_EQ(rig->zone(0)->outputPort(), 0);
    EXPECT_EQ(rig->zone(0)->mappingFactories().size(), 2u);
    EXPECT_EQ(rig->zone(1)->outputPort(), 1);
    EXPECT_EQ(rig->zone(1)->noteMin(), 72);
    EXPECT_EQ(rig->zone(1)->noteMax(), 84);
    EXPECT_EQ(rig->zone(1)->outputTransposition(), -12);
    EXPECT_EQ(rig->lastPresetError(), "");
    EXPECT_EQ(rig->nextZoneNumber(), 3); // unchanged by loading
}

// One unreadable file and the status it must give. The name becomes part of the test's name, so it
// has to be unique and made of letters, digits or underscores.
struct BadPresetCase {
    const char* name;
    // Written as the file; "<dir>" makes a folder, "<none>" no file, and
    // "<too large>" a preset just over the size limit (made when the case
    // runs, not in every test process as it registers the cases).
    std::string content;
    // Checked twice: as the controller's error text and as the direct result of PresetFile::read.
    PresetFile::Status status;
};

// GoogleTest prints a parameter through this operator. Without it, the raw bytes of the struct
// would appear in the test output instead of the readable case name.
std::ostream& operator<<(std::ostream& out, const BadPresetCase& c) {
    return out << c.name;
}

// Each case gets its own fixture, with a new folder and the two zones in place, so no case sees
// what another left behind.
class BadPresetTest : public PresetTest, public ::testing::WithParamInterface<BadPresetCase> {};

TEST_P(BadPresetTest, FailsWithAClearResultAndKeepsTheZones) {
    const BadPresetCase& c = GetParam();
    const juce::File file = temp.child("bad.snpreset");
    if (c.content == "<dir>") {
        ASSERT_TRUE(file.createDirectory());
    } else if (c.content.empty()) {
        ASSERT_TRUE(file.create().wasOk()); // replaceWithData would delete it
    } else if (c.content == "<too large>") {
        // The filler alone has kMaximumFileSize characters and the markup around it adds 61 more,
        // so the file is 61 bytes over. It sits in an XML comment inside an otherwise well-formed
        // preset, which leaves the size as the only reason to refuse it.
        const std::string content = "<SonatilesPreset><KeyboardSegments/><!--" +
                                    std::string(PresetFile::kMaximumFileSize, 'x') +
                                    "--></SonatilesPreset>";
        ASSERT_TRUE(file.replaceWithData(content.data(), content.size()));
    } else if (c.content != "<none>") {
        // Pointer and size are passed so that zero bytes are written too. The "Binary" case begins
        // with one; its string is also built with an explicit length of 14, since otherwise it
        // would end at that first byte and count as empty.
        ASSERT_TRUE(file.replaceWithData(c.content.data(), c.content.size()));
    }

    const auto before = zones();
    EXPECT_FALSE(rig->loadPresetFile(file));
    EXPECT_EQ(zones(), before);
    EXPECT_EQ(rig->zone(0)->mappingFactories().size(), 2u);
    EXPECT_EQ(rig->lastPresetError(), PresetFile::describe(c.status));
    EXPECT_EQ(PresetFile::read(file).status, c.status);
}

// The truncated cases cut this text, so editing it moves the cuts. The first 120 characters end
// right after "name=" inside the VALUE tag. Dropping the last 12 leaves the closing root tag
// broken off after "Sonat". Cutting at the first closing Properties tag leaves a complete VALUE
// inside four unclosed elements.
const char* const kValidFrame =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SonatilesPreset format=\"0.1\">"
    "<KeyboardSegments><Segment><Properties><VALUE name=\"outputPort\" val=\"0\"/>"
    "</Properties></Segment></KeyboardSegments></SonatilesPreset>\n";

// Some cases sit close to a valid preset on purpose: a root or zone list that differs only in
// letter case must be refused, so both names are matched exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadPresetTest,
    ::testing::Values(
        BadPresetCase{"Missing", "<none>", PresetFile::Status::NotAFile},
        BadPresetCase{"Directory", "<dir>", PresetFile::Status::NotAFile},
        BadPresetCase{"Empty", "", PresetFile::Status::Malformed},
        BadPresetCase{"Truncated", std::string(kValidFrame).substr(0, 120),
                      PresetFile::Status::Malformed},
        // The framework's parser accepts a cut inside the closing tags.
        BadPresetCase{"TruncatedInClosingTag",
                      std::string(kValidFrame).substr(0, std::string(kValidFrame).size() - 12),
                      PresetFile::Status::Malformed},
        BadPresetCase{"TruncatedAfterInnerElement",
                      std::string(kValidFrame).substr(0, std::string(kValidFrame).find("</P")),
                      PresetFile::Status::Malformed},
        BadPresetCase{"Binary", std::string("\x00\xff\xfe garbage \x01\x02", 14),
                      PresetFile::Status::Malformed},
        BadPresetCase{"WrongRoot", "<Preset><KeyboardSegments/></Preset>",
                      PresetFile::Status::WrongDocumentElement},
        BadPresetCase{"RootInOtherCase",
                      "<sonatilespreset format=\"0.1\"><KeyboardSegments/></sonatilespreset>",
                      PresetFile::Status::WrongDocumentElement},
        BadPresetCase{"NoKeyboardSegments",
                      "<SonatilesPreset format=\"0.1\"><keyboardsegments/><Other/>"
                      "</SonatilesPreset>",
                      PresetFile::Status::NoKeyboardSegments},
        BadPresetCase{"VeryLarge", "<too large>", PresetFile::Status::TooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PresetTest, ZoneThatFailsToReadLeavesNoZones) {
    // Inside the zone list a broken zone takes the zones loaded before it
    // along: the zones of the program are gone after this failure.
    const juce::File file = temp.child("broken zone.snpreset");
    ASSERT_TRUE(rig->savePresetFile(file));
    auto root = juce::parseXML(file);
    juce::XmlElement* properties =
        root->getChildByName("KeyboardSegments")->getChildElement(1)->getChildByName("Properties");
    // The second segment is damaged and the first left intact, so the failure comes from a zone
    // later in the list. Passing true deletes the removed element as well as detaching it.
    properties->removeChildElement(valueNamed(*properties, "noteMax"), true);
    ASSERT_TRUE(root->writeTo(file));

    EXPECT_FALSE(rig->loadPresetFile(file));
    // Unlike the failures in BadPresetTest, which keep the old zones, a rejected zone list leaves
    // none. Callers cannot assume that a false result means nothing changed.
    EXPECT_EQ(rig->zoneCount(), 0);
    EXPECT_EQ(rig->lastPresetError(), PresetFile::describe(PresetFile::Status::ZonesRejected));
}

// An empty list is a valid preset and not an error: the two zones of the fixture are replaced by
// none. The format value "7" differs from the "0.1" that saving writes, and the file still loads.
TEST_F(PresetTest, EmptyZoneListLoadsAndLeavesNoZones) {
    const juce::File file = temp.child("empty.snpreset");
    ASSERT_TRUE(file.replaceWithText("<SonatilesPreset format=\"7\"><KeyboardSegments/>"
                                     "</SonatilesPreset>"));
    EXPECT_TRUE(rig->loadPresetFile(file));
    EXPECT_EQ(rig->zoneCount(), 0);
}

TEST_F(PresetTest, StandaloneModeCoversTheLoadedZones) {
    const juce::File file = temp.child("standalone.snpreset");
    ASSERT_TRUE(rig->savePresetFile(file));
    // The mode is entered after saving and before the zones are cleared, so the zones created by
    // the load must take it over from the controller; the file was written before the mode was on.
    rig->enterStandaloneMode();
    rig->clearZones();
    ASSERT_TRUE(rig->loadPresetFile(file));
    ASSERT_EQ(rig->zoneCount(), 2);
    EXPECT_TRUE(rig->zone(0)->isStandalone());
    EXPECT_TRUE(rig->zone(1)->isStandalone());
}

TEST_F(PresetTest, PathsResolveAgainstTheWorkingDirectory) {
    const juce::File previous = juce::File::getCurrentWorkingDirectory();
    ASSERT_TRUE(temp.path().setAsCurrentWorkingDirectory());
    // The working directory belongs to the whole process. Both results are kept in variables and
    // checked only after it is restored, so that a failed check cannot leave later tests in this
    // folder.
    const bool saved = rig->savePresetPath("relative.snpreset");
    const bool loaded = rig->loadPresetPath("relative.snpreset");
    previous.setAsCurrentWorkingDirectory();

    EXPECT_TRUE(saved);
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(temp.child("relative.snpreset").existsAsFile());
    EXPECT_EQ(rig->preferences().getValue("LastSavedPreset"),
              temp.child("relative.snpreset").getFullPathName());
    // An empty path has to fail and must not resolve to the working directory itself.
    EXPECT_FALSE(rig->loadPresetPath(""));
}

TEST_F(PresetTest, FailedSaveKeepsTheLastSavedPreset) {
    // A successful save first gives the preference a known value. The folder then makes the second
    // save fail, and the preference must still name the first file.
    ASSERT_TRUE(rig->savePresetFile(temp.child("good.snpreset")));
    const juce::File folder = temp.child("a folder");
    ASSERT_TRUE(folder.createDirectory());
    EXPECT_FALSE(rig->savePresetFile(folder));
    EXPECT_EQ(rig->preferences().getValue("LastSavedPreset"),
              temp.child("good.snpreset").getFullPathName());
    EXPECT_EQ(rig->lastPresetError(), PresetFile::describe(PresetFile::Status::WriteFailed));
}

TEST_F(PresetTest, DialogsRunTheChooserAndCancellingChangesNothing) {
    // Without a user interface there is nothing to choose from.
    EXPECT_TRUE(rig->savePresetInteractive());
    EXPECT_TRUE(rig->loadPresetInteractive());

    std::vector<std::string> titles;
    bool confirm = false;
    const juce::File chosen = temp.child("chosen"); // no extension is added
    // The file is filled in even when the answer is false, which shows that a cancelled choice is
    // ignored whatever path it carries. The lambda refers to local variables of this test, so the
    // chooser may run only while the test body does.
    rig->setPresetFileChooser([&](bool, const std::string& title, juce::File& file) {
        titles.push_back(title);
        file = chosen;
        return confirm;
    });
    const auto before = zones();
    EXPECT_TRUE(rig->savePresetInteractive());
    EXPECT_TRUE(rig->loadPresetInteractive());
    EXPECT_FALSE(chosen.exists());
    EXPECT_EQ(zones(), before);
    EXPECT_FALSE(rig->preferences().containsKey("LastSavedPreset"));

    confirm = true;
    // Saving has to come before loading here, because it creates the file that the load then
    // picks.
    EXPECT_TRUE(rig->savePresetInteractive());
    EXPECT_TRUE(chosen.existsAsFile());
    EXPECT_TRUE(rig->loadPresetInteractive());
    EXPECT_EQ(rig->zoneCount(), 2);
    // Four titles for four calls: the chooser is asked on cancelled runs as well, and the two
    // calls made before it was set add nothing.
    EXPECT_EQ(titles, (std::vector<std::string>{"Save preset...", "Select a preset...",
                                                "Save preset...", "Select a preset..."}));
}

} // namespace

namespace {

// What stands at the path a preset is saved to.
enum class Target { Nothing, NotAPreset, Preset, EmptyFile, OtherXml, Fifo };

// One save target and the expected outcome. The saves field is both the expected return value and
// the switch between the two sets of checks at the end of the test.
struct OverwriteCase {
    const char* name;
    const char* path; // relative to a working directory inside the test's folder
    Target target;
    bool saves;
};

// Combines the two-zone fixture with the table of targets, so each case saves the same zones into
// a fresh folder.
class RefusedOverwriteTest : public PresetTest,
                             public ::testing::WithParamInterface<OverwriteCase> {};

TEST_P(RefusedOverwriteTest, OnlyPresetsEmptyFilesAndNewFilesAreWritten) {
    const OverwriteCase& c = GetParam();
    // The extra folder level keeps paths such as "../notes.conf" inside the temporary folder: from
    // "work" that one resolves to "notes.conf" directly beneath it.
    const juce::File work = temp.child("work");
    ASSERT_TRUE(work.createDirectory().wasOk());
    const juce::File file = work.getChildFile(c.path);
    const juce::String notes = "# my notes\nvolume = 11\n";
    switch (c.target) {
    case Target::Nothing:
        break;
    case Target::NotAPreset:
        ASSERT_TRUE(file.replaceWithText(notes));
        break;
    case Target::Preset:
        // The declaration and the comment before the root element are deliberate: a preset must
        // still be recognised when its root is not the first thing in the file.
        ASSERT_TRUE(file.replaceWithText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                         "<!-- an older save -->\n"
                                         "<SonatilesPreset format=\"0.1\"><KeyboardSegments/>"
                                         "</SonatilesPreset>\n"));
        break;
    case Target::EmptyFile:
        ASSERT_TRUE(file.create().wasOk());
        break;
    case Target::OtherXml:
        // This root name is the preset's own plus one letter, so a check of the beginning of the
        // name alone would wrongly accept it.
        ASSERT_TRUE(
            file.replaceWithText("<SonatilesPresets><KeyboardSegments/></SonatilesPresets>"));
        break;
    case Target::Fifo:
        ASSERT_EQ(::mkfifo(file.getFullPathName().toRawUTF8(), 0600), 0);
        break;
    }
    // The FIFO is left out because opening one for reading blocks until a writer appears, and the
    // test would hang. An empty file counts as regular and gives an empty text.
    const bool wasRegular = c.target != Target::Nothing && c.target != Target::Fifo;
    const juce::String before = wasRegular ? file.loadFileAsString() : juce::String();
    // Sets LastSavedPreset to a known file outside "work", so that a refused save can be shown to
    // leave it alone.
    ASSERT_TRUE(rig->savePresetFile(temp.child("first.snpreset")));

    const juce::File previous = juce::File::getCurrentWorkingDirectory();
    ASSERT_TRUE(work.setAsCurrentWorkingDirectory());
    ::testing::internal::CaptureStderr();
    const bool saved = rig->savePresetPath(c.path); // the door of "/control/preset-save"
    const std::string printed = ::testing::internal::GetCapturedStderr();
    // Restored before any check, since a failing ASSERT returns from the test at once and would
    // otherwise skip this step.
    previous.setAsCurrentWorkingDirectory();

    EXPECT_EQ(saved, c.saves) << rig->lastPresetError();
    if (c.saves) {
        EXPECT_EQ(rig->lastPresetError(), "");
        // Loading the file back proves that the zones were really written. For "ExistingPreset"
        // the old file had an empty list, so a count of 2 can only come from the new save.
        ASSERT_TRUE(rig->loadPresetFile(file));
        EXPECT_EQ(rig->zoneCount(), 2);
        EXPECT_EQ(rig->preferences().getValue("LastSavedPreset"), file.getFullPathName());
        return;
    }
    const std::string refusal = PresetFile::describe(PresetFile::Status::NotAPresetTarget);
    EXPECT_EQ(rig->lastPresetError(), refusal);
    // The message must carry the full path although the save was given a relative one, so the
    // reader can tell which file was refused.
    EXPECT_NE(printed.find(refusal + ": " + file.getFullPathName().toStdString()),
              std::string::npos)
        << printed;
    // Untouched, and the last saved preset is still the one before.
    if (wasRegular) {
        EXPECT_EQ(file.loadFileAsString(), before);
    }
    EXPECT_EQ(rig->preferences().getValue("LastSavedPreset"),
              temp.child("first.snpreset").getFullPathName());
}

// The two "UpTheTree" cases differ in what stands at the target: the foreign file is refused and
// the new one written. Leaving the working directory is thus no reason for refusal; the existing
// content decides.
INSTANTIATE_TEST_SUITE_P(
    Targets, RefusedOverwriteTest,
    ::testing::Values(OverwriteCase{"NewFile", "new.snpreset", Target::Nothing, true},
                      OverwriteCase{"ExistingPreset", "old.snpreset", Target::Preset, true},
                      OverwriteCase{"EmptyFile", "empty.snpreset", Target::EmptyFile, true},
                      OverwriteCase{"NotAPreset", "notes.conf", Target::NotAPreset, false},
                      OverwriteCase{"NotAPresetUpTheTree", "../notes.conf", Target::NotAPreset,
                                    false},
                      OverwriteCase{"NewFileUpTheTree", "../new.snpreset", Target::Nothing, true},
                      OverwriteCase{"OtherXmlDocument", "other.snpreset", Target::OtherXml, false},
                      OverwriteCase{"Fifo", "pipe.snpreset", Target::Fifo, false}),
    [](const ::testing::TestParamInfo<OverwriteCase>& info) { return info.param.name; });

} // namespace
