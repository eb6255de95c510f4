#pragma once

#include "app/ApplicationPreferences.h"
#include "app/StatusMessage.h"

#include <juce_data_structures/juce_data_structures.h>

#include <memory>
#include <string>

class PreferencesFile;

// The user's preferences: the store (PreferencesFile, which saves itself a
// while after a change), its typed view (ApplicationPreferences, which names
// every key) and the preferences problem the windows show. A file that could
// not be read at start (moved aside, see PreferencesFile) or a save that
// failed is reported there and written on standard error.
//
// Message thread, except where a method says otherwise.
class PreferencesService {
public:
    // Where the user's preferences live unless a folder is given:
    // UserFolders::preferencesFolder() ($XDG_CONFIG_HOME/Sonatiles or
    // ~/.config/Sonatiles).
    static constexpr const char* kPreferencesName = "Sonatiles";
    static constexpr const char* kPreferencesSuffix = ".properties";
    static constexpr int kPreferencesSaveDelayMs = 3000;

    // folder: the folder that holds Sonatiles.properties (created when the
    // store is first saved); an invalid File selects the default.
    explicit PreferencesService(const juce::File& folder);
    // Writes what is pending, while a failure can still be reported.
    ~PreferencesService();
    PreferencesService(const PreferencesService&) = delete;
    PreferencesService& operator=(const PreferencesService&) = delete;

    juce::PropertiesFile& store();
    juce::File file() const;
    ApplicationPreferences& values() { return *values_; }
    const ApplicationPreferences& values() const { return *values_; }
    // Empties the store and sets the start-up defaults: the vibrato and
    // pitch-bend preset, octave detection on.
    void reset();
    // An empty store (a first start) gets the defaults.
    void resetIfEmpty();

    // The preferences problem: occurred and message any thread.
    const StatusMessage& status() const { return status_; }
    void clearStatus();

private:
    StatusMessage status_{StatusMessage::Echo::StandardError};
    std::unique_ptr<PreferencesFile> file_;
    std::unique_ptr<ApplicationPreferences> values_;
};
