/*
 * Bool and int values become text and pass through the String overload of set, which checks the
 * thread and writes to the store. Reads make no thread check. The start-up tests compare one
 * stored text, so at most one holds; a preset path satisfies none.
 */
#include "app/ApplicationPreferences.h"

#include "core/MessageThreadCheck.h"

void ApplicationPreferences::set(const juce::String& key, const juce::String& value) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    store_.setValue(key, value);
}

// The explicit juce::String matters: a bare const char* converts to bool in preference to String,
// so this overload would call itself endlessly.
void ApplicationPreferences::set(const juce::String& key, bool value) {
    set(key, juce::String(value ? "1" : "0"));
}

void ApplicationPreferences::set(const juce::String& key, int value) {
    set(key, juce::String(value));
}

bool ApplicationPreferences::has(const juce::String& key) const {
    return store_.containsKey(key);
}

juce::String ApplicationPreferences::text(const juce::String& key) const {
    return store_.getValue(key);
}

bool ApplicationPreferences::isTrue(const juce::String& key) const {
    // Text without a leading number reads as 0, so a stored "true" is false while "2" is true.
    return has(key) && text(key).getIntValue() != 0;
}

void ApplicationPreferences::remove(const juce::String& key) {
    SONATILES_ASSERT_MESSAGE_THREAD();
    store_.removeValue(key);
}

bool ApplicationPreferences::startupPresetIsNone() const {
    return !has(kKeyStartupPreset) || text(kKeyStartupPreset) == kPresetNone;
}

bool ApplicationPreferences::startupPresetIsVibratoPitchBend() const {
    return has(kKeyStartupPreset) && text(kKeyStartupPreset) == kPresetVibratoPitchBend;
}

bool ApplicationPreferences::startupPresetIsLastSaved() const {
    return has(kKeyStartupPreset) && text(kKeyStartupPreset) == kPresetLastSaved;
}

// Also returns markers such as "__last__", so rule those out before using the result as a path.
std::string ApplicationPreferences::startupPresetPath() const {
    return has(kKeyStartupPreset) ? text(kKeyStartupPreset).toStdString() : std::string();
}

juce::File ApplicationPreferences::lastSavedPreset() const {
    const juce::String path = text(kKeyLastSavedPreset);
    return juce::File::isAbsolutePath(path) ? juce::File(path) : juce::File();
}
