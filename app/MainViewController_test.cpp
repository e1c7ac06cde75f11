/*
 * Drives the real controller, launched through the application delegate, against a local broker
 * site. SetUp writes a configuration with one server, launches and waits until the start page and
 * its frames are done, so each test begins with a visible, idle web view. Tests then call the
 * controller directly or through the bridge, and look at the web view's journal, the alerts, the
 * overlays or the site's request log. Photos are replaced by a fake that records its calls.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/AppDelegate.h"
#include "app/testsupport/BridgeTestPage.h"
#include "app/testsupport/FakeFeatures.h"
#include "app/JavaScriptFromOC.h"
#include "app/testsupport/TestSupport.h"
#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/device/application.h"
#include "platform/device/device.h"
#include "platform/net/url_cache.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/progress_overlay.h"
#include "tools/broker_site/broker_site.h"

using namespace testsupport;
using namespace std::chrono_literals;

namespace {

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetMainThread();
    ASSERT_TRUE(site.start()) << site.lastError();
    site.addPage("/frame", recorderPage({"cb"}));
    // The same frame is included twice, once by absolute and once by relative address, which makes
    // three frames with the page itself.
    site.addPage("/start", "<html><body><p>start</p><iframe src=\"" + site.httpURL("/frame") +
                               "\"></iframe><iframe src=\"/frame\"></iframe></body></html>");
    app.writeConfig(dict({{"defaultServerNo", integer(0)},
                          {"servers", array({server(site.httpURL("/start"), integer(9000))})}}));
    auto d = std::make_unique<AppDelegate>();
    delegate = d.get();
    ASSERT_TRUE(plat::Application::shared().launch(std::move(d)));
    vc = delegate->mainViewController.get();
    vc->features.photos = photos;
    // The host gets its superview in didFinishLoad, at the first finished frame. Waiting for the
    // end of loading as well lets the other frames finish; the counts in the tests would otherwise
    // depend on timing.
    ASSERT_TRUE(plat::MainLoop::main().runUntil(
        [&] { return vc->webViewHost->superview() && !vc->myWebView->isLoading(); }, 10s));
  }
  void TearDown() override {
    // Loading stops while the site still runs. The null checks matter when SetUp failed before the
    // launch.
    if (vc && vc->myWebView) vc->myWebView->stopLoading();
    JavaScriptFromOC::resetForTesting();
    plat::Application::shared().reset();
    site.stop();
  }

  TempApp app;
  broker::BrokerSite site;
  // Neither pointer owns its object: the application was given the delegate, which holds the
  // controller. Both are unusable after the reset in TearDown.
  AppDelegate* delegate = nullptr;
  MainViewController* vc = nullptr;
  std::shared_ptr<FakePhotos> photos = std::make_shared<FakePhotos>();
};

}  // namespace

TEST_F(ControllerTest, EveryFinishedFrameGetsTheSelectionScriptsAndALongPress) {
  EXPECT_EQ(vc->myWebView->frameCount(), 3u);
  size_t scripts = 0;
  for (const auto& r : vc->myWebView->journal())
    if (r.script == "document.documentElement.style.webkitTouchCallout=\"none\";") ++scripts;
  // One per frame: the page and its two iframes.
  EXPECT_EQ(scripts, 3u);
  EXPECT_EQ(vc->myWebView->longPressRecognizerCount(), 3u);
  EXPECT_EQ(vc->loadFailureDialogCount(), 0);
}

TEST_F(ControllerTest, CancelledLoadsShowNoDialogOtherFailuresOneEach) {
  vc->didFailLoad(*vc->myWebView, plat::NetError{plat::urlerr::Cancelled, plat::kURLErrorDomain, "", ""});
  EXPECT_EQ(plat::Alerts::top(), nullptr);
  vc->didFailLoad(*vc->myWebView, plat::NetError{plat::urlerr::TimedOut, plat::kURLErrorDomain, "", ""});
  vc->didFailLoad(*vc->myWebView, plat::NetError{plat::urlerr::CannotConnectToHost, plat::kURLErrorDomain, "", ""});
  // Three failures were reported, but the cancelled one adds no dialog.
  EXPECT_EQ(plat::Alerts::visible().size(), 2u);
  // A page that fails to load shows the dialog too.
  plat::Alerts::clear();
  vc->myWebView->loadRequest(plat::URLRequest("http://127.0.0.1:" +
                                              std::to_string(broker::BrokerSite::refusedPort()) + "/"));
  ASSERT_TRUE(plat::MainLoop::main().runUntil([] { return plat::Alerts::top() != nullptr; }, 10s));
  EXPECT_EQ(plat::Alerts::top()->title(), "温馨提示");
}

TEST_F(ControllerTest, ToastShowsTextAndGoesAwayAfterTwoSeconds) {
  auto clock = std::make_shared<plat::VirtualClock>();
  // The virtual clock has to be in place before the toast is shown, so that the two-second delay
  // is measured on it.
  plat::MainLoop::main().setClock(clock);
  vc->show("复制成功", vc->view().get());
  auto overlays = plat::ProgressOverlay::overlaysIn(vc->view().get());
  ASSERT_EQ(overlays.size(), 1u);
  EXPECT_EQ(overlays[0]->labelText, "复制成功");
  EXPECT_EQ(overlays[0]->mode, plat::ProgressOverlay::Mode::Text);
  EXPECT_FALSE(overlays[0]->lastShowAnimated());
  vc->show("key window", nullptr);
  // Two, because the search from the window also finds the first toast, which lies in the
  // controller's view. The second went to the key window for want of a view.
  EXPECT_EQ(plat::ProgressOverlay::overlaysIn(delegate->window.get()).size(), 2u);
  // At 1999 ms both toasts must still be there; the one further millisecond completes the 2000 and
  // removes them.
  clock->advance(1999ms);
  plat::MainLoop::main().drain();
  EXPECT_EQ(plat::ProgressOverlay::overlaysIn(delegate->window.get()).size(), 2u);
  clock->advance(1ms);
  plat::MainLoop::main().drain();
  EXPECT_TRUE(plat::ProgressOverlay::overlaysIn(delegate->window.get()).empty());
}

TEST_F(ControllerTest, CameraOrAlbumMenu) {
  vc->openMenu();
  auto sheet = plat::Alerts::topSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheet, vc->myActionSheet);
  EXPECT_FALSE(sheet->title().has_value());
  EXPECT_EQ(sheet->buttonTitles(), (std::vector<std::string>{"拍照", "相册", "取消"}));
  // The cancel button is listed last, hence index 2 after the two choices.
  ASSERT_TRUE(sheet->tap(2));  // cancel: nothing
  EXPECT_TRUE(photos->calls.empty());
  vc->openMenu();
  ASSERT_TRUE(plat::Alerts::topSheet()->tap(0));
  vc->openMenu();
  ASSERT_TRUE(plat::Alerts::topSheet()->tap(1));
  EXPECT_EQ(photos->calls, (std::vector<std::string>{"camera", "album"}));
}

TEST_F(ControllerTest, ClearCookieCacheTurnsTheCacheOffAndReloads) {
  // Counted before the call, since SetUp has already requested the start page; only a higher count
  // proves the reload.
  size_t loads = site.requestsTo("/start").size();
  // The shown page's own address is passed as the initiator, as if the broker's page had asked.
  ASSERT_TRUE(JavaScriptFromOC::execute(plat::URLRequest("objc://callIOSClearCookie"), *vc,
                                        vc->myWebView->mainDocumentURL()));
  EXPECT_EQ(plat::URLCache::shared().memoryCapacity(), 0u);
  EXPECT_EQ(plat::URLCache::shared().diskCapacity(), 0u);
  EXPECT_EQ(plat::URLCache::shared().count(), 0u);
  ASSERT_TRUE(plat::MainLoop::main().runUntil(
      [&] { return site.requestsTo("/start").size() > loads; }, 10s));
}

TEST_F(ControllerTest, ControllerOffersNoEditActionsAndLightStatusBar) {
  EXPECT_FALSE(vc->canPerformAction("copy:"));
  EXPECT_EQ(vc->preferredStatusBarStyle(), plat::StatusBarStyle::LightContent);
  EXPECT_EQ(delegate->supportedInterfaceOrientations(plat::Application::shared()),
            plat::kOrientationPortrait);
  EXPECT_GE(vc->statusBarUpdateCount(), 1);
  EXPECT_FALSE(vc->automaticallyAdjustsScrollViewInsets);
  // 548 is the screen height of 568 less the 20 of the status bar.
  EXPECT_EQ(vc->myWebView->scrollViewFrame(), (plat::Rect{0, 0, 320, 548}));
  // The colour set in viewDidLoad, not the fallback didFinishLoad uses without one.
  EXPECT_EQ(*delegate->window->rootViewController()->view()->backgroundColor(),
            (plat::Color{0, 122.0 / 255.0, 1.0, 1.0}));
}
