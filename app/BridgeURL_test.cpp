/*
 * Runs tables of inputs through the URL parser, the escaping and the callback name choice, which
 * need neither a page nor a controller here. A new case is a new row; the loops trace or print the
 * row's input, so a failure shows which one broke.
 */
#include <gtest/gtest.h>

#include "app/BridgeAnswer.h"
#include "app/BridgeURL.h"

namespace {

// When parses is false the remaining fields are placeholders that the loop does not compare.
struct UrlCase {
  const char* url;
  bool parses;
  const char* name;
  bool raw;
  std::vector<std::string> parts;
};

}  // namespace

// The name and the parts are checked separately because they can come from different splits.
// "takePictures4sdk?front?c" gets its name from the cut at "?", yet stays a single part since it
// holds no "$?".
TEST(BridgeURL, GrammarTable) {
  const UrlCase cases[] = {
      {"objc://getDeviceInfo?myCallback", true, "getDeviceInfo", false,
       {"getDeviceInfo", "myCallback"}},
      {"objc://startVideo?12?34", true, "startVideo", false, {"startVideo", "12", "34"}},
      {"objc://startVideo?7?9???5", true, "startVideo", false,
       {"startVideo", "7", "9", "", "", "5"}},
      {"objc://getDeviceInfo?", true, "getDeviceInfo", false, {"getDeviceInfo", ""}},
      {"objc://getDeviceInfo", true, "getDeviceInfo", false, {"getDeviceInfo"}},
      // "/" and "$" are cleaned out of the name only.
      {"objc:///getVersionCode/?a/b", true, "getVersionCode", false, {"/getVersionCode/", "a/b"}},
      // Raw commands split at "$?", so their arguments keep "?".
      {"objc://updateApp$?https://h.example/a?x=1&y=2", true, "updateApp", true,
       {"updateApp", "https://h.example/a?x=1&y=2"}},
      {"objc://pushUploadAddr$?%7B%22a%22%3A1%7D$?cb", true, "pushUploadAddr", true,
       {"pushUploadAddr", "%7B%22a%22%3A1%7D", "cb"}},
      {"objc://takePictures4sdk?front?c", true, "takePictures4sdk", true,
       {"takePictures4sdk?front?c"}},
      {"objc://reloadModelView$?$?", true, "reloadModelView", true, {"reloadModelView", "", ""}},
      // Percent escapes are kept as they stand.
      {"objc://saveUser?a%20b?p%27", true, "saveUser", false, {"saveUser", "a%20b", "p%27"}},
      {"objc://", true, "", false, {""}},
      {"objc:getDeviceInfo?cb", false, "", false, {}},  // no "//"
      {"OBJC://getDeviceInfo", false, "", false, {}},   // scheme must be exactly objc
      {"https://getDeviceInfo", false, "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto cmd = parseBridgeURL(c.url);
    // A mismatch ends the test here, so the checks below do not read an empty result. Rows that
    // are rightly refused move on to the next one.
    ASSERT_EQ(cmd.has_value(), c.parses);
    if (!cmd) continue;
    EXPECT_EQ(cmd->name, c.name);
    EXPECT_EQ(cmd->raw, c.raw);
    EXPECT_EQ(cmd->parts, c.parts);
  }
}

TEST(BridgeAnswer, EscapingTable) {
  // The explicit length 8 in the "nul" row keeps the embedded zero byte; built from the bare
  // literal, the string would stop after "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"it's", "it\\'s"},
      {"a\\b", "a\\\\b"},
      {"\\'", "\\\\\\'"},
      {"l1\nl2\r", "l1\\nl2\\r"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z", "x\\u2028y\\u2029z"},
      {"\xE2\x80\xA6", "\xE2\x80\xA6"},  // another character of that block stays
      {"中文", "中文"},
      {std::string("nul\0tab\t", 8), "nul\\x00tab\\x09"},
      {"\"double\"", "\"double\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(jsEscape(in), out) << in;
  EXPECT_EQ(jsText(std::nullopt), "(null)");
  // A text that really reads "(null)" comes out the same as an absent one, so the page cannot tell
  // the two apart.
  EXPECT_EQ(jsText(std::string("(null)")), "(null)");
}

TEST(BridgeAnswer, CallbackNamesFollowTheirRuleAndMustBeDottedIdentifiers) {
  using P = std::vector<std::string>;
  // expected is the name to call, or nothing when no page function is to be called.
  struct Case {
    P parts;
    CallbackRule rule;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      // page-or-default: absent and empty take the default.
      {{"c", "pw"}, CallbackRule::PageOrDefault, "def.cb"},
      {{"c", "pw", ""}, CallbackRule::PageOrDefault, "def.cb"},
      {{"c", "pw", "mine"}, CallbackRule::PageOrDefault, "mine"},
      // part-1-or-default at index 2 here: present-but-empty is used, which calls nothing.
      {{"c", "pw"}, CallbackRule::Part1OrDefault, "def.cb"},
      {{"c", "pw", ""}, CallbackRule::Part1OrDefault, std::nullopt},
      {{"c", "pw", "APP.x_1"}, CallbackRule::Part1OrDefault, "APP.x_1"},
      {{"c", "pw", "mine"}, CallbackRule::Fixed, "def.cb"},
      {{"c", "pw"}, CallbackRule::PageOnly, std::nullopt},
      {{"c", "pw", "$a._b"}, CallbackRule::PageOnly, "$a._b"},
      // Anything that is not a dotted identifier answers nothing.
      {{"c", "pw", "alert(1);x"}, CallbackRule::PageOrDefault, std::nullopt},
      {{"c", "pw", "a..b"}, CallbackRule::PageOnly, std::nullopt},
      {{"c", "pw", "a."}, CallbackRule::PageOnly, std::nullopt},
      {{"c", "pw", "1a"}, CallbackRule::PageOnly, std::nullopt},
      {{"c", "pw", "a b"}, CallbackRule::PageOnly, std::nullopt},
      {{"c", "pw", "a%28"}, CallbackRule::PageOnly, std::nullopt},
  };
  for (const auto& c : cases) {
    // The rule prints as its position in the enum: 0 for PageOrDefault up to 3 for PageOnly.
    SCOPED_TRACE(testing::PrintToString(c.parts) + " rule " +
                 std::to_string(static_cast<int>(c.rule)));
    // The name is looked up at index 2, so a row with two parts stands for an absent name and a
    // third part of "" for one that is present but empty.
    EXPECT_EQ(callbackName(c.parts, 2, c.rule, "def.cb"), c.expected);
  }
  // With the part absent the rule falls back to the default, and an empty default also means there
  // is nothing to call.
  EXPECT_EQ(callbackName({"c"}, 1, CallbackRule::Part1OrDefault, ""), std::nullopt);
}
