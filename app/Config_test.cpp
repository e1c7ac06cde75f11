/*
 * Checks how the configuration file, the launch URL and the device's memory size end up in the
 * controller's fields. Most tests write a small server table through TempApp, load the
 * controller's view so that the configuration step runs, and compare the fields. The last two
 * tests do without the fixture and its server table.
 */
#include <gtest/gtest.h>

#include "app/AppDelegate.h"
#include "app/MainViewController.h"
#include "app/NVLFunction.h"
#include "app/NorvaStringUtil.h"
#include "app/testsupport/TestSupport.h"
#include "platform/core/main_loop.h"
#include "platform/device/device.h"
#include "platform/net/user_agent.h"

using namespace testsupport;

namespace {

// Provides three server entries with different ports and completeness. The default is entry 1, not
// 0, so a test can tell "default used" from "first entry used".
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::MainLoop::main().bindToCurrentThread();
    // Entry 0: port as a number; entry 1: port as text; entry 2: only a start page.
    app.writeConfig(dict({
        {"defaultServerNo", integer(1)},
        {"servers", array({server("http://127.0.0.1:1/a", integer(9000), "shortA", "1.0"),
                           server("http://127.0.0.1:1/b", str("9001"), "shortB", "2.0"),
                           dict({{"indexUrl", str("http://127.0.0.1:1/c")}})})},
    }));
  }
  std::shared_ptr<MainViewController> controller() {
    auto vc = std::make_shared<MainViewController>();
    vc->view();  // loads the view: the configuration step runs
    return vc;
  }
  TempApp app;
};

}  // namespace

TEST_F(ConfigTest, DefaultEntryAndEveryField) {
  // As in a fresh process (earlier tests of this binary may have registered one already).
  plat::registerUserAgent(plat::defaultUserAgent());
  // No type is set, so the entry named by defaultServerNo is taken.
  auto vc = controller();
  EXPECT_EQ(vc->webServerUrl, "http://127.0.0.1:1/b");
  EXPECT_EQ(vc->uploadPicUrl, "http://127.0.0.1:1/b/upload");
  EXPECT_EQ(vc->cookieDomain, "127.0.0.1");
  EXPECT_EQ(vc->cookiePath, "/");
  EXPECT_EQ(vc->videoServerIp, "127.0.0.1");
  EXPECT_EQ(vc->videoServerPort, 9001);  // port given as text
  EXPECT_EQ(vc->currVersion, "2.0");
  EXPECT_EQ(vc->isOpenLocation, "0");
  EXPECT_EQ(vc->videoAndAblum, "1");
  EXPECT_EQ(vc->channel, "shortB");
  EXPECT_FALSE(vc->rifImg);
  ASSERT_TRUE(vc->topViewColor.has_value());
  EXPECT_DOUBLE_EQ(vc->topViewColor->green, 122.0 / 255.0);
  EXPECT_TRUE(plat::Device::idleTimerDisabled());
  // The user agent: the web view's own, and the registered one with " nvlsdk" once.
  ASSERT_TRUE(vc->userAgent.has_value());
  // The expected text is built from the controller's own user agent, so the test does not depend
  // on what the platform's default looks like.
  std::string registered = plat::effectiveUserAgent();
  EXPECT_EQ(registered, *vc->userAgent + " nvlsdk");
  // Running the step a second time must not append the suffix again.
  vc->viewDidLoad();
  EXPECT_EQ(plat::effectiveUserAgent(), registered);
}

TEST_F(ConfigTest, ServerIndexTable) {
  struct Case {
    std::optional<std::string> type;
    const char* url;
    std::int32_t port;
  };
  // Text that is not a number reads as 0 and so picks entry 0, while a number outside the table or
  // no type at all leads to the default entry 1.
  const Case cases[] = {
      {"0", "http://127.0.0.1:1/a", 9000},  // port as a number
      {"1", "http://127.0.0.1:1/b", 9001},  // the same port as text
      {"abc", "http://127.0.0.1:1/a", 9000},
      {"7", "http://127.0.0.1:1/b", 9001},   // outside the table: the default entry
      {"-1", "http://127.0.0.1:1/b", 9001},
      {std::nullopt, "http://127.0.0.1:1/b", 9001},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type.value_or("(none)"));
    plat::PlistValue entry = NVLFunction::loadConfigPlistSource(c.type);
    ASSERT_TRUE(entry.isDictionary());
    EXPECT_EQ(entry["indexUrl"].asString(), c.url);
    auto vc = std::make_shared<MainViewController>();
    // The type has to be set before view(), because the entry is chosen while the view loads.
    vc->type = c.type;
    vc->view();
    EXPECT_EQ(vc->webServerUrl, c.url);
    EXPECT_EQ(vc->videoServerPort, c.port);
  }
}

TEST_F(ConfigTest, MissingKeysGiveAbsentFieldsAndPortZero) {
  auto vc = std::make_shared<MainViewController>();
  // Entry 2 holds nothing but a start page, which makes it the test for missing keys: text fields
  // become absent and the port becomes 0.
  vc->type = "2";
  vc->view();
  EXPECT_EQ(vc->webServerUrl, "http://127.0.0.1:1/c");
  EXPECT_FALSE(vc->uploadPicUrl.has_value());
  EXPECT_FALSE(vc->currVersion.has_value());
  EXPECT_FALSE(vc->channel.has_value());
  EXPECT_EQ(vc->videoServerPort, 0);
  // Each step replaces the previous values, also by absent ones.
  vc->type = "0";
  // Calls the step directly, since the view is already loaded and view() would not be a fresh
  // load.
  vc->viewDidLoad();
  EXPECT_EQ(vc->videoServerPort, 9000);
  EXPECT_EQ(vc->channel, "shortA");
  vc->type = "2";
  vc->viewDidLoad();
  EXPECT_FALSE(vc->uploadPicUrl.has_value());
  EXPECT_EQ(vc->channel, "shortA");  // a channel once set stays
}

TEST_F(ConfigTest, MissingOrBrokenFileGivesNoEntry) {
  // Removing the file must not stop the controller from loading; it simply ends up without
  // addresses.
  app.removeConfig();
  auto vc = controller();
  EXPECT_FALSE(vc->webServerUrl.has_value());
  EXPECT_EQ(vc->videoServerPort, 0);
  EXPECT_TRUE(NVLFunction::loadConfigPlistSource(std::nullopt).isNull());
  app.writeConfig("<dict><key>servers</key><array>");  // cut short
  EXPECT_TRUE(NVLFunction::loadConfigPlistSource(std::string("0")).isNull());
  app.writeConfig(dict({{"servers", array({})}}));  // empty table
  EXPECT_TRUE(NVLFunction::loadConfigPlistSource(std::string("0")).isNull());
}

TEST_F(ConfigTest, DefaultServerNoAsTextAndOutOfRange) {
  // The default number is accepted as text too: "1" selects the second server.
  app.writeConfig(dict({{"defaultServerNo", str("1")},
                        {"servers", array({server("http://h/a", integer(1)),
                                           server("http://h/b", integer(2))})}}));
  EXPECT_EQ(NVLFunction::loadConfigPlistSource(std::nullopt)["indexUrl"].asString(), "http://h/b");
  // With a single entry the default 5 is itself outside the table, so entry 0 is the last resort.
  // Type "3" takes the same way: it is out of range, then the default is as well.
  app.writeConfig(dict({{"defaultServerNo", integer(5)},
                        {"servers", array({server("http://h/a", integer(1))})}}));
  EXPECT_EQ(NVLFunction::loadConfigPlistSource(std::nullopt)["indexUrl"].asString(), "http://h/a");
  EXPECT_EQ(NVLFunction::loadConfigPlistSource(std::string("3"))["indexUrl"].asString(), "http://h/a");
}

TEST_F(ConfigTest, LaunchParametersTable) {
  struct Case {
    const char* url;
    const char* name;
    std::optional<std::string> value;
  };
  // Names are compared whole, so "prodtype" is not mistaken for "type". A value starts after the
  // first "=", which keeps "x=y" together. "mobileNo=" gives an empty text, whereas "type" without
  // "=" counts as absent. Anything from "#" on is left out.
  const Case cases[] = {
      {"kuvo://open?type=1&mobileNo=139", "type", "1"},
      {"kuvo://open?type=1&mobileNo=139", "mobileNo", "139"},
      {"kuvo://open?prodtype=5&type=1", "type", "1"},  // names match exactly
      {"kuvo://open?prodtype=5", "type", std::nullopt},
      {"kuvo://open?mobileNo=", "mobileNo", ""},
      {"kuvo://open?mobileNo=%2B86", "mobileNo", "%2B86"},  // not decoded
      {"kuvo://open?a=1&channel=x=y&b", "channel", "x=y"},
      {"kuvo://type=1/open", "type", std::nullopt},  // only the query counts
      {"kuvo://open?type=3#type=4", "type", "3"},
      {"kuvo://open?&&type", "type", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.name);
    EXPECT_EQ(AppDelegate::getUrlParameter(c.url, c.name), c.value);
  }
}

// Opening the app through a URL picks another server entry and fills in the passed values, but
// starts no page load. Parameters that a later URL does not carry keep their earlier values.
TEST_F(ConfigTest, LaunchURLSwitchesTheServerEntryWithoutReloading) {
  AppDelegate delegate;
  delegate.mainViewController = controller();
  MainViewController& vc = *delegate.mainViewController;
  EXPECT_EQ(vc.channel, "shortB");  // first start without a channel: the entry's short URL
  ASSERT_TRUE(delegate.openURL(plat::Application::shared(),
                               "kuvo://open?type=0&mobileNo=139&channel=web&prodCode=P1", ""));
  EXPECT_EQ(vc.type, "0");
  EXPECT_EQ(vc.webServerUrl, "http://127.0.0.1:1/a");
  EXPECT_EQ(vc.videoServerPort, 9000);
  EXPECT_EQ(vc.mobileNo, "139");
  EXPECT_EQ(vc.channel, "web");
  EXPECT_EQ(vc.prodCode, "P1");
  EXPECT_FALSE(vc.originRequest.has_value());  // nothing was loaded
  // A later launch without channel keeps it; one with prodtype= does not touch type.
  ASSERT_TRUE(delegate.openURL(plat::Application::shared(), "kuvo://open?prodtype=1", ""));
  EXPECT_EQ(vc.type, "0");
  EXPECT_EQ(vc.channel, "web");
  EXPECT_EQ(vc.mobileNo, "139");
}

TEST(MemorySize, DecidedOnFirstAppearanceFromPhysicalMemory) {
  plat::MainLoop::main().bindToCurrentThread();
  TempApp app;  // no configuration: nothing is loaded
  // The limit is 256 MiB (2 to the power of 28): one byte less gives 1, the limit itself gives 2.
  // The 8 GiB row guards against cutting the size to 32 bits, which would leave 0 and give 1.
  const std::pair<std::uint64_t, std::int32_t> cases[] = {
      {(1ull << 28) - 1, 1}, {1ull << 28, 2}, {1ull << 33, 2}};
  for (auto [bytes, expected] : cases) {
    plat::Device::setPhysicalMemory(bytes);
    auto vc = std::make_shared<MainViewController>();
    vc->beginAppearance(false);
    EXPECT_EQ(vc->memorySize, expected) << bytes;
    // One MiB would be rated 1 if it were measured again, so an unchanged 2 shows that only the
    // first appearance decides.
    plat::Device::setPhysicalMemory(1ull << 20);  // later appearances leave it
    vc->beginAppearance(false);
    EXPECT_EQ(vc->memorySize, expected);
  }
  // The memory size is set for the whole process, so it is put back for the tests that follow.
  plat::Device::reset();
}

// Absent text, empty text and pure white space are blank, and so is a JSON null. The JSON number 0
// is a value and therefore not blank.
TEST(NorvaStringUtil, BlankText) {
  EXPECT_TRUE(NorvaStringUtil::isBlankString(std::optional<std::string>()));
  EXPECT_TRUE(NorvaStringUtil::isBlankString(std::string_view(" \t\r\n ")));
  EXPECT_TRUE(NorvaStringUtil::isBlankString(std::string_view("")));
  EXPECT_FALSE(NorvaStringUtil::isBlankString(std::string_view(" x ")));
  EXPECT_TRUE(NorvaStringUtil::isBlankString(Json::Value()));
  EXPECT_FALSE(NorvaStringUtil::isBlankString(Json::Value(0)));
  EXPECT_TRUE(NorvaStringUtil::isBlankString(Json::Value("  ")));
}
