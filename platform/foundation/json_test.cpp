/*
 * Parses one document with raw and escaped non-ASCII text, writes it in both styles and parses the
 * pretty form again. Broken inputs must then come back absent.
 */
#include "platform/foundation/json.h"

#include <gtest/gtest.h>

namespace {

TEST(Json, KeepsUtf8AndRejectsBadInput) {
    auto v = plat::parseJson(R"({"name":"中文","n":3,"list":[1,"\u00e9"]})");
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["name"].asString(), "中文");
    // The escape is decoded while parsing, so the writer later emits the character itself.
    EXPECT_EQ((*v)["list"][1].asString(), "é");
    std::string compact = plat::writeJsonCompact(*v);
    EXPECT_NE(compact.find("\"中文\""), std::string::npos) << compact;
    EXPECT_NE(compact.find("\"é\""), std::string::npos) << compact;
    EXPECT_EQ(compact.find(' '), std::string::npos) << compact;
    EXPECT_EQ(compact.find('\n'), std::string::npos) << compact;
    std::string pretty = plat::writeJsonPretty(*v);
    EXPECT_NE(pretty.find("\n  \""), std::string::npos) << pretty;
    EXPECT_EQ(plat::parseJson(pretty), v);

    EXPECT_FALSE(plat::parseJson("{\"a\":"));
    EXPECT_FALSE(plat::parseJson("{} trailing"));
    EXPECT_FALSE(plat::parseJson(""));
    // This nesting far exceeds the limit of 256, which covers the path where the parser throws.
    EXPECT_FALSE(plat::parseJson(std::string(100000, '[')));
}

}  // namespace
