#pragma once

// What every setting of a settings table shares, whatever object owns it:
// what the user sees (name, kind of value, limits), where it is saved
// (preset key), which OSC command sets it, and what becomes of a value
// outside its range. Setting<Owner> adds how the owner reads and writes it.
//
// Values travel as doubles, which hold every float, int and bool exactly.
//
// Plain data; a table is built once and read from any thread.
class SettingRule {
public:
    enum class Type {
        Float,  // a float; OSC type tag 'f'
        Double, // a double, written to presets with double precision; OSC 'f'
        Int,    // OSC 'i'
        Bool,   // OSC 'i', true when not 0; presets 1 or 0
        Choice, // an int naming one of choiceNames (from minimum on); OSC 'i'
    };

    // What becomes of a value outside minimum ... maximum.
    enum class Limit {
        None,   // stored as given
        Clamp,  // limited to minimum ... maximum
        Mask,   // the bits of maximum kept (a bit mask from 0)
        Ignore, // dropped; the command still answers 0
        Refuse, // dropped; the command answers 1
        Reset,  // replaced by the default value
    };

    // What a write did with a value.
    enum class Outcome {
        Stored,   // stored, possibly limited
        Ignored,  // dropped by an Ignore limit
        Refused,  // dropped by a Refuse limit, or not a finite number
        ReadOnly, // the setting has no setter
    };

    // The value `value` becomes under the limits; false when it is dropped
    // (an Ignore or Refuse limit, or a value that is not a finite number of
    // the setting's type).
    bool limitValue(double value, double& limited) const;
    // The limit that dropped `value` (Ignore or Refuse); Refuse for a number
    // that is not finite.
    Outcome dropOutcome(double value) const;

    bool isFloating() const { return type == Type::Float || type == Type::Double; }
    char oscTypeTag() const { return isFloating() ? 'f' : 'i'; }
    // The name of a Choice value, or null.
    const char* choiceName(int value) const;

    const char* name = "";            // display name
    const char* key = nullptr;        // preset key; null: not saved
    const char* oscCommand = nullptr; // command path, e.g. "/set-vibrato-range"; null: none
    Type type = Type::Float;
    Limit limit = Limit::None;
    // The range: enforced as `limit` says, and the values a Choice names.
    double minimum = 0.0;
    double maximum = 0.0;
    // The initial value, which a float in a preset that is not a finite
    // number reads as.
    double defaultValue = 0.0;
    bool requiredInPreset = true; // a preset without the key fails to load
    const char* const* choiceNames = nullptr;
};
