#pragma once

#include <optional>
#include <string_view>

// Reads numbers typed by the user. Each reader takes the whole text, with
// white space (ASCII) around it trimmed, and gives nothing for text that is
// not a number of its kind: a stray character, a second sign, a hexadecimal
// or other base prefix, a digit group separator, a non-ASCII character,
// NaN, empty text. Nothing ever wraps: an integer that does not fit is
// refused, and a real number too large for a double reads as infinite.
//
// Pure functions; any thread.
class NumberText {
public:
    // Optional sign, then decimal digits only ("-0" is 0). Refused beyond
    // the range of a 32-bit integer.
    static std::optional<int> readInteger(std::string_view text);

    // An integer that also lies within minimum ... maximum (a UDP port, say);
    // refused outside it.
    static std::optional<int> readIntegerWithin(std::string_view text, int minimum, int maximum);

    // Optional sign, digits with an optional decimal point (digits on at
    // least one side), an optional exponent ("e" or "E", optional sign,
    // digits); or "inf" / "infinity" in any letter case, with an optional
    // sign. A value beyond the range of a double gives that infinity, one too
    // small for it gives zero of its sign.
    static std::optional<double> readReal(std::string_view text);

    // Text without its leading and trailing ASCII white space.
    static std::string_view trimmed(std::string_view text);
};
