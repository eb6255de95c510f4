// The data-recording switch: the three files, what reaches them, and the
// reporting of files that cannot be opened.

#include "app/DataLogger.h"
#include "app/ControllerTestSupport.h"
#include "app/EngineParts.h"

#include <gtest/gtest.h>
#include <juce_audio_basics/juce_audio_basics.h>

#include <string>

namespace {

class DataLoggerTest : public ::testing::Test {
protected:
    juce::File logFile(const char* prefix) const {
        return logFolder.getChildFile(DataLogger::fileName(prefix, logger.recordingTime()));
    }
    void playNote() { playNotes(*rig); }

    TempFolder folder;
    ControllerRig rig{folder.path()};
    DataLogger logger{*rig};
    // Does not exist yet: the first recording creates it.
    juce::File logFolder = folder.child("Desktop").getChildFile("logs");
};

TEST_F(DataLoggerTest, RecordingWritesThreeFilesAndStopsCleanly) {
    rig->setLoggingDirectory(logFolder.getFullPathName().toStdString());
    ASSERT_TRUE(logger.startLogging());
    EXPECT_TRUE(logger.loggingActive());
    EXPECT_FALSE(rig->loggingErrorOccurred());
    EXPECT_TRUE(rig->midiInputController().isLogging());
    EXPECT_TRUE(rig->sensorDevice().isLogging());

    playNote();
    logger.stopLogging();
    EXPECT_FALSE(logger.loggingActive());
    EXPECT_FALSE(rig->midiInputController().isLogging());
    EXPECT_FALSE(rig->sensorDevice().isLogging());
    EXPECT_FALSE(rig->midiInputController().logFileCreated());
    EXPECT_FALSE(rig->sensorDevice().logFilesOpen());

    // No sensor device: empty touch and angle logs, two 20-byte MIDI records.
    ASSERT_TRUE(logFile(DataLogger::kMidiLogPrefix).existsAsFile());
    EXPECT_EQ(logFile(DataLogger::kMidiLogPrefix).getSize(), 40);
    EXPECT_TRUE(logFile(DataLogger::kTouchLogPrefix).existsAsFile());
    EXPECT_EQ(logFile(DataLogger::kTouchLogPrefix).getSize(), 0);
    EXPECT_TRUE(logFile(DataLogger::kAngleLogPrefix).existsAsFile());
    EXPECT_EQ(logFile(DataLogger::kAngleLogPrefix).getSize(), 0);

    juce::MemoryBlock bytes;
    ASSERT_TRUE(logFile(DataLogger::kMidiLogPrefix).loadFileAsData(bytes));
    const auto* data = static_cast<const unsigned char*>(bytes.getData());
    EXPECT_EQ(data[8], 0x90);
    EXPECT_EQ(data[12], 60);
    EXPECT_EQ(data[16], 100);
    EXPECT_EQ(data[28], 0x80);

    // Nothing more is written after the stop.
    playNote();
    EXPECT_EQ(logFile(DataLogger::kMidiLogPrefix).getSize(), 40);
    logger.stopLogging(); // a second stop does nothing
}

TEST_F(DataLoggerTest, StartingAgainReplacesTheRecordingOfTheSameSecond) {
    rig->setLoggingDirectory(logFolder.getFullPathName().toStdString());
    ASSERT_TRUE(logger.startLogging());
    playNote();
    const auto first = logger.recordingTime();
    ASSERT_TRUE(logger.startLogging());
    if (logger.recordingTime() == first) {
        EXPECT_EQ(logFile(DataLogger::kMidiLogPrefix).getSize(), 0);
    }
    playNote();
    logger.stopLogging();
    EXPECT_EQ(logFile(DataLogger::kMidiLogPrefix).getSize(), 40);
}

TEST_F(DataLoggerTest, FilesThatCannotBeOpenedAreReported) {
    // Folders stand where the touch and angle logs of the next few seconds
    // would go (this works for every user, root included).
    const auto now = juce::Time::currentTimeMillis() / 1000;
    for (auto t = now; t < now + 5; ++t)
        for (const char* prefix : {DataLogger::kTouchLogPrefix, DataLogger::kAngleLogPrefix})
            ASSERT_TRUE(
                logFolder.getChildFile(DataLogger::fileName(prefix, t)).createDirectory().wasOk());
    rig->setLoggingDirectory(logFolder.getFullPathName().toStdString());
    EXPECT_FALSE(logger.startLogging());
    ASSERT_LT(logger.recordingTime(), now + 5);
    EXPECT_TRUE(logger.loggingActive());
    EXPECT_TRUE(rig->loggingErrorOccurred());
    const std::string message = rig->loggingErrorMessage();
    EXPECT_EQ(message.find(DataLogger::kMidiLogPrefix), std::string::npos) << message;
    EXPECT_NE(message.find(DataLogger::kTouchLogPrefix), std::string::npos) << message;
    EXPECT_NE(message.find(DataLogger::kAngleLogPrefix), std::string::npos) << message;
    // The MIDI log is still recorded.
    playNote();
    logger.stopLogging();
    EXPECT_EQ(logFile(DataLogger::kMidiLogPrefix).getSize(), 40);
}

TEST_F(DataLoggerTest, AFolderThatCannotBeMadeIsReportedAndASuccessClearsIt) {
    // A plain file stands where the folder should be.
    const juce::File blocker = folder.child("blocker");
    ASSERT_TRUE(blocker.replaceWithText("x"));
    rig->setLoggingDirectory(blocker.getChildFile("logs").getFullPathName().toStdString());
    EXPECT_FALSE(logger.startLogging());
    EXPECT_TRUE(rig->loggingErrorOccurred());
    EXPECT_NE(rig->loggingErrorMessage().find("blocker"), std::string::npos);
    playNote(); // the writers have no file: nothing happens
    logger.stopLogging();

    rig->setLoggingDirectory(logFolder.getFullPathName().toStdString());
    EXPECT_TRUE(logger.startLogging());
    EXPECT_FALSE(rig->loggingErrorOccurred());
    logger.stopLogging();
}

} // namespace
