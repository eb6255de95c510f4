/*
 * Checks how the configuration and desktop folders are resolved from the XDG settings. The
 * configuration test changes the environment and compares against the real home folder, while the
 * desktop test passes file text and a made-up home straight to the parser, so it reads nothing
 * from the user's machine.
 */
#include "app/UserFolders.h"
#include "app/MainApplicationController.h"
#include "app/PreferencesTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// ---------------------------------------------------------------------------
// Folders

TEST_F(PreferencesTest, ConfigFolderFollowsXdgConfigHome) {
    const juce::File home = juce::File::getSpecialLocation(juce::File::userHomeDirectory);
    {
        ScopedEnvironment env("XDG_CONFIG_HOME", temp.path().getFullPathName().toRawUTF8());
        EXPECT_EQ(UserFolders::configDirectory(), temp.path());
        EXPECT_EQ(UserFolders::preferencesFolder(), temp.child("Sonatiles"));
    }
    {
        // The XDG base directory rules require absolute paths, so a relative value is ignored and
        // the default under home applies.
        ScopedEnvironment env("XDG_CONFIG_HOME", "relative/path");
        EXPECT_EQ(UserFolders::configDirectory(), home.getChildFile(".config"));
    }
    {
        ScopedEnvironment env("XDG_CONFIG_HOME", nullptr);
        EXPECT_EQ(UserFolders::preferencesFolder(), home.getChildFile(".config/Sonatiles"));
    }
}

TEST(UserFoldersTest, DesktopFolderFromUserDirs) {
    const juce::File home("/home/player");
    struct Case {
        const char* contents;
        const char* expected; // "" = none named
    };
    // An accepted value is quoted and either absolute or starts with $HOME, so "$HOME/Desktop"
    // gives /home/player/Desktop.
    for (const Case& c :
         {Case{"XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n", "/home/player/Desktop"},
          Case{"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/dl\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
               "/home/player/Schreibtisch"},
          Case{"XDG_DESKTOP_DIR=\"/data/desk\"", "/data/desk"},
          Case{"XDG_DESKTOP_DIR=\"$HOME\"", "/home/player"},
          Case{"XDG_DESKTOP_DIR=$HOME/unquoted", ""}, Case{"XDG_DESKTOP_DIR=\"relative\"", ""},
          Case{"", ""}, Case{"\x01\x02garbage", ""}}) {
        const juce::File got = UserFolders::desktopDirectoryFromUserDirs(c.contents, home);
        // A default-constructed juce::File has an empty path, which is how "none named" matches
        // "".
        EXPECT_EQ(got.getFullPathName(), juce::String(c.expected)) << c.contents;
    }
}

} // namespace
