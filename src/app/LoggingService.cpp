/*
 * Keeps the log folder's path under a lock, creates the folder on request and records a failure in
 * the status.
 */
#include "app/LoggingService.h"

#include "app/UserFolders.h"
#include "core/MessageThreadCheck.h"

LoggingService::LoggingService()
    : directory_(UserFolders::desktopDirectory().getFullPathName().toStdString()) {}

// Returns a copy made under the lock, so the caller's text survives a later setDirectory().
std::string LoggingService::directory() const {
    const juce::ScopedLock sl(lock_);
    return directory_;
}

void LoggingService::setDirectory(const std::string& directory) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    const juce::ScopedLock sl(lock_);
    directory_ = directory;
}

bool LoggingService::prepareDirectory() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // Working on a copy keeps the lock free during the file-system calls.
    const std::string folderPath = directory();
    // An empty path counts as prepared: nothing is created or reported.
    if (folderPath.empty())
        return true;
    const juce::File folder(juce::String::fromUTF8(folderPath.c_str()));
    if (folder.isDirectory())
        return true;
    if (!folder.createDirectory().wasOk() || !folder.isDirectory()) {
        report("Cannot create log folder " + folderPath);
        return false;
    }
    return true;
}

void LoggingService::clear() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    status_.clear();
}
