/*
 * Runs the location feature against a local geocoding server and a simulated location manager.
 * SetUp starts the server, trusts its certificate and opens the once guard; start then writes the
 * settings and builds a controller with a recording page and a new feature. The tests inject
 * positions or errors, run the main loop until the answer is handled, and check the controller's
 * values, the visible alerts, the server's recorded queries and what the page received. TearDown
 * puts back the trust, time-out, location service and locale settings, which outlast a single
 * test.
 */
#include "app/location/LocationFeature.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include "app/JavaScriptFromOC.h"
#include "app/MainViewController.h"
#include "app/testsupport/BridgeTestPage.h"
#include "app/testsupport/TestSupport.h"
#include "platform/core/main_loop.h"
#include "platform/device/device.h"
#include "platform/location/location_manager.h"
#include "platform/net/server_trust.h"
#include "platform/net/url_connection.h"
#include "platform/ui/alert_view.h"
#include "tools/geocoder/geocoder.h"

using namespace std::chrono_literals;
namespace ts = testsupport;

namespace {

constexpr const char* kStart = "http://127.0.0.1:1/start";
constexpr const char* kRetryMessage = "网络异常，无法定位您可以选择重新连接来定位";

class LocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ts::resetMainThread();
    geocoder::Options o;
    o.hangLimit = 5s;
    peer = std::make_unique<geocoder::Geocoder>(o);
    ASSERT_TRUE(peer->start()) << peer->lastError();
    peer->setAddress("P1", "C1");
    // Without this the HTTPS requests to the peer's normal endpoint would fail like those to the
    // untrusted one.
    plat::TrustSettings::setCABundlePath(peer->caFile().string());
    // The guard belongs to the process; left closed by an earlier test, it would suppress the
    // first request here.
    LocationFeature::resetOnceGuardForTesting();
    plat::LocationManager::setLocationServicesEnabled(true);
    plat::Device::setSystemVersion("8.0");
  }
  void TearDown() override {
    JavaScriptFromOC::resetForTesting();
    // The web view holds the controller as its delegate, so the link is cut before the controller
    // goes. vc is null when setup stopped early.
    if (vc && vc->myWebView) vc->myWebView->setDelegate(nullptr);
    feature.reset();
    peer->stop();
    plat::TrustSettings::setCABundlePath(std::nullopt);
    plat::setNetTimeoutScale(1.0);
    plat::LocationManager::setLocationServicesEnabled(true);
    // Repeated here because a failed ASSERT leaves the locale test before its own reset.
    std::setlocale(LC_ALL, "C");
  }

  // The controller with a recorder page, its location feature set up against `endpoint`.
  void start(const std::string& endpoint) {
    // Tests with several rounds call start again. Each call replaces the controller and the
    // feature, so requestsSent and answersHandled begin at 0.
    JavaScriptFromOC::resetForTesting();
    // Written before initLocationManager, which reads the endpoint and key from it.
    app.writeConfig(ts::dict({{"defaultServerNo", ts::integer(0)},
                              {"geocoderUrl", ts::str(endpoint)},
                              {"geocoderKey", ts::str("K")},
                              {"servers", ts::array({ts::server(kStart, ts::integer(9000))})}}));
    vc = std::make_shared<MainViewController>();
    vc->view();
    vc->myWebView = std::make_shared<plat::WebView>();
    vc->myWebView->setDelegate(vc.get());
    vc->myWebView->loadHTMLString(ts::recorderPage({"selectNearby"}), kStart);
    // Lets the page finish loading before the feature is attached.
    plat::MainLoop::main().drain();
    feature = std::make_shared<LocationFeature>();
    // The controller and the fixture share one feature, so bridge calls and direct calls act on
    // the same state.
    vc->features.location = feature;
    feature->initLocationManager(*vc);
  }

  // Waits until the feature has handled `n` answers in all.
  bool handled(int n) {
    return plat::MainLoop::main().runUntil([&] { return feature->answersHandled() >= n; }, 15s);
  }
  // Asks over the bridge as the page would and returns what the page received, in the form
  // "selectNearby|lat,lon|province|city"; empty when the bridge produced nothing.
  std::string nearby() {
    auto out = ts::runBridge(*vc, "objc://nearbyBranch");
    return out.empty() ? std::string() : ts::lastReceived(*vc);
  }
  std::vector<std::shared_ptr<plat::AlertView>> alerts() { return plat::Alerts::visible(); }

  // Declared first and so destroyed last: the feature, the controller and the peer go before the
  // temporary app.
  ts::TempApp app;
  std::unique_ptr<geocoder::Geocoder> peer;
  std::shared_ptr<MainViewController> vc;
  std::shared_ptr<LocationFeature> feature;
};

TEST_F(LocationTest, TheFirstPositionIsGeocodedOnceWithTheExactQueryInAnyLocale) {
  for (const char* locale : {"C", "de_DE.UTF-8"}) {
    SCOPED_TRACE(locale);
    if (std::string(locale) != "C") {
      ASSERT_NE(std::setlocale(LC_ALL, locale), nullptr) << "locale missing: run scripts/install-deps.sh";
      char buf[16];
      std::snprintf(buf, sizeof buf, "%.1f", 1.5);
      ASSERT_STREQ(buf, "1,5");  // the locale really writes a decimal comma
    }
    // SetUp opened the guard for one round only; the second locale needs it open again.
    LocationFeature::resetOnceGuardForTesting();
    peer->clearQueries();
    start(peer->endpoint());
    plat::LocationManager::inject(31.2, 121.5);
    ASSERT_TRUE(handled(1));
    ASSERT_EQ(peer->queries().size(), 1u);
    EXPECT_EQ(peer->queries()[0].path, "/geocoder/v2/");
    // Under the German locale, printf-style formatting would give "31,200000" here and break the
    // pair apart.
    EXPECT_EQ(peer->queries()[0].query, "ak=K&location=31.200000,121.500000&output=json&pois=0");
    EXPECT_EQ(nearby(), "selectNearby|31.200000,121.500000|P1|C1");

    // A later position only moves the values.
    plat::LocationManager::inject(30.0, 120.25);
    plat::MainLoop::main().drain();
    // The guard is closed, so the second position sends nothing, and P1 and C1 remain beside the
    // new coordinates.
    EXPECT_EQ(feature->requestsSent(), 1);
    EXPECT_EQ(vc->latitudeValue, 30.0);
    EXPECT_EQ(nearby(), "selectNearby|30.000000,120.250000|P1|C1");
    EXPECT_TRUE(alerts().empty());
    std::setlocale(LC_ALL, "C");
  }
  // The queries were cleared at the start of each round, so this counts the last round alone.
  EXPECT_EQ(peer->queries().size(), 1u);
}

TEST_F(LocationTest, OnlyAWellFormedAnswerChangesProvinceAndCity) {
  start(peer->endpoint());
  // 70 KiB is 71680 bytes, above the limit of 65536. The padded answer is otherwise valid, so its
  // size alone must get it rejected.
  const std::string pad(70 * 1024, 'x');
  struct Row {
    const char* name;
    std::optional<std::string> body;  // nothing: the fault below
    geocoder::Fault fault;
    bool applies;
  };
  const Row rows[] = {
      {"valid", geocoder::Geocoder::addressAnswer("P1", "C1"), geocoder::Fault::None, true},
      {"status as text", std::string(R"({"status":"0","result":{"addressComponent":{"province":"P1","city":"C1"}}})"),
       geocoder::Fault::None, true},
      {"status 1", std::nullopt, geocoder::Fault::Status1, false},
      {"not JSON", std::nullopt, geocoder::Fault::NonJson, false},
      {"an array", std::string("[]"), geocoder::Fault::None, false},
      {"result an array", std::string(R"({"status":0,"result":[]})"), geocoder::Fault::None, false},
      {"component an array", std::string(R"({"status":0,"result":{"addressComponent":[]}})"),
       geocoder::Fault::None, false},
      {"province a number", std::string(R"({"status":0,"result":{"addressComponent":{"province":5,"city":"C1"}}})"),
       geocoder::Fault::None, false},
      {"no status", std::string(R"({"result":{"addressComponent":{"province":"P1","city":"C1"}}})"),
       geocoder::Fault::None, false},
      {"status text not a number",
       std::string(R"({"status":"0x","result":{"addressComponent":{"province":"P1","city":"C1"}}})"),
       geocoder::Fault::None, false},
      {"no result", std::string(R"({"status":0})"), geocoder::Fault::None, false},
      {"70 KiB", std::string(R"({"status":0,"result":{"addressComponent":{"province":"P1","city":"C1"}},"pad":")") +
                     pad + "\"}",
       geocoder::Fault::None, false},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Set anew for each row; otherwise P1 and C1 from an accepted row would hide a missing or a
    // wrong update.
    vc->province = "P0";
    vc->city = "C0";
    peer->setBody(r.body);
    peer->setFault(r.fault);
    // Called directly, since the once guard would let only one of the rows through.
    feature->locationInfo(feature->requestURL());
    ASSERT_TRUE(handled(++n));
    EXPECT_EQ(vc->province, r.applies ? "P1" : "P0");
    EXPECT_EQ(vc->city, r.applies ? "C1" : "C0");
    // A bad answer is dropped quietly, unlike a failed request, which brings up the retry alert.
    EXPECT_TRUE(alerts().empty());
  }
}

TEST_F(LocationTest, AFailedRequestOffersARetryWithTheLatestPosition) {
  plat::setNetTimeoutScale(0.05);  // the 10 s time-out becomes 0.5 s
  start(peer->endpoint());
  peer->setFault(geocoder::Fault::Hang);
  plat::LocationManager::inject(31.2, 121.5);
  // A time-out counts as a handled answer as well.
  ASSERT_TRUE(handled(1));
  ASSERT_EQ(alerts().size(), 1u);
  auto alert = alerts()[0];
  EXPECT_EQ(alert->title(), "温馨提示");
  EXPECT_EQ(alert->message(), kRetryMessage);
  EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"确定", "取消"}));
  EXPECT_FALSE(vc->province);

  // Sends no request, but moves the coordinates that the retry has to pick up.
  plat::LocationManager::inject(30.5, 120.5);
  plat::MainLoop::main().drain();
  // The peer must answer again before the tap, because the tap sends the request.
  peer->setFault(geocoder::Fault::None);
  peer->clearQueries();
  ASSERT_TRUE(alert->tap(0));  // 确定
  ASSERT_TRUE(handled(2));
  ASSERT_EQ(peer->queries().size(), 1u);
  // Shows the second position: the URL is built at the tap and not reused from the failed request.
  EXPECT_EQ(peer->queries()[0].query, "ak=K&location=30.500000,120.500000&output=json&pois=0");
  EXPECT_EQ(vc->province, "P1");
  EXPECT_TRUE(alerts().empty());
}

TEST_F(LocationTest, AnUntrustedCertificateFailsAndCancelSendsNothing) {
  start(peer->untrustedEndpoint());
  plat::LocationManager::inject(31.2, 121.5);
  ASSERT_TRUE(handled(1));
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0]->message(), kRetryMessage);
  EXPECT_FALSE(vc->province);
  const std::size_t seen = peer->queries().size();  // the handshake fails before a request
  ASSERT_TRUE(alerts()[0]->tap(1));                 // 取消
  plat::MainLoop::main().drain();
  // Still the first request only; index 1 closes the alert without sending.
  EXPECT_EQ(feature->requestsSent(), 1);
  EXPECT_EQ(peer->queries().size(), seen);
  EXPECT_TRUE(alerts().empty());
}

TEST_F(LocationTest, LocationErrorsStopUpdatesUntilThePageStartsThemAgain) {
  start(peer->endpoint());
  // Network stands for the codes without a text of their own, which share the last message.
  const std::pair<int, const char*> rows[] = {
      {plat::locerr::LocationUnknown, "无法获取当前的位置"},
      {plat::locerr::Denied, "请您在设置->隐私->定位服务选项中打开该应用的定位权限"},
      {plat::locerr::Network, "未知错误的发生"},
  };
  // Raised by one per row, so each accepted position differs from the one before and a lost update
  // shows.
  double lat = 10;
  for (const auto& [code, message] : rows) {
    SCOPED_TRACE(code);
    plat::LocationManager::injectError(code);
    plat::MainLoop::main().drain();
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0]->title(), "温馨提示");
    EXPECT_EQ(alerts()[0]->message(), message);
    EXPECT_EQ(alerts()[0]->buttonTitles(), std::vector<std::string>{"确定"});
    alerts()[0]->tap(0);
    EXPECT_FALSE(feature->manager()->isUpdating());
    const double before = vc->latitudeValue;
    // Injected while the manager is stopped, so the controller's latitude must not move.
    plat::LocationManager::inject(lat, 100);
    plat::MainLoop::main().drain();
    EXPECT_EQ(vc->latitudeValue, before);
    // The bridge reaches the manager through the controller's handle; the same object must then
    // report that it is updating.
    ts::runBridge(*vc, "objc://startUpdatingLocation");
    EXPECT_TRUE(feature->manager()->isUpdating());
    plat::LocationManager::inject(lat, 100);
    plat::MainLoop::main().drain();
    EXPECT_EQ(vc->latitudeValue, lat);
    lat += 1;
  }
  ts::runBridge(*vc, "objc://stopUpdatingLocation");
  EXPECT_FALSE(feature->manager()->isUpdating());
}

TEST_F(LocationTest, ServicesOffShowOneAlertAndMakeNoManager) {
  // Must come before start, which checks the services while setting up the feature.
  plat::LocationManager::setLocationServicesEnabled(false);
  start(peer->endpoint());
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0]->message(), "您的设备不支持定位功能或定位功能关闭，将不能为您推荐最近的营业部。");
  EXPECT_EQ(alerts()[0]->buttonTitles(), std::vector<std::string>{"确定"});
  // Setup returns after the alert, so neither the controller nor the feature gets a manager, and
  // the position injected below finds no receiver.
  EXPECT_FALSE(vc->locationManager);
  EXPECT_FALSE(feature->manager());
  EXPECT_EQ(plat::LocationManager::liveManagers(), 0u);
  plat::LocationManager::inject(31.2, 121.5);
  plat::MainLoop::main().drain();
  EXPECT_EQ(peer->queries().size(), 0u);
}

TEST_F(LocationTest, AuthorisationIsAskedOnlyOnPhonesFromVersion8) {
  using A = plat::AuthorizationRequest;
  struct Row {
    plat::UserInterfaceIdiom idiom;
    const char* version;
    std::vector<A> asked;
  };
  // The 7.1 row fails on the version alone and the Pad row on the device kind alone, so both
  // conditions are covered. The order of the requests is compared too.
  const Row rows[] = {
      {plat::UserInterfaceIdiom::Phone, "8.0", {A::WhenInUse, A::Always}},
      {plat::UserInterfaceIdiom::Phone, "9.3", {A::WhenInUse, A::Always}},
      {plat::UserInterfaceIdiom::Phone, "7.1", {}},
      {plat::UserInterfaceIdiom::Pad, "8.0", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.version);
    plat::Device::setUserInterfaceIdiom(r.idiom);
    plat::Device::setSystemVersion(r.version);
    // A new feature for each row is needed, because an existing manager is never set up again.
    start(peer->endpoint());
    ASSERT_TRUE(feature->manager());
    EXPECT_EQ(feature->manager()->authorizationRequests(), r.asked);
    EXPECT_EQ(feature->manager()->desiredAccuracy(), plat::kLocationAccuracyBest);
    EXPECT_EQ(feature->manager()->distanceFilter(), 10);
    // Updates start even where no authorisation was requested.
    EXPECT_TRUE(feature->manager()->isUpdating());
    EXPECT_TRUE(vc->locationManager);
  }
}

TEST_F(LocationTest, TextsFromTheServiceReachThePageEscaped) {
  // A quote or backslash put unescaped into a script string would end it or change it, and the
  // rest of the city text would then run as code.
  peer->setAddress("P'1\\", "C');alert(1);//");
  start(peer->endpoint());
  plat::LocationManager::inject(31.2, 121.5);
  ASSERT_TRUE(handled(1));
  // The page gets both texts back character for character.
  EXPECT_EQ(nearby(), "selectNearby|31.200000,121.500000|P'1\\|C');alert(1);//");
}

TEST(GeocoderRequest, CoordinatesAreWrittenWithSixDecimals) {
  // Rounding happens at the sixth decimal, so 179.9999996 becomes 180.000000; -0.5 keeps its sign
  // and leading zero.
  EXPECT_EQ(geocoderRequestURL("https://h/geocoder/v2/", "K", -0.5, 179.9999996),
            "https://h/geocoder/v2/?ak=K&location=-0.500000,180.000000&output=json&pois=0");
  EXPECT_EQ(geocoderRequestURL("https://h/g?x=1", "K", 1, 2), "https://h/g?x=1&ak=K&location=1.000000,2.000000&output=json&pois=0");
}

}  // namespace
