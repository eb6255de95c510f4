#pragma once

#include <type_traits>

class MappingFactory;

// One setting of a mapping factory, described once: what the user sees
// (name, kind of value, limits), where it is saved (preset key), which OSC
// command sets it, and how the factory reads and writes it. A factory keeps a
// table of these (MappingFactory::settings()); its OSC commands, its preset
// write and read, and the editors all go through the table, so every path
// applies the same limits.
//
// Values travel as doubles, which hold every float, int and bool exactly.
//
// Plain data; a table is built once and read from any thread. read() and
// write() call the factory's own getter and setter, which are as thread-safe
// as the factory makes them (the settings are atomics).
class MappingSetting {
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
    };

    // What write() did with a value.
    enum class Outcome {
        Stored,   // stored, possibly limited
        Ignored,  // dropped by an Ignore limit
        Refused,  // dropped by a Refuse limit, or not a finite number
        ReadOnly, // the setting has no setter
    };

    using Getter = double (*)(MappingFactory&);
    using Setter = void (*)(MappingFactory&, double);

    // A setting read and written through the factory's member functions:
    // MappingSetting::of<&Factory::value, &Factory::setValue>(Type::Float,
    // "Name", "presetKey", defaultValue). Setter may be nullptr for a setting
    // that only presets restore (by the factory's own code).
    template <auto Get, auto Set = nullptr>
    static constexpr MappingSetting of(Type type, const char* name, const char* key,
                                       double defaultValue) {
        MappingSetting setting;
        setting.type = type;
        setting.name = name;
        setting.key = key;
        setting.defaultValue = defaultValue;
        setting.get = &readMember<Get>;
        setting.set = setterFor<Set>();
        return setting;
    }

    // Builders for the optional parts, in a table entry's chain.
    // The same setting written through another setter.
    template <auto Set> constexpr MappingSetting setBy() const {
        MappingSetting copy = *this;
        copy.set = setterFor<Set>();
        return copy;
    }
    constexpr MappingSetting command(const char* path) const {
        MappingSetting copy = *this;
        copy.oscCommand = path;
        return copy;
    }
    constexpr MappingSetting limited(Limit how, double min, double max) const {
        MappingSetting copy = *this;
        copy.limit = how;
        copy.minimum = min;
        copy.maximum = max;
        return copy;
    }
    // Names of the choices minimum, minimum + 1, ... maximum.
    constexpr MappingSetting choices(const char* const* names) const {
        MappingSetting copy = *this;
        copy.choiceNames = names;
        return copy;
    }
    // The initial value of a type whose value differs from the common one.
    constexpr MappingSetting byDefault(double value) const {
        MappingSetting copy = *this;
        copy.defaultValue = value;
        return copy;
    }
    // A preset that lacks the key still loads; the setting keeps its value.
    constexpr MappingSetting optionalInPreset() const {
        MappingSetting copy = *this;
        copy.requiredInPreset = false;
        return copy;
    }

    // The value `value` becomes under the limits; false when it is dropped
    // (an Ignore or Refuse limit, or a value that is not a finite number of
    // the setting's type).
    bool limitValue(double value, double& limited) const;
    // The limit that dropped `value` (Ignore or Refuse); Refuse for a number
    // that is not finite.
    Outcome dropOutcome(double value) const;

    // The current value.
    double read(MappingFactory& factory) const { return get(factory); }
    // Limits the value and hands it to the setter.
    Outcome write(MappingFactory& factory, double value) const;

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
    Getter get = nullptr;
    Setter set = nullptr;

private:
    template <class M> struct Member;
    template <class R, class C> struct Member<R (C::*)() const> { using Class = C; };
    template <class C, class A> struct Member<void (C::*)(A)> {
        using Class = C;
        using Argument = std::decay_t<A>;
    };

    template <auto Get> static double readMember(MappingFactory& factory) {
        using Class = typename Member<decltype(Get)>::Class;
        return static_cast<double>((static_cast<Class&>(factory).*Get)());
    }
    template <auto Set> static void writeMember(MappingFactory& factory, double value) {
        using Class = typename Member<decltype(Set)>::Class;
        using Argument = typename Member<decltype(Set)>::Argument;
        if constexpr (std::is_same_v<Argument, bool>)
            (static_cast<Class&>(factory).*Set)(value != 0.0);
        else
            (static_cast<Class&>(factory).*Set)(static_cast<Argument>(value));
    }
    template <auto Set> static constexpr Setter setterFor() {
        if constexpr (std::is_same_v<decltype(Set), std::nullptr_t>)
            return nullptr;
        else
            return &writeMember<Set>;
    }
};
