/*
 * Checks what the controller does when its preferences file cannot be written or moved, using a
 * small disk that can be filled or made read-only. Each test puts a file on the disk and remembers
 * its bytes before breaking the disk, then runs a controller inside a scope of its own, so that
 * the save at shutdown falls within the captured standard error. Afterwards the message, the
 * printed text and the bytes on the disk are compared.
 */
#include "SmallDisk.h"
#include "app/MainApplicationController.h"
#include "app/PreferencesFile.h"
#include "app/PreferencesTestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Writes that fail on a real disk: a read-only folder and a full disk. The
// failure is said once, on standard error and in the status; the file on the
// disk stays as it was.
class SmallDiskTest : public PreferencesTest {
protected:
    // Where the disk could not be mounted, skipping here keeps the test body from running, and the
    // reason is shown.
    void SetUp() override {
        if (!disk.mounted())
            GTEST_SKIP() << disk.why();
    }

    test_support::SmallDisk disk{64};
};

// The parameter chooses the failure: true for a read-only folder, false for a full disk.
class PreferencesDiskTest : public SmallDiskTest, public ::testing::WithParamInterface<bool> {
protected:
    bool readOnly() const { return GetParam(); }
    bool breakTheDisk() { return readOnly() ? disk.makeReadOnly() : disk.fill(); }
};

TEST_P(PreferencesDiskTest, FailedWriteIsReportedOnceAndKeepsTheFile) {
    writePreferences(disk.folder(), {{"StartupPreset", "__none__"}, {"OSCTransmitEnabled", "1"}});
    const juce::File file = preferencesFileIn(disk.folder());
    const std::string before = fileBytes(file);
    ASSERT_TRUE(breakTheDisk());

    std::string message;
    testing::internal::CaptureStderr();
    {
        ControllerRig rig(disk.folder());
        // Reading still works on the broken disk, so no error may show until a save is tried.
        EXPECT_FALSE(rig->preferencesErrorOccurred());
        rig->setStartupStartsDevice(true);
        // The timed save fails ...
        const auto deadline = juce::Time::getMillisecondCounter() + 15000;
        // Timed saves run on the message thread, so the loop has to be pumped. The deadline ends
        // the wait if no error is ever reported.
        while (!rig->preferencesErrorOccurred() && juce::Time::getMillisecondCounter() < deadline)
            juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
        // Copied now, because the controller is gone after this scope.
        message = rig->preferencesErrorMessage();
        // ... and so does the one at shutdown, unreported this time.
        rig->setOscSendEnabled(false);
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(message, "The preferences could not be written to " +
                           file.getFullPathName().toStdString() +
                           "; the file there was left as it was");
    // Two saves failed, the timed one and the one at shutdown, yet the text may appear just once.
    EXPECT_EQ(occurrences(printed, "could not be written"), 1u) << printed;
    EXPECT_EQ(fileBytes(file), before);
    // The failed saves left nothing beside it (but the disk's filler).
    for (const juce::File& left :
         disk.folder().findChildFiles(juce::File::findFilesAndDirectories, false, "*"))
        EXPECT_TRUE(left == file || left.getFileName() == "filler") << left.getFileName();

    // With room again, the next run saves as usual.
    if (!readOnly()) {
        disk.empty();
        ControllerRig rig(disk.folder());
        rig->setStartupStartsDevice(true);
        // Saves at once instead of waiting for the delay. The cast to a reference throws if the
        // controller holds another kind of properties file, which fails the test.
        EXPECT_TRUE(dynamic_cast<PreferencesFile&>(rig->preferences()).saveIfNeededAndReport());
        EXPECT_EQ(readPreferences(disk.folder())["StartupStartSonatiles"], "1");
        EXPECT_FALSE(rig->preferencesErrorOccurred());
    }
}

// A file that can be neither read nor moved aside must not be replaced by defaults, so this run
// gives up saving.
TEST_F(SmallDiskTest, UnreadableFileThatCannotBeMovedIsLeftAlone) {
    const juce::File file = preferencesFileIn(disk.folder());
    ASSERT_TRUE(file.replaceWithText("<PROPERTIES><VALUE name=\"OSCTransmitEnabled\" val=\"1\"/>"
                                     "<?x?>b</PROPERTIES>"));
    const std::string before = fileBytes(file);
    ASSERT_TRUE(disk.makeReadOnly());

    testing::internal::CaptureStderr();
    std::string message;
    {
        ControllerRig rig(disk.folder());
        EXPECT_TRUE(rig->startupPresetIsVibratoPitchBend()); // the defaults, for this run
        message = rig->preferencesErrorMessage();
        // A change that would normally be saved at shutdown. With saving given up, no failed write
        // may be printed below and the file keeps its bytes.
        rig->setStartupStartsDevice(true);
    }
    const std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("could not be moved aside"), std::string::npos) << message;
    EXPECT_NE(message.find("will not be saved"), std::string::npos) << message;
    EXPECT_NE(printed.find(message), std::string::npos) << printed;
    EXPECT_EQ(occurrences(printed, "could not be written"), 0u) << printed;
    EXPECT_EQ(fileBytes(file), before);
}

INSTANTIATE_TEST_SUITE_P(Disks, PreferencesDiskTest, ::testing::Values(true, false),
                         [](const auto& info) {
                             return std::string(info.param ? "ReadOnlyFolder" : "FullDisk");
                         });

} // namespace
