#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <string>

// The application controller's view of its preferences store: values by key
// as text, flags ("1" or "0") and numbers, and the start-up choices ("Startup
// StartSonatiles", "StartupAutodetectSonatilesOctave", "StartupPreset" with
// "__none__", "__vib_pb__", "__last__" or a preset path, and
// "LastSavedPreset"). Every change is written to the store at once, which
// saves itself later. Message thread (writes check it).
class ApplicationPreferences {
public:
    static constexpr const char* kKeyStartupStart = "StartupStartSonatiles";
    static constexpr const char* kKeyStartupAutodetect = "StartupAutodetectSonatilesOctave";
    static constexpr const char* kKeyStartupPreset = "StartupPreset";
    static constexpr const char* kKeyLastSavedPreset = "LastSavedPreset";
    static constexpr const char* kPresetNone = "__none__";
    static constexpr const char* kPresetVibratoPitchBend = "__vib_pb__";
    static constexpr const char* kPresetLastSaved = "__last__";

    // The store must outlive this object.
    explicit ApplicationPreferences(juce::PropertiesFile& store) : store_(store) {}

    void set(const juce::String& key, const juce::String& value);
    void set(const juce::String& key, bool value);
    void set(const juce::String& key, int value);
    bool has(const juce::String& key) const;
    juce::String text(const juce::String& key) const;
    // Present and read as a non-zero number.
    bool isTrue(const juce::String& key) const;

    bool startupStartsDevice() const { return isTrue(kKeyStartupStart); }
    void setStartupStartsDevice(bool starts) { set(kKeyStartupStart, starts); }
    bool startupAutodetects() const { return isTrue(kKeyStartupAutodetect); }
    void setStartupAutodetects(bool autodetects) { set(kKeyStartupAutodetect, autodetects); }
    // No "StartupPreset" counts as none.
    bool startupPresetIsNone() const;
    bool startupPresetIsVibratoPitchBend() const;
    bool startupPresetIsLastSaved() const;
    // The stored text as it is ("" when there is none).
    std::string startupPresetPath() const;
    // "LastSavedPreset" as a file; an invalid File when it is absent or not
    // an absolute path.
    juce::File lastSavedPreset() const;
    void setStartupPresetNone() { set(kKeyStartupPreset, juce::String(kPresetNone)); }
    void setStartupPresetVibratoPitchBend() {
        set(kKeyStartupPreset, juce::String(kPresetVibratoPitchBend));
    }
    void setStartupPresetLastSaved() { set(kKeyStartupPreset, juce::String(kPresetLastSaved)); }
    void setStartupPresetPath(const juce::File& file) {
        set(kKeyStartupPreset, file.getFullPathName());
    }

private:
    juce::PropertiesFile& store_;
};
