#pragma once

#include "app/PreferencesFile.h"

#include <memory>

// The file a PreferencesFile in `folder` reads and writes
// ("Sonatiles.properties"), saving `saveDelayMs` after a change.
inline std::unique_ptr<PreferencesFile> preferencesFileWithDelay(const juce::File& folder,
                                                                 int saveDelayMs) {
    juce::PropertiesFile::Options options;
    options.applicationName = "Sonatiles";
    options.filenameSuffix = "properties";
    options.folderName = folder.getFullPathName();
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return std::make_unique<PreferencesFile>(options, saveDelayMs);
}
