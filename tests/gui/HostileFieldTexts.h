#pragma once

// The texts a hostile or careless user types into the windows' number fields,
// and what each is as a number: a 32-bit integer, a real number (infinite
// beyond a double), or neither. A field of whole numbers takes the integer
// and limits it to its range (a port field refuses what lies outside); a
// field of real numbers takes the real number and limits it, infinity
// included; every other text is refused and the field shows what was stored
// before. The windows' tests type the whole table into every field.

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace hostile {

struct Text {
    const char* name;
    std::string text;
    std::optional<int> integer; // nothing: not a 32-bit integer
    std::optional<double> real; // nothing: not a number
};

inline const std::vector<Text>& texts() {
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    static const std::vector<Text> table = {
        {"2^32+10", "4294967306", std::nullopt, 4294967306.0},
        {"2^32+47112", "4295014408", std::nullopt, 4295014408.0},
        {"2^64", "18446744073709551616", std::nullopt, 18446744073709551616.0},
        {"twenty 9s", std::string(20, '9'), std::nullopt, 1e20},
        {"1e309", "1e309", std::nullopt, kInfinity},
        {"3.5e38", "3.5e38", std::nullopt, 3.5e38},
        {"-0", "-0", 0, -0.0},
        {"0x10", "0x10", std::nullopt, std::nullopt},
        {"nan", "nan", std::nullopt, std::nullopt},
        {"inf", "inf", std::nullopt, kInfinity},
        {"-7", "-7", -7, -7.0},
        {"0", "0", 0, 0.0},
        {"65536", "65536", 65536, 65536.0},
        {"112648", "112648", 112648, 112648.0},
        {"10,000 digits", std::string(10000, '9'), std::nullopt, kInfinity},
        {"unicode", "\xc3\xbc\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xf0\x9f\x8e\xb9\xce\xa9",
         std::nullopt, std::nullopt},
        {"empty", "", std::nullopt, std::nullopt},
        {"trailing letter", "12a", std::nullopt, std::nullopt},
    };
    return table;
}

// What a field stores for the text: nothing when it keeps its value.
enum class Kind {
    Port,    // a whole number within minimum ... maximum, else refused
    Integer, // a whole number, limited to minimum ... maximum
    Real,    // a real number or infinity, limited to minimum ... maximum
    Host,    // no text of the table is a host
};

inline std::optional<double> storedValue(const Text& t, Kind kind, double minimum, double maximum) {
    switch (kind) {
    case Kind::Port:
        if (t.integer && *t.integer >= minimum && *t.integer <= maximum)
            return *t.integer;
        return std::nullopt;
    case Kind::Integer:
        if (t.integer)
            return std::clamp<double>(*t.integer, minimum, maximum);
        return std::nullopt;
    case Kind::Real:
        if (t.real) // a field shows -0 as 0
            return std::clamp(*t.real, minimum, maximum) + 0.0;
        return std::nullopt;
    case Kind::Host:
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace hostile
