// A recording onto a disk that fills up: the log file that stops being
// written is reported once per recording, in the controller's logging status
// and on standard error, while the keyboard keeps playing; the next recording
// on a disk with room starts clean.

#include "SmallDisk.h"
#include "app/ControllerTestSupport.h"
#include "app/DataLogger.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <string>

namespace {

using test_support::SmallDisk;

constexpr const char* kReportStart = "Cannot write log file ";

int occurrences(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

class LogDiskFullTest : public ::testing::Test {
protected:
    // Each note is two 20-byte MIDI log records.
    void playNotes(int count) { ::playNotes(*rig, count); }

    TempFolder folder;
    ControllerRig rig{folder.path()};
};

TEST_F(LogDiskFullTest, IsReportedOncePerRecordingAndTheNextRecordingStartsClean) {
    SmallDisk disk(64);
    if (!disk.mounted())
        GTEST_SKIP() << "no full disk to test with: " << disk.why();

    rig->setLoggingDirectory(disk.path());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(rig->startLogging());
    EXPECT_FALSE(rig->loggingErrorOccurred());
    // 400 KB of records for a 64 KB disk, and more after the failure.
    playNotes(10000);
    const bool reportedWhileRecording = rig->loggingErrorOccurred();
    playNotes(2000);
    EXPECT_TRUE(rig->loggingActive());
    rig->stopLogging();
    const std::string printed = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(reportedWhileRecording) << "the failure waited for the recording's end";
    const std::string message = rig->loggingErrorMessage();
    const juce::Array<juce::File> written =
        disk.folder().findChildFiles(juce::File::findFiles, false, "midiLog_*.bin");
    ASSERT_EQ(written.size(), 1);
    const std::string midiLog = written[0].getFullPathName().toStdString();
    EXPECT_EQ(message.rfind(kReportStart + midiLog + ": ", 0), 0u) << message;
    EXPECT_EQ(occurrences(printed, kReportStart), 1) << printed;
    EXPECT_NE(printed.find(message), std::string::npos) << printed;
    // The stop does not clear it: the user still has to see it.
    EXPECT_TRUE(rig->loggingErrorOccurred());

    // A second recording on the full disk is reported again, once.
    ::testing::internal::CaptureStderr();
    rig->startLogging();
    playNotes(2000);
    rig->stopLogging();
    EXPECT_EQ(occurrences(::testing::internal::GetCapturedStderr(), kReportStart), 1);

    // A disk with room records again, and the status is clear.
    const juce::File roomy = folder.child("logs");
    rig->setLoggingDirectory(roomy.getFullPathName().toStdString());
    ASSERT_TRUE(rig->startLogging());
    playNotes(1);
    rig->stopLogging();
    EXPECT_FALSE(rig->loggingErrorOccurred()) << rig->loggingErrorMessage();
    const juce::Array<juce::File> logs =
        roomy.findChildFiles(juce::File::findFiles, false, "midiLog_*.bin");
    ASSERT_EQ(logs.size(), 1);
    EXPECT_EQ(logs[0].getSize(), 40);
}

} // namespace
