/*
 * Compares format() with literal expected strings, first for ordinary conversions, then for
 * arguments that are missing or of the wrong kind, and last under process locales with another
 * decimal separator. The last test changes the locale of the whole process and sets LC_NUMERIC
 * back to "C" in each round.
 */
#include "platform/foundation/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace {

using plat::format;

TEST(Format, ObjectsNumbersAndPercent) {
    std::optional<std::string> absent;
    EXPECT_EQ(format("%@=%@", {"name", absent}), "name=(null)");
    EXPECT_EQ(format("%@", {std::nullopt}), "(null)");
    EXPECT_EQ(format("UA %@", {std::string("Mozilla")}), "UA Mozilla");
    EXPECT_EQ(format("100%% %d%%", {5}), "100% 5%");
    EXPECT_EQ(format("%d %i %ld %u", {-3, 4, 5000000000LL, 7u}), "-3 4 5000000000 7");
    EXPECT_EQ(format("%x %X %08x", {255, 255, 48879}), "ff FF 0000beef");
    EXPECT_EQ(format("%x", {-1}), "ffffffff");
    EXPECT_EQ(format("%f %.2f", {1.5, 2.0}), "1.500000 2.00");
    EXPECT_EQ(format("%s|%5s|%-3s|", {"a", "b", "c"}), "a|    b|c  |");
    EXPECT_EQ(format("%2$@ %1$@", {"world", "hello"}), "hello world");
    EXPECT_EQ(format("%@ %@", {12, 2.5}), "12 2.5");
    // Precision 2 falls inside the first three-byte character, so the cut moves back to 0 and
    // nothing follows the last space.
    EXPECT_EQ(format("%p %c%c %.2@", {255, 65, 0x4E2D, "中文"}), "0xff A中 ");
}

TEST(Format, MismatchedOrMissingArgumentsNeverCrash) {
    // With no arguments both conversions vanish and the surrounding text stays.
    EXPECT_EQ(format("a%@b%dc", {}), "abc");
    EXPECT_EQ(format("%d", {"text"}), "");
    EXPECT_EQ(format("%d", {std::nullopt}), "(null)");
    EXPECT_EQ(format("%f", {3}), "3.000000");
    EXPECT_EQ(format("%n%@", {"x"}), "%nx");  // never writes through a pointer
    EXPECT_EQ(format("tail %", {1}), "tail %");
    // The width is capped at 4096: 4095 spaces and the digit.
    EXPECT_EQ(format("%99999d", {1}).size(), 4096u);
}

// The process locale may use another decimal point: a comma (de_DE) or the Arabic
// decimal separator U+066B (ps_AF). scripts/install-deps.sh generates both.
TEST(Format, FloatingPointIgnoresProcessLocale) {
    // The literal is split before the 5 because a hex escape would otherwise take it as another
    // digit.
    const std::pair<const char*, const char*> locales[] = {{"de_DE.UTF-8", "1,5"}, {"ps_AF.UTF-8", "1\xD9\xAB" "5"}};
    for (const auto& [name, localOneAndAHalf] : locales) {
        SCOPED_TRACE(name);
        ASSERT_NE(std::setlocale(LC_NUMERIC, name), nullptr)
            << "the locale is not installed: scripts/install-deps.sh generates it";
        char direct[16];
        // Plain snprintf shows which separator the process locale uses, so the test cannot pass
        // with an ineffective locale.
        std::snprintf(direct, sizeof direct, "%.1f", 1.5);
        std::string result = format("%f|%@|%.2e|%g|%.1f", {1.5, 2.25, 1234.5, 0.5, -3.25});
        // Restored before the checks, so that they and later tests run with the usual separator.
        std::setlocale(LC_NUMERIC, "C");
        EXPECT_STREQ(direct, localOneAndAHalf);  // the locale was in effect
        // -3.25 is exact in binary, so the tie rounds to the even digit, giving -3.2.
        EXPECT_EQ(result, "1.500000|2.25|1.23e+03|0.5|-3.2");
    }
}

}  // namespace
