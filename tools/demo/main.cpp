// kuvo-demo: starts the loopback broker site, writes a "kuvo-config" that points at it into
// a temporary bundle, starts the application headless with a launch URL, lets the start
// page call the bridge and prints what the page sent and received.
//
//   kuvo-demo [launch-url]
//
// Then the device reports a position: the application asks the loopback geocoder for its
// province and city, and the page reads them with nearbyBranch.
// Then the page scans a QR code (the back camera shows a generated frame holding one) and
// takes a face photo (the front camera shows a drawn face; the crop screen's "确定" is
// touched for the customer), which is uploaded to a loopback receiver; both answers are
// printed. Then it takes a card photo through the image picker and records a reading video
// from generated frames; both are uploaded and answered.
// Then the page asks for the query and the trading password, each twice, on the secure
// keyboard (the digits typed by touches); only the encrypted answers are printed.
// Then the page switches to a second server entry whose certificate nobody trusts: the
// pre-flight fails and the load-failure dialog is shown.
// Exits 0 when the page received every answer it waited for, the nearby branch carried the
// geocoder's province and city, the QR scan, the face photo, the card photo and the reading
// video were answered, the four password entries were answered encrypted with both pairs
// matching, and the untrusted server was refused, 1 otherwise; never runs longer than about
// 60 seconds.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/AppDelegate.h"
#include "app/AppLog.h"
#include "app/JavaScriptFromOC.h"
#include "app/camera/AVCaptireVideoPicController.h"
#include "app/camera/CameraFeatures.h"
#include "app/camera/CameraPictures.h"
#include "app/camera/ImageCropViewController.h"
#include "app/dialogs/PasswordDialogImpl.h"
#include "app/dialogs/UlvAlertController.h"
#include "keyboard/SIPVerifyKeys.h"
#include "keyboard/ui/SIPInputField.h"
#include "platform/ui/touch.h"
#include "app/features/Features.h"
#include "platform/core/main_loop.h"
#include "platform/device/application.h"
#include "platform/foundation/json.h"
#include "platform/foundation/sandbox.h"
#include "platform/location/location_manager.h"
#include "platform/net/server_trust.h"
#include "platform/ui/alert_view.h"
#include "platform/media/audio_device.h"
#include "platform/media/capture.h"
#include "platform/media/frame_sources.h"
#include "tools/broker_site/broker_site.h"
#include "tools/broker_site/upload_receiver.h"
#include "tools/geocoder/geocoder.h"

#include <qrencode.h>

using namespace std::chrono_literals;

namespace {

// The start page: calls one bridge command after the other and logs each call and each
// answer in `transcript`; `expected` answers make the run a success.
const char* kStartPage = R"HTML(<html><head><title>Account opening</title>
<script>
var transcript = [];
var answers = 0;
var done = false;
function show(v) {
  if (typeof v !== 'string') { return String(v); }
  if (v.length > 72) { return "'" + v.substring(0, 56) + "...' (" + v.length + ' characters)'; }
  return "'" + v + "'";
}
function answer(name) {
  return function () {
    var args = [];
    for (var i = 0; i < arguments.length; i++) { args.push(show(arguments[i])); }
    transcript.push('<- ' + name + '(' + args.join(', ') + ')');
    answers++;
  };
}
var demo = {
  version: answer('demo.version'), product: answer('demo.product'),
  extInfo: answer('demo.extInfo'), branch: answer('demo.branch'),
  upload: answer('demo.upload'), jsMobile: answer('demo.jsMobile'),
  jsKey: answer('demo.jsKey'), user: answer('demo.user'), cert: answer('demo.cert'),
  device: answer('demo.device'), net: answer('demo.net'), savedBranch: answer('demo.savedBranch'),
  saved: answer('demo.saved'), checkSn: answer('demo.checkSn'), sign: answer('demo.sign'),
  nearby: answer('demo.nearby'), qr: answer('demo.qr')
};
var parsePicUrl = answer('parsePicUrl');
var showDialog = answer('showDialog');
var finishIOSSVideo = answer('finishIOSSVideo');
var getMacAddrCallBack = answer('getMacAddrCallBack');
var AESEncryptPasswordCallback = answer('AESEncryptPasswordCallback');
var getRegistMobileNoCallback = answer('getRegistMobileNoCallback');
var getGlobalShortUrlCallback = answer('getGlobalShortUrlCallback');
var checkVersion = answer('checkVersion');
var calls = [
  'objc://callIOSGetRegistMobileNo',
  'objc://getVersionCode',
  'objc://getVersionCode?demo.version',
  'objc://callIOSGetGlobalShortUrl',
  'objc://getProd?demo.product',
  'objc://getProd?demo.product',
  'objc://getChnlExtInfo?demo.extInfo',
  'objc://nearbyBranch?demo.branch',
  'objc://saveUser?' + encodeURIComponent('张三') + '?secret',
  'objc://getUser?demo.user',
  'objc://jsCallNative?' + encodeURIComponent(JSON.stringify([
      {action: 2, callback: 'demo.jsMobile'}, {action: 1006, callback: 'demo.jsKey'}])),
  'objc://pushUploadAddr$?' + encodeURIComponent(JSON.stringify({
      uploadurl: location.protocol + '//' + location.host + '/upload', domain: '127.0.0.1',
      cookiePath: '/', address: location.protocol + '//' + location.host + '/start'})) +
      '$?demo.upload',
  'objc://getDeviceInfo?demo.device',
  'objc://getAdId',
  'objc://getNetInfo?demo.net',
  'objc://AESEncryptPassword?demo1234',
  'objc://saveBranchInfo?0101?Centre',
  'objc://nearbyBranch?demo.savedBranch',
  'objc://callIOSCertPass?pw?demo.cert',
  'objc://callIOSSaveCert?SN0001?demo-certificate-text?demo.saved',
  'objc://callIOSCheckLocalSn?SN0001?demo.checkSn',
  'objc://callIOSSign?SN0001?data to sign?demo.sign',
  'objc://callIOSSign?../escape?data?demo.sign',
  'objc://getVersionCode?alert(1)',
  'objc://noSuchCommand?x'
];
var expected = 21;
var next = 0;
function step() {
  if (next >= calls.length) { done = true; return; }
  var url = calls[next++];
  transcript.push('-> ' + url);
  location.href = url;
  setTimeout(step, 10);
}
</script></head>
<body><h1>Account opening</h1><script>setTimeout(step, 10);</script></body></html>
)HTML";

// Works character by character, so the ampersand of an entity it has just written is not escaped
// again: "a&b" becomes "<string>a&amp;b</string>". Without it, a URL with a query of several
// parameters would break the XML.
std::string plistText(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out.push_back(c);
  }
  return "<string>" + out + "</string>";
}

// The order of the two server entries matters: defaultServerNo 0 picks the first, and main() later
// sends the page to entry 1 by its position.
bool writeConfig(const std::filesystem::path& bundle, const broker::BrokerSite& site,
                 const geocoder::Geocoder& geo) {
  std::ofstream f(bundle / "kuvo-config.plist");
  f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    << "<key>geocoderUrl</key>" << plistText(geo.endpoint())
    << "<key>geocoderKey</key>" << plistText("Hk4TpwLmcV9zqNeB2rXuYs7d")
    << "<key>defaultServerNo</key><integer>0</integer><key>servers</key><array><dict>"
    << "<key>indexUrl</key>" << plistText(site.httpsURL("/start"))
    << "<key>uploadPicUrl</key>" << plistText(site.httpsURL("/upload"))
    << "<key>cookieDomain</key>" << plistText("127.0.0.1")
    << "<key>cookiePath</key>" << plistText("/")
    << "<key>videoServerIp</key>" << plistText("127.0.0.1")
    << "<key>videoServerPort</key><string>8906</string>"
    << "<key>versionCode</key>" << plistText("1.0.0")
    << "<key>isOpenLocation</key>" << plistText("1")
    << "<key>videoAndAlbum</key>" << plistText("1")
    << "<key>shortUrl</key>" << plistText("https://s.example/demo")
    << "</dict><dict>"
    // Entry 1: a server whose certificate comes from a CA nobody trusts.
    << "<key>indexUrl</key>" << plistText(site.untrustedURL("/start"))
    << "<key>videoServerPort</key><integer>8906</integer>"
    << "<key>versionCode</key>" << plistText("1.0.0")
    << "</dict></array></dict></plist>\n";
  // A stream that failed to open or to write stays failed, so this one check covers the whole
  // chain above.
  return static_cast<bool>(f);
}

// A 1280 x 720 camera frame with the text as a QR code in its lower right corner.
std::optional<plat::Picture> qrFrame(const std::string& text) {
  auto frame = plat::Picture::make(1280, 720, 0xFFF0F0F0u);
  // Version 0 lets libqrencode choose the smallest symbol that holds the text; the 8-bit variant
  // takes the UTF-8 bytes as they are.
  QRcode* code = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (!frame || !code) return std::nullopt;
  // The 8 extra modules are the quiet zone, 4 on each side, which readers need to find the symbol.
  // For a width of 33 the square is (33 + 8) * 6 = 246 pixels, so it starts at x 994 and y 434 and
  // ends 40 pixels before both edges.
  const int module = 6, x0 = 1280 - 40 - (code->width + 8) * module, y0 = 720 - 40 - (code->width + 8) * module;
  // Paints the whole square white first, quiet zone included, so that the loop below has to draw
  // the dark modules only.
  for (int y = 0; y < (code->width + 8) * module; ++y)
    for (int x = 0; x < (code->width + 8) * module; ++x) frame->setPixel(x0 + x, y0 + y, 0xFFFFFFFFu);
  // libqrencode stores one byte per module, row after row, with the dark flag in the lowest bit.
  // Module (0, 0) lands 4 * 6 = 24 pixels inside the white square.
  for (int r = 0; r < code->width; ++r)
    for (int c = 0; c < code->width; ++c)
      if (code->data[r * code->width + c] & 1)
        for (int dy = 0; dy < module; ++dy)
          for (int dx = 0; dx < module; ++dx)
            frame->setPixel(x0 + (c + 4) * module + dx, y0 + (r + 4) * module + dy, 0xFF000000u);
  QRcode_free(code);
  return frame;
}

// The camera scene: a QR scan and a face photo; true when the page got both answers.
bool cameraScene(MainViewController& vc, const std::filesystem::path& bundle) {
  plat::MainLoop& loop = plat::MainLoop::main();
  // Lives only as long as this scene, so its address is taken out of vc again before the function
  // returns.
  broker::UploadReceiver receiver(std::chrono::seconds(10));
  if (!receiver.start() || !writeCameraPictures(bundle)) {
    std::printf("camera scene: no upload receiver or pictures\n");
    return false;
  }
  receiver.setAnswer(broker::ScriptedAnswer::json("{\"errorNo\":0,\"picUrl\":\"/pics/face-0001.jpg\"}"));
  plat::CameraSpec back, front;
  back.name = "Back Camera";
  back.position = plat::CameraPosition::Back;
  // If the code could not be made, the back camera gets no frame source here and the scan shows up
  // as a missing answer, not as a crash.
  if (auto f = qrFrame("https://open.broker.example/branch?id=0101&name=中心营业部")) back.frameSource = plat::pictureFrames(*f);
  front.name = "Front Camera";
  front.position = plat::CameraPosition::Front;
  front.frameSource = plat::fileFrames(KUVO_DEMO_FACE_FRAME);
  // Must come before the page asks for a scan, so that the scanner finds these two cameras.
  plat::CameraSystem::shared().setDevices({back, front});
  vc.uploadPicUrl = receiver.url();
  vc.cookieDomain = std::string("127.0.0.1");
  vc.cookiePath = std::string("/");
  auto transcriptHas = [&vc](const char* what) {
    // The pattern is pasted into a single-quoted script string and so must hold no single quote.
    // The search runs over the JSON text of the transcript, where the start of a line is enough:
    // "<- demo.qr" finds the answer whatever its arguments are.
    return vc.myWebView->evaluateInFrame(0, std::string("JSON.stringify(transcript).indexOf('") + what + "') >= 0 ? 'y' : ''") == "y";
  };
  std::printf("\nthe page scans a QR code (objc://scanQRCode?demo.qr); the back camera shows one\n");
  // Replacing the transcript drops the lines of earlier scenes, so an old answer cannot satisfy
  // the wait. The page's answer functions look the variable up by name and write into the new
  // array.
  vc.myWebView->evaluateJavaScript("transcript = ['-> objc://scanQRCode?demo.qr']; location.href = 'objc://scanQRCode?demo.qr';");
  bool qr = loop.runUntil([&] { return transcriptHas("<- demo.qr"); }, 10s);
  // A condition that is never true makes runUntil a fixed wait during which the application goes
  // on working.
  loop.runUntil([] { return false; }, 300ms);  // the scanner closes
  std::printf("the page takes a face photo (objc://takePictures?face?c=1?biz?1); the front camera shows a face\n");
  vc.myWebView->evaluateJavaScript("transcript.push('-> objc://takePictures?face?c=1?biz?1'); location.href = 'objc://takePictures?face?c=1?biz?1';");
  // Faces count from two seconds after the screen opened.
  loop.runUntil([] { return false; }, 2200ms);
  // One more frame for each running session, now that the two seconds are over, so that a face is
  // offered at a moment when it counts.
  for (auto& s : plat::CameraSystem::shared().runningSessions()) s->pumpFrames(1);
  bool cropShown = loop.runUntil(
      [&] { return std::dynamic_pointer_cast<ImageCropViewController>(vc.presentedViewController()) != nullptr; }, 10s);
  // Looked up again, since the wait above gives only a yes or no; the cast gives null for any
  // other presented screen, and then nothing is touched.
  if (auto crop = std::dynamic_pointer_cast<ImageCropViewController>(vc.presentedViewController())) {
    std::printf("crop screen shown: %.0f x %.0f points; touching \"确定\"\n", crop->image->pointWidth(),
                crop->image->pointHeight());
    crop->okButton->sendTouchUpInside();
  }
  // Without a crop screen nothing was confirmed, so the 15-second wait is skipped and the photo
  // counts as missing.
  bool face = cropShown && loop.runUntil([&] { return transcriptHas("<- parsePicUrl"); }, 15s);
  if (receiver.requestCount() > 0) {
    // Copied on purpose: requests() returns a temporary list, and a reference to its element would
    // dangle after this line. The count above guards the index.
    const auto r = receiver.requests()[0];
    std::printf("upload receiver got %s %s, %zu bytes (picType=face, bizStr=biz, temp.jpg)\n", r.method.c_str(),
                r.target.c_str(), r.body.size());
  }
  std::printf("\nwhat the page sent (->) and received (<-) in the camera scene:\n");
  if (auto lines = plat::parseJson(vc.myWebView->evaluateInFrame(0, "JSON.stringify(transcript)")); lines && lines->isArray())
    for (const auto& l : *lines) std::printf("  %s\n", l.asString().c_str());
  std::printf("QR scan answer: %s\nface photo answer: %s\n", qr ? "received" : "MISSING", face ? "received" : "MISSING");
  // The address belongs to the receiver that is stopped next, so later scenes must not find it
  // here.
  vc.uploadPicUrl.reset();
  receiver.stop();
  // Takes the generated cameras away again; cardAndVideoScene() sets up its own.
  plat::CameraSystem::shared().reset();
  return qr && face;
}

// Gives "" when the file cannot be read, which passwordScene() treats as a failed setup. Line ends
// are cut off because the text goes into a one-line script string and a URL, which a line break
// would split.
std::string readKeyText(const char* name) {
  std::ifstream in(std::filesystem::path(KUVO_DEMO_KEYBOARD_TESTDATA) / name);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The password scene: the page asks for the query and the trading password, each twice;
// the digits are typed by touches on the secure keyboard. True when all four entries were
// answered and each second entry matched its first.
bool passwordScene(MainViewController& vc) {
  plat::MainLoop& loop = plat::MainLoop::main();
  // Null when the installed password feature is not this class; the scene needs its lastAlert and
  // isNextAction.
  auto dialog = std::dynamic_pointer_cast<PasswordDialogImpl>(vc.features.passwordDialog);
  const std::string key = readKeyText("server_rsa1024.pub.hex"), sig = readKeyText("server_rsa1024.pub.hex.sig");
  if (!dialog || key.empty() || sig.empty()) {
    std::printf("password scene: no password dialog or no server key\n");
    return false;
  }
  // The demo's server key is signed with the tree's test verification key.
  SIPVerifyKeySettings settings = DefaultSIPVerifyKeySettings();
  // Holds for this scene; its last steps put the default settings back.
  settings.acceptTestKey = true;
  SetSIPVerifyKeySettings(settings);
  // Gives the page the two callbacks of this scene. Each adds one line per call, which is what the
  // waits below count.
  vc.myWebView->evaluateJavaScript(
      "transcript = []; function demoPwd(v, k) { transcript.push('<- demoPwd ' + v + ' ' + k); }"
      "function iOSpwdCallBack(n, kind, v) { transcript.push('<- iOSpwdCallBack ' + n + ' ' + kind + ' ' + v); }");
  // Letters and digits only, so it fits between the question marks of the command without any
  // escaping.
  const char* random = "Q7w2E9r4T1y6U3i8O5p0A2s7D4f9G1h6";
  // The entries go in pairs with the same digits, input1 with input2 and input3 with input4, so
  // the second of each pair has to match the first. The digits also serve as button indexes, so
  // they must stay within '0' to '9'.
  struct Entry {
    const char* flag;
    const char* digits;
  } entries[] = {{"input1", "135790"}, {"input2", "135790"}, {"input3", "246802"}, {"input4", "246802"}};
  int answered = 0;
  bool matched = true;
  for (const auto& e : entries) {
    // The arguments are separated by question marks and the whole command is put into a
    // single-quoted script string, so no part may contain either character.
    std::string url = std::string("objc://modileSecurtKey?") + random + "?" + key + "?" + sig + "?1?" + e.flag + "?demoPwd";
    std::printf("the page asks for a password entry (objc://modileSecurtKey?...?1?%s?demoPwd)\n", e.flag);
    vc.myWebView->evaluateJavaScript("location.href = '" + url + "';");
    loop.runUntil([] { return false; }, 300ms);  // the alert comes up
    // The dialog keeps a weak reference, so this pointer holds the alert alive while its keyboard
    // is being touched.
    auto alert = dialog->lastAlert.lock();
    // Each step checks the one before, so a missing alert, an alert without fields or a field of
    // another class all end as null digits and in the message below.
    auto* field = alert && !alert->textFields().empty() ? dynamic_cast<SIPInputField*>(alert->textFields()[0].get()) : nullptr;
    auto* digits = field ? field->zazUzoruziv()->standardDigitalKeyboard().get() : nullptr;
    if (!digits || !alert->tableView) {
      std::printf("password scene: no dialog with the digit keyboard\n");
      return false;
    }
    for (const char* c = e.digits; *c; ++c) {
      // The character gives the index: '3' - '0' picks btnNumbers[3]. The button is asked for its
      // frame each time, so the touch follows the button wherever it stands on the keyboard.
      auto& k = *digits->btnNumbers[static_cast<size_t>(*c - '0')];
      // The centre of the button: a frame from x 10 with width 40 is touched at x 30.
      plat::Point at{k.frame().x + k.frame().width / 2, k.frame().y + k.frame().height / 2};
      // The touch goes to the keyboard's view at that point and not to the button itself, so
      // finding the button is tested as well.
      plat::Touch::press(*digits->view(), at);
      plat::Touch::release(*digits->view(), at);
    }
    std::printf("six digits typed by touches on the secure keyboard; touching \"确定\"\n");
    alert->tableView->touchRow(0);
    // Let go before the waits, so that this function does not keep the alert alive while it
    // closes.
    alert.reset();
    // Two transcript lines are awaited per entry, and the transcript is not cleared in between, so
    // the totals are 2, 4, 6 and 8.
    int want = ++answered * 2;
    bool got = loop.runUntil(
        [&] { return std::atoi(vc.myWebView->evaluateInFrame(0, "'' + transcript.length").c_str()) >= want; }, 5s);
    if (!got) return false;
    // The next command is sent after the screen has gone, so that its alert does not meet the old
    // one.
    loop.runUntil([&] { return !vc.presentedViewController(); }, 3s);  // the alert fades out
    // The flags are char pointers; comparing with std::string compares the text, not the
    // addresses. Matching is judged after the second entry of a pair, as the first has nothing to
    // match.
    if (e.flag == std::string("input2") || e.flag == std::string("input4"))
      matched = matched && dialog->isNextAction == "1";
  }
  std::printf("\nwhat the page received in the password scene (encrypted values only):\n");
  bool clear = true;
  if (auto lines = plat::parseJson(vc.myWebView->evaluateInFrame(0, "JSON.stringify(transcript)")); lines && lines->isArray())
    for (const auto& l : *lines) {
      std::printf("  %s\n", l.asString().c_str());
      // One line with the typed digits in readable form is enough to fail the scene, even when
      // both pairs matched.
      clear = clear && l.asString().find("135790") == std::string::npos && l.asString().find("246802") == std::string::npos;
    }
  SetSIPVerifyKeySettings(DefaultSIPVerifyKeySettings());
  loop.runUntil([] { return false; }, 300ms);  // the last alert goes
  return matched && clear;
}

// The card and video scene: the page takes a card photo through the image picker (its
// shutter takes the picture at once, the crop screen's "确定" is touched) and records a
// reading video from generated camera frames and a tone (two shutter touches, then "上传"
// in the confirmation); both are uploaded to a loopback receiver. True when the page got
// both answers.
bool cardAndVideoScene(MainViewController& vc) {
  plat::MainLoop& loop = plat::MainLoop::main();
  // The concrete class is needed because the scene reaches for its picker and its crop screen
  // directly.
  auto photos = std::dynamic_pointer_cast<PhotoCaptureImpl>(vc.features.photos);
  broker::UploadReceiver receiver(std::chrono::seconds(10));
  if (!photos || !receiver.start()) {
    std::printf("card and video scene: no photo feature or upload receiver\n");
    return false;
  }
  plat::CameraSpec back, front;
  back.name = "Back Camera";
  back.position = plat::CameraPosition::Back;
  front.name = "Front Camera";
  front.position = plat::CameraPosition::Front;
  plat::CameraSystem::shared().setDevices({back, front});
  plat::AudioDevice::shared().microphone().setTone(440, 0.3);
  // The scene runs with "0"; the value found here is put back before the function returns.
  const auto savedAlbum = vc.videoAndAblum;
  vc.videoAndAblum = std::string("0");
  vc.uploadPicUrl = receiver.url();
  vc.cookieDomain = std::string("127.0.0.1");
  vc.cookiePath = std::string("/");
  auto transcriptCount = [&vc](const char* what) {
    // Counts the lines that begin with the pattern, so the "->" line of a command is never taken
    // for its answer. String() turns the count into text, which atoi reads back.
    return std::atoi(vc.myWebView->evaluateInFrame(
        0, std::string("String(transcript.filter(function(l){return l.indexOf('") + what + "') === 0;}).length)").c_str());
  };
  receiver.setAnswer(broker::ScriptedAnswer::json("{\"errorNo\":0,\"picUrl\":\"/pics/front-0001.jpg\"}"));
  std::printf("\nthe page takes the card's front (objc://takePictures?front?c=1?biz); the picker's shutter is touched\n");
  vc.myWebView->evaluateJavaScript("transcript = ['-> objc://takePictures?front?c=1?biz']; location.href = 'objc://takePictures?front?c=1?biz';");
  // The picker is created while the main loop runs, so the loop has to turn until the pointer is
  // set.
  loop.runUntil([&] { return photos->imagePickerCamera != nullptr; }, 5s);
  bool card = false;
  // The local copy keeps the picker alive through the block, even if the feature lets go of it
  // during the shutter touch.
  if (auto picker = photos->imagePickerCamera) {
    picker->shutter();
    // Asked for right after the shutter, without a wait, because the picture is taken within that
    // call. No crop screen leaves card at false.
    if (auto crop = photos->cropScreen.lock()) {
      std::printf("crop screen shown: %.0f x %.0f points; touching \"确定\"\n", crop->image->pointWidth(),
                  crop->image->pointHeight());
      // The button is held by itself and the screen released first, so the touch can close the
      // crop screen without this function keeping it alive.
      auto ok = crop->okButton;
      crop.reset();
      ok->sendTouchUpInside();
      card = loop.runUntil([&] { return transcriptCount("<- parsePicUrl") > 0; }, 15s);
    }
  }
  // Replaces the answer for every later request, so it comes after the wait for the card photo is
  // over.
  receiver.setAnswer(broker::ScriptedAnswer::json("{\"errorNo\":0,\"videoUrl\":\"/videos/read-0001.mp4\"}"));
  // The command carries the receiver's address itself. Its last argument is percent-encoded, which
  // keeps the whole command plain ASCII inside the script string.
  const std::string videoCommand = "objc://startSVideo?u?n?127.0.0.1?c=1?" + receiver.url() +
                                   "?%E6%9C%AC%E4%BA%BA%E8%87%AA%E6%84%BF%E5%BC%80%E6%88%B7";
  std::printf("the page records the reading video (%s)\n", videoCommand.c_str());
  // Must come before the command: with the card's picker still set, the wait below would end at
  // once and the shutter of the old picker would be touched.
  photos->imagePickerCamera.reset();
  vc.myWebView->evaluateJavaScript("transcript.push('-> " + videoCommand + "'); location.href = '" + videoCommand + "';");
  bool video = false;
  loop.runUntil([&] { return photos->imagePickerCamera != nullptr; }, 5s);
  if (auto picker = photos->imagePickerCamera) {
    // The first touch starts the recording and the second ends it; the wait between them gives the
    // video about 1.5 seconds of frames and sound.
    picker->shutter();
    loop.runUntil([] { return false; }, 1500ms);
    picker->shutter();
    // The confirmation appears some time after the second touch, so it is awaited; without it
    // nothing is tapped and video stays false.
    if (loop.runUntil([] { return plat::Alerts::top() != nullptr; }, 10s)) {
      auto alert = plat::Alerts::top();
      std::printf("confirmation: %s / %s; touching \"上传\"\n", alert->title().value_or("").c_str(),
                  alert->message().value_or("").c_str());
      // Buttons are counted from 0; this is the second one, which agrees to the upload.
      alert->tap(1);
      video = loop.runUntil([&] { return transcriptCount("<- finishIOSSVideo") > 0; }, 30s);
    }
  }
  for (const auto& r : receiver.requests())
    std::printf("upload receiver got %s %s, %zu bytes\n", r.method.c_str(), r.target.c_str(), r.body.size());
  std::printf("\nwhat the page sent (->) and received (<-) in the card and video scene:\n");
  if (auto lines = plat::parseJson(vc.myWebView->evaluateInFrame(0, "JSON.stringify(transcript)")); lines && lines->isArray())
    for (const auto& l : *lines) std::printf("  %s\n", l.asString().c_str());
  std::printf("card photo answer: %s\nreading video answer: %s\n", card ? "received" : "MISSING",
              video ? "received" : "MISSING");
  // From here on the shared state is put back: the album setting, the upload address, the cameras
  // and the microphone outlive this function, the receiver does not.
  vc.videoAndAblum = savedAlbum;
  vc.uploadPicUrl.reset();
  receiver.stop();
  plat::CameraSystem::shared().reset();
  plat::AudioDevice::shared().microphone().setSilence();
  return card && video;
}

}  // namespace

int main(int argc, char** argv) {
  std::string launchURL = argc > 1 ? argv[1]
                                   : "kuvo://open?mobileNo=13800138000&channel=demo-channel"
                                     "&prodCode=P100&type=0";
  std::printf("kuvo-demo: the account-opening application against a loopback broker site\n");

  broker::Options options;
  options.idleTimeout = 60s;
  broker::BrokerSite site(options);
  if (!site.start()) {
    std::printf("broker site did not start: %s\n", site.lastError().c_str());
    return 1;
  }
  // Registered before the application is launched, so its first request finds the page.
  site.addPage("/start", kStartPage);
  std::printf("broker site: %s and %s (certificate from a test CA)\n", site.httpURL().c_str(),
              site.httpsURL().c_str());

  geocoder::Options geoOptions;
  geoOptions.idleTimeout = 60s;
  geocoder::Geocoder geo(geoOptions);
  if (!geo.start()) {
    std::printf("geocoder did not start: %s\n", geo.lastError().c_str());
    return 1;
  }
  // The same two names are looked for in the page's answer when locationOk is worked out; change
  // them in both places.
  geo.setAddress("江苏省", "南京市");
  std::printf("geocoder: %s (certificate from its own test CA)\n", geo.endpoint().c_str());

  // A writable array, because mkdtemp replaces the X characters in place; made then points into
  // it.
  char tmpl[] = "/tmp/kuvo-demo-XXXXXX";
  const char* made = mkdtemp(tmpl);
  if (!made) {
    std::printf("no temporary folder\n");
    return 1;
  }
  std::filesystem::path root = made;
  std::filesystem::create_directories(root / "bundle");
  std::filesystem::create_directories(root / "sandbox");
  // Both folders are set before the launch, so the application finds the configuration written
  // below and keeps its files under the temporary root.
  plat::Sandbox::setRoot(root / "sandbox");
  plat::Bundle::setPath(root / "bundle");
  // The application trusts both test CAs.
  {
    // A PEM file may hold several certificates, so the two are simply joined, with a line end
    // between them in case the first file lacks one. The CA of server entry 1 is left out, which
    // is what makes that server fail. The block closes the file before its path is handed on.
    std::ofstream cas(root / "test-cas.pem");
    std::ifstream a(site.caFile()), b(geo.caFile());
    cas << a.rdbuf() << "\n" << b.rdbuf();
  }
  plat::TrustSettings::setCABundlePath((root / "test-cas.pem").string());
  if (!writeConfig(root / "bundle", site, geo)) {
    std::printf("could not write the configuration\n");
    return 1;
  }
  std::printf("configuration: %s\n", (root / "bundle" / "kuvo-config.plist").c_str());
  std::printf("launch URL: %s\n\n", launchURL.c_str());

  std::vector<std::string> log;
  setAppLogQuiet(true);
  // The sink holds a reference to log, so the vector must live as long as lines can arrive.
  // shownLog later marks how many of them have been printed.
  setAppLogSink([&log](const std::string& line) { log.push_back(line); });

  plat::Application& app = plat::Application::shared();
  app.setLaunchURL(launchURL);
  auto delegateOwner = std::make_unique<AppDelegate>();
  delegateOwner->installFeatures = installFeatures;
  // Taken before the ownership moves into the application; valid until app.reset().
  AppDelegate* delegate = delegateOwner.get();
  app.launch(std::move(delegateOwner));
  MainViewController& vc = *delegate->mainViewController;

  plat::MainLoop& loop = plat::MainLoop::main();
  // The page sets done after its last command has gone out, not after the last answer has come,
  // hence the short extra wait below. An open dialog also ends the wait, since the page may then
  // never finish; firstOk decides whether that was a success.
  bool finished = loop.runUntil(
      [&] {
        if (plat::Alerts::top()) return true;
        return vc.myWebView && vc.myWebView->evaluateInFrame(0, "done ? 'y' : ''") == "y";
      },
      25s);
  loop.runUntil([] { return false; }, 200ms);  // late answers

  // Starting at 0 and -1 keeps the two from being equal when there is no web view to ask.
  int answers = 0, expected = -1;
  std::printf("start page: %s\n", vc.webServerUrl.value_or("(none)").c_str());
  std::printf("HTTPS pre-flight: %s\n", vc.authed ? "passed" : "not passed");
  if (auto alert = plat::Alerts::top())
    std::printf("dialog shown: %s / %s\n", alert->title().value_or("").c_str(),
                alert->message().value_or("").c_str());
  if (vc.myWebView) {
    std::string json = vc.myWebView->evaluateInFrame(0, "JSON.stringify(transcript)");
    // Adding '' makes the number a string for evaluateInFrame; atoi gives 0 for text without a
    // number, and a zero expected count is refused below.
    answers = std::atoi(vc.myWebView->evaluateInFrame(0, "'' + answers").c_str());
    expected = std::atoi(vc.myWebView->evaluateInFrame(0, "'' + expected").c_str());
    std::printf("\nwhat the page sent (->) and received (<-):\n");
    if (auto lines = plat::parseJson(json); lines && lines->isArray())
      for (const auto& l : *lines) std::printf("  %s\n", l.asString().c_str());
  }
  std::printf("\napplication log:\n");
  for (const auto& l : log) std::printf("  %s\n", l.c_str());
  size_t shownLog = log.size();
  std::printf("\nfields after the run: mobileNo=%s channel=%s username=%s uploadPicUrl=%s\n",
              vc.mobileNo.value_or("(null)").c_str(), vc.channel.value_or("(null)").c_str(),
              vc.username.value_or("(null)").c_str(), vc.uploadPicUrl.value_or("(null)").c_str());

  // Fixed at this point because vc.authed changes later: the switch to server entry 1 has to turn
  // it off, while the first start needs it on.
  bool firstOk = finished && vc.authed && expected > 0 && answers == expected;

  // Location: the device reports a position; the first one is geocoded once.
  std::printf("\nthe device reports latitude 32.06, longitude 118.78\n");
  plat::LocationManager::inject(32.06, 118.78);
  // The wait also ends when a dialog opens, so the province is tested once more; a dialog without
  // a province counts as not located.
  bool located = loop.runUntil([&] { return vc.province.has_value() || plat::Alerts::top(); }, 15s) &&
                 vc.province.has_value();
  for (const auto& q : geo.queries())
    std::printf("geocoder asked: %s?%s\n", q.path.c_str(), q.query.c_str());
  std::string nearby;
  if (vc.myWebView) {
    vc.myWebView->evaluateJavaScript("location.href = 'objc://nearbyBranch?demo.nearby';");
    loop.runUntil([] { return false; }, 100ms);
    // The start page has sent all its commands when it finished, so the last line should be the
    // answer to this call. It is judged by its content below.
    nearby = vc.myWebView->evaluateInFrame(0, "transcript.length ? transcript[transcript.length - 1] : ''");
    std::printf("the page asked nearbyBranch and received:\n  %s\n", nearby.c_str());
  }
  std::printf("province %s, city %s\n", vc.province.value_or("(null)").c_str(),
              vc.city.value_or("(null)").c_str());
  // These are the page's own spellings: show() puts each string in single quotes and answer()
  // joins them with a comma and a space. The position comes as one string with six decimals, so
  // 32.06 is looked for as 32.060000.
  bool locationOk = located && nearby.find("'江苏省', '南京市'") != std::string::npos &&
                    nearby.find("'32.060000,118.780000'") != std::string::npos;
  for (size_t i = shownLog; i < log.size(); ++i) std::printf("  log: %s\n", log[i].c_str());
  shownLog = log.size();

  // An open dialog would cover the page, so the scene is then skipped and counts as failed.
  bool camerasOk = vc.myWebView && !plat::Alerts::top() && cameraScene(vc, root / "bundle");
  // Runs only if the first camera scene succeeded. The password scene below does not depend on
  // either.
  camerasOk = camerasOk && cardAndVideoScene(vc);
  bool passwordsOk = vc.myWebView && !plat::Alerts::top() && passwordScene(vc);
  std::printf("password entries: %s\n", passwordsOk ? "answered encrypted, both pairs matched" : "NOT answered");

  // Second scene: the page switches to server entry 1, whose certificate is not trusted.
  std::printf("\nthe page switches to server entry 1 (objc://reloadModelView$?1)\n");
  bool dialog = false;
  if (vc.myWebView && !plat::Alerts::top()) {
    // The index refers to the servers array in writeConfig(): 0 is the normal server, 1 the one
    // with the untrusted certificate.
    vc.myWebView->evaluateJavaScript("location.href = 'objc://reloadModelView$?1';");
    // Here the dialog is the wanted outcome, unlike in the earlier waits, where it means failure.
    dialog = loop.runUntil([] { return plat::Alerts::top() != nullptr; }, 15s);
  }
  std::printf("start page: %s\n", vc.webServerUrl.value_or("(none)").c_str());
  std::printf("HTTPS pre-flight: %s\n", vc.authed ? "passed" : "not passed");
  if (auto alert = plat::Alerts::top()) {
    std::string buttons;
    for (const auto& b : alert->buttonTitles()) buttons += " [" + b + "]";
    std::printf("dialog shown: %s / %s%s\n", alert->title().value_or("").c_str(),
                alert->message().value_or("").c_str(), buttons.c_str());
  }
  for (size_t i = shownLog; i < log.size(); ++i) std::printf("  log: %s\n", log[i].c_str());

  // The dialog alone would not do, as another failure could open one too; the pre-flight must also
  // have withdrawn its earlier pass.
  bool ok = firstOk && locationOk && camerasOk && passwordsOk && dialog && !vc.authed;
  std::printf("\nresult: %d of %d answers received, nearby branch %s, QR scan, face photo, card photo and reading "
              "video %s, passwords %s, untrusted server refused with the dialog - %s\n",
              answers, expected, locationOk ? "located" : "NOT located", camerasOk ? "answered" : "NOT answered",
              passwordsOk ? "answered" : "NOT answered", ok ? "OK" : "FAILED");

  // Taken down from the client to the servers: page and application go first, so nothing is still
  // loading when the sites stop, and the folder with their files is removed last.
  if (vc.myWebView) vc.myWebView->stopLoading();
  JavaScriptFromOC::resetForTesting();
  app.reset();
  site.stop();
  geo.stop();
  std::error_code ec;
  // A failed removal neither throws nor changes the exit code.
  std::filesystem::remove_all(root, ec);
  return ok ? 0 : 1;
}
