/*
 * Turns text into integers and doubles by checking the grammar by hand and converting only what
 * passed. Both number readers trim the text, take the sign and measure digit runs with the same
 * helper; the bounded integer reader adds its limits on top of the plain one. For reals,
 * std::from_chars does the conversion, and when it reports a value out of range, the decimal
 * digits and the exponent decide between infinity and zero.
 */
#include "core/NumberText.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>

namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Lower-case equality, ASCII only.
bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != lower[i])
            return false;
    return true;
}

// Length of the digit run that starts at position; 0 when there is none or position is the end of
// the text.
std::size_t digitsFrom(std::string_view text, std::size_t position) {
    std::size_t end = position;
    while (end < text.size() && isDigit(text[end]))
        ++end;
    return end - position;
}

} // namespace

std::string_view NumberText::trimmed(std::string_view text) {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<int> NumberText::readInteger(std::string_view text) {
    text = trimmed(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A lone sign leaves nothing to read, and a second sign is not a digit, so "-" and "+-5" both
    // stop here.
    if (text.empty() || digitsFrom(text, 0) != text.size())
        return std::nullopt;
    // Accumulated negatively, which holds the most negative value too; a
    // digit that would leave the range refuses the text at once, so any
    // number of digits is read in one pass.
    constexpr std::int64_t lowest = std::numeric_limits<int>::min();
    std::int64_t value = 0;
    for (const char c : text) {
        // For "42" value goes 0, -4, -42. Each step starts no lower than the int minimum, so ten
        // times that less 9 fits easily in 64 bits.
        value = value * 10 - (c - '0');
        if (value < lowest)
            return std::nullopt;
    }
    if (!negative) {
        // 2147483648 passes the loop, being the int minimum when negated, but without a minus sign
        // it is one above the int maximum.
        if (-value > std::numeric_limits<int>::max())
            return std::nullopt;
        value = -value;
    }
    return static_cast<int>(value);
}

std::optional<int> NumberText::readIntegerWithin(std::string_view text, int minimum, int maximum) {
    const std::optional<int> value = readInteger(text);
    if (!value || *value < minimum || *value > maximum)
        return std::nullopt;
    return value;
}

std::optional<double> NumberText::readReal(std::string_view text) {
    text = trimmed(text);
    std::size_t position = 0;
    bool negative = false;
    if (position < text.size() && (text[position] == '-' || text[position] == '+')) {
        negative = text[position] == '-';
        ++position;
    }
    const std::string_view unsignedPart = text.substr(position);
    // Matched before the digit grammar, which would refuse the letters. The sign is already split
    // off, so "-INF" matches too.
    if (equalsIgnoringCase(unsignedPart, "inf") || equalsIgnoringCase(unsignedPart, "infinity"))
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();

    // The grammar is checked here, so that the conversion below sees only
    // plain decimal text (it would take "nan", hexadecimal and more).
    const std::size_t integerDigits = digitsFrom(text, position);
    position += integerDigits;
    std::size_t fractionDigits = 0;
    if (position < text.size() && text[position] == '.') {
        ++position;
        fractionDigits = digitsFrom(text, position);
        position += fractionDigits;
    }
    // Refuses "." and "-." but lets "5." and ".5" through.
    if (integerDigits + fractionDigits == 0)
        return std::nullopt;
    if (position < text.size() && (text[position] == 'e' || text[position] == 'E')) {
        ++position;
        if (position < text.size() && (text[position] == '-' || text[position] == '+'))
            ++position;
        const std::size_t exponentDigits = digitsFrom(text, position);
        // An exponent mark needs digits after it: "1e" and "1e+" are refused.
        if (exponentDigits == 0)
            return std::nullopt;
        position += exponentDigits;
    }
    if (position != text.size())
        return std::nullopt;

    // from_chars takes no leading '+'.
    const std::string_view number = text[0] == '+' ? text.substr(1) : text;
    double value = 0.0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                              std::chars_format::general);
    if (error == std::errc() && end == number.data() + number.size())
        return value;
    // On this error from_chars leaves value unchanged and does not say which end of the range was
    // passed, so that is worked out below.
    if (error != std::errc::result_out_of_range)
        return std::nullopt;

    // Out of range: too large when the first significant digit stands at a
    // non-negative power of ten, too small otherwise. The powers are summed
    // with saturation, for exponents of any length.
    const std::string digits(text.substr(0, text.find_first_of("eE")));
    std::int64_t power = 0;
    bool seenPoint = false;
    bool found = false;
    std::int64_t integerCount = 0;
    std::int64_t leadingFractionZeros = 0;
    // Finds where the first non-zero digit stands. "0012.5" counts two integer digits, the leading
    // zeros being skipped, which gives power 1; "0.003" counts two zeros after the point, which
    // gives power -3.
    for (const char c : digits) {
        if (c == '.') {
            seenPoint = true;
        } else if (isDigit(c)) {
            if (!seenPoint) {
                if (c != '0' || found) {
                    found = true;
                    ++integerCount;
                }
            } else if (!found) {
                if (c == '0')
                    ++leadingFractionZeros;
                else
                    found = true;
            }
        }
    }
    power = integerCount > 0 ? integerCount - 1 : -(leadingFractionZeros + 1);
    const std::size_t e = text.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::size_t p = e + 1;
        bool negativeExponent = false;
        // The grammar check ensured at least one digit after the mark, so text[p] exists.
        if (text[p] == '-' || text[p] == '+') {
            negativeExponent = text[p] == '-';
            ++p;
        }
        // Below this bound, one more step of ten times plus a digit still fits in 64 bits; from it
        // on, the exponent no longer grows.
        constexpr std::int64_t kSaturated = std::int64_t{1} << 40;
        std::int64_t exponent = 0;
        for (; p < text.size(); ++p)
            exponent = exponent < kSaturated ? exponent * 10 + (text[p] - '0') : kSaturated;
        // "0.001e400" gives -3 + 400 = 397, hence infinity; "12e-400" gives 1 - 400 = -399, hence
        // zero.
        power += negativeExponent ? -exponent : exponent;
    }
    if (power >= 0)
        return negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    return negative ? -0.0 : 0.0;
}
