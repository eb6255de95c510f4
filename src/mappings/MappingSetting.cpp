/*
 * Turns a proposed value into the one a factory may store, or rejects it. write() stops at a
 * missing setter, then runs limitValue(), and only a surviving value reaches the setter;
 * dropOutcome() classifies a dropped one. No state is kept between calls.
 */
#include "mappings/MappingSetting.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// Whether the value is a finite number once it has the setting's type: a
// double beyond the range of a float is not a float.
bool representable(MappingSetting::Type type, double value) {
    switch (type) {
    case MappingSetting::Type::Float:
        return std::isfinite(static_cast<float>(value));
    case MappingSetting::Type::Double:
        return std::isfinite(value);
    default:
        return std::isfinite(value) && value >= std::numeric_limits<std::int32_t>::min() &&
               value <= std::numeric_limits<std::int32_t>::max();
    }
}

} // namespace

bool MappingSetting::limitValue(double value, double& limited) const {
    // Comes first because the int32 casts below are undefined for NaN or out-of-range doubles.
    if (!representable(type, value))
        return false;
    // Truncated before the range test, so with minimum 0 an Int given as -0.5 becomes zero and is
    // kept.
    if (type == Type::Int || type == Type::Choice)
        value = std::trunc(value);
    switch (limit) {
    case Limit::None:
        break;
    case Limit::Clamp:
        value = std::clamp(value, minimum, maximum);
        break;
    case Limit::Mask:
        // With maximum 4095, 4097 becomes 1 and -1 becomes 4095.
        value = static_cast<double>(static_cast<std::int32_t>(value) &
                                    static_cast<std::int32_t>(maximum));
        break;
    case Limit::Ignore:
    case Limit::Refuse:
        if (value < minimum || value > maximum)
            return false;
        break;
    }
    if (type == Type::Float)
        value = static_cast<double>(static_cast<float>(value));
    else if (type == Type::Bool)
        value = value != 0.0 ? 1.0 : 0.0;
    limited = value;
    return true;
}

MappingSetting::Outcome MappingSetting::dropOutcome(double value) const {
    // A value the type cannot hold is refused even under an Ignore limit.
    if (representable(type, value) && limit == Limit::Ignore)
        return Outcome::Ignored;
    return Outcome::Refused;
}

MappingSetting::Outcome MappingSetting::write(MappingFactory& factory, double value) const {
    if (set == nullptr)
        return Outcome::ReadOnly;
    double limited = 0.0;
    if (!limitValue(value, limited))
        return dropOutcome(value);
    set(factory, limited);
    return Outcome::Stored;
}

const char* MappingSetting::choiceName(int value) const {
    if (type != Type::Choice || choiceNames == nullptr || value < minimum || value > maximum)
        return nullptr;
    // The array starts at minimum: with minimum 1, value 3 picks entry 2.
    return choiceNames[value - static_cast<int>(minimum)];
}
