/*
 * Drives the command bridge of MainViewController from end to end: a page URL with the objc scheme
 * goes in, and the tests check which script is evaluated and what the page's own function then
 * receives. The fixture wires fake device, certificate, log, photo, video, scanner and password
 * features into one controller and shows a recorder page that logs calls in a list named got.
 * run() returns the answer scripts of one URL, while lastReceived() and receivedCount() read that
 * list back. Tables inside a test share one controller, so earlier rows leave state that later
 * rows rely on.
 */
#include <gtest/gtest.h>

#include "app/testsupport/BridgeTestPage.h"
#include "app/testsupport/FakeFeatures.h"
#include "app/JavaScriptFromOC.h"
#include "app/MainViewController.h"
#include "app/testsupport/TestSupport.h"
#include "platform/core/clock.h"
#include "platform/core/main_loop.h"
#include "platform/device/application.h"
#include "platform/device/device.h"
#include "platform/foundation/json.h"
#include "platform/foundation/user_defaults.h"
#include "platform/ui/alert_view.h"

using namespace testsupport;

namespace {

// The same address serves as the configured start page and as the base address of the recorder
// page, so commands from that page count as coming from the configured site.
constexpr const char* kStart = "http://127.0.0.1:1/start";

// Percent-encodes byte by byte, leaving only ASCII letters, digits, "-", "_" and "." as they are.
// JSON arguments need this because their quotes, braces and question marks would otherwise mix
// with the separators of the command URL.
std::string pct(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned so that bytes of UTF-8 text above 127 still give indexes 0 to 15
  // below. A signed char would turn negative, and the shift would index outside the digit table.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first, then low half: "{" is 0x7B, so it becomes "%7B".
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Gives each test a fresh controller on a virtual clock. The fakes are kept as members as well as
// handed to the controller, so a test can prepare their answers beforehand and inspect the
// recorded calls afterwards.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetMainThread();
    clock = useVirtualClock();
    // The configuration has to be on disk before view() is called, because loading the view reads
    // it. Its short URL "shortB" and version "2.0" turn up again in the expected answers.
    app.writeConfig(dict({{"defaultServerNo", integer(0)},
                          {"servers", array({server(kStart, integer(9000), "shortB", "2.0")})}}));
    vc = std::make_shared<MainViewController>();
    vc->view();
    vc->features.device = device;
    vc->features.certificates = certs;
    // The certificate fake is reachable by two routes, features.certificates and caHandle. A test
    // that wants the feature gone has to clear both.
    vc->caHandle = certs;
    vc->features.businessLog = log;
    vc->features.photos = photos;
    vc->features.videoWitness = video;
    vc->features.qrScanner = qr;
    vc->features.passwordDialog = password;
    // Shown last, when the fakes are in place. The page defines a recording function for the
    // default answer names, since a name the page does not define is never called.
    showPage(*vc, recorderPage(allAnswerNames()), kStart);
  }
  void TearDown() override {
    closePage(vc.get());
  }

  // The answer scripts one bridge URL produced.
  std::vector<std::string> run(const std::string& url) { return runBridge(*vc, url); }
  // What the page's function got: its name and arguments, joined by "|".
  std::string lastReceived() { return testsupport::lastReceived(*vc); }
  // Returns how many calls the page has recorded. The script turns the number into text, and the
  // leading "0" makes an empty result parse as 0 instead of making stoi throw; "05" still reads as
  // 5.
  int receivedCount() {
    return std::stoi("0" + vc->myWebView->evaluateInFrame(0, "'' + got.length"));
  }

  // Declared first, so it is built before the controller and the fakes and destroyed after them.
  TempApp app;
  std::shared_ptr<plat::VirtualClock> clock;
  std::shared_ptr<MainViewController> vc;
  std::shared_ptr<FakeDevice> device = std::make_shared<FakeDevice>();
  std::shared_ptr<FakeCerts> certs = std::make_shared<FakeCerts>();
  std::shared_ptr<FakeLog> log = std::make_shared<FakeLog>();
  std::shared_ptr<FakePhotos> photos = std::make_shared<FakePhotos>();
  std::shared_ptr<FakeVideo> video = std::make_shared<FakeVideo>();
  std::shared_ptr<FakeQR> qr = std::make_shared<FakeQR>();
  std::shared_ptr<FakePassword> password = std::make_shared<FakePassword>();
};

}  // namespace

// Maps command URLs to the exact scripts they must produce. An empty list means the command stays
// silent, be it for missing parts, an unusable callback name or because it has no answer at all.
TEST_F(BridgeTest, CommandAnswerTable) {
  vc->prodCode = "P1";
  log->branch = "b1#b2";
  device->clipboard = "c1";
  device->decrypts["c1"] = "13912345678";
  // A batch of commands for jsCallNative. Of its six elements four are answered: the callback
  // "x(1)" is not a plain function name and the bare 5 is not an object. Action 1003 sent as text
  // is not treated like the number 1003; it gets the same answer as action 2.
  std::string calls = pct(
      "[{\"action\":1006,\"callback\":\"a\"},{\"action\":2,\"callback\":\"b\"},"
      "{\"action\":\"1003\",\"callback\":\"c\"},{\"action\":1003,\"callback\":\"d\"},"
      "{\"action\":1006,\"callback\":\"x(1)\"},5]");
  using V = std::vector<std::string>;
  // Order matters here. The first getProd hands out "P1" and uses it up, so the identical second
  // row expects nothing. A missing callback part selects the default name, but a trailing "?" with
  // nothing after it is an empty name and silences getVersionCode. Commands written with "$?"
  // split only there, so an upload address may carry its own "?x=1".
  const std::pair<std::string, V> cases[] = {
      {"objc://getVersionCode", {"checkVersion('2','2.0')"}},
      {"objc://getVersionCode?", {}},
      {"objc://getVersionCode?v.cb", {"v.cb('2','2.0')"}},
      {"objc://callIOSGetRegistMobileNo", {"getRegistMobileNoCallback('-1','','shortB')"}},
      {"objc://getDeviceInfo?", {}},
      {"objc://callIOSCertPass?pw", {"APP_cert.setPassCallBack(0,'REQ')"}},
      {"objc://callIOSCertPass?pw?", {"APP_cert.setPassCallBack(0,'REQ')"}},
      {"objc://callIOSCertPass?pw?mine", {"mine(0,'REQ')"}},
      {"objc://callIOSCertPass", {}},
      {"objc://callIOSCertPass?pw?alert(1)", {}},
      {"objc://callIOSSaveCert?sn1?cert", {"APP_cert.downInstalCertCallBack(0)"}},
      {"objc://callIOSSaveCert?snX?cert?cb", {"cb(1)"}},
      {"objc://callIOSSaveCert?sn1", {}},
      {"objc://callIOSCheckLocalSn?sn1", {"CERT.checkLocalSnCallBack('pass1')"}},
      {"objc://callIOSCheckLocalSn?snX?cb", {"cb('(null)')"}},
      {"objc://callIOSSign?sn1?data?", {"APP.certSignCallBack('0','','SIG')"}},
      {"objc://callIOSSign?snX?data?cb", {"cb('-3','本地没有证书私钥','')"}},
      {"objc://callIOSSign?sn1?data", {}},
      {"objc://getNetInfo?cb", {"cb('2','WIFI','(null)')"}},
      {"objc://getNetInfo", {}},
      {"objc://getUser", {}},
      {"objc://getUser?u.cb", {"u.cb('','')"}},
      {"objc://getAdId", {"getMacAddrCallBack('dev1')"}},
      {"objc://getProd?cb", {"cb('P1')"}},
      {"objc://getProd?cb", {}},
      {"objc://getChnlExtInfo", {"getChnlExtInfoCallback('(null)')"}},
      {"objc://callIOSGetGlobalShortUrl", {"getGlobalShortUrlCallback('shortB')"}},
      {"objc://nearbyBranch", {"selectNearby('0.000000,0.000000','(null)','(null)')"}},
      {"objc://nearbyBranch?cb", {"cb('0.000000,0.000000','(null)','(null)','b1','b2')"}},
      {"objc://AESEncryptPassword?a%20b", {"AESEncryptPasswordCallback('enc:a%20b')"}},
      {"objc://getClipMobile", {"getClipMobileCallback('13912345678');"}},
      {"objc://jsCallNative?" + calls,
       {"a('qmw847')", "b('-1','','shortB')", "c('-1','','shortB')", "d('(null)')"}},
      {"objc://jsCallNative?%5Bnot-json", {}},
      {"objc://jsCallNative?%7B%7D", {}},
      {"objc://jsCallNative?%ZZ%5B%5D", {}},  // escapes that do not decode
      {"objc://pushUploadAddr$?%7Bnot-json$?cb", {}},
      {"objc://pushUploadAddr$?%5B1%5D$?cb", {}},  // JSON, but not an object
      {"objc://pushUploadAddr$?https://u.example/up?x=1$?.example$?/p$?done", {"done();"}},
      {"objc://pushUploadAddr$?https://u.example/up", {}},
      {"objc://noSuchCommand?x", {}},
      {"objc://", {}},
      {"objc:getVersionCode", {}},
      {"objc://uploadLog", {}},
      {"objc://setFaceVerifyServer", {}},
  };
  // Taken before the loop, so that the check afterwards covers every row of the table at once.
  size_t navigations = vc->myWebView->navigationLog().size();
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(run(url), expected);
  }
  // Bridge URLs never load anything.
  EXPECT_EQ(vc->myWebView->navigationLog().size(), navigations);
  // These values come from the one well-formed pushUploadAddr row; the broken rows around it must
  // not have overwritten them.
  EXPECT_EQ(vc->uploadPicUrl, "https://u.example/up?x=1");
  EXPECT_EQ(vc->cookieDomain, ".example");
  EXPECT_EQ(vc->cookiePath, "/p");
  EXPECT_EQ(vc->mobileNo, "");  // turned from absent into empty by the mobile answer
}

// Takes the script apart by hand to prove that the argument is JSON on a single line, and that a
// callback named in the URL replaces the default one.
TEST_F(BridgeTest, DeviceInfoIsCompactJsonWithFourMembers) {
  auto answers = run("objc://getDeviceInfo");
  ASSERT_EQ(answers.size(), 1u);
  const std::string& a = answers[0];
  ASSERT_EQ(a.rfind("getDeviceInfoCallBack('", 0), 0u);
  ASSERT_EQ(a.substr(a.size() - 3), "');");
  // The prefix up to and including the opening quote is 23 characters long and the closing "');"
  // is 3, so the JSON in between is the total length minus 26.
  std::string json = a.substr(23, a.size() - 26);
  EXPECT_EQ(json.find('\n'), std::string::npos);
  auto parsed = plat::parseJson(json);
  ASSERT_TRUE(parsed && parsed->isObject());
  EXPECT_EQ(parsed->size(), 4u);
  EXPECT_EQ((*parsed)["apptype"].asString(), "ios");
  EXPECT_EQ((*parsed)["deviceId"].asString(), "dev1");
  EXPECT_EQ((*parsed)["appnettype"].asString(), "wifi");
  EXPECT_EQ((*parsed)["appdevicetoken"].asString(), "");
  // Uses at(0), so a missing answer fails the test with an exception instead of reading past the
  // end of the list.
  EXPECT_EQ(run("objc://getDeviceInfo?my.cb").at(0).rfind("my.cb('", 0), 0u);
}

// Sends one awkward text through every kind of answer and compares what the page function
// received, not the script. This checks the escaping by its effect: a wrong escape either breaks
// the script, so nothing is recorded, or changes the text.
TEST_F(BridgeTest, EveryAnswerReachesThePageIntact) {
  // Holds what can end or bend a script string: both quotes, a backslash, CR LF and the line
  // separators U+2028 and U+2029, given as UTF-8 bytes. The literal "(null)" at the end must
  // survive as ordinary text.
  const std::string tricky = "q'uote \\back \"dq\" \r\n \xE2\x80\xA8 \xE2\x80\xA9 中文 (null)";
  // The form expected for the certificate request and the signature, which lose their control
  // characters. Cutting CR LF leaves the two spaces that stood around it side by side.
  const std::string noCtl = "q'uote \\back \"dq\"  \xE2\x80\xA8 \xE2\x80\xA9 中文 (null)";  // CR LF TAB cut
  vc->mobileNo = tricky;
  vc->channel = tricky;
  vc->currVersion = tricky;
  vc->jsonStr = tricky;
  vc->province = tricky;
  vc->city = tricky;
  // The text itself contains no "#", so the one placed in the middle is the only split point and
  // both halves come back whole.
  log->branch = tricky + "#" + tricky;
  device->deviceId = tricky;
  device->netInfo = {"2", tricky};
  // The extra tab checks that the certificate request loses more than just line breaks.
  certs->request = tricky + "\t";
  certs->snPass["sn1"] = tricky;
  certs->keys["sn1"] = tricky;
  vc->prodCode = tricky;
  struct Case {
    std::string url;
    std::string received;  // name|arg|arg...
  };
  const std::string t = tricky;
  const Case cases[] = {
      {"objc://callIOSGetRegistMobileNo", "getRegistMobileNoCallback|0|" + t + "|" + t},
      {"objc://callIOSGetGlobalShortUrl", "getGlobalShortUrlCallback|" + t},
      {"objc://getVersionCode", "checkVersion|2|" + t},
      {"objc://getChnlExtInfo?cb", "cb|" + t},
      {"objc://getNetInfo?cb", "cb|2|" + t + "|(null)"},
      {"objc://getAdId", "getMacAddrCallBack|" + t},
      {"objc://callIOSCertPass?pw", "APP_cert.setPassCallBack|0|" + noCtl},
      {"objc://callIOSCheckLocalSn?sn1", "CERT.checkLocalSnCallBack|" + t},
      {"objc://callIOSSign?sn1?d?", "APP.certSignCallBack|0||" + noCtl},
      {"objc://nearbyBranch?cb",
       "cb|0.000000,0.000000|" + t + "|" + t + "|" + t + "|" + t},
      {"objc://AESEncryptPassword?x", "AESEncryptPasswordCallback|enc:x"},
      {"objc://jsCallNative?" + pct("[{\"action\":2,\"callback\":\"mine\"}]"),
       "mine|0|" + t + "|" + t},
      {"objc://jsCallNative?" + pct("[{\"action\":1003,\"callback\":\"mine\"}]"), "mine|" + t},
      {"objc://getProd?cb", "cb|" + t},
      {"objc://callIOSSign?snX?d?", "APP.certSignCallBack|-3|本地没有证书私钥|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The count must rise by exactly one before the last record is compared; otherwise a script
    // that failed to run could pass on the record of the row before.
    int before = receivedCount();
    ASSERT_EQ(run(c.url).size(), 1u);
    ASSERT_EQ(receivedCount(), before + 1);
    EXPECT_EQ(lastReceived(), c.received);
  }
  // The device id inside the JSON answer.
  run("objc://getDeviceInfo?cb");
  // Each record holds the function name at index 0 and the arguments after it, so [1] is the JSON
  // text. Parsing it again shows that the JSON escaping and the script escaping undo each other
  // correctly.
  auto parsed = plat::parseJson(vc->myWebView->evaluateInFrame(0, "got[got.length-1][1]"));
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ((*parsed)["deviceId"].asString(), tricky);
  // A scanned text, answered later.
  run("objc://scanQRCode");
  // The scanner fake keeps the completion it was given. Calling it here plays the moment the user
  // has scanned something, long after the command itself returned.
  ASSERT_TRUE(qr->pending);
  qr->pending(tricky);
  EXPECT_EQ(lastReceived(), "scanQRCodeCallback|" + t);
}

// When the first part is a JSON object, its members set the upload address, cookie domain, cookie
// path and start page, and the object is handed back to the page. The mobile number is added to
// the start address, both in the controller and in the returned object.
TEST_F(BridgeTest, PushUploadAddrJsonFormAddsTheMobileNumber) {
  vc->mobileNo = "139";
  // The note member is unknown to the controller. Its quote and its escaped line break show that
  // such members travel back unharmed.
  std::string obj = pct(
      "{\"uploadurl\":\"https://u.example/up\",\"domain\":\".d\",\"cookiePath\":\"/c\","
      "\"address\":\"https://a.example/start\",\"note\":\"it's\\n\"}");
  auto answers = run("objc://pushUploadAddr$?" + obj + "$?cb");
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(vc->uploadPicUrl, "https://u.example/up");
  EXPECT_EQ(vc->cookieDomain, ".d");
  EXPECT_EQ(vc->cookiePath, "/c");
  EXPECT_EQ(vc->webServerUrl, "https://a.example/start?mobile=139");
  auto got = plat::parseJson(vc->myWebView->evaluateInFrame(0, "got[got.length-1][1]"));
  ASSERT_TRUE(got && got->isObject());
  EXPECT_EQ((*got)["address"].asString(), "https://a.example/start?mobile=139");
  EXPECT_EQ((*got)["note"].asString(), "it's\n");
  // An address that already has a query gets "&mobile=".
  run("objc://pushUploadAddr$?" + pct("{\"address\":\"https://a.example/s?x=1\"}") + "$?cb$?");
  EXPECT_EQ(vc->webServerUrl, "https://a.example/s?x=1&mobile=139");
  // No address member: the start page stays.
  run("objc://pushUploadAddr$?" + pct("{\"uploadurl\":\"u\"}") + "$?cb");
  EXPECT_EQ(vc->webServerUrl, "https://a.example/s?x=1&mobile=139");
  // The page gets back exactly the members it sent (only "address" may change).
  struct Echo {
    std::optional<std::string> mobile;
    std::string sent;
    std::string received;
  };
  // Only the row with both a mobile number and an address changes: "h" becomes "h?mobile=139".
  // Without a number the address stays bare, and without an address no such member is invented.
  const Echo echoes[] = {
      {"139", "{\"uploadurl\":\"u\"}", "{\"uploadurl\":\"u\"}"},
      {"139", "{\"address\":\"h\"}", "{\"address\":\"h?mobile=139\"}"},
      {std::nullopt, "{\"address\":\"h\",\"n\":1}", "{\"address\":\"h\",\"n\":1}"},
      {"139", "{}", "{}"},
  };
  for (const auto& e : echoes) {
    SCOPED_TRACE(e.sent);
    vc->mobileNo = e.mobile;
    ASSERT_EQ(run("objc://pushUploadAddr$?" + pct(e.sent) + "$?cb").size(), 1u);
    // Compares parsed values, so spacing and the order of members in the returned text do not
    // matter.
    EXPECT_EQ(plat::parseJson(vc->myWebView->evaluateInFrame(0, "got[got.length-1][1]")),
              plat::parseJson(e.received));
  }
}

// Covers commands whose result is a changed field or a call to a fake instead of an answer to the
// page. The steps share one controller, and the lists of photo and password calls grow from step
// to step.
TEST_F(BridgeTest, FieldCommandsAndFeatureSeams) {
  vc->videoServerIp = "10.0.0.1";
  vc->videoServerPort = 8906;
  struct Case {
    std::string url;
    std::int32_t local, remote, room;
    std::string ip;
    std::int32_t port;
    std::optional<std::string> guid;
  };
  // The parts are local user, remote user, address, port, room and guid. Empty or missing parts
  // keep the value of the row before: "8" alone still has remote user 9. The room is the exception
  // and falls back to the local user, and a missing guid clears the old one. Ports 70000 and 0 are
  // refused, so 8000 remains, and "abc" reads as 0.
  const Case cases[] = {
      {"objc://startVideo?7?9", 7, 9, 7, "10.0.0.1", 8906, std::nullopt},
      {"objc://startVideo?7?9???5", 7, 9, 5, "10.0.0.1", 8906, std::nullopt},
      {"objc://startVideo?8", 8, 9, 8, "10.0.0.1", 8906, std::nullopt},
      {"objc://startVideo?1?2?10.1.1.1?8000?3?G-1", 1, 2, 3, "10.1.1.1", 8000, "G-1"},
      {"objc://startVideo?1?2??70000?3", 1, 2, 3, "10.1.1.1", 8000, std::nullopt},  // bad port
      {"objc://startVideo?abc?2??0", 0, 2, 0, "10.1.1.1", 8000, std::nullopt},
  };
  int starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_TRUE(run(c.url).empty());
    // Each URL must start the video exactly once, even when some of its parts are unusable.
    EXPECT_EQ(video->starts, ++starts);
    EXPECT_EQ(vc->iCurrentChatUserId, c.local);
    EXPECT_EQ(vc->iRemoteUserId, c.remote);
    EXPECT_EQ(vc->videoRoomId, c.room);
    EXPECT_EQ(vc->videoServerIp, c.ip);
    EXPECT_EQ(vc->videoServerPort, c.port);
    EXPECT_EQ(vc->appGuid, c.guid);
  }

  run("objc://saveUser?u1?p1");
  EXPECT_EQ(vc->username, "u1");
  EXPECT_EQ(vc->password, "p1");
  // Without its parts the command must leave the saved user alone instead of blanking it.
  run("objc://saveUser");
  EXPECT_EQ(vc->username, "u1");

  run("objc://takePictures?front?ck?biz?1");
  EXPECT_EQ(vc->bizStr, "biz");
  EXPECT_EQ(vc->takePicTureType, "1");
  run("objc://takePictures?front");  // too few parts
  run("objc://takePictures4sdk?front?ck?d?p?u");  // "?" instead of "$?": nothing
  // The whole list is compared, which proves that the two malformed commands above never reached
  // the photo feature.
  EXPECT_EQ(photos->calls, std::vector<std::string>{"take front ck"});

  plat::Device::setHasCamera(false);
  // The cookie text arrives with line breaks and outer spaces. The breaks are removed and the ends
  // trimmed, while the single space after the semicolon stays, giving "a=1; b=2".
  run("objc://takePictures4sdk$?back$? a=1;\n b=2 \n$?.d$?/p$?https://u.example/up");
  EXPECT_EQ(vc->mPicType, "back");
  EXPECT_EQ(vc->mCookieStr, "a=1; b=2");
  EXPECT_EQ(vc->uploadPicUrl, "https://u.example/up");
  EXPECT_EQ(photos->calls.back(), "album");  // no camera: the album at once

  // The last part is percent-decoded before it is stored: %E8%AF%BB is one Chinese character in
  // UTF-8 and %20 a space. The address before it is kept as sent.
  run("objc://startSVideo?u?n?.v?ck?https://u.example/v?%E8%AF%BB%20me");
  EXPECT_EQ(vc->videoMsg, "读 me");
  EXPECT_EQ(vc->mPicType, "video");
  EXPECT_EQ(vc->uploadVideoUrl, "https://u.example/v");
  EXPECT_EQ(photos->calls.back(), "camera");

  run("objc://saveBranchInfo?b1?b2");
  EXPECT_EQ(log->branch, "b1#b2");
  // A "#" inside the second text keeps both texts.
  log->branch = "0101#Centre #2";
  EXPECT_EQ(run("objc://nearbyBranch?cb"),
            std::vector<std::string>{"cb('0.000000,0.000000','(null)','(null)','0101','Centre #2')"});

  // The callback is the sixth part of the URL but the fourth value passed to the dialog. The
  // second command differs only in its callback, "bad-name", and because of that the dialog is not
  // opened.
  run("objc://modileSecurtKey?r?k?s?t?f?page.fn");
  run("objc://modileSecurtKey?r?k?s?t?f?bad-name");
  EXPECT_EQ(password->calls, std::vector<std::string>{"r|k|s|page.fn|t|f"});

  auto manager = std::make_shared<FakeLocationManager>();
  run("objc://startUpdatingLocation");  // no manager yet: nothing
  vc->locationManager = manager;
  run("objc://startUpdatingLocation");
  run("objc://stopUpdatingLocation");
  EXPECT_EQ(manager->starts, 1);
  EXPECT_EQ(manager->stops, 1);

  run("objc://callIOSQuit");
  EXPECT_EQ(video->releases, 1);
}

// Only addresses with the https scheme reach the system, and the scheme is matched without regard
// to case. The complete list is compared, so an http, javascript or missing address that slipped
// through would show up as an extra entry.
TEST_F(BridgeTest, OpenOnlyHttpsAddresses) {
  run("objc://updateApp$?https://store.example/app?id=1");
  run("objc://download$?HTTPS://d.example/x");
  run("objc://download$?http://d.example/x");
  run("objc://updateApp$?javascript:alert(1)");
  run("objc://updateApp");
  EXPECT_EQ(plat::Application::shared().openedExternalURLs(),
            (std::vector<std::string>{"https://store.example/app?id=1", "HTTPS://d.example/x"}));
}

// The clipboard is written 900 milliseconds after the command. Each delayed copy has to carry its
// own text: if it read copy2ClipboardStr when it fires, both copies would be "second".
TEST_F(BridgeTest, CopyTakesTheTextWhenCalled) {
  run("objc://copy2Clipboard?first");
  run("objc://copy2Clipboard?second");
  EXPECT_EQ(vc->copy2ClipboardStr, "second");
  clock->advance(std::chrono::milliseconds(899));
  // Moving the virtual clock does not by itself run delayed work in this test; draining the main
  // loop does. At 899 ms nothing is due, and one more millisecond makes both copies due together.
  plat::MainLoop::main().drain();
  EXPECT_TRUE(device->copies.empty());
  clock->advance(std::chrono::milliseconds(1));
  plat::MainLoop::main().drain();
  EXPECT_EQ(device->copies, (std::vector<std::string>{"first", "second"}));
}

// Commands whose feature is not connected stay silent instead of failing or answering with made-up
// values.
TEST_F(BridgeTest, MissingFeaturesAnswerNothing) {
  vc->features = BridgeFeatures{};
  vc->caHandle.reset();
  for (const char* url : {"objc://getDeviceInfo", "objc://getAdId", "objc://callIOSCertPass?pw",
                          "objc://callIOSSign?s?d?", "objc://getNetInfo?cb",
                          "objc://AESEncryptPassword?x", "objc://getClipMobile",
                          "objc://scanQRCode", "objc://startVideo?1?2"}) {
    EXPECT_TRUE(run(url).empty()) << url;
  }
  // Commands that need no other feature still answer.
  EXPECT_EQ(run("objc://getVersionCode").size(), 1u);
  // Without a log feature there is no stored branch, so the last two arguments are empty texts,
  // while the unknown places before them are still written as "(null)".
  EXPECT_EQ(run("objc://nearbyBranch?cb"),
            std::vector<std::string>{"cb('0.000000,0.000000','(null)','(null)','','')"});
}

// On system version 6.1 the scan command shows an alert and leaves the scanner untouched, which
// the empty pending completion proves.
TEST_F(BridgeTest, OldSystemsGetAnAlertInsteadOfTheScanner) {
  plat::Device::setSystemVersion("6.1");
  EXPECT_TRUE(run("objc://scanQRCode?cb").empty());
  EXPECT_FALSE(qr->pending);
  auto alert = plat::Alerts::top();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), "提示");
  EXPECT_EQ(alert->message(), "您当前的系统版本过低!");
  EXPECT_EQ(alert->buttonTitles(), std::vector<std::string>{"取消"});
}

// Whether a command is accepted depends on the address of the page that sends it. Scheme and host
// have to match the configured start page; the path may differ.
TEST_F(BridgeTest, CommandsFromAnotherSiteAreRefused) {
  vc->myWebView->loadHTMLString(recorderPage(allAnswerNames()), "http://evil.example/page");
  // Draining lets the load finish, so the following command is judged by the new page and not by
  // the one shown before.
  plat::MainLoop::main().drain();
  EXPECT_TRUE(run("objc://getVersionCode").empty());
  vc->myWebView->loadHTMLString(recorderPage(allAnswerNames()), "https://127.0.0.1:1/start");
  plat::MainLoop::main().drain();
  EXPECT_TRUE(run("objc://getVersionCode").empty());  // another scheme
  vc->myWebView->loadHTMLString(recorderPage(allAnswerNames()), "http://127.0.0.1:1/other");
  plat::MainLoop::main().drain();
  EXPECT_EQ(run("objc://getVersionCode").size(), 1u);  // same scheme and host
  // A start address handed in by a page does not widen the trusted site.
  vc->mobileNo = "139";
  // This push is accepted because the page showing now is still on the configured host. It does
  // change webServerUrl, yet the page loaded from that new address is refused below, so the check
  // does not follow that field.
  run("objc://pushUploadAddr$?" + pct("{\"address\":\"http://evil.example/page\"}") + "$?cb");
  EXPECT_EQ(vc->webServerUrl, "http://evil.example/page?mobile=139");
  vc->myWebView->loadHTMLString(recorderPage(allAnswerNames()), "http://evil.example/page");
  plat::MainLoop::main().drain();
  EXPECT_TRUE(run("objc://getVersionCode").empty());
}

// A callback name has to pass two hurdles: its spelling, and being a function defined by the page
// itself. Built-in functions, aliases of them, bound functions and plain data are all turned down.
TEST_F(BridgeTest, OnlyFunctionsThePageDefinedAreCalledBack) {
  // This page leaves out the default answer names on purpose and adds lookalikes: an object, a
  // number inside an object, an alias of a built-in and a bound copy of a real callback.
  vc->myWebView->loadHTMLString(
      recorderPage({"onVersion", "APP.onVersion"},
                   "var a = {}; var data = {fn: 1}; var alias = setTimeout; var bound = onVersion.bind(null);"),
      kStart);
  plat::MainLoop::main().drain();
  const std::pair<std::string, bool> cases[] = {
      // Names the bridge never pastes into a script.
      {"eval", false}, {"setTimeout", false}, {"setInterval", false}, {"Function", false},
      {"location.assign", false}, {"location.replace", false}, {"document.write", false},
      {"window.eval", false}, {"window.top.location.reload", false}, {"self.setInterval", false},
      {"a.constructor", false}, {"a.prototype", false}, {"a.__proto__", false}, {"a.b.eval", false},
      {"x.assign", false}, {"onVersion()", false}, {"on-Version", false}, {"", false},
      {"a" + std::string(300, 'b'), false},
      // Names the page does not define as its own function.
      {"alert", false}, {"console.log", false}, {"XMLHttpRequest", false}, {"Object.keys", false},
      {"JSON.parse", false}, {"alias", false}, {"bound", false}, {"a", false}, {"data.fn", false},
      {"notDefined", false}, {"window", false},
      // The page's own functions.
      {"window.onVersion", true}, {"onVersion", true}, {"frames.onVersion", true},
      {"top.onVersion", true}, {"self.APP.onVersion", true},
  };
  for (const auto& [name, answered] : cases) {
    SCOPED_TRACE(name);
    int before = receivedCount();
    auto answers = run("objc://getVersionCode?" + name);
    EXPECT_EQ(answers.size(), answered ? 1u : 0u);  // nothing at all is evaluated otherwise
    EXPECT_EQ(receivedCount(), before + (answered ? 1 : 0));
    if (answered) {
      // The function name is cut off at the first "|" because the rows reach the same kind of
      // function by different paths; only the arguments have to agree.
      EXPECT_EQ(lastReceived().substr(lastReceived().find('|')), "|2|2.0");
    }
  }
  // A default name the page does not define is not called either.
  EXPECT_TRUE(run("objc://getVersionCode").empty());
}

// The completion of a scan may arrive after the user has moved to another page. The new page here
// differs from the start page only in its port, and that is enough for the answer to be dropped.
TEST_F(BridgeTest, LaterAnswersReachOnlyTheBrokerPage) {
  run("objc://scanQRCode?cb");
  ASSERT_TRUE(qr->pending);
  vc->myWebView->loadHTMLString(recorderPage(allAnswerNames()), "http://127.0.0.1:2/start");
  plat::MainLoop::main().drain();
  // The journal size is compared before receivedCount() is called, since that helper runs a script
  // in the page itself.
  size_t journal = vc->myWebView->journal().size();
  qr->pending("scanned");
  EXPECT_EQ(vc->myWebView->journal().size(), journal);
  EXPECT_EQ(receivedCount(), 0);
}

// Here the command comes from a script that sets location.href, so it passes through the web
// view's own navigation step. The known command is still answered, while the page address stays
// the same and each attempt is logged as not allowed.
TEST_F(BridgeTest, UnknownCommandFromAPageScriptChangesNothing) {
  size_t navigations = vc->myWebView->navigationLog().size();
  vc->myWebView->evaluateJavaScript("location.href = 'objc://noSuchThing?x';");
  plat::MainLoop::main().drain();
  vc->myWebView->evaluateJavaScript("location.href = 'objc://getVersionCode?cb';");
  plat::MainLoop::main().drain();
  EXPECT_EQ(lastReceived(), "cb|2|2.0");
  EXPECT_EQ(vc->myWebView->mainDocumentURL(), kStart);
  const auto& nav = vc->myWebView->navigationLog();
  // At least two new entries are required first, as the loop below would pass without checking
  // anything if the attempts had not been logged.
  ASSERT_GE(nav.size(), navigations + 2);
  for (size_t i = navigations; i < nav.size(); ++i) EXPECT_FALSE(nav[i].allowed) << nav[i].url;
}

// The decrypted text has to match as a whole: ten or twelve digits, a trailing letter or a leading
// space each prevent the answer. No trimming takes place.
TEST_F(BridgeTest, ClipboardMobileNumberPattern) {
  const std::pair<std::string, bool> cases[] = {
      {"13912345678", true}, {"18012345678", true}, {"1|012345678", true},
      {"12912345678", false}, {"16912345678", false}, {"1391234567", false},
      {"139123456789", false}, {"1391234567a", false}, {" 13912345678", false}};
  device->clipboard = "c";
  for (const auto& [plain, answered] : cases) {
    SCOPED_TRACE(plain);
    device->decrypts["c"] = plain;
    auto answers = run("objc://getClipMobile");
    EXPECT_EQ(answers.size(), answered ? 1u : 0u);
  }
  device->decrypts.clear();  // not decryptable: nothing
  EXPECT_TRUE(run("objc://getClipMobile").empty());
  device->clipboard.reset();  // empty clipboard: nothing
  EXPECT_TRUE(run("objc://getClipMobile").empty());
}

// The value for action 1006 is looked up at each call. With no setting stored the built-in text is
// returned, and a setting stored later takes effect on the next command without a new controller.
TEST_F(BridgeTest, Action1006ValueIsASetting) {
  std::string one = pct("[{\"action\":1006,\"callback\":\"a\"}]");
  EXPECT_EQ(run("objc://jsCallNative?" + one), std::vector<std::string>{"a('qmw847')"});
  plat::UserDefaults::standard().set("KUVOAction1006Value", plat::PlistValue("abc123"));
  EXPECT_EQ(run("objc://jsCallNative?" + one), std::vector<std::string>{"a('abc123')"});
}
