/*
 * Feeds small literal pages to the scanner and checks what it records: scripts, frames, title and
 * element texts. The first test walks one well-formed page, the second throws malformed pieces and
 * tight limits at scan(), and the third checks how text is shared among nested elements. The cases
 * share no state; a changed limit is set on a local Limits that is reset between uses.
 */
#include "platform/web/html_scanner.h"

#include <gtest/gtest.h>

namespace {

using plat::html::scan;

TEST(HtmlScanner, FindsScriptsFramesTitleAndElements) {
  auto d = scan(
      "<!DOCTYPE html><HTML><head><TITLE>T &amp; t</TITLE>"
      "<!-- <script>commented()</script> <iframe src='no'> -->"
      "<script type=\"text/template\">not run</script>"
      "<SCRIPT SRC=/lib.js></SCRIPT>"
      "<script>var s = '<p id=\"fake\">';</script >"
      "</head><body>"
      "<div id=main class=x>Hi <span id='in'>there</span>&#x4E2D;&#20013;</div>"
      "<iframe id=f1 src=\"a.html?x=1&amp;y=2\"></iframe><iframe></iframe>"
      "<input id='n' value=\"v&quot;\"/><br id=b>"
      "<textarea id=t>a <b> &lt;c&gt;</textarea>"
      "<p id=unclosed>tail"
      "</body></html>");
  EXPECT_EQ(d.title, "T & t");
  // The script inside the comment and the text/template one do not count, which leaves the
  // external /lib.js and the inline one.
  ASSERT_EQ(d.scripts.size(), 2u);
  EXPECT_TRUE(d.scripts[0].external);
  EXPECT_EQ(d.scripts[0].src, "/lib.js");
  EXPECT_EQ(d.scripts[1].code, "var s = '<p id=\"fake\">';");
  ASSERT_EQ(d.iframes.size(), 2u);
  EXPECT_EQ(d.elements[d.iframes[0]].attributes.at("src"), "a.html?x=1&y=2");
  EXPECT_EQ(d.elements[d.iframes[1]].attributes.count("src"), 0u);
  auto byId = [&](const std::string& id) -> const plat::html::Element* {
    for (const auto& e : d.elements) {
      if (e.id == id) return &e;
    }
    return nullptr;
  };
  ASSERT_TRUE(byId("main"));
  // Hex 4E2D and decimal 20013 are the same code point, so both references decode to the same
  // three UTF-8 bytes. The span's text also counts for the enclosing div.
  EXPECT_EQ(byId("main")->text, "Hi there\xE4\xB8\xAD\xE4\xB8\xAD");
  EXPECT_EQ(byId("main")->attributes.at("class"), "x");
  EXPECT_EQ(byId("in")->text, "there");
  EXPECT_EQ(byId("n")->attributes.at("value"), "v\"");
  EXPECT_EQ(byId("b")->tag, "br");
  EXPECT_EQ(byId("t")->text, "a <b> <c>");
  EXPECT_EQ(byId("unclosed")->text, "tail");
  EXPECT_EQ(byId("fake"), nullptr);
  EXPECT_FALSE(d.truncated);
}

TEST(HtmlScanner, ToleratesBrokenMarkupAndKeepsLimits) {
  const char* broken[] = {"", "<", "<<<>>>", "<div id='x", "<script>never closed", "<!-- open comment",
                          "</nothing>", "<a b=c d='e' f=\"g\" h>", "&#xFFFFFFFFF; &#0; &bogus; &", "<\xff\xfe id=\xff>"};
  for (const char* b : broken) {
    SCOPED_TRACE(b);
    auto d = scan(b);
    EXPECT_LE(d.elements.size(), 2u);
  }
  EXPECT_EQ(scan("<script>never closed").scripts.at(0).code, "never closed");
  // An out-of-range number and zero each become U+FFFD, while "&lt" without its semicolon stays as
  // written.
  EXPECT_EQ(plat::html::decodeEntities("&#xFFFFFFFFF;&#0;&lt"), "\xEF\xBF\xBD\xEF\xBF\xBD&lt");

  std::string many;
  for (int i = 0; i < 50; ++i) many += "<p id='p" + std::to_string(i) + "'>x</p><script>1</script>";
  plat::html::Limits limits;
  limits.maxElements = 10;
  limits.maxScripts = 5;
  auto d = scan(many, limits);
  EXPECT_EQ(d.elements.size(), 10u);
  EXPECT_EQ(d.scripts.size(), 5u);
  EXPECT_TRUE(d.truncated);
  limits = {};
  limits.maxBytes = 8;
  EXPECT_TRUE(scan(many, limits).truncated);
}

TEST(HtmlScanner, TextOfNestedElementsIsBoundedInTotalAndDepth) {
  // Every recorded ancestor keeps a copy of the text: the sum is bounded, not
  // only each element's share.
  std::string nested;
  for (int i = 0; i < 50; ++i) nested += "<div id='d" + std::to_string(i) + "'>";
  nested += std::string(100, 'x') + "<textarea id=t>" + std::string(100, 'y') + "</textarea>";
  plat::html::Limits limits;
  limits.maxTotalText = 1000;
  auto d = scan(nested, limits);
  size_t total = 0;
  for (const auto& e : d.elements) total += e.text.size();
  // Fifty open ancestors with 100 bytes each would make 5000, well over the 1000 allowed.
  EXPECT_LE(total, 1000u);
  EXPECT_EQ(d.elements.at(0).text, std::string(100, 'x'));
  EXPECT_TRUE(d.truncated);

  limits = {};
  limits.maxDepth = 4;
  d = scan("<div id=a><div id=b><div id=c><div id=d><div id=e>x</div></div></div></div></div>", limits);
  ASSERT_EQ(d.elements.size(), 5u);
  EXPECT_EQ(d.elements[0].text, "x");
  EXPECT_EQ(d.elements[3].text, "x");
  // With four levels followed, a to d receive the "x"; e is the fifth, so it is recorded but gets
  // no text.
  EXPECT_EQ(d.elements[4].text, "");
  EXPECT_TRUE(d.truncated);
  // Within the bounds nothing is cut.
  EXPECT_FALSE(scan("<div id=a><p id=b>x</p></div>").truncated);
}

}  // namespace
