// The bridge's answers as the page compiles them: texts in any encoding, numbers in any
// process locale.
#include <gtest/gtest.h>

#include <clocale>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/AppDelegate.h"
#include "app/BridgeAnswer.h"
#include "app/JavaScriptFromOC.h"
#include "app/MainViewController.h"
#include "app/testsupport/BridgeTestPage.h"
#include "app/testsupport/FakeFeatures.h"
#include "app/testsupport/TestSupport.h"
#include "platform/core/main_loop.h"
#include "platform/device/application.h"

using namespace testsupport;

namespace {

constexpr const char* kStart = "http://127.0.0.1:1/start";

TEST(JsEscape, BytesOutsideUtf8GoInAsHexEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"13912345678", "13912345678"},
      {"中文 é \xF0\x9F\x98\x80", "中文 é \xF0\x9F\x98\x80"},  // whole sequences stay
      {"\xFF", "\\xff"},
      {"139\xFF\xFE", "139\\xff\\xfe"},
      {"\xD6\xD0\xD0\xC4", "\\xd6\\xd0\\xd0\\xc4"},  // "中心" in GB18030
      {"a\xC3", "a\\xc3"},                          // a sequence cut at the end
      {"\xE4\xB8" "x", "\\xe4\\xb8x"},              // cut before another character
      {"\xC0\xAF", "\\xc0\\xaf"},                   // over-long form of "/"
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},          // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
      {"\x80\xBF", "\\x80\\xbf"},                   // continuation bytes alone
      {"\xFF'\\\n", "\\xff\\'\\\\\\n"},
      {"\xE2\x80\xA8\xE2\x80", "\\u2028\\xe2\\x80"},
  };
  for (const auto& [text, escaped] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(jsEscape(text), escaped);
  }
}

class BridgeAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetMainThread();
    useVirtualClock();
    app.writeConfig(dict({{"defaultServerNo", integer(0)},
                          {"servers", array({server(kStart, integer(9000), "shortB", "2.0")})}}));
    delegate.mainViewController = std::make_shared<MainViewController>();
    vc = delegate.mainViewController;
    vc->view();
    vc->features.businessLog = log;
    showPage(*vc, recorderPage(allAnswerNames()), kStart);
  }
  void TearDown() override {
    std::setlocale(LC_ALL, "C");
    closePage(vc.get());
  }
  // What the page's function got from one bridge URL ("" when it was not called).
  std::string received(const std::string& url) {
    int before = count();
    EXPECT_EQ(runBridge(*vc, url).size(), 1u) << url;
    if (count() != before + 1) return "";
    return lastReceived(*vc);
  }
  int count() { return std::stoi("0" + vc->myWebView->evaluateInFrame(0, "'' + got.length")); }

  TempApp app;
  AppDelegate delegate;
  std::shared_ptr<MainViewController> vc;
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
};

}  // namespace

// Launch values and stored texts in another encoding: each stray byte reaches the page as
// the character of its value, and the rest of the answer is intact.
TEST_F(BridgeAnswerTest, TextsThatAreNotUtf8StillReachThePage) {
  ASSERT_TRUE(delegate.openURL(plat::Application::shared(),
                               "kuvo://open?mobileNo=139\xFF\xFE&channel=\xD6\xD0-web", ""));
  ASSERT_EQ(vc->mobileNo, "139\xFF\xFE");
  EXPECT_EQ(received("objc://callIOSGetRegistMobileNo"),
            "getRegistMobileNoCallback|0|139\u00FF\u00FE|\u00D6\u00D0-web");
  EXPECT_EQ(received("objc://callIOSGetGlobalShortUrl"), "getGlobalShortUrlCallback|\u00D6\u00D0-web");

  log->branch = "01\xC3#\xD6\xD0\xD0\xC4 中心";
  EXPECT_EQ(received("objc://nearbyBranch?cb"),
            "cb|0.000000,0.000000|(null)|(null)|01\u00C3|\u00D6\u00D0\u00D0\u00C4 中心");
}

// "%f" in answers is written with a point in every process locale: a decimal comma, or the
// Arabic decimal separator (the locales scripts/install-deps.sh generates).
TEST_F(BridgeAnswerTest, CoordinatesKeepTheirPointInEveryLocale) {
  vc->latitudeValue = 31.5;
  vc->longitudeValue = -121.25;
  vc->province = "上海";
  for (const char* name : {"C", "de_DE.UTF-8", "ps_AF.UTF-8"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(std::setlocale(LC_ALL, name), nullptr)
        << "the locale is not installed: scripts/install-deps.sh generates it";
    EXPECT_EQ(runBridge(*vc, "objc://nearbyBranch"),
              std::vector<std::string>{"selectNearby('31.500000,-121.250000','上海','(null)')"});
    std::setlocale(LC_ALL, "C");
    EXPECT_EQ(lastReceived(*vc), "selectNearby|31.500000,-121.250000|上海|(null)");
  }
}
