/*
 * Drives the real application delegate and web container against a local broker site, checking
 * which navigations pass, when the https pre-flight runs and which pages may command the bridge. A
 * test writes its configuration first, then launches, because the launch already loads the start
 * page from it. Loads, pre-flights and dialogs finish on the main loop, so the tests pump it until
 * a condition holds before they check results. The application object, cookies, alerts, bridge and
 * CA path are shared by the whole process, which is why teardown resets them.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/AppDelegate.h"
#include "app/AppLog.h"
#include "app/testsupport/BridgeTestPage.h"
#include "app/JavaScriptFromOC.h"
#include "app/testsupport/TestSupport.h"
#include "platform/core/main_loop.h"
#include "platform/device/application.h"
#include "platform/device/device.h"
#include "platform/net/cookie_storage.h"
#include "platform/net/server_trust.h"
#include "platform/ui/alert_view.h"
#include "tools/broker_site/broker_site.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

// Owns the broker site and the temporary configuration; the delegate is only borrowed from the
// application object. Teardown runs even after a failed set-up, so it copes with a launch that
// never happened.
class WebContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetMainThread();
    broker::Options options;
    options.idleTimeout = 30s;
    options.hangLimit = 2s;
    site = std::make_unique<broker::BrokerSite>(options);
    // A fatal failure here leaves SetUp at once and skips the test body, so no test runs against a
    // site that did not start.
    ASSERT_TRUE(site->start()) << site->lastError();
    // The https tests need the site's own CA file here; without it the certificate would not
    // verify and no pre-flight could succeed.
    plat::TrustSettings::setCABundlePath(site->caFile().string());
    site->addPage("/start", recorderPage({"cb"}));
  }
  // Loading stops first, while the web view can still be reached through the delegate. The
  // delegate pointer must not be used once the application has been reset.
  void TearDown() override {
    // The pointer is null when a test never launched, or when it reset the application itself and
    // cleared the pointer.
    if (delegate && delegate->mainViewController && delegate->mainViewController->myWebView)
      delegate->mainViewController->myWebView->stopLoading();
    JavaScriptFromOC::resetForTesting();
    plat::Application::shared().reset();
    site->stop();
    plat::TrustSettings::setCABundlePath(std::nullopt);
  }
  // Writes a list with a single server at index 0, which is also the default, so the next launch
  // picks startURL.
  void configure(const std::string& startURL) {
    app.writeConfig(dict({{"defaultServerNo", integer(0)},
                          {"servers", array({server(startURL, integer(9000))})}}));
  }
  MainViewController& launch() {
    // The raw pointer is taken before the move, because the application object owns the delegate
    // afterwards.
    auto d = std::make_unique<AppDelegate>();
    delegate = d.get();
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a reference cannot do.
    EXPECT_TRUE(plat::Application::shared().launch(std::move(d)));
    return *delegate->mainViewController;
  }
  // The ten-second bound turns a load that never finishes into a failed assertion instead of a
  // hanging test.
  bool runUntil(const std::function<bool()>& pred) {
    return plat::MainLoop::main().runUntil(pred, 10s);
  }
  // The page counts as shown once its host view sits directly in the controller's view. The host
  // may still be null before the first finished load.
  bool pageShown(MainViewController& vc) {
    return vc.webViewHost && vc.webViewHost->superview() == vc.view().get();
  }

  // Declared first and so destroyed last, after the site.
  TempApp app;
  std::unique_ptr<broker::BrokerSite> site;
  AppDelegate* delegate = nullptr;
};

}  // namespace

// Calls the navigation check directly with a made-up initiator, so the decision for each row is
// tested without loading the address. The start page is shown first, which gives the check a
// broker origin to compare with.
TEST_F(WebContainerTest, NavigationCheckTable) {
  configure(site->httpURL("/start"));
  MainViewController& vc = launch();
  ASSERT_TRUE(runUntil([&] { return pageShown(vc); }));
  const std::string broker = site->httpURL("/start");
  // Same server, scheme and port as the broker page; only the host name differs, and that alone
  // makes it foreign.
  const std::string foreign = "http://localhost:" + std::to_string(site->httpPort()) + "/start";
  // The two results are separate: a refused navigation may still have started a pre-flight, as the
  // first row expects.
  struct Case {
    std::string url;
    std::string initiator;
    bool authed;
    bool allowed;
    bool preflight;
  };
  // The first and third rows hold the same https address: before authed it is refused and starts a
  // pre-flight, afterwards it passes without one. Both objc rows are refused as navigations,
  // whoever asks, since a command is no page to load. In a tel number an escape is not accepted,
  // not even %2B for a plus sign.
  const Case cases[] = {
      {site->httpsURL("/x"), broker, false, false, true},
      {"HTTPS://127.0.0.1:" + std::to_string(site->httpsPort()) + "/x", broker, false, true, false},
      {site->httpsURL("/x"), broker, true, true, false},
      {"objc://getVersionCode?cb", broker, false, false, false},
      {"objc://noSuchCommand", foreign, true, false, false},
      {site->httpURL("/y"), broker, false, true, false},
      {site->httpURL("/y"), foreign, false, true, false},
      {"about:blank", broker, false, true, false},
      // Only a dialable number of the broker's page or of the application leaves it.
      {"tel:123", broker, false, true, false},
      {"tel:+86-10,086;1*2#", "", false, true, false},
      {"tel:123", foreign, false, false, false},
      {"tel:12a", broker, false, false, false},
      {"tel:", broker, false, false, false},
      {"tel:%2B1", broker, false, false, false},
      {"TEL:123", broker, false, false, false},
      {"sms:123", broker, false, false, false},
      {"file:///etc/passwd", broker, false, false, false},
      {"data:text/html,hi", broker, false, false, false},
      {"kuvo://open?type=1", broker, false, false, false},
      {"OBJC://getVersionCode?cb", broker, false, false, false},
      {"javascript:alert(1)", broker, false, false, false},
      {"mailto:a@b.example", broker, false, false, false},
      {"no-scheme", broker, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " from " + c.initiator);
    // Set by hand for each row, so no row depends on what an earlier one left behind.
    vc.authed = c.authed;
    // Ends the pre-flight of an earlier row, so that it does not run on into this one.
    if (vc.preflightConnection()) vc.preflightConnection()->cancel();
    // A cancelled connection may still be held by the controller, so a new pre-flight is
    // recognised by a changed pointer and not by a non-null one.
    const plat::URLConnection* before = vc.preflightConnection().get();
    EXPECT_EQ(vc.shouldStartLoad(*vc.myWebView, plat::URLRequest(c.url),
                                 plat::NavigationType::LinkClicked, c.initiator),
              c.allowed);
    bool started = vc.preflightConnection() && vc.preflightConnection().get() != before;
    EXPECT_EQ(started, c.preflight);
  }
  if (vc.preflightConnection()) vc.preflightConnection()->cancel();
  // Some tel rows were allowed, yet nothing was opened: the check only decides, and handing the
  // number to the system is a separate step.
  EXPECT_TRUE(plat::Application::shared().openedExternalURLs().empty());
}

// Follows a plain http start from the splash to the shown page, then makes the first https
// navigation. The pre-flight sets authed, but the container returns to the start page instead of
// going on to the requested one.
TEST_F(WebContainerTest, HttpStartPageLoadsWithoutPreflightAndSetsUpTheContainer) {
  configure(site->httpURL("/start"));
  MainViewController& vc = launch();
  EXPECT_EQ(delegate->window->rootViewController().get(), &vc);
  EXPECT_TRUE(vc.imgView);  // the splash until the first finished load
  // Checked before the loop is pumped: launching alone does not show the page.
  EXPECT_FALSE(pageShown(vc));
  ASSERT_TRUE(runUntil([&] { return pageShown(vc); }));
  EXPECT_FALSE(vc.imgView);
  EXPECT_FALSE(vc.authed);
  EXPECT_EQ(vc.myWebView->mainDocumentURL(), site->httpURL("/start"));
  // The page area starts 20 points down and ends at 568 (20 + 548), and the web view fills exactly
  // that rectangle.
  EXPECT_EQ(vc.viewCGRect, (plat::Rect{0, 20, 320, 548}));
  EXPECT_EQ(vc.myWebView->frame(), vc.viewCGRect);
  EXPECT_TRUE(vc.myWebView->scalesPageToFit());
  EXPECT_FALSE(vc.myWebView->scrollViewBounces());
  EXPECT_FALSE(vc.myWebView->hackishlyHidesInputAccessoryView());
  EXPECT_GE(vc.myWebView->longPressRecognizerCount(), 1u);
  ASSERT_TRUE(vc.view()->backgroundColor().has_value());
  EXPECT_EQ(*vc.view()->backgroundColor(), (plat::Color{0, 122.0 / 255.0, 1.0, 1.0}));
  // Looks for the script anywhere in the journal, so other scripts may run before or after it.
  bool selectionOff = false;
  for (const auto& r : vc.myWebView->journal())
    if (r.script == "document.documentElement.style.webkitUserSelect=\"none\";") selectionOff = true;
  EXPECT_TRUE(selectionOff);
  // The start request: default cache policy, 20 seconds.
  ASSERT_TRUE(vc.originRequest.has_value());
  EXPECT_EQ(vc.originRequest->timeoutInterval, 20.0);
  EXPECT_EQ(vc.originRequest->cachePolicy, plat::URLRequestCachePolicy::UseProtocolCachePolicy);
  // Every request carries the registered user agent.
  auto reqs = site->requestsTo("/start");
  ASSERT_FALSE(reqs.empty());
  std::string agent = reqs.back().header("User-Agent");
  // The suffix is 7 characters long, so a distance of 7 from its last occurrence to the end means
  // the agent ends with it. If it were missing, npos would wrap the difference to size + 1, which
  // is 7 only for a six-character agent.
  EXPECT_EQ(agent.size() - agent.rfind(" nvlsdk"), 7u) << agent;

  // The first https navigation runs the pre-flight, then shows the start page again.
  site->addPage("/secure", recorderPage({"cb"}));
  // The start page has been requested already, so its reload shows only as growth over this count.
  size_t startLoads = site->requestsTo("/start").size();
  vc.myWebView->loadRequest(plat::URLRequest(site->httpsURL("/secure")));
  // Both conditions are needed: authed tells that the pre-flight succeeded, the extra request that
  // the start page was asked for again.
  ASSERT_TRUE(runUntil([&] { return vc.authed && site->requestsTo("/start").size() > startLoads; }));
  EXPECT_TRUE(site->requestsTo("/secure").size() >= 1u);  // the pre-flight itself
  EXPECT_EQ(vc.loadFailureDialogCount(), 0);
}

// With an https start address the first load is held back, the pre-flight fetches the same
// address, and the page is then loaded for real. That makes at least two requests for one shown
// page.
TEST_F(WebContainerTest, HttpsStartPageWithValidCertificateLoadsAfterThePreflight) {
  configure(site->httpsURL("/start"));
  MainViewController& vc = launch();
  ASSERT_TRUE(runUntil([&] { return vc.authed && pageShown(vc); }));
  EXPECT_EQ(vc.myWebView->mainDocumentURL(), site->httpsURL("/start"));
  EXPECT_GE(site->requestsTo("/start").size(), 2u);  // pre-flight and page
  EXPECT_EQ(vc.loadFailureDialogCount(), 0);
  EXPECT_EQ(plat::Alerts::top(), nullptr);
  // The bridge answers the page that came over TLS.
  vc.myWebView->evaluateJavaScript("location.href='objc://getVersionCode?cb';");
  // Lets the queued navigation and the bridge's answer run before the page's record is read.
  plat::MainLoop::main().drain();
  // The recorder page keeps the callback's name and arguments in got; the length test gives an
  // empty text instead of a script error when no call came. The last field is the version of the
  // configured server entry.
  EXPECT_EQ(vc.myWebView->evaluateInFrame(0, "got.length ? got[0].join('|') : ''"), "cb|2|1.0");
}

// Runs the same dialog sequence for two certificate faults: an unknown issuer, and a certificate
// made for another host. Neither may set authed or show the page.
TEST_F(WebContainerTest, UntrustedOrWrongHostCertificateShowsTheDialog) {
  for (bool wrongHost : {false, true}) {
    SCOPED_TRACE(wrongHost ? "wrong host" : "unknown CA");
    plat::Alerts::clear();
    configure(wrongHost ? site->wrongHostURL("/start") : site->untrustedURL("/start"));
    MainViewController& vc = launch();
    // The dialog appears only when the pre-flight has failed, which happens on the main loop after
    // the launch has returned.
    ASSERT_TRUE(runUntil([&] { return plat::Alerts::top() != nullptr; }));
    auto alert = plat::Alerts::top();
    EXPECT_EQ(alert->title(), "温馨提示");
    EXPECT_EQ(alert->message(), "加载数据异常，请检查数据网络");
    EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"返回", "重试"}));
    EXPECT_FALSE(vc.authed);
    EXPECT_FALSE(pageShown(vc));
    // "重试" loads the start page again: one more pre-flight, one more dialog.
    ASSERT_TRUE(alert->tap(1));
    // The count adds up over the controller's life: 1 after the launch, 2 after the retry, 3 after
    // quitting.
    ASSERT_TRUE(runUntil([&] { return vc.loadFailureDialogCount() == 2; }));
    EXPECT_FALSE(vc.authed);
    // "返回" quits: cookies go, the start page is tried again.
    plat::HTTPCookie cookie;
    // The cookie is there only to prove that quitting empties the store.
    cookie.name = "k";
    cookie.value = "v";
    cookie.domain = "127.0.0.1";
    plat::HTTPCookieStorage::shared().setCookie(cookie);
    // Fetches the top dialog again, because the one held in alert was already answered by the
    // retry.
    ASSERT_TRUE(plat::Alerts::top()->tap(0));
    // Checked without pumping the loop, so the cookies must be gone by the time the tap returns.
    EXPECT_TRUE(plat::HTTPCookieStorage::shared().cookies().empty());
    ASSERT_TRUE(runUntil([&] { return vc.loadFailureDialogCount() == 3; }));
    EXPECT_FALSE(vc.authed);
    // The second round launches again within the same test, so this round's application and bridge
    // state has to go first.
    plat::Application::shared().reset();
    // The reset ended the delegate's use; a stale pointer here would be followed by TearDown.
    delegate = nullptr;
    JavaScriptFromOC::resetForTesting();
  }
}

// Switches from an https server to an http one through the bridge, and checks which values follow
// the new entry.
TEST_F(WebContainerTest, ReloadModelViewSwitchesServerAndClearsAuthed) {
  site->addPage("/second", recorderPage({"cb"}));
  // The entries differ in port, version and videoAndAlbum, so the checks at the end can tell which
  // of them the reload took over: port and version come from entry 1, videoAndAlbum still from
  // entry 0.
  app.writeConfig(dict({{"defaultServerNo", integer(0)},
                        {"servers", array({server(site->httpsURL("/start"), integer(1), "s", "1.0",
                                                  {{"videoAndAlbum", str("1")}}),
                                           server(site->httpURL("/second"), integer(2), "s", "2.0",
                                                  {{"videoAndAlbum", str("0")}})})}}));
  MainViewController& vc = launch();
  ASSERT_TRUE(runUntil([&] { return vc.authed && pageShown(vc); }));
  vc.myWebView->evaluateJavaScript("location.href='objc://reloadModelView$?1';");
  // The address alone could match while the page is still loading, so the end of the load is
  // awaited too.
  ASSERT_TRUE(runUntil([&] {
    return vc.myWebView->mainDocumentURL() == site->httpURL("/second") && !vc.myWebView->isLoading();
  }));
  // The pre-flight result belonged to the https server and must not carry over to the next one.
  EXPECT_FALSE(vc.authed);
  EXPECT_EQ(vc.type, "1");
  EXPECT_EQ(vc.videoServerPort, 2);
  EXPECT_EQ(vc.currVersion, "2.0");
  EXPECT_EQ(vc.videoAndAblum, "1");  // left from the last configuration step
}

// Starts the application by its URL scheme, with type=1 naming the second entry although the
// default is 0.
TEST_F(WebContainerTest, ColdLaunchThroughTheURLSchemeShowsTheSelectedServersStartPage) {
  site->addPage("/second", recorderPage({"cb"}));
  app.writeConfig(dict({{"defaultServerNo", integer(0)},
                        {"servers", array({server(site->httpURL("/start"), integer(1)),
                                           server(site->httpURL("/second"), integer(2))})}}));
  // Has to be set before launch(), which is when the launch parameters are read.
  plat::Application::shared().setLaunchURL("kuvo://open?type=1&mobileNo=139");
  MainViewController& vc = launch();
  // The launch parameters are taken before the first appearance loads the start page.
  ASSERT_TRUE(vc.originRequest.has_value());
  EXPECT_EQ(vc.originRequest->url, site->httpURL("/second"));
  EXPECT_EQ(vc.mobileNo, "139");
  ASSERT_TRUE(runUntil([&] { return pageShown(vc); }));
  EXPECT_EQ(vc.myWebView->mainDocumentURL(), site->httpURL("/second"));
  // The default server was not contacted at all, so the selection did not come as a later
  // correction.
  EXPECT_TRUE(site->requestsTo("/start").empty());
}

// Separates two things a later launch URL could mix up: the server now selected, and the page
// still shown. The bridge must go by the shown start page; judged by the new webServerUrl, that
// page would lose its commands.
TEST_F(WebContainerTest, TheShownStartPageKeepsTheBridgeAfterALaunchSelectsAnotherServer) {
  app.writeConfig(dict({{"defaultServerNo", integer(0)},
                        {"servers", array({server(site->httpURL("/start"), integer(1)),
                                           server("http://other.example/start", integer(2), "s",
                                                  "9.9")})}}));
  MainViewController& vc = launch();
  ASSERT_TRUE(runUntil([&] { return pageShown(vc); }));
  // A launch through the URL scheme selects entry 1 but does not reload the page.
  ASSERT_TRUE(plat::Application::shared().handleOpenURL("kuvo://open?type=1"));
  EXPECT_EQ(vc.webServerUrl, "http://other.example/start");
  EXPECT_EQ(vc.myWebView->mainDocumentURL(), site->httpURL("/start"));
  vc.myWebView->evaluateJavaScript("location.href='objc://getVersionCode?cb';");
  plat::MainLoop::main().drain();
  // The answer carries version 9.9 of the newly selected entry, although the page that asked came
  // from the first one.
  EXPECT_EQ(vc.myWebView->evaluateInFrame(0, "got.length ? got[0].join('|') : ''"), "cb|2|9.9");
}

TEST_F(WebContainerTest, QuickDialHandsTheNumberToTheSystem) {
  configure(site->httpURL("/start"));
  MainViewController& vc = launch();
  ASSERT_TRUE(runUntil([&] { return pageShown(vc); }));
  vc.myWebView->evaluateJavaScript("location.href='objc://quickDial?10086';");
  // The number is handed over on the main loop, not within the script call, so the test waits for
  // it.
  ASSERT_TRUE(runUntil([] { return !plat::Application::shared().openedExternalURLs().empty(); }));
  EXPECT_EQ(plat::Application::shared().openedExternalURLs(), std::vector<std::string>{"tel:10086"});
  // Dialling must leave the shown page in place.
  EXPECT_EQ(vc.myWebView->mainDocumentURL(), site->httpURL("/start"));
}

// The bridge answers only the broker site's own content: the origin (scheme, host and
// port) of the page that asked and of the page shown.
TEST_F(WebContainerTest, OnlyTheBrokerSitesOwnContentStartsCommands) {
  // A second site with the same scheme and host, so that only the port separates its origin from
  // the broker's.
  broker::BrokerSite other(broker::Options{30s, 2s, false});
  ASSERT_TRUE(other.start()) << other.lastError();
  // Builds a 302 answer; the target may be a page or an objc: address.
  auto moved = [](const std::string& to) {
    broker::Page p;
    p.status = 302;
    p.headers = {{"Location", to}};
    return p;
  };
  // The page asks for a command as soon as it loads. The tag travels as an extra parameter, so
  // each row's request can be told apart in the navigation log.
  auto calling = [](const std::string& tag) {
    return recorderPage({"cb"}, "location.href = 'objc://getVersionCode?cb?" + tag + "';");
  };
  site->addPage("/row", calling("broker"));
  other.addPage("/row", calling("other-port"));
  // The broker's own server under another host name.
  site->addPage("/row-host", calling("other-host"));
  other.addPage("/frame", calling("frame"));
  // The outer page is the broker's own and only the frame is foreign, so checking the shown page
  // alone would let the frame's command through.
  site->addPage("/row-frame", "<html><head><script>" + recorderScript({"cb"}) +
                                  "</script></head><body><iframe src='" + other.httpURL("/frame") +
                                  "'></iframe></body></html>");
  // Here the command comes from a foreign server's redirect, although a broker page started the
  // navigation.
  other.addResponse("/to-objc", moved("objc://getVersionCode?cb?redirect"));
  site->addPage("/row-redirect", recorderPage({"cb"}, "location.href = '" + other.httpURL("/to-objc") + "';"));
  // The reverse case: the broker itself sends the user on, but the page that then asks is foreign
  // and gets no answer.
  site->addResponse("/go-away", moved(other.httpURL("/landing")));
  other.addPage("/landing", calling("away"));
  site->addPage("/row-away", recorderPage({"cb"}, "location.href = '/go-away';"));

  configure(site->httpURL("/start"));
  MainViewController& vc = launch();
  ASSERT_TRUE(runUntil([&] { return pageShown(vc); }));
  std::vector<std::string> log;
  // The sink refers to the local log, so it must be removed before this test returns.
  setAppLogSink([&](const std::string& line) { log.push_back(line); });
  struct Row {
    const char* name;
    std::string load;
    std::string tag;
    bool answered;
  } rows[] = {
      {"broker", site->httpURL("/row"), "broker", true},
      {"same scheme and host, other port", other.httpURL("/row"), "other-port", false},
      {"other host", "http://localhost:" + std::to_string(site->httpPort()) + "/row-host", "other-host", false},
      {"foreign iframe in a broker page", site->httpURL("/row-frame"), "frame", false},
      {"foreign redirect to objc:", site->httpURL("/row-redirect"), "redirect", false},
      {"broker redirecting to a foreign page", site->httpURL("/row-away"), "away", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string command = "objc://getVersionCode?cb?" + row.tag;
    // Journal and log keep growing across rows; these start positions limit the checks below to
    // the current row.
    size_t journal = vc.myWebView->journal().size();
    size_t lines = log.size();
    vc.myWebView->loadRequest(plat::URLRequest(row.load));
    // Searches the whole navigation log, which works because the tag makes this command unique to
    // its row.
    auto asked = [&] {
      for (const auto& n : vc.myWebView->navigationLog())
        if (n.url == command) return true;
      return false;
    };
    ASSERT_TRUE(runUntil(asked));
    size_t answers = 0;
    const auto& scripts = vc.myWebView->journal();
    // rfind with position 0 is a starts-with test, so only calls of the page's callback are
    // counted.
    for (size_t i = journal; i < scripts.size(); ++i) answers += scripts[i].script.rfind("cb(", 0) == 0;
    EXPECT_EQ(answers, row.answered ? 1u : 0u);
    bool refusalLogged = false;
    for (size_t i = lines; i < log.size(); ++i) refusalLogged |= log[i].find("bridge: refused a command") != std::string::npos;
    // Each row must give either an answer or a logged refusal, not both and not neither.
    EXPECT_EQ(refusalLogged, !row.answered);
    // Lets this row's load end before the next one starts, so their entries do not mix.
    ASSERT_TRUE(runUntil([&] { return !vc.myWebView->isLoading(); }));
  }
  EXPECT_EQ(vc.myWebView->evaluateInFrame(0, "got.length"), "0");  // the last page, a foreign one, got nothing
  setAppLogSink(nullptr);
  // The second site is a local and is destroyed before TearDown runs, so loading from it has to
  // end here.
  vc.myWebView->stopLoading();
}

// Nothing a page navigates to leaves the application but a dialable number, and that
// only from the broker's page.
TEST_F(WebContainerTest, OnlyADialableNumberOfTheBrokerPageLeavesTheApplication) {
  // Two pages run the same list of targets, one on the broker site and one on this foreign site.
  broker::BrokerSite other(broker::Options{30s, 2s, false});
  ASSERT_TRUE(other.start()) << other.lastError();
  // Includes objc in other letter cases, which must not be taken for the bridge's scheme, and a
  // number with a letter at its end.
  const std::vector<std::string> targets = {"file:///etc/passwd", "data:text/html,<p>x</p>", "kuvo://open?type=1",
                                            "OBJC://quickDial?10086", "ObjC://updateApp$?https://a.example/",
                                            "sms:10086", "tel:10086x"};
  std::string navigate;
  // Joins the targets into one script; each assignment is expected as its own entry in the
  // navigation log, even though the next follows at once.
  for (const auto& t : targets) navigate += "location.href = '" + t + "';";
  site->addPage("/navigator", recorderPage({"cb"}, navigate));
  // The foreign page also tries the two dialling forms that the broker's page is permitted, so a
  // refusal there can only come from its origin.
  other.addPage("/navigator", recorderPage({"cb"}, navigate + "location.href = 'tel:10086';"
                                                   "location.href = 'objc://quickDial?10086';"));
  configure(site->httpURL("/start"));
  MainViewController& vc = launch();
  ASSERT_TRUE(runUntil([&] { return pageShown(vc); }));
  for (const std::string& page : {site->httpURL("/navigator"), other.httpURL("/navigator")}) {
    SCOPED_TRACE(page);
    // Entries before this position belong to earlier loads. The page itself adds one and the 7
    // targets add 7, so at least 8 more are awaited.
    size_t checked = vc.myWebView->navigationLog().size();
    vc.myWebView->loadRequest(plat::URLRequest(page));
    // Every target went through the check and was refused.
    ASSERT_TRUE(runUntil([&] { return vc.myWebView->navigationLog().size() >= checked + 1 + targets.size(); }));
    ASSERT_TRUE(runUntil([&] { return !vc.myWebView->isLoading(); }));
    // The foreign page has two targets beyond the awaited count; draining brings those into the
    // log before it is checked.
    plat::MainLoop::main().drain();
    const auto& nav = vc.myWebView->navigationLog();
    // Starts one entry later to skip the load of the page itself, which is allowed.
    for (size_t i = checked + 1; i < nav.size(); ++i) EXPECT_FALSE(nav[i].allowed) << nav[i].url;
  }
  EXPECT_TRUE(plat::Application::shared().openedExternalURLs().empty());
  EXPECT_EQ(vc.loadFailureDialogCount(), 0);  // refused quietly
  // The broker's page dials.
  vc.myWebView->loadRequest(plat::URLRequest(site->httpURL("/start")));
  ASSERT_TRUE(runUntil([&] { return vc.myWebView->mainDocumentURL() == site->httpURL("/start") && !vc.myWebView->isLoading(); }));
  vc.myWebView->evaluateJavaScript("location.href='objc://quickDial?10086';");
  // %0A is an encoded line feed. This second dial must be dropped, which leaves one opened number
  // below.
  vc.myWebView->evaluateJavaScript("location.href='objc://quickDial?10086%0A';");
  ASSERT_TRUE(runUntil([] { return !plat::Application::shared().openedExternalURLs().empty(); }));
  // Waiting ended at the first opened number; draining gives a wrongly accepted second one the
  // chance to show up.
  plat::MainLoop::main().drain();
  EXPECT_EQ(plat::Application::shared().openedExternalURLs(), std::vector<std::string>{"tel:10086"});
}
