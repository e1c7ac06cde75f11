// The JavaScript bridge: takes every navigation of scheme "objc", parses the command,
// runs its handler on the main view controller and answers by calling a function of the
// page.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <json/value.h>

#include "app/BridgeAnswer.h"
#include "app/BridgeURL.h"
#include "platform/net/url_request.h"

class MainViewController;

class JavaScriptFromOC {
 public:
  using Parts = std::vector<std::string>;

  // Answers true when the bridge took the request (every "objc" URL, known or not). The
  // command runs only when the content that asked (the navigation's initiator, see
  // WebViewDelegate) is the broker site's and so is the page shown; otherwise it is
  // refused with a log line. The controller of the first call is the one the bridge
  // keeps and answers through.
  static bool execute(const plat::URLRequest& request, MainViewController& controller,
                      const std::string& initiator);

  // The shared bridge (null before the first bridge URL).
  static JavaScriptFromOC* shared();
  // Forgets the shared bridge and its controller (tests only).
  static void resetForTesting();

  // JSON utilities.
  // Percent-decodes the text as UTF-8 and parses it; nothing when absent or not JSON.
  static std::optional<Json::Value> dictionaryWithJsonString(const std::optional<std::string>& text);
  // Pretty-printed JSON text.
  static std::string dictionaryToJson(const Json::Value& object);
  // Compact JSON text, or nothing when the object is not a JSON container or value.
  static std::optional<std::string> getJsonWith(const Json::Value& object);

  // Runs one parsed command (the table lookup); false when the name is not in the table.
  bool dispatch(const BridgeCommand& command);

  // The command handlers.
  void startVideo(const Parts& p);
  void callIOSCertPass(const Parts& p);
  void callIOSSaveCert(const Parts& p);
  void callIOSCheckLocalSn(const Parts& p);
  void callIOSSign(const Parts& p);
  void callIOSQuit(const Parts& p);
  void callIOSClearCookie(const Parts& p);
  void updateApp(const std::string& commandText);
  void download(const std::string& commandText);
  void saveBranchInfo(const Parts& p);
  void uploadLog(const Parts& p);
  void quickDial(const Parts& p);
  void callIOSGetRegistMobileNo(const Parts& p);
  void getDeviceInfo(const Parts& p);
  void nearbyBranch(const Parts& p);
  void startUpdatingLocation(const Parts& p);
  void stopUpdatingLocation(const Parts& p);
  void getVersionCode(const Parts& p);
  void getClipMobile(const Parts& p);
  void getNetInfo(const Parts& p);
  void getUser(const Parts& p);
  void saveUser(const Parts& p);
  void getAdId(const Parts& p);
  void startSVideo(const Parts& p);
  void takePictures(const Parts& p);
  void takePictures4sdk(const std::string& commandText);
  void pushUploadAddr(const std::string& commandText);
  void getProd(const Parts& p);
  void getChnlExtInfo(const Parts& p);
  void jsCallNative(const Parts& p);
  void copy2Clipboard(const Parts& p);
  void AESEncryptPassword(const Parts& p);
  void modileSecurtKey(const Parts& p);
  void scanQRCode(const Parts& p);
  void callIOSGetGlobalShortUrl(const Parts& p);
  void reloadModelView(const std::string& commandText);
  void setFaceVerifyServer(const Parts& p);

  // The names in the command table, in table order.
  static const std::vector<std::string>& commandNames();

 private:
  explicit JavaScriptFromOC(std::weak_ptr<MainViewController> controller);
  MainViewController* vc() const;
  void answer(const std::string& script);
  void answerRegistMobileNo(const std::string& name);
  void openHttpsOnly(const std::string& commandText, const char* command);

  std::weak_ptr<MainViewController> controller_;
};
