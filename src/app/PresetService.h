#pragma once

#include "app/StatusMessage.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <string>

class ApplicationPreferences;
class MidiInputController;
class MidiPortsService;

// Preset files: the zones and their mappings saved and loaded (PresetFile),
// the file dialogs through a chooser the user interface hands in, and why the
// last load or save failed. A save stores "LastSavedPreset".
//
// Threads: message thread; the preset problem any thread.
class PresetService {
public:
    // The chooser shows the dialog (title, pattern "*.snpreset", save mode
    // asking before overwriting, or open mode for one existing file) and
    // returns false when the user cancels. Message thread.
    using FileChooser =
        std::function<bool(bool saving, const std::string& title, juce::File& chosen)>;
    static constexpr const char* kSavePresetTitle = "Save preset...";
    static constexpr const char* kLoadPresetTitle = "Select a preset...";

    // Removes what a save cut short in an earlier run left beside the last
    // saved preset. Every reference must outlive this object.
    PresetService(MidiInputController& input, MidiPortsService& ports,
                  ApplicationPreferences& values);
    PresetService(const PresetService&) = delete;
    PresetService& operator=(const PresetService&) = delete;

    bool saveFile(const juce::File& file);
    // A file that cannot be read, or whose zones are refused, leaves the
    // current zones as they are.
    bool loadFile(const juce::File& file);
    bool savePath(const std::string& path);
    bool loadPath(const std::string& path);
    // loadPath, saying on standard error why it failed.
    void loadAtStartup(const std::string& path);

    void setFileChooser(FileChooser chooser);
    // Runs the chooser and then saveFile on the file exactly as chosen (no
    // extension added) or loadFile. Cancelling, or no chooser, returns true
    // and changes nothing.
    bool saveInteractive();
    bool loadInteractive();

    // Why the last load or save failed, "" after a success. Any thread.
    std::string lastError() const { return status_.message(); }

private:
    MidiInputController& input_;
    MidiPortsService& ports_;
    ApplicationPreferences& values_;
    StatusMessage status_;
    FileChooser chooser_;
};
