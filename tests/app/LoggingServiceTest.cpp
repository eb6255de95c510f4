/*
 * Points the XDG desktop entry at a temporary folder and checks that the logging folder follows
 * it, is made only when logging is prepared, and that a folder that cannot be made leaves an error
 * standing until it is cleared.
 */
#include "app/MainApplicationController.h"
#include "app/PreferencesTestSupport.h"
#include "app/UserFolders.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST_F(PreferencesTest, LoggingFolderIsTheDesktopAndIsCreatedOnDemand) {
    const juce::File config = temp.child("config");
    config.createDirectory();
    const juce::File desk = temp.child("my desk");
    config.getChildFile("user-dirs.dirs")
        .replaceWithText("XDG_DESKTOP_DIR=\"" + desk.getFullPathName() + "\"\n");
    // Has to be set before the desktop is looked up, or the test would work on the real desktop of
    // whoever runs it.
    ScopedEnvironment env("XDG_CONFIG_HOME", config.getFullPathName().toRawUTF8());
    EXPECT_EQ(UserFolders::desktopDirectory(), desk);

    ControllerRig rig(temp.child("prefs"));
    EXPECT_EQ(rig->loggingDirectory(), desk.getFullPathName().toStdString());
    EXPECT_FALSE(desk.exists()); // not created just by starting
    EXPECT_TRUE(rig->prepareLoggingDirectory());
    EXPECT_TRUE(desk.isDirectory());
    EXPECT_FALSE(rig->loggingErrorOccurred());

    // A folder that cannot exist (below a regular file) is reported.
    const juce::File blocker = temp.child("a file");
    // A regular file cannot have children, so creating a folder below it fails even for root,
    // which a folder without write permission would not guarantee.
    blocker.replaceWithText("x");
    rig->setLoggingDirectory(blocker.getChildFile("logs").getFullPathName().toStdString());
    testing::internal::CaptureStderr();
    EXPECT_FALSE(rig->prepareLoggingDirectory());
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(rig->loggingErrorOccurred());
    EXPECT_EQ(rig->loggingErrorMessage(),
              "Cannot create log folder " +
                  blocker.getChildFile("logs").getFullPathName().toStdString());
    EXPECT_NE(printed.find(rig->loggingErrorMessage()), std::string::npos);
    rig->clearLoggingError();
    EXPECT_FALSE(rig->loggingErrorOccurred());
    EXPECT_EQ(rig->loggingErrorMessage(), "");
}

} // namespace
