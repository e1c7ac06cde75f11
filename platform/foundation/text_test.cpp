/*
 * Runs the text helpers over tables of inputs and expected results, with SCOPED_TRACE naming the
 * row that fails. An expected std::nullopt stands for input that must be refused. Many multi-byte
 * inputs are written as byte escapes, so that the exact bytes under test can be seen and cut short
 * at will.
 */
#include "platform/foundation/text.h"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

namespace {

using plat::text::gb18030ToUtf8;
using plat::text::utf8ToGb18030;

TEST(Gb18030, ConvertsBothWaysAndRejectsInvalidInput) {
    struct Case {
        const char* what;
        std::string gb;
        std::optional<std::string> utf8;
    };
    const Case cases[] = {
        {"chinese", "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4", "中文测试"},
        {"mixed ascii", "ab/\xD6\xD0/cd", "ab/中/cd"},
        // 0x5C is the trail byte of the pair here, not a backslash.
        {"trail byte in ascii range", "\x95\x5C", "昞"},
        {"four-byte sequence", "\x81\x30\x81\x30", "\xC2\x80"},
        {"empty", "", ""},
        // 0x2F cannot follow a lead byte: the pair is invalid, it is no '/'.
        {"slash after lead byte", "\xD6/", std::nullopt},
        {"truncated pair", "ab\xD6", std::nullopt},
        {"lone 0xFF", "\xFF", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(gb18030ToUtf8(c.gb), c.utf8);
        // Rows with a result are converted back too and must give the original bytes; refused rows
        // have nothing to convert back.
        if (c.utf8) {
            EXPECT_EQ(utf8ToGb18030(*c.utf8), c.gb);
        }
    }
    EXPECT_EQ(utf8ToGb18030("\xE4\xB8"), std::nullopt);      // cut UTF-8 sequence
    EXPECT_EQ(utf8ToGb18030("\xED\xA0\x80"), std::nullopt);  // surrogate
}

TEST(PercentDecode, DecodesUtf8AndRejectsBadInput) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // A plus sign in the input is kept and not read as a space, so "+" in a result can come from
    // the input itself or from %2b.
    const Case cases[] = {
        {"%E4%B8%AD%E6%96%87", "中文"},
        {"a%2Fb+c", "a/b+c"},
        {"%2b86", "+86"},
        {"plain", "plain"},
        {"", ""},
        {"%D6%D0", std::nullopt},  // GB18030 bytes are not UTF-8
        {"%C0%AF", std::nullopt},  // overlong '/'
        {"%zz", std::nullopt},
        {"abc%4", std::nullopt},
        {"%", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(plat::text::percentDecode(c.in), c.out);
    }
}

TEST(Trim, RemovesWhiteSpaceAndLineEnds) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The inner space of "a b" must survive, and the last row guards against taking part of a
    // multi-byte character for white space.
    const Case cases[] = {
        {"  a b \t\r\n", "a b"},
        {"\xE3\x80\x80中\xE3\x80\x80", "中"},           // ideographic space
        {"\xC2\xA0x\xC2\x85", "x"},                     // no-break space, next line
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},             // line and paragraph separators
        {" \n\t ", ""},
        {"", ""},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},               // non-space multi-byte stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(plat::text::trim(c.in), c.out);
    }
}

TEST(NumberValue, ReadsLeadingNumberAndClamps) {
    struct Case {
        const char* in;
        int i;
        long long ll;
    };
    // Rows whose columns differ separate the two widths: 99999999999 is beyond int and clamps, but
    // fits long long. The rows at INT_MAX and INT_MIN sit exactly on the limits. In "- 5" the
    // space after the sign ends the number before any digit, which gives 0.
    const Case cases[] = {
        {"  -12abc", -12, -12},
        {"abc", 0, 0},
        {"99999999999", INT_MAX, 99999999999LL},
        {"-99999999999", INT_MIN, -99999999999LL},
        {"+7", 7, 7},
        {"", 0, 0},
        {"2147483647", INT_MAX, 2147483647LL},
        {"-2147483648", INT_MIN, -2147483648LL},
        {"99999999999999999999", INT_MAX, LLONG_MAX},
        {"-99999999999999999999", INT_MIN, LLONG_MIN},
        {"- 5", 0, 0},
        {"12.9", 12, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(plat::text::intValue(c.in), c.i);
        EXPECT_EQ(plat::text::longLongValue(c.in), c.ll);
    }
    // The exponent belongs to the number and parsing stops at the x, so the value is -1.5 times
    // 100.
    EXPECT_DOUBLE_EQ(plat::text::doubleValue("  -1.5e2xyz"), -150.0);
    EXPECT_DOUBLE_EQ(plat::text::doubleValue(".25"), 0.25);
    EXPECT_DOUBLE_EQ(plat::text::doubleValue("abc"), 0.0);
    EXPECT_DOUBLE_EQ(plat::text::doubleValue("+3"), 3.0);
}

}  // namespace
