#pragma once

#include "core/SettingRule.h"

#include <juce_core/juce_core.h>

#include <string>

// The settings of a zone or a mapping factory in a preset: child elements
// <VALUE name="key" val="text"/>, the framework's property-set form. Every
// zone and factory reads and writes its keys through these functions, so that
// all of them treat a damaged value the same way:
// - a key that is absent makes the reader return false and leaves the value
//   alone (the caller decides whether the key is required);
// - a float or double that is not a finite number ("nan", "inf", or beyond the range
//   of a float, such as 1e308) reads as the key's default;
// - a float is written with enough digits to read back exactly, and a value
//   that is not finite is never written as such.
//
// Stateless; any thread.
class PresetValues {
public:
    static constexpr const char* kValueElement = "VALUE";

    // The first VALUE child with the name and a "val" attribute, or null.
    static const juce::XmlElement* find(const juce::XmlElement& parent, const char* name);

    static bool readString(const juce::XmlElement& parent, const char* name, std::string& value);
    // Decimal text; text that does not start with a number reads as 0.
    static bool readInt(const juce::XmlElement& parent, const char* name, int& value);
    // True when the integer read is not 0.
    static bool readBool(const juce::XmlElement& parent, const char* name, bool& value);
    // defaultValue when the text is not a finite float.
    static bool readFloat(const juce::XmlElement& parent, const char* name, float defaultValue,
                          float& value);
    static bool readDouble(const juce::XmlElement& parent, const char* name, double defaultValue,
                           double& value);

    static void addString(juce::XmlElement& parent, const char* name, const juce::String& value);
    static void addInt(juce::XmlElement& parent, const char* name, int value);
    static void addBool(juce::XmlElement& parent, const char* name, bool value);
    // A value that is not finite is written as defaultValue.
    static void addFloat(juce::XmlElement& parent, const char* name, float value,
                         float defaultValue);
    static void addDouble(juce::XmlElement& parent, const char* name, double value,
                          double defaultValue);

    // A table setting's VALUE child (nothing for a setting without a key),
    // in the form of its type: floats and doubles as above, bools as 1 or 0,
    // ints and choices as decimal text.
    static void addSetting(juce::XmlElement& parent, const SettingRule& setting, double value);
    enum class SettingRead {
        Read,    // the value, limited
        Missing, // no such key, or the setting has none
        Dropped, // the limits drop the value
    };
    // A table setting's value from its VALUE child, through its limits. A
    // float or double that is not a finite number reads as `nonFinite`; for
    // other types such a text ("nan", "inf") is dropped.
    static SettingRead readSetting(const juce::XmlElement& parent, const SettingRule& setting,
                                   double nonFinite, double& value);

    // The float a text stands for, or defaultValue when it is not a finite
    // float.
    static float finiteFloat(const juce::String& text, float defaultValue);
    static double finiteDouble(const juce::String& text, double defaultValue);
};
