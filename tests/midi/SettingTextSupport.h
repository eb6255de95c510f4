#pragma once

#include "core/SettingRule.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <string>

namespace setting_text {

// How a limits test writes an input into a preset: "nan", "inf" and "-inf"
// for numbers that are not finite, a decimal number for floating settings,
// a whole number for the others.
inline std::string presetText(const SettingRule& setting, double input) {
    if (std::isnan(input))
        return "nan";
    if (std::isinf(input))
        return input > 0 ? "inf" : "-inf";
    if (setting.isFloating())
        return juce::String(input).toStdString();
    return std::to_string(static_cast<long long>(input));
}

} // namespace setting_text
