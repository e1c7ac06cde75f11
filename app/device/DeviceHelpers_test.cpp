/*
 * Tests the device helpers directly and through the bridge commands a page sends. A local site
 * serves the start page, while the clock, reachability flags, radio technology and vendor
 * identifier are set by the tests, so that each outcome can be chosen. These settings are shared
 * by the whole process, hence SetUp brings them to a known state before each fixture test. Tests
 * that need a page call makeController first; the flag table needs no fixture, because networkKind
 * depends on its arguments alone.
 */
#include <gtest/gtest.h>

#include "app/testsupport/BridgeTestPage.h"
#include "app/JavaScriptFromOC.h"
#include "app/MainViewController.h"
#include "app/testsupport/TestSupport.h"
#include "app/device/DeviceHelpersImpl.h"
#include "app/device/TextCipher.h"
#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/device/device.h"
#include "platform/foundation/json.h"
#include "platform/net/url_connection.h"
#include "platform/pasteboard/pasteboard.h"
#include "platform/reachability/radio_access.h"
#include "platform/reachability/reachability.h"
#include "platform/reachability/vendor_identifier.h"
#include "platform/security/keychain.h"
#include "platform/ui/progress_overlay.h"
#include "tools/broker_site/broker_site.h"

using namespace testsupport;
namespace r = plat::reach;

namespace {

// Has capitals and dashes, so both the lower-casing and the removal of dashes show in the expected
// id.
constexpr const char* kVendor = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    plat::MainLoop::main().bindToCurrentThread();
    clock = std::make_shared<plat::VirtualClock>();
    // With the virtual clock, delayed work does not wait for real time; a test advances the clock
    // and drains the loop.
    plat::MainLoop::main().setClock(clock);
    plat::Device::reset();
    plat::VendorIdentifier::setForTesting(std::string(kVendor));
    plat::Keychain::injectReadFailure(false);
    // Forced flags stand in for the network state of the machine that runs the tests; Reachable
    // alone maps to "wifi".
    plat::Reachability::forceFlags(r::Reachable);
    plat::TelephonyNetworkInfo::setCurrentRadioAccessTechnology(std::nullopt);
    plat::Pasteboard::general().clear();
    // When this fails, gtest skips the test body but still runs TearDown.
    ASSERT_TRUE(site.start()) << site.lastError();
    start = site.httpURL("/start");
    site.addPage("/start", "<html><body>start</body></html>");
  }
  void TearDown() override {
    // The pointer is null in tests that never call makeController, such as the device id test.
    closePage(vc.get());
    plat::Reachability::clearForcedFlags();
    plat::VendorIdentifier::setForTesting(std::nullopt);
    // The scale applies beyond this fixture; left at 0.05 it would cut the time-outs of later
    // tests.
    plat::setNetTimeoutScale(1.0);
    site.stop();
  }

  // A controller showing a recording page from the configured start address.
  void makeController(const std::string& webServer) {
    app.writeConfig(dict({{"defaultServerNo", integer(0)}, {"servers", array({server(webServer, integer(9000))})}}));
    vc = std::make_shared<MainViewController>();
    vc->view();
    // Bridge commands thus reach the same helpers object that the tests call directly.
    vc->features.device = helpers;
    showPage(*vc, recorderPage(allAnswerNames()), webServer);
  }
  // Gives the scripts the command led to, one entry each; an empty list means the bridge answered
  // nothing.
  std::vector<std::string> run(const std::string& url) { return runBridge(*vc, url); }
  // The callback's name and its arguments as the recording page got them, joined by bars, as in
  // "cb|2|WIFI|(null)".
  std::string lastReceived() { return testsupport::lastReceived(*vc); }

  // Members are destroyed in reverse order, so the controller and the helpers are released before
  // the site and the sandbox.
  TempApp app;
  broker::BrokerSite site{broker::Options{std::chrono::seconds(60), std::chrono::seconds(10), false}};
  std::string start;
  std::shared_ptr<plat::VirtualClock> clock;
  std::shared_ptr<DeviceHelpersImpl> helpers = std::make_shared<DeviceHelpersImpl>();
  std::shared_ptr<MainViewController> vc;
};

}  // namespace

TEST_F(DeviceTest, DeviceIdFirstRunAndStored) {
  // First run: the vendor identifier without dashes, lower case, kept in the keychain.
  EXPECT_FALSE(plat::Keychain::readString(" ", "uuid").has_value());
  EXPECT_EQ(DeviceHelpersImpl::deviceId(), "e621e1f8c36c495a93fc0c247a3e6e5f");
  EXPECT_EQ(plat::Keychain::readString(" ", "uuid"), std::optional<std::string>("e621e1f8c36c495a93fc0c247a3e6e5f"));
  // Later runs answer the stored id, even when the vendor identifier changed.
  plat::VendorIdentifier::setForTesting(std::string("11111111-2222-3333-4444-555555555555"));
  EXPECT_EQ(DeviceHelpersImpl::deviceId(), "e621e1f8c36c495a93fc0c247a3e6e5f");

  // A stored id with dashes is answered without them and keeps its case.
  ASSERT_TRUE(plat::Keychain::writeString(" ", "uuid", "AB12-CD34-ef56"));
  EXPECT_EQ(DeviceHelpersImpl::deviceId(), "AB12CD34ef56");
  // The item still has its dashes: reading an id does not rewrite it.
  EXPECT_EQ(plat::Keychain::readString(" ", "uuid"), std::optional<std::string>("AB12-CD34-ef56"));

  // An empty or unreadable item counts as missing: a new id is made and stored.
  ASSERT_TRUE(plat::Keychain::writeString(" ", "uuid", ""));
  EXPECT_EQ(DeviceHelpersImpl::deviceId(), "11111111222233334444555555555555");
  // The identifier is changed back first, so an id made during the read failure differs from the
  // 1111... id stored just before.
  plat::VendorIdentifier::setForTesting(std::string(kVendor));
  plat::Keychain::injectReadFailure(true);
  EXPECT_EQ(DeviceHelpersImpl::deviceId(), "e621e1f8c36c495a93fc0c247a3e6e5f");
  plat::Keychain::injectReadFailure(false);
  // With reading restored, the item turns out to hold the new id: a failed read leads to an
  // overwrite.
  EXPECT_EQ(plat::Keychain::readString(" ", "uuid"), std::optional<std::string>("e621e1f8c36c495a93fc0c247a3e6e5f"));
}

TEST(NetworkKind, TableOfFlags) {
  using T = plat::RadioAccessTechnology;
  struct Case {
    std::optional<std::uint32_t> flags;
    double version;
    std::optional<T> radio;
    const char* kind;
  };
  // The rows follow the order of the rules in networkKind. ConnectionRequired | ConnectionOnDemand
  // fails the first rule but meets the second and gives "wifi"; adding InterventionRequired blocks
  // the second as well, and "NONECONNECTED" stays.
  const Case cases[] = {
      {std::nullopt, 8.0, std::nullopt, "NONECONNECTED"},
      {r::Reachable, 8.0, std::nullopt, "wifi"},
      {r::Reachable | r::IsDirect, 6.1, std::nullopt, "wifi"},
      {0, 8.0, std::nullopt, "wifi"},  // the probe answered: no flag says a connection is needed
      {r::Reachable | r::ConnectionRequired, 8.0, std::nullopt, "NONECONNECTED"},
      {r::ConnectionRequired | r::ConnectionOnTraffic, 8.0, std::nullopt, "wifi"},
      {r::ConnectionRequired | r::ConnectionOnDemand, 8.0, std::nullopt, "wifi"},
      {r::ConnectionRequired | r::ConnectionOnDemand | r::InterventionRequired, 8.0, std::nullopt, "NONECONNECTED"},
      // Mobile data on 7 and later: the radio technology decides.
      {r::Reachable | r::IsWWAN | r::TransientConnection, 7.0, T::LTE, "4G"},
      {r::Reachable | r::IsWWAN, 8.4, T::Edge, "2G"},
      {r::Reachable | r::IsWWAN, 8.4, T::GPRS, "2G"},
      {r::Reachable | r::IsWWAN, 8.4, T::WCDMA, "3G"},
      {r::Reachable | r::IsWWAN, 8.4, T::HSDPA, "3G"},
      {r::Reachable | r::IsWWAN, 8.4, T::CDMAEVDORevB, "3G"},
      {r::Reachable | r::IsWWAN, 8.4, std::nullopt, "wifi"},  // no technology: kept
      {r::Reachable | r::IsWWAN | r::ConnectionRequired, 9.0, std::nullopt, "NONECONNECTED"},
      // Before 7: transient and reachable.
      {r::Reachable | r::IsWWAN | r::TransientConnection, 6.1, T::LTE, "3G"},
      {r::Reachable | r::IsWWAN | r::TransientConnection | r::ConnectionRequired, 6.1, std::nullopt, "2G"},
      {r::Reachable | r::IsWWAN, 6.1, std::nullopt, "wifi"},
      {r::IsWWAN | r::TransientConnection | r::ConnectionRequired, 6.1, std::nullopt, "NONECONNECTED"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceHelpersImpl::networkKind(c.flags, c.version, c.radio), c.kind)
        << "flags " << (c.flags ? std::to_string(*c.flags) : "none") << " version " << c.version;
  }
}

TEST_F(DeviceTest, NetworkTypeProbesTheStartPage) {
  makeController(start);
  // Version 8.0 selects the branch that looks at the radio technology.
  plat::Device::setSystemVersion("8.0");
  EXPECT_EQ(helpers->getNetWorkType(*vc), "wifi");
  // The one request shows that the page was really asked and the answer does not rest on the flags
  // alone.
  ASSERT_EQ(site.requestsTo("/start").size(), 1u);

  plat::Reachability::forceFlags(r::Reachable | r::IsWWAN | r::TransientConnection);
  plat::TelephonyNetworkInfo::setCurrentRadioAccessTechnology(plat::RadioAccessTechnology::LTE);
  EXPECT_EQ(helpers->getNetWorkType(*vc), "4G");
  plat::Reachability::forceFlags(std::nullopt);  // flags unreadable
  EXPECT_EQ(helpers->getNetWorkType(*vc), "NONECONNECTED");
  plat::Reachability::forceFlags(r::Reachable);

  // Any HTTP status is an answer.
  site.setFault("/start", broker::Fault::ServerError);
  // An error status still arrives as a response, and getNetWorkType looks only at whether there is
  // one.
  EXPECT_EQ(helpers->getNetWorkType(*vc), "wifi");

  // No answer at all: refused, or nothing within the (scaled) time-out.
  vc->webServerUrl = "http://127.0.0.1:" + std::to_string(broker::BrokerSite::refusedPort()) + "/start";
  EXPECT_EQ(helpers->getNetWorkType(*vc), "NONECONNECTED");
  // Scaled by 0.05, the probe's limit of 10 s becomes 0.5 s, so the hanging page fails quickly.
  plat::setNetTimeoutScale(0.05);
  vc->webServerUrl = site.httpURL("/slow");
  site.setFault("/slow", broker::Fault::Hang);
  EXPECT_EQ(helpers->getNetWorkType(*vc), "NONECONNECTED");
  // Without an address the helper answers before it builds a request.
  vc->webServerUrl.reset();
  EXPECT_EQ(helpers->getNetWorkType(*vc), "NONECONNECTED");
}

TEST_F(DeviceTest, NetInfoOfTheStartPageHost) {
  makeController(start);
  plat::Reachability::forceFlags(r::Reachable);
  DeviceHelpers::NetInfo info = helpers->getNetInfo(*vc);
  EXPECT_EQ(info.code, "2");
  EXPECT_EQ(info.kind, std::optional<std::string>("WIFI"));
  ASSERT_TRUE(helpers->hostReachability());
  // Only the host is taken from the start address, without scheme, port or path.
  EXPECT_EQ(helpers->hostReachability()->host(), "127.0.0.1");
  EXPECT_TRUE(helpers->hostReachability()->notifierRunning());

  plat::Reachability::forceFlags(r::Reachable | r::IsWWAN);
  info = helpers->getNetInfo(*vc);
  EXPECT_EQ(info.code, "1");
  EXPECT_EQ(info.kind, std::optional<std::string>("3G"));
  // ConnectionRequired without Reachable counts as not reachable; the kind is then absent, not an
  // empty text.
  plat::Reachability::forceFlags(r::ConnectionRequired);
  info = helpers->getNetInfo(*vc);
  EXPECT_EQ(info.code, "0");
  EXPECT_FALSE(info.kind.has_value());

  // Without forcing: the loopback start page is reachable over the local interface.
  plat::Reachability::clearForcedFlags();
  info = helpers->getNetInfo(*vc);
  EXPECT_EQ(info.code, "2");
}

TEST_F(DeviceTest, BridgeCommandsAnswerForReal) {
  makeController(start);
  plat::Device::setSystemVersion("8.0");
  std::string id = "e621e1f8c36c495a93fc0c247a3e6e5f";

  std::vector<std::string> got = run("objc://getDeviceInfo?cb");
  ASSERT_EQ(got.size(), 1u);
  std::string answer = lastReceived();
  // Must be fatal: it ensures that the three characters cut off below are there and are the
  // callback's name and its bar.
  ASSERT_EQ(answer.substr(0, 3), "cb|");
  std::optional<Json::Value> json = plat::parseJson(answer.substr(3));
  ASSERT_TRUE(json) << answer;
  EXPECT_EQ((*json)["apptype"].asString(), "ios");
  EXPECT_EQ((*json)["deviceId"].asString(), id);
  EXPECT_EQ((*json)["appnettype"].asString(), "wifi");
  EXPECT_EQ((*json)["appdevicetoken"].asString(), "");
  // The count makes the test fail when a field is added, which the checks by name would not
  // notice.
  EXPECT_EQ(json->size(), 4u);

  EXPECT_EQ(run("objc://getAdId"), std::vector<std::string>{"getMacAddrCallBack('" + id + "')"});
  // A missing third value reaches the page as the text "(null)".
  EXPECT_EQ(run("objc://getNetInfo?cb"), std::vector<std::string>{"cb('2','WIFI','(null)')"});
  EXPECT_EQ(lastReceived(), "cb|2|WIFI|(null)");

  std::string form = TextCipher::AESEncrypt("pass'word");
  // An apostrophe would end the quoted script argument, but only the encrypted form is sent back,
  // and its alphabet has no quotes.
  EXPECT_EQ(run("objc://AESEncryptPassword?pass'word"),
            std::vector<std::string>{"AESEncryptPasswordCallback('" + form + "')"});
  EXPECT_EQ(lastReceived(), "AESEncryptPasswordCallback|" + form);
  EXPECT_EQ(TextCipher::AESDecrypt(form), std::optional<std::string>("pass'word"));

  // The clipboard holds a mobile number in the encrypted text form; pick one whose form
  // uses the substituted characters, which must decode as well.
  std::string mobile, mobileForm;
  // The key is fixed and encryption has no random part, so the search stops at the same number on
  // every run.
  for (long long n = 13900000000LL; n < 13900000400LL; ++n) {
    std::string f = TextCipher::AESEncrypt(std::to_string(n));
    if (f.find_first_of("._") != std::string::npos) {
      mobile = std::to_string(n);
      mobileForm = f;
      break;
    }
  }
  ASSERT_FALSE(mobile.empty());
  plat::Pasteboard::general().setString(mobileForm);
  EXPECT_EQ(run("objc://getClipMobile"), std::vector<std::string>{"getClipMobileCallback('" + mobile + "');"});
  plat::Pasteboard::general().setString(TextCipher::AESEncrypt("not a number"));
  // This text decrypts but is no mobile number, while "garbage" below is not a valid form; both
  // end without a callback.
  EXPECT_TRUE(run("objc://getClipMobile").empty());
  plat::Pasteboard::general().setString("garbage");
  EXPECT_TRUE(run("objc://getClipMobile").empty());

  // copy2Clipboard: 0.9 s later the text is on the clipboard and the toast is shown.
  EXPECT_TRUE(run("objc://copy2Clipboard?hello").empty());
  // The clipboard still holds the earlier text, which shows that the command only schedules the
  // copy.
  EXPECT_EQ(plat::Pasteboard::general().string(), std::optional<std::string>("garbage"));
  clock->advance(std::chrono::milliseconds(900));
  // Advancing the clock makes the copy due; draining the loop then runs it.
  plat::MainLoop::main().drain();
  EXPECT_EQ(plat::Pasteboard::general().string(), std::optional<std::string>("hello"));
  bool toast = false;
  for (auto* o : plat::ProgressOverlay::overlaysIn(vc->view().get())) {
    if (o->mode == plat::ProgressOverlay::Mode::Text && o->labelText == "复制成功") toast = true;
  }
  EXPECT_TRUE(toast);
}

// A callback name the bridge refuses, one the page does not define, or none at all leaves
// nothing to answer: no device id is made and the network is not probed.
TEST_F(DeviceTest, DeviceInfoForARefusedNameDoesNothing) {
  makeController(start);
  plat::Device::setSystemVersion("8.0");
  // The requests are compared with this baseline, so those made while the page was set up do not
  // count.
  const size_t probes = site.requestsTo("/start").size();
  // The names have characters outside an identifier, an empty part between dots, a leading digit,
  // nothing at all, a function the page lacks, and a function that belongs to the browser and not
  // to the page.
  for (const char* url : {"objc://getDeviceInfo?alert(1)", "objc://getDeviceInfo?a;b", "objc://getDeviceInfo?a..b",
                          "objc://getDeviceInfo?1cb", "objc://getDeviceInfo?", "objc://getDeviceInfo?notDefined",
                          "objc://getDeviceInfo?setTimeout"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(run(url).empty());
  }
  EXPECT_EQ(site.requestsTo("/start").size(), probes);
  // deviceId() stores an id on first use, so the missing item shows that it was not called.
  EXPECT_FALSE(plat::Keychain::contains(" ", "uuid"));

  // A name it takes: the probe runs and the id is made.
  EXPECT_EQ(run("objc://getDeviceInfo?cb").size(), 1u);
  // An accepted name costs exactly one probe.
  EXPECT_EQ(site.requestsTo("/start").size(), probes + 1);
  EXPECT_TRUE(plat::Keychain::contains(" ", "uuid"));
}
