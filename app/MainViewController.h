// The application's one view controller: it reads the configuration, shows the broker's
// pages in a web view, decides for every navigation whether it is loaded, handed to the
// bridge or first tried through an HTTPS pre-flight, and holds the fields the bridge and
// the native features share.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/property_list.h"

#include "app/BridgeFeatures.h"
#include "platform/net/url_connection.h"
#include "platform/net/url_request.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/view.h"
#include "platform/ui/view_controller.h"
#include "platform/web/web_view.h"

using OptText = std::optional<std::string>;

// The place of the web view in the controller's view tree.
class WebViewHost : public plat::View {
 public:
  explicit WebViewHost(std::shared_ptr<plat::WebView> webView) : webView_(std::move(webView)) {}
  std::string className() const override { return "WebViewHost"; }
  void setFrame(plat::Rect frame) override;
  plat::WebView& webView() const { return *webView_; }

 private:
  std::shared_ptr<plat::WebView> webView_;
};

class MainViewController : public plat::ViewController,
                           public plat::WebViewDelegate,
                           public plat::URLConnectionDelegate,
                           public plat::ActionSheetDelegate {
 public:
  MainViewController();
  ~MainViewController() override;

  // --- shared fields -------------------------------------------------------------------
  std::shared_ptr<plat::WebView> myWebView;
  std::shared_ptr<WebViewHost> webViewHost;  // myWebView's place in the view tree
  std::shared_ptr<plat::ImageView> imgView;  // the splash picture
  plat::Rect viewCGRect;
  std::optional<plat::URLRequest> originRequest;
  bool authed = false;
  bool isAuthed() const { return authed; }
  std::shared_ptr<plat::ActionSheet> myActionSheet;
  std::int32_t memorySize = 0;
  std::shared_ptr<plat::ViewController> videoChatController;
  std::shared_ptr<CertificateService> caHandle;

  // Configuration (read by the configuration step) and launch parameters.
  OptText webServerUrl, uploadPicUrl, cookieDomain, cookiePath, videoServerIp;
  std::int32_t videoServerPort = 0;
  OptText currVersion, isOpenLocation, videoAndAblum;
  OptText channel, type, mobileNo, username, password, prodCode;
  OptText userAgent;
  std::optional<plat::Color> topViewColor;
  bool rifImg = false;

  // Video witness.
  std::int32_t iCurrentChatUserId = 0, iRemoteUserId = 0, videoRoomId = 0;
  OptText appGuid;
  std::int32_t quitCount = 0;

  // Pictures, video and uploads.
  OptText mPicType, bizStr, takePicTureType, mCookieStr, uploadVideoUrl, videoMsg, videoURL;
  OptText copy2ClipboardStr;

  // Location.
  double latitudeValue = 0, longitudeValue = 0;
  OptText province, city;
  std::shared_ptr<LocationManager> locationManager;

  // Channel extension information; nothing sets it.
  OptText jsonStr;

  // The features outside the web container (null ones are not available).
  BridgeFeatures features;

  // --- configuration -------------------------------------------------------------------
  // The selected server entry (a null node when there is none).
  plat::PlistValue loadConfigPlistSource(const OptText& index) const;
  // The configuration step; also runs again after every launch through the URL scheme.
  void viewDidLoad() override;

  // --- web container -------------------------------------------------------------------
  void viewDidAppear(bool animated) override;
  plat::StatusBarStyle preferredStatusBarStyle() const override {
    return plat::StatusBarStyle::LightContent;
  }
  bool canPerformAction(const std::string&) const override { return false; }

  // Loads the start page (webServerUrl, default cache policy, 20 s) into the web view.
  void loadHtml(plat::WebView& webView);
  // Evaluates a script in the page; the result is dropped.
  void callHtmlJS(const std::string& script);
  // Evaluates an answer "name(...)" in the page, only while the broker site's page is
  // shown and only when name resolves there to a function the page defined (not a
  // built-in); otherwise the answer is dropped with a log line. Every answer to the page
  // goes through here. True when it was evaluated.
  bool answerPage(const std::string& script);
  // Whether an answer calling `name` would be evaluated now (answerPage's checks).
  bool canAnswer(const std::string& name);
  void quitViewController();
  void clearCookieCache();
  void loadModuleView(const OptText& index);
  // A two-second text toast over the view (the key window when none).
  void show(const std::string& text, plat::View* view);
  void openMenu();
  void showLoadFailureDialog();
  // The device id answered to the page with the callback (or its default name).
  void getDeviceIdEx(const std::string& callbackName);

  // Whether the address is of the broker site: the origin (scheme, host and port) of the
  // start page address the configuration gave, now or when the start page was last
  // loaded (a launch that selects another server does not reload the page).
  bool isBrokerOrigin(const std::string& url) const;
  // Whether the page now shown in the web view's main frame is of the broker site.
  bool isBrokerDocument() const;
  // Whether content that asked for a navigation (its initiator, see WebViewDelegate) may
  // start native functions: the page shown is the broker's and so is the initiator.
  // A foreign frame inside a broker page, a foreign server's redirect and the
  // application itself (an empty initiator) are not.
  bool isBrokerContent(const std::string& initiator) const;

  // A telephone number the dialler may get: 1 to 64 characters of 0-9 + * # , ; -.
  static bool isDialableNumber(std::string_view number);
  // The only addresses the web view hands to the system: "tel:" and a dialable number.
  static bool isDialableTelURL(std::string_view url);
  // The start page address of the last configuration step (pushUploadAddr may change
  // webServerUrl, but not the site the bridge trusts).
  const OptText& configuredServerUrl() const { return configuredServerUrl_; }

  // --- delegates -----------------------------------------------------------------------
  // Loads http and https (the first https one after a pre-flight), hands "objc" to the
  // bridge, and lets nothing else leave the application but a dialable "tel:" address
  // asked for by the broker's page or by the application itself (quickDial); every other
  // address (file:, data:, sms:, the launch scheme, "OBJC", ...) is refused with a log line.
  bool shouldStartLoad(plat::WebView&, const plat::URLRequest&, plat::NavigationType,
                       const std::string& initiator) override;
  void didFinishLoad(plat::WebView&) override;
  void didFailLoad(plat::WebView&, const plat::NetError&) override;

  void willSendRequestForAuthenticationChallenge(
      plat::URLConnection& connection, const plat::AuthenticationChallenge& challenge) override;
  void didReceiveResponse(plat::URLConnection&, const plat::URLResponse&) override;
  void didFailWithError(plat::URLConnection&, const plat::NetError&) override;

  void clickedButtonAtIndex(plat::ActionSheet& sheet, int index) override;

  // The running pre-flight connection (tests).
  const std::shared_ptr<plat::URLConnection>& preflightConnection() const { return preflight_; }
  int loadFailureDialogCount() const { return loadFailureDialogs_; }

 private:
  void applyServerEntry(const plat::PlistValue& entry, bool full);
  void startPreflight(const plat::URLRequest& request);
  void computeViewRect();

  bool isFirstLoad_ = false;
  OptText configuredServerUrl_;
  OptText startPageServerUrl_;  // configuredServerUrl_ as it was at the last loadHtml
  std::shared_ptr<plat::URLConnection> preflight_;
  int loadFailureDialogs_ = 0;
};
