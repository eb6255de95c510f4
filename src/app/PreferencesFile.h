#pragma once

#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include "app/PreferencesFileSaver.h"

#include <functional>
#include <memory>
#include <string>

// The per-user preferences store: the framework's properties file in its XML
// form, with two guards the framework lacks.
//
// Reading. The framework reads the file in its constructor, and a file it
// cannot read loads as an empty store, which the defaults then overwrite at
// the next save. So the file is checked first, with SafeXmlReader and a size
// limit: a file that is not a regular file, cannot be read, is larger than
// kMaximumFileSize, is not safe and well-formed XML, is not a "PROPERTIES"
// document, holds more than kMaximumKeys entries, or whose document element
// starts beyond what the framework looks at is moved aside, to
// "Sonatiles.properties.broken-YYYYMMDD-HHMMSS" in the same folder, before the framework sees it;
// loadProblem() says so. When it cannot be moved, the framework is given no file: this run starts
// from an empty store and saves nothing, so the file stays as it is.
//
// Writing. A save replaces the file whole or not at all (AtomicFileWriter):
// a save that fails (read-only folder, full disk) or is cut short by a crash
// leaves the file on disk as it was, and at most one temporary file beside
// it, which the next start removes along with those that earlier versions
// left (UnfinishedSaves). A failure is handed to the failure callback once,
// and again only after a save has succeeded in between.
//
// Saving. A change is saved saveDelayMs after the first change not saved
// yet, on the message thread; later changes join that save and never push it
// back (PreferencesFileSaver), so a steady stream of changes is written
// every saveDelayMs. What is still unsaved at destruction is written then.
// The framework's own delayed save is never used: it runs on the
// framework's timer thread, which once started wakes ten times a second for
// as long as the program runs.
//
// Threads: built, saved and destroyed on the message thread; values may be
// read and written on any thread under the framework's lock.
class PreferencesFile : public juce::PropertiesFile {
public:
    // Far beyond any real preferences file, which holds a few kilobytes and
    // well under a hundred keys. The framework takes time growing with the
    // square of the number of keys to load them (a second for 35,000).
    static constexpr juce::int64 kMaximumFileSize = 1024 * 1024;
    static constexpr int kMaximumKeys = 4096;
    // The framework finds the document element in the first bytes of the file
    // only.
    static constexpr std::size_t kDocumentElementWindow = 8192;
    static constexpr const char* kSetAsideSuffix = ".broken-";

    using FailureCallback = std::function<void(const std::string& message)>;

    // The options' millisecondsBeforeSaving is not used; saveDelayMs is.
    PreferencesFile(const Options& options, int saveDelayMs);
    ~PreferencesFile() override;
    PreferencesFile(const PreferencesFile&) = delete;
    PreferencesFile& operator=(const PreferencesFile&) = delete;

    // What was wrong with the file found at start and where it went; "" when
    // it was fine or there was none.
    const std::string& loadProblem() const { return loadProblem_; }
    // Where that file went; an invalid File when it was not moved.
    const juce::File& setAsideFile() const { return setAsideFile_; }

    // Told when a save fails. Message thread.
    void setSaveFailureCallback(FailureCallback callback);
    // Writes pending changes now; false when that failed (and the callback
    // was told, unless it was told already). Message thread.
    bool saveIfNeededAndReport();
    // Writes pending changes now, in the framework's form; false when that
    // failed. Every save of this program goes through here, never through the
    // framework's own save (see the .cpp). Message thread.
    bool writeIfNeeded();

private:
    struct Prepared;
    PreferencesFile(Prepared prepared, int saveDelayMs);
    static Prepared prepare(const Options& options);
    // Any thread, under the framework's lock.
    void propertyChanged() override;

    std::string loadProblem_;
    juce::File setAsideFile_;
    bool saves_ = true;
    FailureCallback saveFailureCallback_;
    bool saveFailing_ = false;
    std::unique_ptr<PreferencesFileSaver> saver_; // none when nothing is saved
};
