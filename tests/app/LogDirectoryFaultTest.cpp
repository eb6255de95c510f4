// A log folder the program cannot write to: the recording reports it, the
// keyboard keeps working meanwhile, and pointing the controller at a writable
// folder records again without a restart.

#include "app/ControllerTestSupport.h"
#include "app/DataLogger.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <sys/stat.h>

#include <string>

namespace {

struct UnwritableCase {
    const char* name;
    bool readOnlyTempFolder; // else a folder of the kernel's, unwritable for root too
};

class LogDirectoryFaultTest : public ::testing::TestWithParam<UnwritableCase> {
protected:
    void playNote() { playNotes(*rig); }

    TempFolder folder;
    ControllerRig rig{folder.path()};
};

// Gives the folder its write permission back, so that it can be removed.
struct WritableAgain {
    juce::File dir;
    ~WritableAgain() { ::chmod(dir.getFullPathName().toRawUTF8(), 0755); }
};

TEST_P(LogDirectoryFaultTest, IsReportedAndAWritableFolderRecordsAgain) {
    std::string unwritable = "/proc";
    const juce::File readOnly = folder.child("read-only");
    WritableAgain restore{readOnly};
    if (GetParam().readOnlyTempFolder) {
        ASSERT_TRUE(readOnly.createDirectory().wasOk());
        ASSERT_EQ(::chmod(readOnly.getFullPathName().toRawUTF8(), 0555), 0);
        // Permissions do not stop root.
        if (readOnly.getChildFile("probe").create().wasOk())
            GTEST_SKIP() << "this user can write to a read-only folder";
        unwritable = readOnly.getFullPathName().toStdString();
    }

    rig->setLoggingDirectory(unwritable);
    EXPECT_FALSE(rig->startLogging());
    EXPECT_TRUE(rig->loggingErrorOccurred());
    const std::string message = rig->loggingErrorMessage();
    EXPECT_NE(message.find("Cannot open log files"), std::string::npos) << message;
    EXPECT_NE(message.find(unwritable), std::string::npos) << message;
    for (const char* prefix :
         {DataLogger::kMidiLogPrefix, DataLogger::kTouchLogPrefix, DataLogger::kAngleLogPrefix})
        EXPECT_NE(message.find(prefix), std::string::npos) << message;

    // The writers have no file; the keyboard's messages still go through.
    playNote();
    rig->stopLogging();
    EXPECT_FALSE(rig->loggingActive());

    const juce::File writable = folder.child("logs");
    rig->setLoggingDirectory(writable.getFullPathName().toStdString());
    ASSERT_TRUE(rig->startLogging());
    EXPECT_FALSE(rig->loggingErrorOccurred());
    playNote();
    rig->stopLogging();
    // Two 20-byte MIDI records in the new folder.
    const juce::Array<juce::File> midiLogs =
        writable.findChildFiles(juce::File::findFiles, false, "midiLog_*.bin");
    ASSERT_EQ(midiLogs.size(), 1);
    EXPECT_EQ(midiLogs[0].getSize(), 40);
}

INSTANTIATE_TEST_SUITE_P(Folders, LogDirectoryFaultTest,
                         ::testing::Values(UnwritableCase{"ReadOnlyTempFolder", true},
                                           UnwritableCase{"KernelFolder", false}),
                         [](const ::testing::TestParamInfo<UnwritableCase>& info) {
                             return info.param.name;
                         });

} // namespace
