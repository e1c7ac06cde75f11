/*
 * Runs the web container from configuration to page. viewDidLoad copies a server entry into the
 * shared fields, the first viewDidAppear builds the views and calls loadHtml, and shouldStartLoad
 * then rules on navigations. While authed is false an https address is not loaded but tried by a
 * separate connection; its response sets authed and loads the request loadHtml remembered in
 * originRequest. The first finished frame replaces the splash picture with the web view. Answers
 * to the page pass canAnswer, which compares the shown page's origin with the configured start
 * addresses.
 */
#include "app/MainViewController.h"

#include <chrono>

#include "app/AppLog.h"
#include "app/BridgeAnswer.h"
#include "app/BridgeURL.h"
#include "app/webcache/WebCacheFolder.h"
#include "app/CompletionBlocks.h"
#include "app/ConfigValue.h"
#include "app/JavaScriptFromOC.h"
#include "app/NVLFunction.h"
#include "platform/core/main_loop.h"
#include "platform/device/application.h"
#include "platform/device/device.h"
#include "platform/foundation/sandbox.h"
#include "platform/net/cookie_storage.h"
#include "platform/net/url_cache.h"
#include "platform/net/user_agent.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/window.h"

namespace {

constexpr double kStatusBarHeight = 20;
constexpr double kStartPageTimeout = 20.0;
constexpr std::uint64_t kSmallMemory = 1ull << 28;  // 256 MiB
constexpr const char* kUserAgentSuffix = "nvlsdk";

bool systemAtLeast7() { return plat::Device::systemVersionValue() >= 7.0; }

}  // namespace

// Resizing the host resizes the web view to the same rectangle, so callers need to set only the
// host's frame.
void WebViewHost::setFrame(plat::Rect frame) {
  plat::View::setFrame(frame);
  webView_->setFrame(frame);
}

MainViewController::MainViewController() = default;

// The main loop, the connection and the web view were all handed a plain pointer to this object.
// The web view is shared and can outlive the controller, so its delegate is cleared here;
// otherwise a late callback would reach a destroyed object.
MainViewController::~MainViewController() {
  plat::MainLoop::main().cancelAllPerforms(this);
  if (preflight_) preflight_->cancel();
  if (myWebView) myWebView->setDelegate(nullptr);
}

// ---------------------------------------------------------------------------------------
// Configuration

plat::PlistValue MainViewController::loadConfigPlistSource(const OptText& index) const {
  return NVLFunction::loadConfigPlistSource(index);
}

// With full false, as loadModuleView calls it, isOpenLocation and videoAndAblum keep the values of
// the previous entry.
void MainViewController::applyServerEntry(const plat::PlistValue& entry, bool full) {
  webServerUrl = configText(entry, "indexUrl");
  configuredServerUrl_ = webServerUrl;
  uploadPicUrl = configText(entry, "uploadPicUrl");
  cookieDomain = configText(entry, "cookieDomain");
  cookiePath = configText(entry, "cookiePath");
  videoServerIp = configText(entry, "videoServerIp");
  videoServerPort = configInt(entry, "videoServerPort");
  currVersion = configText(entry, "versionCode");
  if (full) {
    isOpenLocation = configText(entry, "isOpenLocation");
    videoAndAblum = configText(entry, "videoAndAlbum");
  }
  // A channel that is already set wins: the entry's text fills it only while it is unset, so a
  // second configuration step does not replace it.
  if (!channel) channel = configText(entry, "shortUrl");
}

void MainViewController::viewDidLoad() {
  applyServerEntry(loadConfigPlistSource(type), true);
  rifImg = false;
  topViewColor = plat::Color{0, 122.0 / 255.0, 1.0, 1.0};
  plat::Device::setIdleTimerDisabled(true);

  // The user agent every request of the web view sends: the web view's own followed by
  // " nvlsdk" (once: a second configuration step finds it already there).
  plat::WebView probe;
  std::string agent = probe.evaluateJavaScript("navigator.userAgent");
  userAgent = agent;
  std::string suffix = std::string(" ") + kUserAgentSuffix;
  // The length test must come first. The suffix has 7 characters, so for a 3-character agent the
  // subtraction would wrap round to a huge position and compare would throw.
  bool hasSuffix = agent.size() >= suffix.size() &&
                   agent.compare(agent.size() - suffix.size(), suffix.size(), suffix) == 0;
  plat::registerUserAgent(hasSuffix ? agent : agent + suffix);
}

// ---------------------------------------------------------------------------------------
// Web container

void MainViewController::computeViewRect() {
  plat::ScreenBounds screen = plat::Device::screenBounds();
  double y = systemAtLeast7() ? kStatusBarHeight : 0;
  // On a 320 x 568 screen this gives a height of 548, starting at y = 20 from system 7 on and at y
  // = 0 before it. The height is reduced in both cases.
  viewCGRect = plat::Rect{0, y, screen.width, screen.height - kStatusBarHeight};
}

void MainViewController::viewDidAppear(bool animated) {
  plat::ViewController::viewDidAppear(animated);
  plat::ScreenBounds screen = plat::Device::screenBounds();
  // The flag reads the other way round: it is false until the first appearance has built
  // everything below, and true from then on. This keeps later appearances from creating a second
  // web view or loading the start page again.
  if (!isFirstLoad_) {
    // Exactly 256 MiB already counts as 2; only less gives 1.
    memorySize = plat::Device::physicalMemory() < kSmallMemory ? 1 : 2;
    computeViewRect();
    if (systemAtLeast7()) setNeedsStatusBarAppearanceUpdate();

    auto splashPath = plat::Bundle::pathForResource("bg", "png");
    imgView = std::make_shared<plat::ImageView>(
        splashPath ? std::optional<std::string>(splashPath->string()) : std::nullopt,
        plat::Rect{0, 0, screen.width, screen.height});
    view()->addSubview(imgView);

    // The web view starts loading without being in the view tree. didFinishLoad adds its host, so
    // the splash picture stays visible until a first frame has finished.
    myWebView = std::make_shared<plat::WebView>(viewCGRect);
    myWebView->setDelegate(this);
    myWebView->setScalesPageToFit(true);
    myWebView->setBackgroundColor(plat::Color::white());
    myWebView->setScrollViewBounces(false);
    myWebView->setHackishlyHidesInputAccessoryView(false);
    // Addresses the web view does not load itself go to the system: only what the
    // navigation check let through, and of that only a dialable number.
    myWebView->setExternalURLHandler([](const std::string& url) {
      if (!isDialableTelURL(url)) {
        appLog("web container: not handed to the system: " + jsEscape(url.substr(0, 64)));
        return;
      }
      plat::Application::shared().openExternalURL(url);
    });
    webViewHost = std::make_shared<WebViewHost>(myWebView);
    webViewHost->setFrame(viewCGRect);

    if (features.videoWitness) {
      videoChatController = features.videoWitness->makeScreen(*this);
      if (videoChatController) videoChatController->view()->setFrame(viewCGRect);
    }
    caHandle = features.certificates;
    if (isOpenLocation && *isOpenLocation == "1") {
      if (features.location)
        features.location->startLocation(*this);
      else
        appLog("location: not available");
    }
    // Comes after setDelegate, because the start page itself has to pass shouldStartLoad, which
    // may turn it into a pre-flight.
    loadHtml(*myWebView);
    isFirstLoad_ = true;
  }
  // Runs on every appearance, so the layout follows the current screen bounds. The scroll view's
  // rectangle starts at 0,0 because it is set inside the web view, whose own frame already carries
  // the offset.
  computeViewRect();
  if (systemAtLeast7()) automaticallyAdjustsScrollViewInsets = false;
  if (webViewHost) webViewHost->setFrame(viewCGRect);
  if (myWebView)
    myWebView->setScrollViewFrame(
        plat::Rect{0, 0, screen.width, screen.height - kStatusBarHeight});
}

void MainViewController::loadHtml(plat::WebView& webView) {
  if (!webServerUrl || webServerUrl->empty()) {
    appLog("web container: the configuration names no start page; nothing loaded");
    return;
  }
  plat::URLRequest request(*webServerUrl, plat::URLRequestCachePolicy::UseProtocolCachePolicy,
                           kStartPageTimeout);
  // Kept for didReceiveResponse, which loads this request again once the pre-flight has been
  // answered.
  originRequest = request;
  startPageServerUrl_ = configuredServerUrl_;
  webView.loadRequest(request);
}

void MainViewController::callHtmlJS(const std::string& script) {
  if (!myWebView) return;
  myWebView->evaluateJavaScript(script);
}

// The name is checked before anything else uses it: the first refusal leaves it out of the log,
// and only a name that passed is logged or looked up in the page.
bool MainViewController::canAnswer(const std::string& name) {
  if (!myWebView) return false;
  if (!isSafeCallbackName(name)) {
    appLog("bridge: answer dropped: it names no function that may be called");
    return false;
  }
  if (!isBrokerDocument()) {
    appLog("bridge: answer to " + name + " dropped: the page shown is not the broker site");
    return false;
  }
  if (!myWebView->isPageFunction(name)) {
    appLog("bridge: answer dropped: " + name + " is not a function the page defined");
    return false;
  }
  return true;
}

bool MainViewController::answerPage(const std::string& script) {
  // The callee is the text before the first parenthesis: for "cb('1')" the name checked is "cb". A
  // script without a parenthesis is checked under an empty name.
  size_t paren = script.find('(');
  if (!canAnswer(paren == std::string::npos ? std::string() : script.substr(0, paren))) return false;
  myWebView->evaluateJavaScript(script);
  return true;
}

// The cookies go before the reload, so the start page is requested without the old session. The
// load failure dialog's first button ends here too.
void MainViewController::quitViewController() {
  plat::HTTPCookieStorage::shared().deleteAllCookies();
  if (features.videoWitness) features.videoWitness->releasePlatform(*this);
  if (myWebView) loadHtml(*myWebView);
}

void MainViewController::clearCookieCache() {
  plat::HTTPCookieStorage::shared().deleteAllCookies();
  plat::URLCache& cache = plat::URLCache::shared();
  cache.removeAllCachedResponses();
  removeAllWebCacheEntries();
  // Capacity zero keeps the cache off after it has been emptied; nothing in this class raises it
  // again. The reload comes last so that it finds neither cookies nor cached responses.
  cache.setDiskCapacity(0);
  cache.setMemoryCapacity(0);
  if (myWebView) loadHtml(*myWebView);
}

void MainViewController::loadModuleView(const OptText& index) {
  // The index has to be stored first, since the entry is selected by type. Clearing authed sends
  // the next https address through a pre-flight again before the web view may load it.
  type = index;
  authed = false;
  applyServerEntry(loadConfigPlistSource(type), false);
  if (myWebView) loadHtml(*myWebView);
}

void MainViewController::show(const std::string& text, plat::View* in) {
  // The toast goes to the given view, else to the key window, else to the controller's own view.
  plat::View* target = in ? in : plat::Window::keyWindow();
  if (!target) target = view().get();
  auto overlay = plat::ProgressOverlay::showAdded(target, false);
  overlay->mode = plat::ProgressOverlay::Mode::Text;
  overlay->labelText = text;
  overlay->removeFromSuperViewOnHide = true;
  overlay->onHidden = [](plat::ProgressOverlay& o) { o.removeFromSuperview(); };
  overlay->hide(true, std::chrono::milliseconds(2000));
}

void MainViewController::openMenu() {
  // Without a camera there is nothing to choose, so the album opens directly and no sheet is
  // shown.
  if (plat::Device::hasCamera()) {
    myActionSheet = std::make_shared<plat::ActionSheet>(
        std::nullopt, this, std::string("取消"), std::nullopt,
        std::vector<std::string>{"拍照", "相册"});
    myActionSheet->showInView(view().get());
    return;
  }
  if (features.photos)
    features.photos->startCamera(*this, PickerSource::PhotoLibrary);
  else
    appLog("photos: not available");
}

void MainViewController::clickedButtonAtIndex(plat::ActionSheet& sheet, int index) {
  // Only the sheet openMenu created last is obeyed. Index 0 is 拍照 (take a picture) and 1 is 相册
  // (album), following the order of the titles given there, so reordering them means changing the
  // choice below.
  if (&sheet != myActionSheet.get() || index == sheet.cancelButtonIndex()) return;
  if (index != 0 && index != 1) return;
  if (!features.photos) {
    appLog("photos: not available");
    return;
  }
  features.photos->startCamera(*this, index == 0 ? PickerSource::Camera : PickerSource::PhotoLibrary);
}

void MainViewController::getDeviceIdEx(const std::string& callbackName) {
  if (!features.device) {
    appLog("device id: not available");
    return;
  }
  // An empty name selects the default, so the page is answered through getMacAddrCallBack. The
  // name is checked here, ahead of answerPage's own checks, so that the device id is not even
  // fetched for a refused one.
  std::string name = callbackName.empty() ? std::string("getMacAddrCallBack") : callbackName;
  if (!isSafeCallbackName(name)) {
    appLog("device id: callback name refused");
    return;
  }
  answerPage(name + "('" + jsText(features.device->getDeviceId(*this)) + "')");
}

void MainViewController::showLoadFailureDialog() {
  ++loadFailureDialogs_;
  auto alert = std::make_shared<plat::AlertView>(std::string("温馨提示"),
                                                 std::string("加载数据异常，请检查数据网络"),
                                                 nullptr, std::string("返回"),
                                                 std::vector<std::string>{"重试"});
  // The dialog can outlive the controller, so its handler holds only a weak reference and does
  // nothing once the controller is gone. Index 0 is 返回 (back), index 1 is 重试 (retry).
  std::weak_ptr<plat::ViewController> weak = weak_from_this();
  showCompleteAlertView(alert, [weak](int index) {
    auto self = std::static_pointer_cast<MainViewController>(weak.lock());
    if (!self) return;
    if (index == 0) {
      self->quitViewController();
    } else if (index == 1) {
      if (self->myWebView) self->loadHtml(*self->myWebView);
    }
  });
}

bool MainViewController::isBrokerOrigin(const std::string& url) const {
  std::optional<std::string> origin = plat::urlOrigin(url);
  // This return is needed for the comparison below: two empty optionals are equal, so an address
  // without an origin would otherwise match a configured address that has none either.
  if (!origin) return false;
  auto broker = [&](const OptText& site) { return site && plat::urlOrigin(*site) == origin; };
  return broker(configuredServerUrl_) || broker(startPageServerUrl_);
}

bool MainViewController::isBrokerDocument() const {
  return myWebView && isBrokerOrigin(myWebView->mainDocumentURL());
}

bool MainViewController::isBrokerContent(const std::string& initiator) const {
  return isBrokerDocument() && isBrokerOrigin(initiator);
}

// "+86-10,5#" passes; "100 86" fails because of the space.
bool MainViewController::isDialableNumber(std::string_view number) {
  if (number.empty() || number.size() > 64) return false;
  for (char c : number)
    if (!((c >= '0' && c <= '9') || std::string_view("+*#,;-").find(c) != std::string_view::npos)) return false;
  return true;
}

bool MainViewController::isDialableTelURL(std::string_view url) {
  // The prefix is compared exactly, so "TEL:10086" is refused, and a bare "tel:" fails as an empty
  // number. substr(4) runs only after the prefix matched; on a shorter text it would throw.
  return url.substr(0, 4) == "tel:" && isDialableNumber(url.substr(4));
}

// ---------------------------------------------------------------------------------------
// The navigation check

bool MainViewController::shouldStartLoad(plat::WebView& webView, const plat::URLRequest& request,
                                         plat::NavigationType, const std::string& initiator) {
  std::string scheme = urlScheme(request.url);
  // The address is not loaded now: false stops the navigation while the connection tries the same
  // request on its own.
  if (scheme == "https" && !authed) {
    startPreflight(request);
    webView.stopLoading();
    return false;
  }
  // True means the bridge took the address, so there is no page to load.
  if (JavaScriptFromOC::execute(request, *this, initiator)) return false;
  std::string lower = lowerUrlScheme(request.url);
  if (lower == "http" || lower == "https" || request.url == "about:blank") return true;
  // Everything else would leave the application.
  if (isDialableTelURL(request.url) && (initiator.empty() || isBrokerContent(initiator))) return true;
  appLog("web container: refused " + jsEscape(request.url.substr(0, 64)) + " (from " +
         (initiator.empty() ? std::string("the application") : jsEscape(initiator.substr(0, 200))) +
         "): only a dialable tel: address of the broker's page leaves the application");
  return false;
}

// Called once for each finished frame, not once per page, so the body must bear repetition: the
// splash picture is dropped the first time only, while the scripts and the recognizer are applied
// every time.
void MainViewController::didFinishLoad(plat::WebView& webView) {
  if (imgView) {
    imgView->removeFromSuperview();
    imgView.reset();
  }
  webView.addLongPressRecognizer(0.3, [] {});
  webView.evaluateJavaScript("document.documentElement.style.webkitUserSelect=\"none\";");
  webView.evaluateJavaScript("document.documentElement.style.webkitTouchCallout=\"none\";");
  if (webViewHost) view()->addSubview(webViewHost);
  view()->setBackgroundColor(topViewColor ? *topViewColor
                                          : plat::Color{1.0, 59.0 / 255.0, 48.0 / 255.0, 1.0});
}

void MainViewController::didFailLoad(plat::WebView&, const plat::NetError& error) {
  // Cancelling is part of normal work, as shouldStartLoad stops the web view whenever it starts a
  // pre-flight, so it must not raise a dialog.
  if (error.isCancelled()) return;
  appLog("web container: load failed (" + std::to_string(error.code) + ") " + error.message);
  showLoadFailureDialog();
}

// ---------------------------------------------------------------------------------------
// The HTTPS pre-flight

void MainViewController::startPreflight(const plat::URLRequest& request) {
  // At most one pre-flight is kept; a newer https request replaces the one still running.
  if (preflight_) preflight_->cancel();
  preflight_ = plat::URLConnection::start(request, this);
}

// Only server trust is decided here; other methods go on without a credential. A repeated failure
// or a missing trust object cancels the challenge, as does a trust that does not evaluate for the
// challenge's host.
void MainViewController::willSendRequestForAuthenticationChallenge(
    plat::URLConnection& connection, const plat::AuthenticationChallenge& challenge) {
  if (challenge.method != plat::AuthenticationMethod::ServerTrust) {
    connection.continueWithoutCredential(challenge);
    return;
  }
  if (challenge.previousFailureCount != 0 || !challenge.serverTrust) {
    connection.cancelAuthenticationChallenge(challenge);
    return;
  }
  plat::TrustResult result = challenge.serverTrust->evaluate(challenge.host);
  if (result.trusted) {
    authed = true;
    connection.useCredentialForTrust(challenge);
  } else {
    appLog("pre-flight: server trust refused for " + challenge.host + ": " + result.reason);
    connection.cancelAuthenticationChallenge(challenge);
  }
}

void MainViewController::didReceiveResponse(plat::URLConnection& connection,
                                            const plat::URLResponse&) {
  // Must precede loadRequest: with authed still false, shouldStartLoad would answer an https start
  // page with another pre-flight, and the two would go round without end.
  authed = true;
  auto keep = preflight_;  // cancel() below may drop the connection's last owner elsewhere
  if (myWebView && originRequest) myWebView->loadRequest(*originRequest);
  connection.cancel();
  // Cleared only if it is still this connection, so that a newer pre-flight is not lost.
  if (preflight_.get() == &connection) preflight_.reset();
}

void MainViewController::didFailWithError(plat::URLConnection& connection,
                                          const plat::NetError& error) {
  appLog("pre-flight: failed (" + std::to_string(error.code) + ") " + error.message);
  // Keeps the current connection alive until this method returns, since the reset may drop its
  // last owner while it is still calling. authed is left as it is, so a retry from the dialog goes
  // through the pre-flight again if it was false.
  auto keep = preflight_;
  if (preflight_.get() == &connection) preflight_.reset();
  showLoadFailureDialog();
}
