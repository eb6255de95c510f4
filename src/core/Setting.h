#pragma once

#include "core/SettingRule.h"

#include <string>
#include <type_traits>
#include <vector>

// One setting of an object of class Owner (a mapping factory, a keyboard
// zone), described once: its SettingRule and how the owner reads and writes
// it. An owner keeps a table of these; its OSC commands, its preset write
// and read, and the editors all go through the table, so every path applies
// the same limits.
//
// Plain data; a table is built once and read from any thread. read() and
// write() call the owner's own getter and setter, which are as thread-safe
// as the owner makes them.
template <class Owner> class Setting : public SettingRule {
public:
    using Getter = double (*)(Owner&);
    using Setter = void (*)(Owner&, double);

    // A setting read and written through the owner's member functions (of
    // Owner or of a class derived from it):
    // Setting::of<&Class::value, &Class::setValue>(Type::Float, "Name",
    // "presetKey", defaultValue). Setter may be nullptr for a setting that
    // only presets restore (by the owner's own code). A setter may return a
    // value, which is not used.
    template <auto Get, auto Set = nullptr>
    static constexpr Setting of(Type type, const char* name, const char* key, double defaultValue) {
        Setting setting;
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
    template <auto Set> constexpr Setting setBy() const {
        Setting copy = *this;
        copy.set = setterFor<Set>();
        return copy;
    }
    constexpr Setting command(const char* path) const {
        Setting copy = *this;
        copy.oscCommand = path;
        return copy;
    }
    constexpr Setting limited(Limit how, double min, double max) const {
        Setting copy = *this;
        copy.limit = how;
        copy.minimum = min;
        copy.maximum = max;
        return copy;
    }
    // Names of the choices minimum, minimum + 1, ... maximum.
    constexpr Setting choices(const char* const* names) const {
        Setting copy = *this;
        copy.choiceNames = names;
        return copy;
    }
    // The initial value of a type whose value differs from the common one.
    constexpr Setting byDefault(double value) const {
        Setting copy = *this;
        copy.defaultValue = value;
        return copy;
    }
    // A preset that lacks the key still loads; the setting keeps its value.
    constexpr Setting optionalInPreset() const {
        Setting copy = *this;
        copy.requiredInPreset = false;
        return copy;
    }

    // The current value.
    double read(Owner& owner) const { return get(owner); }
    // Limits the value and hands it to the setter.
    Outcome write(Owner& owner, double value) const {
        if (set == nullptr)
            return Outcome::ReadOnly;
        double limited = 0.0;
        if (!limitValue(value, limited))
            return dropOutcome(value);
        set(owner, limited);
        return Outcome::Stored;
    }

    // The index in a table of the setting with the preset key, or -1.
    static int indexIn(const std::vector<Setting>& table, const std::string& key) {
        for (std::size_t i = 0; i < table.size(); ++i)
            if (table[i].key != nullptr && key == table[i].key)
                return static_cast<int>(i);
        return -1;
    }

    Getter get = nullptr;
    Setter set = nullptr;

private:
    template <class M> struct Member;
    template <class R, class C> struct Member<R (C::*)() const> { using Class = C; };
    template <class R, class C, class A> struct Member<R (C::*)(A)> {
        using Class = C;
        using Argument = std::decay_t<A>;
    };

    template <auto Get> static double readMember(Owner& owner) {
        using Class = typename Member<decltype(Get)>::Class;
        return static_cast<double>((static_cast<Class&>(owner).*Get)());
    }
    template <auto Set> static void writeMember(Owner& owner, double value) {
        using Class = typename Member<decltype(Set)>::Class;
        using Argument = typename Member<decltype(Set)>::Argument;
        if constexpr (std::is_same_v<Argument, bool>)
            (static_cast<Class&>(owner).*Set)(value != 0.0);
        else
            (static_cast<Class&>(owner).*Set)(static_cast<Argument>(value));
    }
    template <auto Set> static constexpr Setter setterFor() {
        if constexpr (std::is_same_v<decltype(Set), std::nullptr_t>)
            return nullptr;
        else
            return &writeMember<Set>;
    }
};
