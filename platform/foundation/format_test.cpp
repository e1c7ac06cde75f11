#include "platform/foundation/format.h"

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <string>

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
    EXPECT_EQ(format("%p %c%c %.2@", {255, 65, 0x4E2D, "中文"}), "0xff A中 ");
}

TEST(Format, MismatchedOrMissingArgumentsNeverCrash) {
    EXPECT_EQ(format("a%@b%dc", {}), "abc");
    EXPECT_EQ(format("%d", {"text"}), "");
    EXPECT_EQ(format("%d", {std::nullopt}), "(null)");
    EXPECT_EQ(format("%f", {3}), "3.000000");
    EXPECT_EQ(format("%n%@", {"x"}), "%nx");  // never writes through a pointer
    EXPECT_EQ(format("tail %", {1}), "tail %");
    EXPECT_EQ(format("%99999d", {1}).size(), 4096u);
}

TEST(Format, FloatingPointIgnoresProcessLocale) {
    const char* candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8", "fr_FR.utf8"};
    const char* chosen = nullptr;
    for (const char* name : candidates) {
        if (std::setlocale(LC_NUMERIC, name)) {
            chosen = name;
            break;
        }
    }
    if (!chosen) GTEST_SKIP() << "no locale with a decimal comma is installed";
    std::string result = format("%f|%@", {1.5, 2.25});
    std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(result, "1.500000|2.25");
}

}  // namespace
