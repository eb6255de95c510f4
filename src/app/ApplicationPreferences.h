#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <string>

// The application's view of its preferences store, and the one place that
// names its keys: values by key as text, flags ("1" or "0") and numbers, and
// the start-up choices ("StartupStartSonatiles",
// "StartupAutodetectSonatilesOctave", "StartupPreset" with "__none__",
// "__vib_pb__", "__last__" or a preset path, and "LastSavedPreset"). Every
// change is written to the store at once, which saves itself later. Message
// thread (writes check it).
class ApplicationPreferences {
public:
    // The sensor device's port and its lowest note.
    static constexpr const char* kKeyDevice = "SonatilesDevice";
    static constexpr const char* kKeyLowestNote = "SonatilesLowestMIDINote";
    // MIDI inputs by device name (kStandaloneInput for the standalone mode),
    // and each zone's output: midiOutputZoneKey(number).
    static constexpr const char* kKeyMidiInputPrimary = "MIDIInputPrimary";
    static constexpr const char* kKeyMidiInputAuxiliary = "MIDIInputAuxiliary";
    static constexpr const char* kKeyMidiOutputZone = "MIDIOutputZone";
    static constexpr const char* kStandaloneInput = "__standalone__";
    static constexpr const char* kVirtualOutput = "__virtual__";
    // OSC output and its destinations (oscTransmitHostKey(index) ...), OSC
    // input.
    static constexpr const char* kKeyOscTransmitEnabled = "OSCTransmitEnabled";
    static constexpr const char* kKeyOscTransmitRaw = "OSCTransmitRawDataEnabled";
    static constexpr const char* kKeyOscTransmitHost = "OSCTransmitHost";
    static constexpr const char* kKeyOscTransmitPort = "OSCTransmitPort";
    static constexpr const char* kKeyOscTransmitProtocol = "OSCTransmitProtocol";
    static constexpr const char* kKeyOscReceiveEnabled = "OSCReceiveEnabled";
    static constexpr const char* kKeyOscReceivePort = "OSCReceivePort";
    static constexpr const char* kKeyOscReceiveAddress = "OSCReceiveAddress";
    // The destinations' keys are numbered 0 to this - 1.
    static constexpr int kMaxOscDestinationKeys = 16;
    // The values of "OSCTransmitProtocol".
    static constexpr int kProtocolUdp = 1;
    static constexpr int kProtocolTcp = 4;
    static constexpr const char* kKeyStartupStart = "StartupStartSonatiles";
    static constexpr const char* kKeyStartupAutodetect = "StartupAutodetectSonatilesOctave";
    static constexpr const char* kKeyStartupPreset = "StartupPreset";
    static constexpr const char* kKeyLastSavedPreset = "LastSavedPreset";
    static constexpr const char* kPresetNone = "__none__";
    static constexpr const char* kPresetVibratoPitchBend = "__vib_pb__";
    static constexpr const char* kPresetLastSaved = "__last__";

    static juce::String midiOutputZoneKey(int zoneNumber) {
        return indexedKey(kKeyMidiOutputZone, zoneNumber);
    }
    static juce::String oscTransmitHostKey(int index) {
        return indexedKey(kKeyOscTransmitHost, index);
    }
    static juce::String oscTransmitPortKey(int index) {
        return indexedKey(kKeyOscTransmitPort, index);
    }
    static juce::String oscTransmitProtocolKey(int index) {
        return indexedKey(kKeyOscTransmitProtocol, index);
    }

    // The store must outlive this object.
    explicit ApplicationPreferences(juce::PropertiesFile& store) : store_(store) {}

    void set(const juce::String& key, const juce::String& value);
    void set(const juce::String& key, bool value);
    void set(const juce::String& key, int value);
    bool has(const juce::String& key) const;
    juce::String text(const juce::String& key) const;
    // Present and read as a non-zero number.
    bool isTrue(const juce::String& key) const;
    void remove(const juce::String& key);
    // The whole store, for what the typed forms do not cover.
    juce::PropertiesFile& store() { return store_; }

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
    static juce::String indexedKey(const char* name, int index) {
        return juce::String(name) + juce::String(index);
    }

    juce::PropertiesFile& store_;
};
