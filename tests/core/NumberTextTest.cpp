// The number reader of the windows' fields, with the texts users and fuzzers
// type: every one is read whole, and nothing wraps.

#include "core/NumberText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Too large for a double, so it reads as infinity; after "0." the same digits round to 1.0.
const std::string kTenThousandDigits(10000, '9');
// This is 10^20 - 1, whose nearest double is 1e20.
const std::string kTwentyNines(20, '9');

// One text with what both readers must make of it. The two answers are independent: "3.5" is
// refused as an integer but read as a real.
struct TextCase {
    std::string text;
    std::optional<int> integer; // nothing: refused
    std::optional<double> real; // nothing: refused
};

// Used when a case is printed; cutting at 40 characters keeps the texts of 10,000 digits out of
// the test output.
std::ostream& operator<<(std::ostream& out, const TextCase& c) {
    return out << '"' << c.text.substr(0, 40) << (c.text.size() > 40 ? "...\"" : "\"");
}

class NumberTextCases : public ::testing::TestWithParam<TextCase> {};

TEST_P(NumberTextCases, ReadsTheWholeTextOrRefusesIt) {
    const TextCase& c = GetParam();
    EXPECT_EQ(NumberText::readInteger(c.text), c.integer);
    const std::optional<double> real = NumberText::readReal(c.text);
    // Stops the test when just one side has a value, so the expected one is not dereferenced while
    // empty.
    ASSERT_EQ(real.has_value(), c.real.has_value());
    if (real) {
        EXPECT_EQ(*real, *c.real);
        // -0.0 equals 0.0 in a comparison, so the sign is checked separately; "-0" and "-1e-400"
        // must keep theirs.
        EXPECT_EQ(std::signbit(*real), std::signbit(*c.real));
    }
}

// A real beyond the range of a double is still accepted: it becomes infinity, or a zero with its
// sign kept when too small. A zero stays zero whatever its exponent. Blanks around a number are
// allowed, but anything else left over refuses the whole text. The last case gives its length
// explicitly, because a plain literal would end at the null character and pass as "1".
INSTANTIATE_TEST_SUITE_P(
    Texts, NumberTextCases,
    ::testing::Values(
        TextCase{"8001", 8001, 8001.0}, TextCase{"  42\t", 42, 42.0}, TextCase{"+7", 7, 7.0},
        TextCase{"-7", -7, -7.0}, TextCase{"-0", 0, -0.0}, TextCase{"0", 0, 0.0},
        TextCase{"007", 7, 7.0}, TextCase{"65536", 65536, 65536.0},
        TextCase{"2147483647", 2147483647, 2147483647.0},
        TextCase{"-2147483648", std::numeric_limits<int>::min(), -2147483648.0},
        // Beyond 32 bits: refused as an integer, never wrapped (2^32 + 10,
        // 2^32 + 47112, 2^64).
        TextCase{"2147483648", std::nullopt, 2147483648.0},
        TextCase{"4294967306", std::nullopt, 4294967306.0},
        TextCase{"4295014408", std::nullopt, 4295014408.0},
        TextCase{"18446744073709551616", std::nullopt, 18446744073709551616.0},
        TextCase{kTwentyNines, std::nullopt, 1e20},
        TextCase{kTenThousandDigits, std::nullopt, kInfinity},
        TextCase{"-" + kTenThousandDigits, std::nullopt, -kInfinity},
        TextCase{"0." + kTenThousandDigits, std::nullopt, 1.0},
        // Reals, and those beyond a double.
        TextCase{"3.5", std::nullopt, 3.5}, TextCase{".5", std::nullopt, 0.5},
        TextCase{"5.", std::nullopt, 5.0}, TextCase{"3.5e38", std::nullopt, 3.5e38},
        TextCase{"1e309", std::nullopt, kInfinity}, TextCase{"-1E309", std::nullopt, -kInfinity},
        TextCase{"1e-400", std::nullopt, 0.0}, TextCase{"-1e-400", std::nullopt, -0.0},
        TextCase{"1e99999999999999999999999", std::nullopt, kInfinity},
        TextCase{"0e99999999999999999999999", std::nullopt, 0.0},
        TextCase{"inf", std::nullopt, kInfinity}, TextCase{"-Infinity", std::nullopt, -kInfinity},
        // Not numbers.
        TextCase{"", std::nullopt, std::nullopt}, TextCase{"   ", std::nullopt, std::nullopt},
        TextCase{"nan", std::nullopt, std::nullopt}, TextCase{"-NaN", std::nullopt, std::nullopt},
        TextCase{"0x10", std::nullopt, std::nullopt}, TextCase{"1e", std::nullopt, std::nullopt},
        TextCase{"12a", std::nullopt, std::nullopt}, TextCase{"a12", std::nullopt, std::nullopt},
        TextCase{"1 2", std::nullopt, std::nullopt}, TextCase{"10,000", std::nullopt, std::nullopt},
        TextCase{"--1", std::nullopt, std::nullopt}, TextCase{"+-1", std::nullopt, std::nullopt},
        TextCase{"-", std::nullopt, std::nullopt}, TextCase{".", std::nullopt, std::nullopt},
        TextCase{"1.2.3", std::nullopt, std::nullopt},
        TextCase{"infinite", std::nullopt, std::nullopt},
        TextCase{"\xc3\xbc\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xf0\x9f\x8e\xb9\xce\xa9",
                 std::nullopt, std::nullopt},
        TextCase{"\xd9\xa3", std::nullopt, std::nullopt}, // an Arabic-Indic digit
        TextCase{std::string("1\0", 2), std::nullopt, std::nullopt}));

// Both bounds belong to the range. Several refused values would land inside it if they were cut to
// 16 bits: 112648 and 4295014408 both become 47112, and -7 becomes 65529.
TEST(NumberText, IntegerWithinARangeIsRefusedOutsideIt) {
    EXPECT_EQ(NumberText::readIntegerWithin("1", 1, 65535), 1);
    EXPECT_EQ(NumberText::readIntegerWithin("65535", 1, 65535), 65535);
    for (const char* text : {"0", "65536", "-7", "112648", "4295014408", "x"})
        EXPECT_EQ(NumberText::readIntegerWithin(text, 1, 65535), std::nullopt) << text;
}

} // namespace
