#include "app/UnfinishedSaves.h"
#include "app/AtomicFileWriter.h"
#include "app/ControllerTestSupport.h"
#include "app/MainApplicationController.h"
#include "app/PresetFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ostream>
#include <string>

namespace {

std::string fileText(const juce::File& file) {
    return file.loadFileAsString().toStdString();
}

struct NameCase {
    const char* name;
    bool frameworkTemporary;
};

std::ostream& operator<<(std::ostream& out, const NameCase& c) {
    return out << '"' << c.name << '"';
}

// The names the framework's temporary files get for "Sonatiles.properties",
// and names that only resemble them.
const NameCase kNameCases[] = {
    {"Sonatiles_temp3fa9c01e.properties", true},
    {"Sonatiles_tempffffffff.properties", true},
    {"Sonatiles_temp0.properties", true},
    {"Sonatiles_tempa.properties", true},
    {"Sonatiles_temp3fa9c010_2.properties", true},  // taken, after a digit
    {"Sonatiles_temp3fa9c01e_2.properties", false}, // "_" only after a digit
    {"Sonatiles_temp3fa9c0de2.properties", true},   // taken, after a letter
    {"Sonatiles_temp3fa9c0de17.properties", true},
    {"Sonatiles_temp.properties", false},
    {"Sonatiles_temp3FA9C01E.properties", false},  // written in lowercase only
    {"Sonatiles_temp0123.properties", false},      // no leading zeros
    {"Sonatiles_temp123456789.properties", false}, // more than 32 bits
    {"Sonatiles_temp3fa9c01e3fa.properties", false},
    {"Sonatiles_tempbackup.properties", false},
    {"Sonatiles_temp1 copy.properties", false},
    {"Sonatiles_temp12_.properties", false},
    {"Sonatiles_temp12_x.properties", false},
    {"Sonatiles_temp3fa9.properties.bak", false},
    {"Sonatiles_temp3fa9.txt", false},
    {"Sonatiles_temp3fa9", false},
    {"sonatiles_temp3fa9.properties", false},
    {"MySonatiles_temp3fa9.properties", false},
    {"Other_temp3fa9.properties", false},
    {"Sonatiles.properties", false},
};

class FrameworkTemporaryNameTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(FrameworkTemporaryNameTest, IsRecognisedExactly) {
    const juce::File target("/somewhere/Sonatiles.properties");
    EXPECT_EQ(UnfinishedSaves::isFrameworkTemporaryName(GetParam().name, target),
              GetParam().frameworkTemporary);
}

INSTANTIATE_TEST_SUITE_P(Names, FrameworkTemporaryNameTest, ::testing::ValuesIn(kNameCases));

// The framework's own temporary names, as its writer makes them, are
// recognised: the rule above is the framework's, not a guess at it.
TEST(FrameworkTemporaryNames, WhatTheFrameworkMakesIsRecognised) {
    TempFolder temp;
    for (const char* name : {"Sonatiles.properties", "my song.snpreset", "no extension"}) {
        const juce::File target = temp.child(name);
        for (int i = 0; i < 200; ++i) {
            const juce::TemporaryFile made(target);
            ASSERT_TRUE(
                UnfinishedSaves::isFrameworkTemporaryName(made.getFile().getFileName(), target))
                << made.getFile().getFileName();
        }
    }
}

enum class Content { Empty, CutShort, Whole, UsersText, Folder, LinkToUsersFile };

struct LeftoverCase {
    const char* name;
    Content content;
    bool removed;
};

std::ostream& operator<<(std::ostream& out, const LeftoverCase& c) {
    static const char* const kContents[] = {"empty",       "cut short", "whole",
                                            "user's text", "folder",    "link to a user's file"};
    return out << '"' << c.name << "\" " << kContents[static_cast<int>(c.content)];
}

const std::string kWhole = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n"
                           "<SonatilesPreset format=\"0.1\">\r\n"
                           "  <KeyboardSegments/>\r\n</SonatilesPreset>\r\n";

void make(const juce::File& file, Content content, const juce::File& usersFile) {
    switch (content) {
    case Content::Empty:
        ASSERT_TRUE(file.create().wasOk());
        return;
    case Content::CutShort:
        ASSERT_TRUE(file.replaceWithText(kWhole.substr(0, 20), false, false, nullptr));
        return;
    case Content::Whole:
        ASSERT_TRUE(file.replaceWithText(kWhole, false, false, nullptr));
        return;
    case Content::UsersText:
        ASSERT_TRUE(file.replaceWithText("my notes", false, false, nullptr));
        return;
    case Content::Folder:
        ASSERT_TRUE(file.createDirectory());
        return;
    case Content::LinkToUsersFile:
        ASSERT_EQ(
            ::symlink(usersFile.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()),
            0);
        return;
    }
}

// Beside the preset "song.snpreset" the program saved last: what saves of
// it, or of another preset of the folder, left goes; a user's files stay.
const LeftoverCase kLeftoverCases[] = {
    {".song.snpreset.tmp", Content::Empty, true},
    {".song.snpreset.tmp", Content::CutShort, true},
    {".song.snpreset.tmp", Content::Whole, true},
    {".other.snpreset.tmp", Content::CutShort, true},
    // A whole preset under the framework's name could be the user's own
    // copy in the user's folder: only one cut short goes.
    {"song_temp3fa9c01e.snpreset", Content::Whole, false},
    {"song_temp3fa9c01e.snpreset", Content::CutShort, true},
    {"song_tempb.snpreset", Content::Empty, true},
    {".song.snpreset.tmp", Content::LinkToUsersFile, true}, // the link, not the file
    {"song_temp3fa9c01e.snpreset", Content::UsersText, false},
    {".song.snpreset.tmp", Content::UsersText, false},
    {".song.snpreset.tmp", Content::Folder, false},
    {"song_temp3fa9c01e.snpreset", Content::Folder, false},
    {"other_temp3fa9c01e.snpreset", Content::Whole, false}, // of no preset we saved
    {"song_temp.snpreset", Content::Whole, false},
    {"song_temporary.snpreset", Content::Whole, false},
    {"song_temp1.txt", Content::Whole, false},
    {".snpreset.tmp", Content::Whole, false},
    {".other.txt.tmp", Content::Whole, false},
    {"song.snpreset.tmp", Content::Whole, false},
    {".song.snpreset.tmp.bak", Content::Whole, false},
};

class LeftoverTest : public ::testing::TestWithParam<LeftoverCase> {
protected:
    TempFolder temp;
};

TEST_P(LeftoverTest, GoesOnlyWhenItIsTheProgramsOwn) {
    const LeftoverCase& c = GetParam();
    const juce::File saved = temp.child("song.snpreset");
    ASSERT_TRUE(saved.replaceWithText(kWhole, false, false, nullptr));
    const juce::File usersFile = temp.child("users file.txt");
    ASSERT_TRUE(usersFile.replaceWithText("keep me", false, false, nullptr));
    const juce::File file = temp.child(c.name);
    make(file, c.content, usersFile);

    EXPECT_EQ(PresetFile::removeUnfinishedSaves(saved), c.removed ? 1 : 0);
    EXPECT_EQ(file.exists() || file.isSymbolicLink(), !c.removed);
    EXPECT_EQ(saved.loadFileAsString().toStdString(), kWhole);
    EXPECT_EQ(usersFile.loadFileAsString(), "keep me");
}

INSTANTIATE_TEST_SUITE_P(Names, LeftoverTest, ::testing::ValuesIn(kLeftoverCases));

// A temporary file that a save is writing right now (here: while another
// holder has the lock a save takes, the folder's) is left to that save.
TEST(UnfinishedSavesTest, ATemporaryFileBeingWrittenStays) {
    TempFolder temp;
    const juce::File saved = temp.child("song.snpreset");
    const juce::File temporary = AtomicFileWriter::temporaryFileFor(saved);
    ASSERT_TRUE(temporary.replaceWithText(kWhole.substr(0, 30), false, false, nullptr));
    const int fd =
        ::open(temp.path().getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    EXPECT_EQ(PresetFile::removeUnfinishedSaves(saved), 0);
    EXPECT_TRUE(temporary.existsAsFile());
    ::close(fd);
    EXPECT_EQ(PresetFile::removeUnfinishedSaves(saved), 1);
    EXPECT_FALSE(temporary.exists());
}

TEST(UnfinishedSavesTest, TheHeadIsWhatTheWriterWrites) {
    EXPECT_EQ(UnfinishedSaves::documentHead("SonatilesPreset", {}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<SonatilesPreset");
    EXPECT_EQ(kWhole.rfind(UnfinishedSaves::documentHead("SonatilesPreset", {}), 0), 0u);
}

// A start removes what saves cut short by a crash left: beside the
// preferences file and beside the preset saved last, the program's own
// temporary names with the program's content; a user's files with similar
// names, or with such a name and other content, stay.
TEST(UnfinishedSavesTest, LeftoversOfCutShortSavesGoAtTheNextStart) {
    TempFolder temp;
    const juce::File presets = temp.child("presets");
    ASSERT_TRUE(presets.createDirectory());
    const juce::File song = presets.getChildFile("song.snpreset");
    writePreferences(temp.path(), {{"StartupPreset", "__none__"},
                                   {"LastSavedPreset", song.getFullPathName().toStdString()}});
    const std::string preferences = fileText(preferencesFileIn(temp.path()));
    const std::string preset = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n"
                               "<SonatilesPreset format=\"0.1\">\r\n  <KeyboardSegments/>\r\n"
                               "</SonatilesPreset>\r\n";
    ASSERT_TRUE(song.replaceWithText(preset, false, false, nullptr));
    struct Entry {
        juce::File file;
        std::string content;
        bool removed;
    };
    const Entry entries[] = {
        {temp.child("Sonatiles_temp3fa9c01e.properties"), preferences.substr(0, 50), true},
        {temp.child("Sonatiles_temp7_2.properties"), "", true},
        {temp.child(".Sonatiles.properties.tmp"), preferences, true},
        {presets.getChildFile(".song.snpreset.tmp"), preset.substr(0, 60), true},
        {presets.getChildFile("song_temp1a2b.snpreset"), preset.substr(0, 70), true},
        {presets.getChildFile("song_temp1a2c.snpreset"), preset, false}, // could be the user's
        {temp.child("Sonatiles_tempcafe.properties"), "my notes", false},
        {temp.child("Sonatiles_temp_backup.properties"), preferences, false},
        {temp.child("Sonatiles.properties.tmp"), preferences, false},
        {presets.getChildFile("song_temp_old.snpreset"), preset, false},
        {presets.getChildFile("song_temp1a2b.snpreset.txt"), preset, false},
    };
    for (const Entry& e : entries)
        ASSERT_TRUE(e.content.empty() ? e.file.create().wasOk()
                                      : e.file.replaceWithText(e.content, false, false, nullptr));

    ControllerRig rig(temp.path());
    for (const Entry& e : entries)
        EXPECT_EQ(e.file.exists(), !e.removed) << e.file.getFileName();
    EXPECT_EQ(fileText(song), preset);
    EXPECT_EQ(readPreferences(temp.path())["LastSavedPreset"],
              song.getFullPathName().toStdString());
}

} // namespace
