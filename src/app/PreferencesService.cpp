/*
 * Builds the preferences store and the typed view over it, and routes the store's load and save
 * problems into status_. The view refers to the store, so file_ is created first and, as the
 * earlier member, destroyed last. The destructor makes a final reported save.
 */
#include "app/PreferencesService.h"

#include "app/PreferencesFile.h"
#include "app/UserFolders.h"
#include "core/MessageThreadCheck.h"

PreferencesService::PreferencesService(const juce::File& folder) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // The framework would put the file in ~/Sonatiles on Linux; the folder is
    // given in full so that it lands in the XDG configuration folder.
    juce::PropertiesFile::Options options;
    options.applicationName = kPreferencesName;
    options.filenameSuffix = kPreferencesSuffix;
    options.folderName =
        (folder != juce::File() ? folder : UserFolders::preferencesFolder()).getFullPathName();
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    file_ = std::make_unique<PreferencesFile>(options, kPreferencesSaveDelayMs);
    values_ = std::make_unique<ApplicationPreferences>(*file_);
    // The file was read inside its constructor, before a callback could be set, so a load problem
    // has to be fetched here.
    if (!file_->loadProblem().empty())
        status_.report(file_->loadProblem());
    file_->setSaveFailureCallback([this](const std::string& message) { status_.report(message); });
}

PreferencesService::~PreferencesService() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // Saved while the callback still reaches status_; PreferencesFile's own destructor also writes
    // what is pending, but without reporting a failure.
    file_->saveIfNeededAndReport();
    file_->setSaveFailureCallback(nullptr);
}

juce::PropertiesFile& PreferencesService::store() {
    return *file_;
}

juce::File PreferencesService::file() const {
    return file_->getFile();
}

void PreferencesService::reset() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    file_->clear();
    values_->setStartupPresetVibratoPitchBend();
    values_->setStartupAutodetects(true);
}

void PreferencesService::resetIfEmpty() {
    // A file set aside as unreadable also loads as empty, so it gets the defaults too.
    if (file_->getAllProperties().size() == 0)
        reset();
}

void PreferencesService::clearStatus() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    status_.clear();
}
