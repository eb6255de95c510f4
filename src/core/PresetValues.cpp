/*
 * Stores named values as child elements of an XML parent, each with a name and a val attribute,
 * and reads them back. The typed readers rest on one lookup; when it finds nothing they return
 * false and leave the caller's variable as it was. The typed writers turn the value into text and
 * end in addString. Floats and doubles that are not finite are replaced by a given default in both
 * directions. The two setting functions sit on top and choose the typed call from the rule's type.
 */
#include "core/PresetValues.h"

#include <cmath>
#include <limits>

// The first match wins when a name occurs twice. A child without val is passed over, so a later
// one of the same name can still match. The result belongs to the parent: do not delete it, or use
// it after the child is removed.
const juce::XmlElement* PresetValues::find(const juce::XmlElement& parent, const char* name) {
    for (const juce::XmlElement* child : parent.getChildWithTagNameIterator(kValueElement))
        if (child->getStringAttribute("name") == name && child->hasAttribute("val"))
            return child;
    return nullptr;
}

bool PresetValues::readString(const juce::XmlElement& parent, const char* name,
                              std::string& value) {
    const juce::XmlElement* child = find(parent, name);
    if (child == nullptr)
        return false;
    value = child->getStringAttribute("val").toStdString();
    return true;
}

bool PresetValues::readInt(const juce::XmlElement& parent, const char* name, int& value) {
    const juce::XmlElement* child = find(parent, name);
    if (child == nullptr)
        return false;
    // JUCE reads text that does not start with a number as 0, so such a val still counts as found.
    value = child->getStringAttribute("val").getIntValue();
    return true;
}

bool PresetValues::readBool(const juce::XmlElement& parent, const char* name, bool& value) {
    int number = 0;
    if (!readInt(parent, name, number))
        return false;
    // A val of "2" or "-1" is true as well; the word "true" reads as 0 and so gives false.
    value = number != 0;
    return true;
}

float PresetValues::finiteFloat(const juce::String& text, float defaultValue) {
    // Read as a double first: 1e308 is a finite double but no float.
    const double number = text.getDoubleValue();
    // The range test has to come before the cast, because converting a double beyond the range of
    // float is undefined.
    if (!std::isfinite(number) || std::abs(number) > std::numeric_limits<float>::max())
        return defaultValue;
    return static_cast<float>(number);
}

double PresetValues::finiteDouble(const juce::String& text, double defaultValue) {
    // Text without a number gives 0 here, not the default; the default replaces only a result that
    // is infinite or NaN.
    const double number = text.getDoubleValue();
    return std::isfinite(number) ? number : defaultValue;
}

bool PresetValues::readDouble(const juce::XmlElement& parent, const char* name, double defaultValue,
                              double& value) {
    const juce::XmlElement* child = find(parent, name);
    if (child == nullptr)
        return false;
    value = finiteDouble(child->getStringAttribute("val"), defaultValue);
    return true;
}

bool PresetValues::readFloat(const juce::XmlElement& parent, const char* name, float defaultValue,
                             float& value) {
    const juce::XmlElement* child = find(parent, name);
    if (child == nullptr)
        return false;
    value = finiteFloat(child->getStringAttribute("val"), defaultValue);
    return true;
}

void PresetValues::addString(juce::XmlElement& parent, const char* name,
                             const juce::String& value) {
    // Existing children are not searched: adding a name twice leaves two elements, and find then
    // returns the earlier one.
    juce::XmlElement* child = parent.createNewChildElement(kValueElement);
    child->setAttribute("name", name);
    child->setAttribute("val", value);
}

void PresetValues::addInt(juce::XmlElement& parent, const char* name, int value) {
    addString(parent, name, juce::String(value));
}

void PresetValues::addBool(juce::XmlElement& parent, const char* name, bool value) {
    // Written as a digit because readBool reads the value through readInt.
    addString(parent, name, value ? "1" : "0");
}

void PresetValues::addFloat(juce::XmlElement& parent, const char* name, float value,
                            float defaultValue) {
    // The framework writes a float with the digits of a double, which reads
    // back as the same float.
    addString(parent, name, juce::String(std::isfinite(value) ? value : defaultValue));
}

void PresetValues::addDouble(juce::XmlElement& parent, const char* name, double value,
                             double defaultValue) {
    addString(parent, name, juce::String(std::isfinite(value) ? value : defaultValue));
}

void PresetValues::addSetting(juce::XmlElement& parent, const SettingRule& setting, double value) {
    // A rule without a key is not stored, and readSetting reports it as Missing.
    if (setting.key == nullptr)
        return;
    switch (setting.type) {
    case SettingRule::Type::Float:
        addFloat(parent, setting.key, static_cast<float>(value),
                 static_cast<float>(setting.defaultValue));
        break;
    case SettingRule::Type::Double:
        addDouble(parent, setting.key, value, setting.defaultValue);
        break;
    case SettingRule::Type::Bool:
        addBool(parent, setting.key, value != 0.0);
        break;
    case SettingRule::Type::Int:
    case SettingRule::Type::Choice:
        // The cast drops the fraction, so 2.7 is stored as 2. The value must be finite and within
        // the range of int.
        addInt(parent, setting.key, static_cast<int>(value));
        break;
    }
}

// Missing means no key or no matching element. Dropped means that an element was found but its
// value was refused, here or by limitValue. Until limitValue is called, the caller's value is
// untouched.
PresetValues::SettingRead PresetValues::readSetting(const juce::XmlElement& parent,
                                                    const SettingRule& setting, double nonFinite,
                                                    double& value) {
    if (setting.key == nullptr)
        return SettingRead::Missing;
    double raw = 0.0;
    bool found = false;
    switch (setting.type) {
    case SettingRule::Type::Float: {
        float number = 0.0f;
        // The caller's nonFinite, not the rule's own default, replaces a val that is no finite
        // float, and it still has to pass limitValue.
        found = readFloat(parent, setting.key, static_cast<float>(nonFinite), number);
        raw = static_cast<double>(number);
        break;
    }
    case SettingRule::Type::Double:
        found = readDouble(parent, setting.key, nonFinite, raw);
        break;
    case SettingRule::Type::Bool:
    case SettingRule::Type::Int:
    case SettingRule::Type::Choice: {
        int number = 0;
        // When this succeeds, the second find below looks up the same name in the same parent, so
        // its result is not null.
        found = readInt(parent, setting.key, number);
        raw = static_cast<double>(number);
        // "nan" or "inf" is no number of the setting's, where it would
        // otherwise read as 0.
        if (found &&
            !std::isfinite(find(parent, setting.key)->getStringAttribute("val").getDoubleValue()))
            return SettingRead::Dropped;
        break;
    }
    }
    if (!found)
        return SettingRead::Missing;
    return setting.limitValue(raw, value) ? SettingRead::Read : SettingRead::Dropped;
}
