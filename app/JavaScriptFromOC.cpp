/*
 * Turns "objc" URLs into calls on the main view controller and sends results back as script text
 * that calls a function of the page. Control runs from execute, which makes the one bridge on
 * first use and checks who is asking, through parseBridgeURL to dispatch, which finds the handler
 * in a table. Handlers read their parts by position from index 1, and the page decides how many
 * there are, so each index is tested before it is read. The bridge holds the controller weakly, so
 * handlers that use it test it for null first. Settings such as upload addresses and cookies are
 * left on the controller for later steps to pick up.
 */
#include "app/JavaScriptFromOC.h"

#include <chrono>
#include <functional>
#include <map>

#include "app/AppLog.h"
#include "app/KUVOConstant.h"
#include "app/MainViewController.h"
#include "platform/core/main_loop.h"
#include "platform/device/application.h"
#include "platform/device/device.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "platform/foundation/text.h"
#include "platform/ui/alert_view.h"

namespace {

// A function-local static, so it is built on first use. The pointer starts null and stays so until
// execute meets the first "objc" URL.
std::unique_ptr<JavaScriptFromOC>& sharedBridge() {
  static std::unique_ptr<JavaScriptFromOC> bridge;
  return bridge;
}

// Delayed clipboard copies are keyed on this.
const char kCopyTarget = 0;

// Works byte by byte, so chars should hold only ASCII; multi-byte UTF-8 text then passes through
// whole. For example "ab\r\ncd" with "\r\n\t" gives "abcd".
std::string removeChars(std::string text, std::string_view chars) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (chars.find(c) == std::string_view::npos) out.push_back(c);
  return out;
}

// "%f": six decimals and a point, whatever the process locale is.
std::string fixed6(double value) { return plat::format("%f", {value}); }

// '...' around an escaped text ("(null)" when absent).
std::string q(const std::optional<std::string>& text) {
  // The quotes go on after jsText has done its work, so they delimit the script argument and are
  // not escaped themselves.
  std::string body = jsText(text);
  std::string out;
  out.reserve(body.size() + 2);
  out.push_back('\'');
  out.append(body);
  out.push_back('\'');
  return out;
}

// Guards reads of p[index]. A command with three parts has indexes 0 to 2, so hasPart(p, 3) is
// false.
bool hasPart(const JavaScriptFromOC::Parts& p, size_t index) { return index < p.size(); }

// The mobile-number pattern ^1[3|4|5|7|8][0-9]\d{8}$ (the "|" inside the class is a
// character of the class too): eleven characters.
bool isClipMobile(const std::string& s) {
  // The length test comes first, so s[0] and s[1] exist when they are read. "13812345678" passes,
  // while "12812345678" stops at its second character.
  if (s.size() != 11 || s[0] != '1') return false;
  if (std::string_view("3|4578").find(s[1]) == std::string_view::npos) return false;
  for (size_t i = 2; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// An https address with a plain host (no user information or odd characters).
bool isHttpsAddress(const std::string& url) {
  if (lowerUrlScheme(url) != "https" || !plat::urlOrigin(url)) return false;
  // The byte is taken as unsigned so that values from 0x80 up compare as large numbers. As signed
  // char they would be negative and fall under the 0x20 limit. Spaces and control characters are
  // refused.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

using Handler = std::function<void(JavaScriptFromOC&, const BridgeCommand&)>;

// The handler is a template argument, so the lambda captures nothing. Handlers wrapped this way
// get the parts that parseBridgeURL has already separated.
template <void (JavaScriptFromOC::*M)(const JavaScriptFromOC::Parts&)>
Handler plain() {
  return [](JavaScriptFromOC& b, const BridgeCommand& c) { (b.*M)(c.parts); };
}
// Handlers wrapped this way get the whole command text instead of the parts and split it
// themselves at "$?".
template <void (JavaScriptFromOC::*M)(const std::string&)>
Handler raw() {
  return [](JavaScriptFromOC& b, const BridgeCommand& c) { (b.*M)(c.commandText); };
}

// A name here is what the page must send, matched exactly and with case. To add a command, add a
// row and choose plain or raw to suit the handler's parameter. The vector keeps the order of the
// rows, which commandNames reports.
const std::vector<std::pair<std::string, Handler>>& commandTable() {
  using B = JavaScriptFromOC;
  static const std::vector<std::pair<std::string, Handler>> table = {
      {"startVideo", plain<&B::startVideo>()},
      {"callIOSCertPass", plain<&B::callIOSCertPass>()},
      {"callIOSSaveCert", plain<&B::callIOSSaveCert>()},
      {"callIOSCheckLocalSn", plain<&B::callIOSCheckLocalSn>()},
      {"callIOSSign", plain<&B::callIOSSign>()},
      {"callIOSQuit", plain<&B::callIOSQuit>()},
      {"callIOSClearCookie", plain<&B::callIOSClearCookie>()},
      {"updateApp", raw<&B::updateApp>()},
      {"download", raw<&B::download>()},
      {"saveBranchInfo", plain<&B::saveBranchInfo>()},
      {"uploadLog", plain<&B::uploadLog>()},
      {"quickDial", plain<&B::quickDial>()},
      {"callIOSGetRegistMobileNo", plain<&B::callIOSGetRegistMobileNo>()},
      {"getDeviceInfo", plain<&B::getDeviceInfo>()},
      {"nearbyBranch", plain<&B::nearbyBranch>()},
      {"startUpdatingLocation", plain<&B::startUpdatingLocation>()},
      {"stopUpdatingLocation", plain<&B::stopUpdatingLocation>()},
      {"getVersionCode", plain<&B::getVersionCode>()},
      {"getClipMobile", plain<&B::getClipMobile>()},
      {"getNetInfo", plain<&B::getNetInfo>()},
      {"getUser", plain<&B::getUser>()},
      {"saveUser", plain<&B::saveUser>()},
      {"getAdId", plain<&B::getAdId>()},
      {"startSVideo", plain<&B::startSVideo>()},
      {"takePictures", plain<&B::takePictures>()},
      {"takePictures4sdk", raw<&B::takePictures4sdk>()},
      {"pushUploadAddr", raw<&B::pushUploadAddr>()},
      {"getProd", plain<&B::getProd>()},
      {"getChnlExtInfo", plain<&B::getChnlExtInfo>()},
      {"jsCallNative", plain<&B::jsCallNative>()},
      {"copy2Clipboard", plain<&B::copy2Clipboard>()},
      {"AESEncryptPassword", plain<&B::AESEncryptPassword>()},
      {"modileSecurtKey", plain<&B::modileSecurtKey>()},
      {"scanQRCode", plain<&B::scanQRCode>()},
      {"callIOSGetGlobalShortUrl", plain<&B::callIOSGetGlobalShortUrl>()},
      {"reloadModelView", raw<&B::reloadModelView>()},
      {"setFaceVerifyServer", plain<&B::setFaceVerifyServer>()},
  };
  return table;
}

// Returns void so that a handler can log and leave in one statement. The page gets no answer from
// such a return.
void notAvailable(const char* command, const char* feature) {
  appLog(std::string("bridge: ") + command + ": " + feature + " not available");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Taking a request

JavaScriptFromOC::JavaScriptFromOC(std::weak_ptr<MainViewController> controller)
    : controller_(std::move(controller)) {}

// The pointer is borrowed: sharedBridge keeps ownership, and resetForTesting makes it invalid.
JavaScriptFromOC* JavaScriptFromOC::shared() { return sharedBridge().get(); }

void JavaScriptFromOC::resetForTesting() {
  // Delayed copies hang on kCopyTarget and the controller, not on the bridge, so dropping the
  // bridge alone would leave them to run up to 900 ms later.
  plat::MainLoop::main().cancelAllPerforms(&kCopyTarget);
  sharedBridge().reset();
}

const std::vector<std::string>& JavaScriptFromOC::commandNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (auto& [name, h] : commandTable()) n.push_back(name);
    return n;
  }();
  return names;
}

bool JavaScriptFromOC::execute(const plat::URLRequest& request, MainViewController& controller,
                               const std::string& initiator) {
  // The result says whether the URL belonged to the bridge, not whether a command ran. Refused,
  // unreadable and unknown requests also give true, and only another scheme gives false.
  if (urlScheme(request.url) != "objc") return false;
  // The bridge is made before the asking content is checked, so even a refused first request
  // settles which controller is kept.
  if (!sharedBridge()) {
    // The controller is kept weakly: a bridge never outlives it in use.
    auto owner = std::static_pointer_cast<MainViewController>(controller.weak_from_this().lock());
    // The constructor is private, so std::make_unique could not call it.
    sharedBridge().reset(new JavaScriptFromOC(owner));
  }
  JavaScriptFromOC& bridge = *sharedBridge();
  // From here on the kept controller counts, not the argument, which may be a different one on
  // later calls. It is null when the first controller was not held by a shared_ptr or has been
  // destroyed.
  MainViewController* kept = bridge.vc();
  if (!kept) {
    appLog("bridge: the controller is gone; request ignored");
    return true;
  }
  // Comes before parsing, so the command text of refused content is not even read.
  if (!kept->isBrokerContent(initiator)) {
    // The addresses are page text: cut and escaped for the log.
    appLog("bridge: refused a command from content that is not the broker site: asked by " +
           (initiator.empty() ? std::string("(the application)") : jsEscape(initiator.substr(0, 200))) +
           ", page shown " +
           jsEscape(kept->myWebView ? kept->myWebView->mainDocumentURL().substr(0, 200) : std::string("(none)")));
    return true;
  }
  std::optional<BridgeCommand> command = parseBridgeURL(request.url);
  if (!command) {
    appLog("bridge: no command text in the request");
    return true;
  }
  if (!bridge.dispatch(*command))  // the name is page text: cut and escaped for the log
    appLog("bridge: unknown command ignored: " + jsEscape(command->name.substr(0, 64)));
  return true;
}

bool JavaScriptFromOC::dispatch(const BridgeCommand& command) {
  // A linear search in table order, so the first row with the name would win if a name appeared
  // twice.
  for (auto& [name, handler] : commandTable()) {
    if (name == command.name) {
      handler(*this, command);
      return true;
    }
  }
  return false;
}

// The shared_ptr made by lock() ends with this statement, so the raw pointer does not keep the
// controller alive. Use it within one handler and do not store it; work that finishes later copies
// controller_ and locks it again.
MainViewController* JavaScriptFromOC::vc() const { return controller_.lock().get(); }

void JavaScriptFromOC::answer(const std::string& script) {
  // The script must be complete, with its arguments already quoted by q. When the controller is
  // gone the answer is dropped without a log line.
  if (auto* c = vc()) c->answerPage(script);
}

// ---------------------------------------------------------------------------------------
// JSON utilities

std::optional<Json::Value> JavaScriptFromOC::dictionaryWithJsonString(
    const std::optional<std::string>& text) {
  // Decoding must come before parsing: "%7B%22a%22%3A1%7D" becomes {"a":1}. The value may be any
  // kind of JSON, so callers test for an object or an array before using it.
  if (!text) return std::nullopt;
  std::optional<std::string> decoded = plat::text::percentDecode(*text);
  if (!decoded) return std::nullopt;
  return plat::parseJson(*decoded);
}

std::string JavaScriptFromOC::dictionaryToJson(const Json::Value& object) {
  // The text spans several lines; pushUploadAddr removes the line feeds before putting it in a
  // script.
  return plat::writeJsonPretty(object);
}

std::optional<std::string> JavaScriptFromOC::getJsonWith(const Json::Value& object) {
  // A bare string or number gives nothing; an empty object or array still gives text.
  if (!object.isObject() && !object.isArray()) return std::nullopt;
  return plat::writeJsonCompact(object);
}

// ---------------------------------------------------------------------------------------
// Commands

void JavaScriptFromOC::startVideo(const Parts& p) {
  MainViewController* c = vc();
  if (!c) return;
  // A missing part leaves the value from an earlier call or the configuration in place. For the
  // server address and port, an empty part does the same.
  if (hasPart(p, 1)) c->iCurrentChatUserId = plat::text::intValue(p[1]);
  if (hasPart(p, 2)) c->iRemoteUserId = plat::text::intValue(p[2]);
  if (hasPart(p, 3) && !p[3].empty()) c->videoServerIp = p[3];
  if (hasPart(p, 4) && !p[4].empty()) {
    // The range is tested before the port is stored: "70000" is logged and the earlier port stays.
    int port = plat::text::intValue(p[4]);
    if (port >= 1 && port <= 65535)
      c->videoServerPort = port;
    else
      appLog("bridge: startVideo: port outside 1-65535 ignored, the configured port stays");
  }
  // Must follow the reading of part 1, because the room falls back to that user id. With "12" in
  // part 1 and no part 5, the room is 12.
  c->videoRoomId = hasPart(p, 5) ? plat::text::intValue(p[5]) : c->iCurrentChatUserId;
  // Unlike the fields above, a missing part clears this one, so a value from an earlier call is
  // not carried over.
  if (hasPart(p, 6))
    c->appGuid = p[6];
  else
    c->appGuid.reset();
  // Tested last, so the settings above are stored even when the feature is absent.
  if (!c->features.videoWitness) return notAvailable("startVideo", "video witness");
  c->features.videoWitness->initVavovarEVI(*c);
}

void JavaScriptFromOC::callIOSCertPass(const Parts& p) {
  MainViewController* c = vc();
  if (!c || !hasPart(p, 1)) return;
  // The name may come back empty-handed. The certificate work below still runs then, and only the
  // answer is left out; callIOSSaveCert, callIOSCheckLocalSn and callIOSSign follow the same
  // pattern.
  auto name = callbackName(p, 2, CallbackRule::PageOrDefault, "APP_cert.setPassCallBack");
  if (!c->caHandle) return notAvailable("callIOSCertPass", "certificates");
  std::optional<std::string> req = c->caHandle->setPassWord(p[1]);
  // Line breaks and tabs are taken out so that the text reaches the page as one unbroken string.
  // The first argument of the answer is a fixed 0, and an absent text shows as '(null)' in the
  // second.
  if (req) req = removeChars(*req, "\r\n\t");
  if (name) answer(*name + "(0," + q(req) + ")");
}

void JavaScriptFromOC::callIOSSaveCert(const Parts& p) {
  MainViewController* c = vc();
  if (!c || !hasPart(p, 2)) return;
  auto name = callbackName(p, 3, CallbackRule::PageOrDefault, "APP_cert.downInstalCertCallBack");
  if (!c->caHandle) return notAvailable("callIOSSaveCert", "certificates");
  bool written = c->caHandle->saveCert(p[1], p[2]);
  // The page gets a bare number: 0 when the certificate was saved, 1 when it was not.
  if (name) answer(*name + (written ? "(0)" : "(1)"));
}

void JavaScriptFromOC::callIOSCheckLocalSn(const Parts& p) {
  MainViewController* c = vc();
  if (!c || !hasPart(p, 1)) return;
  auto name = callbackName(p, 2, CallbackRule::PageOrDefault, "CERT.checkLocalSnCallBack");
  if (!c->caHandle) return notAvailable("callIOSCheckLocalSn", "certificates");
  std::optional<std::string> pass = c->caHandle->readSnPassFile(p[1]);
  if (name) answer(*name + "(" + q(pass) + ")");
}

void JavaScriptFromOC::callIOSSign(const Parts& p) {
  MainViewController* c = vc();
  // Part 3 is required although it only carries the callback name; parts 1 and 2 are what signBySn
  // works on.
  if (!c || !hasPart(p, 3)) return;
  auto name = callbackName(p, 3, CallbackRule::PageOrDefault, "APP.certSignCallBack");
  if (!c->caHandle) return notAvailable("callIOSSign", "certificates");
  std::optional<std::string> sig = c->caHandle->signBySn(p[1], p[2]);
  if (!name) return;
  // Both answers have three quoted arguments: code, message, signature. Success is '0' with an
  // empty message, and failure is '-3' with a message and an empty signature.
  if (sig)
    answer(*name + "('0',''," + q(removeChars(*sig, "\r\n\t")) + ")");
  else
    answer(*name + "('-3','本地没有证书私钥','')");
}

void JavaScriptFromOC::callIOSQuit(const Parts&) {
  if (auto* c = vc()) c->quitViewController();
}

void JavaScriptFromOC::callIOSClearCookie(const Parts&) {
  if (auto* c = vc()) c->clearCookieCache();
}

void JavaScriptFromOC::openHttpsOnly(const std::string& commandText, const char* command) {
  // The address ends at the next "$?": "a$?b$?c" gives "b" as part 1. The command argument serves
  // only the log line.
  Parts p = splitString(commandText, "$?");
  if (!hasPart(p, 1)) return;
  if (!isHttpsAddress(p[1])) {
    appLog(std::string("bridge: ") + command + ": only https addresses are opened");
    return;
  }
  plat::Application::shared().openExternalURL(p[1]);
}

void JavaScriptFromOC::updateApp(const std::string& commandText) {
  openHttpsOnly(commandText, "updateApp");
}

void JavaScriptFromOC::download(const std::string& commandText) {
  openHttpsOnly(commandText, "download");
}

void JavaScriptFromOC::saveBranchInfo(const Parts& p) {
  MainViewController* c = vc();
  // Both texts are needed, since they are written together as one record that nearbyBranch reads
  // back.
  if (!c || !hasPart(p, 2)) return;
  // The record is read back split at its first "#": a "#" in the first text would move
  // the rest of it into the second.
  if (p[1].find('#') != std::string::npos) {
    appLog("bridge: saveBranchInfo: a first text holding \"#\" is not saved");
    return;
  }
  if (!c->features.businessLog) return notAvailable("saveBranchInfo", "business log");
  c->features.businessLog->writeBranchInfo(p[1], p[2]);
}

void JavaScriptFromOC::uploadLog(const Parts&) {}

void JavaScriptFromOC::quickDial(const Parts& p) {
  MainViewController* c = vc();
  if (!c || !hasPart(p, 1) || !c->myWebView) return;
  // Tested before the text is joined to "tel:", so nothing outside the dialling characters gets
  // into the URL.
  if (!MainViewController::isDialableNumber(p[1])) {
    appLog("bridge: quickDial: a number is 1 to 64 characters of 0-9 + * # , ; -");
    return;
  }
  c->myWebView->loadRequest(plat::URLRequest("tel:" + p[1]));
}

void JavaScriptFromOC::answerRegistMobileNo(const std::string& name) {
  MainViewController* c = vc();
  if (!c) return;
  // An absent number, an empty one and the word "unknown" all count as not known and give '-1'.
  // The number itself is still sent, so "unknown" reaches the page as the second argument.
  bool known = c->mobileNo && !c->mobileNo->empty() && *c->mobileNo != "unknown";
  // Absent fields become empty strings so the page does not see '(null)'. The change stays on the
  // controller, so later commands that read the number or channel see it too.
  if (!c->mobileNo) c->mobileNo = std::string();
  if (!c->channel) c->channel = std::string();
  answer(name + "(" + q(std::string(known ? "0" : "-1")) + "," + q(c->mobileNo) + "," +
         q(c->channel) + ")");
}

void JavaScriptFromOC::callIOSGetRegistMobileNo(const Parts&) {
  answerRegistMobileNo("getRegistMobileNoCallback");
}

void JavaScriptFromOC::getDeviceInfo(const Parts& p) {
  MainViewController* c = vc();
  if (!c) return;
  auto name = callbackName(p, 1, CallbackRule::Part1OrDefault, "getDeviceInfoCallBack");
  // Nothing the answer could call: no device id is made and the network is not probed.
  if (!name || !c->canAnswer(*name)) return;
  if (!c->features.device) return notAvailable("getDeviceInfo", "device helpers");
  Json::Value info(Json::objectValue);
  info["apptype"] = "ios";
  info["deviceId"] = c->features.device->getDeviceId(*c);
  info["appnettype"] = c->features.device->getNetWorkType(*c);
  info["appdevicetoken"] = "";
  // The info is an object, so getJsonWith has text to give. It is sent inside quotes, so the page
  // receives a string and has to parse it.
  std::optional<std::string> json = getJsonWith(info);
  answer(*name + "(" + q(json) + ");");
}

void JavaScriptFromOC::nearbyBranch(const Parts& p) {
  MainViewController* c = vc();
  if (!c) return;
  // Latitude and longitude share one quoted argument, followed by province and city:
  // '31.230000,121.470000','...','...'. Digits, sign and point need no escaping, so q is not used
  // for them.
  std::string where(1, '\'');
  where += fixed6(c->latitudeValue);
  where += ',';
  where += fixed6(c->longitudeValue);
  where += "',";
  where += q(c->province);
  where += ',';
  where += q(c->city);
  // Without part 1 the page's selectNearby gets three arguments. With it, the named function gets
  // five, the last two being the saved branch texts.
  if (!hasPart(p, 1)) {
    answer("selectNearby(" + where + ")");
    return;
  }
  auto name = callbackName(p, 1, CallbackRule::Part1OrDefault, "selectNearby");
  std::string first, second;
  // A missing feature is logged but does not end the command: the answer still goes out, with both
  // texts empty.
  if (c->features.businessLog) {
    // Split at the first "#", so a "#" inside the second text keeps both texts.
    if (auto texts = c->features.businessLog->readBranchTexts()) {
      first = texts->first;
      second = texts->second;
    }
  } else {
    notAvailable("nearbyBranch", "business log");
  }
  if (name) answer(*name + "(" + where + "," + q(first) + "," + q(second) + ")");
}

void JavaScriptFromOC::startUpdatingLocation(const Parts&) {
  MainViewController* c = vc();
  // Both the controller and its location manager may be null.
  if (c && c->locationManager) c->locationManager->startUpdatingLocation();
}

void JavaScriptFromOC::stopUpdatingLocation(const Parts&) {
  MainViewController* c = vc();
  if (c && c->locationManager) c->locationManager->stopUpdatingLocation();
}

void JavaScriptFromOC::getVersionCode(const Parts& p) {
  MainViewController* c = vc();
  if (!c) return;
  // The same two arguments serve both forms; part 1 only changes which function is called.
  std::string args = q(std::string(KUVOConstant::kVersionFlag)) + "," + q(c->currVersion);
  if (!hasPart(p, 1)) {
    answer("checkVersion(" + args + ")");
    return;
  }
  auto name = callbackName(p, 1, CallbackRule::Part1OrDefault, "checkVersion");
  if (name) answer(*name + "(" + args + ")");
}

void JavaScriptFromOC::getClipMobile(const Parts&) {
  MainViewController* c = vc();
  if (!c) return;
  if (!c->features.device) return notAvailable("getClipMobile", "device helpers");
  // The clipboard text must exist, decrypt and match the mobile pattern. If one of these fails the
  // handler ends without an answer, so other clipboard content is not passed on and the page
  // cannot count on a callback.
  std::optional<std::string> clip = c->features.device->clipboardText();
  if (!clip) return;
  std::optional<std::string> plain = c->features.device->AESDecrypt(*clip);
  if (!plain) return;
  if (!isClipMobile(*plain)) return;
  answer("getClipMobileCallback(" + q(plain) + ");");
}

void JavaScriptFromOC::getNetInfo(const Parts& p) {
  MainViewController* c = vc();
  if (!c || !hasPart(p, 1)) return;
  auto name = callbackName(p, 1, CallbackRule::PageOnly, "");
  if (!c->features.device) return notAvailable("getNetInfo", "device helpers");
  // Leaves before the network is queried when there is no function to answer to. The third
  // argument below is fixed as '(null)'.
  if (!name) return;
  DeviceHelpers::NetInfo info = c->features.device->getNetInfo(*c);
  answer(*name + "(" + q(info.code) + "," + q(info.kind) + "," + q(std::nullopt) + ")");
}

void JavaScriptFromOC::getUser(const Parts& p) {
  // The answer is fixed and does not read the username or password that saveUser stores, so it
  // needs no controller here.
  auto name = callbackName(p, 1, CallbackRule::Part1OrDefault, "");
  if (name) answer(*name + "('','')");
}

void JavaScriptFromOC::saveUser(const Parts& p) {
  MainViewController* c = vc();
  if (!c) return;
  // Each field changes only when its part was sent; a shorter command keeps the earlier value.
  if (hasPart(p, 1)) c->username = p[1];
  if (hasPart(p, 2)) c->password = p[2];
}

void JavaScriptFromOC::getAdId(const Parts&) {
  if (auto* c = vc()) c->getDeviceIdEx("");
}

void JavaScriptFromOC::startSVideo(const Parts& p) {
  MainViewController* c = vc();
  // All the parts up to index 6 must be there before a field is written, so a short command leaves
  // the earlier upload settings whole. Parts 1 and 2 are not read.
  if (!c || !hasPart(p, 6)) return;
  c->cookieDomain = p[3];
  c->mCookieStr = p[4];
  c->uploadVideoUrl = p[5];
  c->videoMsg = plat::text::percentDecode(p[6]);
  // Overwrites the type that takePictures4sdk sets from the page, and is stored with the other
  // settings before the camera starts.
  c->mPicType = std::string("video");
  if (!c->features.photos) return notAvailable("startSVideo", "reading video");
  c->features.photos->startCamera(*c, PickerSource::Camera);
}

void JavaScriptFromOC::takePictures(const Parts& p) {
  MainViewController* c = vc();
  if (!c || !hasPart(p, 2)) return;
  // Parts 3 and 4 are optional and go to the controller, while parts 1 and 2 are handed straight
  // to the photo feature.
  if (hasPart(p, 3)) c->bizStr = p[3];
  if (hasPart(p, 4)) c->takePicTureType = p[4];
  if (!c->features.photos) return notAvailable("takePictures", "photos");
  c->features.photos->takePictures(*c, p[1], p[2]);
}

void JavaScriptFromOC::takePictures4sdk(const std::string& commandText) {
  MainViewController* c = vc();
  Parts p = splitString(commandText, "$?");
  if (!c || !hasPart(p, 5)) return;
  c->mPicType = p[1];
  // Trimming clears the ends and removeChars the line feeds inside: " a=1;\n b=2 " becomes "a=1;
  // b=2".
  c->mCookieStr = removeChars(plat::text::trim(p[2]), "\n");
  c->cookieDomain = p[3];
  c->cookiePath = p[4];
  c->uploadPicUrl = p[5];
  // Takes no arguments, so everything the page sent has to be on the controller before this call.
  c->openMenu();
}

void JavaScriptFromOC::pushUploadAddr(const std::string& commandText) {
  MainViewController* c = vc();
  Parts p = splitString(commandText, "$?");
  if (!c) return;
  // The number of parts picks the form. Five or more carry the three settings as plain text and
  // the callback in part 4; three or four carry a JSON object in part 1 and the callback in part
  // 2.
  if (p.size() >= 5) {
    c->uploadPicUrl = p[1];
    c->cookieDomain = p[2];
    c->cookiePath = p[3];
    auto name = callbackName(p, 4, CallbackRule::PageOnly, "");
    if (name) answer(*name + "();");
    return;
  }
  if (p.size() < 3) return;
  std::optional<Json::Value> object = dictionaryWithJsonString(p[1]);
  if (!object || !object->isObject()) {
    appLog("bridge: pushUploadAddr: part 1 is not a JSON object");
    return;
  }
  // Read through a const view: the non-const lookup would add null members to the answer.
  const Json::Value& sent = *object;
  auto member = [&](const char* key) -> OptText {
    // A missing key reads as a null value here, so it gives nothing, just like a member that is
    // not a string. The setting it feeds is then cleared, not kept.
    const Json::Value& v = sent[key];
    if (v.isString()) return v.asString();
    return std::nullopt;
  };
  c->uploadPicUrl = member("uploadurl");
  c->cookieDomain = member("domain");
  c->cookiePath = member("cookiePath");
  if (c->mobileNo && !c->mobileNo->empty()) {
    OptText address = member("address");
    if (address) {
      // Joins with "?" or "&" depending on whether a query is already there: "h/p" becomes
      // "h/p?mobile=138" and "h/p?a=1" becomes "h/p?a=1&mobile=138". The result becomes the start
      // address and also replaces the member sent back to the page.
      std::string joined = *address + (address->find('?') == std::string::npos ? "?" : "&") +
                           "mobile=" + *c->mobileNo;
      c->webServerUrl = joined;
      (*object)["address"] = joined;
    } else {
      appLog("bridge: pushUploadAddr: no address member; the start page stays");
    }
  }
  auto name = callbackName(p, 2, CallbackRule::PageOnly, "");
  // JSON writes a line feed inside a string as an escape, so removing the real ones takes away
  // only layout. The settings above hold even when there is no name to answer to.
  if (name) answer(*name + "(" + q(removeChars(dictionaryToJson(*object), "\n")) + ");");
}

void JavaScriptFromOC::getProd(const Parts& p) {
  MainViewController* c = vc();
  if (!c || !hasPart(p, 1)) return;
  auto name = callbackName(p, 1, CallbackRule::PageOnly, "");
  // Without a stored code the page gets no answer at all.
  if (!c->prodCode) return;
  OptText code = c->prodCode;
  // The code is handed out once: it is copied and cleared before the answer, and is cleared even
  // when there is no function to call. A second request stays silent until a new code is set.
  c->prodCode.reset();
  if (name) answer(*name + "(" + q(code) + ")");
}

void JavaScriptFromOC::getChnlExtInfo(const Parts& p) {
  MainViewController* c = vc();
  if (!c) return;
  auto name = callbackName(p, 1, CallbackRule::Part1OrDefault, "getChnlExtInfoCallback");
  if (name) answer(*name + "(" + q(c->jsonStr) + ")");
}

void JavaScriptFromOC::jsCallNative(const Parts& p) {
  MainViewController* c = vc();
  if (!c || !hasPart(p, 1)) return;
  // Part 1 is a percent-encoded array such as [{"action":1003,"callback":"f"}], which calls f with
  // jsonStr.
  std::optional<Json::Value> list = dictionaryWithJsonString(p[1]);
  if (!list) return;
  if (!list->isArray()) {
    appLog("bridge: jsCallNative: part 1 is not a JSON array");
    return;
  }
  // Elements are independent: a bad one is skipped, the rest still run, and each gets its own
  // answer in list order.
  for (const Json::Value& element : *list) {
    if (!element.isObject()) {
      appLog("bridge: jsCallNative: element that is not an object skipped");
      continue;
    }
    const Json::Value& cb = element["callback"];
    if (!cb.isString()) {
      appLog("bridge: jsCallNative: element without a callback skipped");
      continue;
    }
    // Puts the name at index 1 of a made-up parts list, so callbackName treats it as it would a
    // name sent with an ordinary command.
    Parts one = {"", cb.asString()};
    auto name = callbackName(one, 1, CallbackRule::PageOnly, "");
    if (!name) continue;
    const Json::Value& action = element["action"];
    // isNumeric comes first because asDouble throws for a value such as an object. Both 1003 and
    // 1003.0 match, but the string "1003" does not.
    if (action.isNumeric() && action.asDouble() == 1003) {
      answer(*name + "(" + q(c->jsonStr) + ")");
    } else if (action.isNumeric() && action.asDouble() == 1006) {
      answer(*name + "(" + q(KUVOConstant::action1006Value()) + ")");
    } else {
      // The catch-all: a missing action, or one that is neither 1003 nor 1006, gets the registered
      // number.
      answerRegistMobileNo(*name);
    }
  }
}

void JavaScriptFromOC::copy2Clipboard(const Parts& p) {
  MainViewController* c = vc();
  if (!c || !hasPart(p, 1)) return;
  c->copy2ClipboardStr = p[1];
  // The text is taken now: a second copy inside the delay does not change the first one.
  std::string text = p[1];
  // A weak copy, so the waiting task does not keep the controller alive; if it has gone after 900
  // ms, nothing is copied.
  std::weak_ptr<MainViewController> weak = controller_;
  plat::MainLoop::main().performAfter(&kCopyTarget, "copy", std::chrono::milliseconds(900),
                                      [weak, text] {
                                        auto self = weak.lock();
                                        if (!self) return;
                                        // Tested when the delay is over, not when the command
                                        // arrives, so the log line also comes late.
                                        if (!self->features.device)
                                          return notAvailable("copy2Clipboard", "clipboard");
                                        self->features.device->copy(*self, text);
                                      });
}

void JavaScriptFromOC::AESEncryptPassword(const Parts& p) {
  MainViewController* c = vc();
  if (!c || !hasPart(p, 1)) return;
  if (!c->features.device) return notAvailable("AESEncryptPassword", "text cipher");
  // The function name is fixed here, so the page cannot choose it.
  answer("AESEncryptPasswordCallback(" + q(c->features.device->AESEncrypt(p[1])) + ")");
}

void JavaScriptFromOC::modileSecurtKey(const Parts& p) {
  MainViewController* c = vc();
  if (!c || !hasPart(p, 6)) return;
  auto name = callbackName(p, 6, CallbackRule::PageOnly, "");
  // Tested before the dialog opens, because the name is passed to the dialog.
  if (!name) return;
  if (!c->features.passwordDialog) return notAvailable("modileSecurtKey", "password dialog");
  if (!c->myWebView) return;
  // Mind the argument order: the name from part 6 goes between parts 3 and 4. The web view is
  // dereferenced, hence the null test just above, and no answer is sent from here.
  c->features.passwordDialog->pushView(*c, p[1], p[2], p[3], *name, p[4], p[5], *c->myWebView);
}

void JavaScriptFromOC::scanQRCode(const Parts& p) {
  MainViewController* c = vc();
  if (!c) return;
  // Below 7.0 the user sees an alert and the command ends, so the page's callback is not called.
  if (plat::Device::systemVersionValue() < 7.0) {
    auto alert = std::make_shared<plat::AlertView>(std::string("提示"),
                                                   std::string("您当前的系统版本过低!"), nullptr,
                                                   std::string("取消"));
    alert->show();
    return;
  }
  auto name = callbackName(p, 1, CallbackRule::PageOrDefault, "scanQRCodeCallback");
  if (!c->features.qrScanner) return notAvailable("scanQRCode", "QR scanner");
  std::weak_ptr<MainViewController> weak = controller_;
  // The result may come after this handler has returned, so the lambda holds a weak controller and
  // the name, not c or the bridge. That is why it calls answerPage directly. A scan without a
  // result is sent as '(null)'.
  c->features.qrScanner->scan(*c, [weak, name](const std::optional<std::string>& scanned) {
    auto self = weak.lock();
    if (!self || !name) return;
    self->answerPage(*name + "(" + q(scanned) + ")");
  });
}

void JavaScriptFromOC::callIOSGetGlobalShortUrl(const Parts&) {
  MainViewController* c = vc();
  if (!c) return;
  // An absent channel shows as '(null)', unless an earlier answerRegistMobileNo has already turned
  // it into an empty string.
  answer("getGlobalShortUrlCallback(" + q(c->channel) + ")");
}

void JavaScriptFromOC::reloadModelView(const std::string& commandText) {
  MainViewController* c = vc();
  // Splits the raw text as openHttpsOnly does, so text after a second "$?" is not used.
  Parts p = splitString(commandText, "$?");
  if (!c || !hasPart(p, 1)) return;
  c->loadModuleView(std::string(p[1]));
}

void JavaScriptFromOC::setFaceVerifyServer(const Parts&) {}
