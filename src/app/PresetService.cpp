/*
 * Carries presets between the MIDI input controller and PresetFile, and records the outcome of
 * each attempt in one status message. The path and dialog variants all end in saveFile or
 * loadFile, so reporting and clearing happen there alone. A successful save also stores its path,
 * which the constructor of a later run uses to clean up.
 */
#include "app/PresetService.h"

#include "app/ApplicationPreferences.h"
#include "app/MidiPortsService.h"
#include "app/PresetFile.h"
#include "core/LogSink.h"
#include "core/MessageThreadCheck.h"
#include "midi/MidiInputController.h"

#include <utility>

PresetService::PresetService(MidiInputController& input, MidiPortsService& ports,
                             ApplicationPreferences& values)
    : input_(input), ports_(ports), values_(values) {
    PresetFile::removeUnfinishedSaves(values_.lastSavedPreset());
}

bool PresetService::saveFile(const juce::File& file) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    // The zones are captured as XML before the target is examined, so a refused target costs only
    // this temporary document.
    const auto document = PresetFile::createDocument(input_.segmentsXml());
    const PresetFile::Status status = PresetFile::write(file, *document);
    if (status != PresetFile::Status::Ok) {
        status_.report(PresetFile::describe(status));
        if (status == PresetFile::Status::NotAPresetTarget)
            LogSink::error(PresetFile::describe(status) + ": " +
                           file.getFullPathName().toStdString());
        return false;
    }
    status_.clear();
    // Reached only after a successful write; a failed save leaves the previously stored path in
    // place.
    values_.set(ApplicationPreferences::kKeyLastSavedPreset, file.getFullPathName());
    return true;
}

bool PresetService::loadFile(const juce::File& file) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    const PresetFile::ReadResult read = PresetFile::read(file);
    if (read.status != PresetFile::Status::Ok) {
        // The current zones stay.
        status_.report(PresetFile::describe(read.status));
        return false;
    }
    // The segments pointer refers into the tree owned by `read`, which therefore has to live until
    // this call returns. Standalone mode, if on, is then entered again whether or not the zones
    // were accepted.
    const bool loaded = input_.loadSegmentsFromXml(*read.keyboardSegments);
    if (ports_.standaloneMode())
        ports_.enterStandaloneMode();
    if (loaded)
        status_.clear();
    else
        status_.report(PresetFile::describe(PresetFile::Status::ZonesRejected));
    return loaded;
}

bool PresetService::savePath(const std::string& path) {
    return saveFile(PresetFile::fileForPath(path));
}

bool PresetService::loadPath(const std::string& path) {
    return loadFile(PresetFile::fileForPath(path));
}

// The message text comes from lastError(), which the failed load has just filled in.
void PresetService::loadAtStartup(const std::string& path) {
    // A failed load leaves the zones as they are and the program goes on.
    if (!loadPath(path))
        LogSink::error("The start-up preset " + path + " was not loaded: " + lastError());
}

void PresetService::setFileChooser(FileChooser chooser) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    chooser_ = std::move(chooser);
}

bool PresetService::saveInteractive() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    juce::File chosen;
    // An empty chooser is tested first, since calling an empty std::function throws. Returning
    // true here leaves lastError() as it was, so an earlier problem stays visible after a cancel.
    if (!chooser_ || !chooser_(true, kSavePresetTitle, chosen))
        return true;
    return saveFile(chosen);
}

bool PresetService::loadInteractive() {
    SONATILES_ASSERT_MESSAGE_THREAD();
    juce::File chosen;
    if (!chooser_ || !chooser_(false, kLoadPresetTitle, chosen))
        return true;
    return loadFile(chosen);
}
