// OscArgumentText against liblo's own argument printer: for arguments of
// every type, at the edges of their formats, the text is byte for byte what
// lo_arg_pp writes on standard output.

#include "osc/OscArgumentText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

// What liblo's printer writes for the argument.
std::string libloText(lo_type type, lo_arg* value) {
    // Earlier output still sitting in the stdio buffer has to leave before the redirection, or it
    // could be taken for the printer's text.
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    lo_arg_pp(type, value);
    // The printer's text may still be in the stdio buffer; it must reach the redirected stream
    // before the capture is read back.
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// Values go up by one from first and wrap at 256: a count of 12 from 0xF8 gives 0xF8 to 0xFF, then
// 0x00 to 0x03, so one blob holds both high and low bytes.
std::vector<unsigned char> countingBytes(int count, unsigned char first) {
    std::vector<unsigned char> bytes;
    for (int i = 0; i < count; ++i)
        bytes.push_back(static_cast<unsigned char>(first + i));
    return bytes;
}

struct ArgumentCase {
    // Ends the generated test's name, so it must be unique in the table and hold only letters and
    // digits.
    const char* name;
    std::function<void(lo_message)> add; // adds one argument
};

// The message takes its own copy of the blob, so the blob is freed here and the bytes need not
// outlive the call.
void addBlob(lo_message message, const std::vector<unsigned char>& bytes) {
    lo_blob blob = lo_blob_new(static_cast<std::int32_t>(bytes.size()), bytes.data());
    lo_message_add_blob(message, blob);
    lo_blob_free(blob);
}

const ArgumentCase kCases[] = {
    {"IntZero", [](lo_message m) { lo_message_add_int32(m, 0); }},
    {"IntMinimum",
     [](lo_message m) { lo_message_add_int32(m, std::numeric_limits<std::int32_t>::min()); }},
    {"FloatHalf", [](lo_message m) { lo_message_add_float(m, 0.5f); }},
    {"FloatLarge", [](lo_message m) { lo_message_add_float(m, 1.0e20f); }},
    {"FloatTiny", [](lo_message m) { lo_message_add_float(m, 1.0e-7f); }},
    {"FloatNegativeZero", [](lo_message m) { lo_message_add_float(m, -0.0f); }},
    {"FloatNaN",
     [](lo_message m) { lo_message_add_float(m, std::numeric_limits<float>::quiet_NaN()); }},
    {"FloatMinusInfinity",
     [](lo_message m) { lo_message_add_float(m, -std::numeric_limits<float>::infinity()); }},
    {"StringEmpty", [](lo_message m) { lo_message_add_string(m, ""); }},
    {"StringWithQuoteAndSpace", [](lo_message m) { lo_message_add_string(m, "he\"l lo"); }},
    {"StringLongerThanAnyNumber",
     [](lo_message m) { lo_message_add_string(m, std::string(300, 'k').c_str()); }},
    {"BlobOfOneZeroByte", [](lo_message m) { addBlob(m, {0x00}); }},
    {"BlobOfThree",
     [](lo_message m) {
         // 0x01 has a single significant hex digit and 0xFE is negative as a signed char, so
         // differences in padding or sign extension would show.
         addBlob(m, {0x01, 0xFE, 0x10});
     }},
    {"BlobOfTwelveListed", [](lo_message m) { addBlob(m, countingBytes(12, 0xF8)); }},
    {"BlobOfThirteenBySize", [](lo_message m) { addBlob(m, countingBytes(13, 0)); }},
    {"Int64Negative", [](lo_message m) { lo_message_add_int64(m, -1234567890123LL); }},
    {"Int64Minimum",
     [](lo_message m) { lo_message_add_int64(m, std::numeric_limits<std::int64_t>::min()); }},
    {"Timetag",
     [](lo_message m) {
         // The second word, 0x9A, is much shorter than the first, so any padding the printer gives
         // it has to be matched.
         lo_message_add_timetag(m, lo_timetag{0x12345678, 0x9A});
     }},
    {"DoubleQuarter", [](lo_message m) { lo_message_add_double(m, 3.25); }},
    {"DoubleHuge", [](lo_message m) { lo_message_add_double(m, 1.0e300); }},
    {"DoubleNegativeNaN",
     [](lo_message m) { lo_message_add_double(m, -std::numeric_limits<double>::quiet_NaN()); }},
    {"Symbol", [](lo_message m) { lo_message_add_symbol(m, "sym"); }},
    {"Char", [](lo_message m) { lo_message_add_char(m, 'x'); }},
    {"Midi",
     [](lo_message m) {
         // The message copies these four bytes, so a local array is enough.
         std::uint8_t midi[4] = {0x90, 0x3C, 0x7F, 0x00};
         lo_message_add_midi(m, midi);
     }},
    {"True", [](lo_message m) { lo_message_add_true(m); }},
    {"False", [](lo_message m) { lo_message_add_false(m); }},
    {"Nil", [](lo_message m) { lo_message_add_nil(m); }},
    {"Infinitum", [](lo_message m) { lo_message_add_infinitum(m); }},
};

class OscArgumentTextTest : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(OscArgumentTextTest, IsWhatLiblosPrinterWrites) {
    lo_message message = lo_message_new();
    GetParam().add(message);
    // Only argument 0 is read below, so a case that adds none or several stops here.
    ASSERT_EQ(lo_message_get_argc(message), 1);
    const auto type = static_cast<lo_type>(lo_message_get_types(message)[0]);
    lo_arg* value = lo_message_get_argv(message)[0];

    // The text starts non-empty to show that append adds to the end and keeps what was there.
    std::string text = "before ";
    EXPECT_TRUE(OscArgumentText::append(text, type, value));
    const std::string expected = libloText(type, value);
    // Without this, a capture that caught nothing would agree with an append that added nothing.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(text, "before " + expected);
    lo_message_free(message);
}

// The generator names each instance after its case, so a failure reads as .../IntZero and not as
// an index.
INSTANTIATE_TEST_SUITE_P(Types, OscArgumentTextTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OscArgumentTextUnknownTypeTest, AppendsNothing) {
    lo_message message = lo_message_new();
    lo_message_add_int32(message, 5);
    std::string text = "kept";
    // The value is a valid int32 argument, so the type alone is the reason for the refusal.
    EXPECT_FALSE(
        OscArgumentText::append(text, static_cast<lo_type>('X'), lo_message_get_argv(message)[0]));
    EXPECT_EQ(text, "kept");
    lo_message_free(message);
}

} // namespace
