/*
 * Settles what a setting stores for a number it is given. The number must first be finite in the
 * setting's type, then the limit keeps, adjusts, replaces or drops it, and last it takes the
 * precision of the type. Setting::write() calls limitValue() and asks dropOutcome() for the reason
 * only after a false return.
 */
#include "core/SettingRule.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Whether the value is a finite number once it has the setting's type: a
// double beyond the range of a float is not a float.
bool representable(SettingRule::Type type, double value) {
    switch (type) {
    case SettingRule::Type::Float:
        return std::isfinite(static_cast<float>(value));
    case SettingRule::Type::Double:
        return std::isfinite(value);
    default:
        return std::isfinite(value) && value >= std::numeric_limits<std::int32_t>::min() &&
               value <= std::numeric_limits<std::int32_t>::max();
    }
}

} // namespace

bool SettingRule::limitValue(double value, double& limited) const {
    if (!representable(type, value))
        return false;
    // Truncating before the range test decides edge cases: with a minimum of 0, an Int of -0.5
    // becomes 0 and passes an Ignore limit.
    if (type == Type::Int || type == Type::Choice)
        value = std::trunc(value);
    switch (limit) {
    case Limit::None:
        break;
    case Limit::Clamp:
        value = std::clamp(value, minimum, maximum);
        break;
    case Limit::Mask:
        // With a maximum of 127, 200 becomes 72 (200 & 127), not 127.
        value = static_cast<double>(static_cast<std::int32_t>(value) &
                                    static_cast<std::int32_t>(maximum));
        break;
    case Limit::Ignore:
    case Limit::Refuse:
        if (value < minimum || value > maximum)
            return false;
        break;
    case Limit::Reset:
        if (value < minimum || value > maximum)
            value = defaultValue;
        break;
    }
    if (type == Type::Float)
        value = static_cast<double>(static_cast<float>(value));
    else if (type == Type::Bool)
        value = value != 0.0 ? 1.0 : 0.0;
    limited = value;
    return true;
}

SettingRule::Outcome SettingRule::dropOutcome(double value) const {
    if (representable(type, value) && limit == Limit::Ignore)
        return Outcome::Ignored;
    return Outcome::Refused;
}

const char* SettingRule::choiceName(int value) const {
    if (type != Type::Choice || choiceNames == nullptr || value < minimum || value > maximum)
        return nullptr;
    // Names are indexed from minimum: in a range of 1 to 3, value 1 takes entry 0.
    return choiceNames[value - static_cast<int>(minimum)];
}
