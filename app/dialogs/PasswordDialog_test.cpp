/*
 * Drives the password dialog from end to end: a bridge address asks for an entry, digits are
 * tapped on the real keyboard layout, the alert's row is touched, and the scripts sent to the page
 * are read back. The fixture builds a window, a controller and a web page on a virtual clock, so
 * animations pass without waiting. Tests take a mark in the page's journal before an entry and
 * look only at the scripts evaluated after it. One dialog object serves a whole test, so entries
 * within a test build on each other.
 */
#include "app/dialogs/PasswordDialogImpl.h"

#include <gtest/gtest.h>

#include <chrono>

#include "app/AppLog.h"
#include "app/JavaScriptFromOC.h"
#include "app/MainViewController.h"
#include "app/dialogs/UlvAlertController.h"
#include "app/testsupport/BridgeTestPage.h"
#include "app/testsupport/TestSupport.h"
#include "keyboard/KeyboardLog.h"
#include "keyboard/SIPVerifyKeys.h"
#include "keyboard/testsupport/CryptoTestUtil.h"
#include "keyboard/ui/SIPInputField.h"
#include "keyboard/ui/testsupport/KeyboardUITestUtil.h"
#include "platform/ui/progress_overlay.h"
#include "platform/ui/view_renderer.h"
#include "platform/ui/window.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

constexpr const char* kStart = "http://127.0.0.1:1/start";
// Exactly 32 characters, matching the "32" length prefix and the 32 bytes checked in the decrypted
// block.
constexpr const char* kRandom = "A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6";

class PasswordDialogTest : public ::testing::Test {
 protected:
  // Process-wide state is set up first: clock, screen, configuration, verify settings, log sink
  // and field factory. The window, the controller and the dialog come after it, so they start
  // under these values.
  void SetUp() override {
    resetMainThread();
    clock = useVirtualClock();
    plat::Device::setScreenBounds({320, 568});
    plat::Device::setSystemVersion("9.0");
    app.writeConfig(dict({{"defaultServerNo", integer(0)}, {"servers", array({server(kStart, integer(9000))})}}));
    SIPVerifyKeySettings settings = DefaultSIPVerifyKeySettings();
    // The fixture's public key and signature come from test files, so the test key has to be
    // accepted for encryption to succeed.
    settings.acceptTestKey = true;
    SetSIPVerifyKeySettings(settings);
    keyHex = kbtest::ReadTextFile("server_rsa1024.pub.hex");
    sigHex = kbtest::ReadTextFile("server_rsa1024.pub.hex.sig");
    setAppLogSink([this](const std::string& line) { appLines += line + "\n"; });
    SIPInputField::installAsSecureInputField();
    window = std::make_unique<plat::Window>(plat::Rect{0, 0, 320, 568});
    vc = std::make_shared<MainViewController>();
    window->setRootViewController(vc);
    window->makeKeyAndVisible();
    dialog = std::make_shared<PasswordDialogImpl>();
    vc->features.passwordDialog = dialog;
    vc->myWebView = std::make_shared<plat::WebView>();
    vc->myWebView->setDelegate(vc.get());
    // The page's own iOSpwdCallBack records its name and arguments in the same list as the other
    // callbacks, which lets lastReceived show what the script engine really delivered.
    vc->myWebView->loadHTMLString(recorderPage({"pwdCb"}) +
                                      "<script>function iOSpwdCallBack(){got.push(['iOSpwdCallBack'].concat("
                                      "Array.prototype.slice.call(arguments)));}</script>",
                                  kStart);
    plat::MainLoop::main().drain();
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before the fixture is destroyed. The
    // factory and verify settings are process-wide too and would otherwise carry over into later
    // tests.
    setAppLogSink({});
    SecureInputField::setFactory({});
    JavaScriptFromOC::resetForTesting();
    if (vc && vc->myWebView) vc->myWebView->setDelegate(nullptr);
    window.reset();
    SetSIPVerifyKeySettings(DefaultSIPVerifyKeySettings());
  }
  void advance(std::chrono::milliseconds ms) {
    // Moving the clock only makes timers due; draining the main loop runs them.
    clock->advance(ms);
    plat::MainLoop::main().drain();
  }
  // Asks for one entry, types it on the alert's digit keyboard and confirms.
  void enter(const std::string& type, const std::string& flag, const std::string& digits,
             const std::string& sig = "") {
    // The address carries its parts separated by "?": random, public key, signature, type, flag
    // and the callback's name. An empty sig argument stands for the valid signature.
    runBridge(*vc, std::string("objc://modileSecurtKey?") + kRandom + "?" + keyHex + "?" +
                       (sig.empty() ? sigHex : sig) + "?" + type + "?" + flag + "?pwdCb");
    // Lets the alert's presentation finish before any key is tapped; the second advance below does
    // the same for its dismissal.
    advance(250ms);
    auto alert = dialog->lastAlert.lock();
    ASSERT_TRUE(alert);
    ASSERT_EQ(alert->textFields().size(), 1u);
    // The alert exposes the general field type, while the keyboard is reachable only through the
    // concrete one. The cast also proves that the installed factory was used.
    auto* field = dynamic_cast<SIPInputField*>(alert->textFields()[0].get());
    ASSERT_NE(field, nullptr);
    auto* digitsLayout = field->zazUzoruziv()->standardDigitalKeyboard().get();
    ASSERT_NE(digitsLayout, nullptr);
    for (char c : digits)
      kbuitest::KeyboardUITest_Tap(*digitsLayout->view(), *digitsLayout->btnNumbers[static_cast<size_t>(c - '0')]);
    // Taken after typing and before confirming, while the alert is still on screen. The flag
    // clears itself, so one picture is made per request.
    if (shotName) {
      plat::Picture shot = plat::screenshot();
      auto dir = std::filesystem::temp_directory_path() / "kuvo-test-pictures";
      std::filesystem::create_directories(dir);
      auto file = dir / "password-dialog.png";
      plat::writePNG(shot, file);
      std::printf("password dialog picture: %s\n", file.c_str());
      shotName = false;
    }
    ASSERT_TRUE(alert->tableView);
    // The dialog adds a single action, so row 0 is the confirm button.
    ASSERT_TRUE(alert->tableView->touchRow(0));
    advance(250ms);
  }
  // Scripts evaluated since the mark.
  std::vector<std::string> answersSince(size_t mark) {
    // The journal also holds other scripts, so only the two callbacks are kept, in the order they
    // were evaluated.
    std::vector<std::string> out;
    const auto& j = vc->myWebView->journal();
    for (size_t i = mark; i < j.size(); ++i)
      if (j[i].script.rfind("pwdCb(", 0) == 0 || j[i].script.rfind("iOSpwdCallBack(", 0) == 0)
        out.push_back(j[i].script);
    return out;
  }
  std::vector<std::string> toasts() {
    // Collects the labels of the overlays currently in the view tree. Earlier toasts may still be
    // among them, so callers look at the last one or compare counts.
    std::vector<std::string> out;
    for (auto* o : vc->view()->descendantsOfType<plat::ProgressOverlay>()) out.push_back(o->labelText);
    return out;
  }
  size_t mark() const { return vc->myWebView->journal().size(); }

  TempApp app;
  std::shared_ptr<plat::VirtualClock> clock;
  std::unique_ptr<plat::Window> window;
  std::shared_ptr<MainViewController> vc;
  std::shared_ptr<PasswordDialogImpl> dialog;
  std::string keyHex, sigHex, appLines;
  bool shotName = false;
};

// Walks through both pairs with one dialog: a lone first entry, a match, a mismatch, then the
// second pair. The order matters, because each result depends on the fields stored before it.
TEST_F(PasswordDialogTest, BothPasswordsTwiceFromTheBrokerPage) {
  shotName = true;
  size_t m = mark();
  enter("1", "input1", "123456");
  auto a = answersSince(m);
  ASSERT_EQ(a.size(), 2u);
  const std::string pre = "pwdCb('";
  const std::string post = "','7CC76A1C37320D08B8390B4BA82745BA')";
  ASSERT_EQ(a[0].rfind(pre, 0), 0u);
  ASSERT_GT(a[0].size(), pre.size() + post.size());
  std::string b64 = a[0].substr(pre.size(), a[0].size() - pre.size() - post.size());
  // A 1024-bit RSA result is 128 bytes, which makes 43 Base64 groups of three, the last one
  // padded, and so 172 characters.
  EXPECT_EQ(b64.size(), 172u);
  EXPECT_EQ(a[0].substr(a[0].size() - post.size()), post);
  EXPECT_EQ(a[1], "iOSpwdCallBack(\"0\",\"chaxun\",\"" + b64 + "\")");
  EXPECT_EQ(lastReceived(*vc), "iOSpwdCallBack|0|chaxun|" + b64);

  // The block for the server: 00 02 "32" random, non-zero filler, 00, the value.
  auto block = kbtest::RsaRawDecrypt(kbtest::LoadPrivateKey("server_rsa1024.pem").get(), kbuitest::FromBase64(b64));
  ASSERT_EQ(block.size(), 128u);
  EXPECT_EQ(block[0], 0x00);
  EXPECT_EQ(block[1], 0x02);
  EXPECT_EQ(std::string(block.begin() + 2, block.begin() + 4), "32");
  EXPECT_EQ(std::string(block.begin() + 4, block.begin() + 36), kRandom);
  // The six digits fill bytes 122 to 127 and the separator is byte 121, so the filler runs from 36
  // to 120. A zero inside it would be taken for the separator.
  for (size_t i = 36; i < 128 - 7; ++i) EXPECT_NE(block[i], 0) << i;
  EXPECT_EQ(block[121], 0x00);
  EXPECT_EQ(std::string(block.begin() + 122, block.end()), "123456");

  m = mark();
  enter("1", "input2", "123456");
  a = answersSince(m);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].rfind("iOSpwdCallBack(\"1\",\"chaxun\",\"", 0), 0u);

  m = mark();
  // Compared with the "123456" still held from "input1", so no new first entry is needed to
  // produce the mismatch.
  enter("1", "input2", "654321");
  a = answersSince(m);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].rfind("iOSpwdCallBack(\"0\",\"chaxun\",\"", 0), 0u);
  EXPECT_EQ(toasts().back(), "两次输入的查询密码不一致!!!");

  enter("1", "input3", "112233");
  m = mark();
  enter("1", "input4", "112233");
  a = answersSince(m);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1].rfind("iOSpwdCallBack(\"1\",\"jiaoyi\",\"", 0), 0u);

  // Nothing typed is anywhere: not the page's scripts or console, the app log, the sandbox.
  for (const auto& r : vc->myWebView->journal()) {
    EXPECT_EQ(r.script.find("123456"), std::string::npos);
    EXPECT_EQ(r.result.find("123456"), std::string::npos);
  }
  for (const auto& line : vc->myWebView->consoleLog()) EXPECT_EQ(line.find("123456"), std::string::npos);
  EXPECT_EQ(appLines.find("123456"), std::string::npos);
  vc->view();
  SecureInputField::make({})->setMaxLength(-1);  // an ERROR line flushes the kit's log
  std::string files = kbuitest::ReadTree(app.root() / "sandbox");
  // Finding the forced error line shows that the log was written and read, without which the two
  // absence checks below would prove nothing.
  EXPECT_NE(files.find("setMaxLength failed"), std::string::npos);
  EXPECT_EQ(files.find("123456"), std::string::npos);
  EXPECT_EQ(files.find("112233"), std::string::npos);
}

// Each row is one entry and its expected outcome. Rows with a toast expect no answer at all, while
// type "0" failures expect an answer carrying the error text and no toast check. The five-digit
// row of type "0" gets past the dialog's own length check, so its error comes from the field.
TEST_F(PasswordDialogTest, TheDialogTable) {
  struct Case {
    const char* type;
    const char* flag;
    const char* digits;
    bool badSig;
    const char* toast;  // nullptr: none
    const char* next;   // nullptr: no answer
    const char* kind;
    const char* errorText;  // nullptr: an encrypted value
  } cases[] = {
      {"1", "input1", "", false, "密码不能为空！！！", nullptr, nullptr, nullptr},
      {"1", "input1", "12345", false, "必须输入6位密码！！！", nullptr, nullptr, nullptr},
      {"0", "input3", "12345", false, nullptr, "1", "jiaoyi", "获取加密内容失败，错误码:0xC0010002"},
      {"1", "other", "123456", false, nullptr, "0", "(null)", nullptr},
      {"0", "input1", "123456", true, nullptr, "1", "chaxun", "获取加密内容失败，错误码:0xE0010005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.flag + " " + c.digits);
    size_t toastCount = toasts().size();
    size_t m = mark();
    std::string badSig = sigHex;
    // Changing a single hex digit keeps the signature's length and format, so the row exercises a
    // failed verification rather than a malformed address.
    if (c.badSig) badSig[10] = badSig[10] == '0' ? '1' : '0';
    enter(c.type, c.flag, c.digits, badSig);
    auto a = answersSince(m);
    auto t = toasts();
    if (c.toast) {
      // A growing count shows that this row raised a toast, even if an earlier one with the same
      // text is still in the tree.
      ASSERT_GT(t.size(), toastCount);
      EXPECT_EQ(t.back(), c.toast);
    }
    if (!c.next) {
      EXPECT_TRUE(a.empty());
      continue;
    }
    ASSERT_EQ(a.size(), 2u);
    if (c.errorText) {
      EXPECT_EQ(a[0], std::string("pwdCb('") + c.errorText + "','7CC76A1C37320D08B8390B4BA82745BA')");
      EXPECT_EQ(a[1], std::string("iOSpwdCallBack(\"") + c.next + "\",\"" + c.kind + "\",\"" + c.errorText + "\")");
    } else {
      EXPECT_EQ(a[1].rfind(std::string("iOSpwdCallBack(\"") + c.next + "\",\"" + c.kind + "\",\"", 0), 0u);
    }
  }
}

TEST_F(PasswordDialogTest, TheDismissedAlertAndItsFieldGo) {
  // "input9" matches none of the four slots, so the dialog stores no field from this entry.
  enter("1", "input9", "123456");
  EXPECT_TRUE(dialog->lastAlert.expired());  // the handler did not keep it
}

TEST_F(PasswordDialogTest, TheKeyTextComesFromTheConfiguration) {
  EXPECT_EQ(PasswordDialogImpl::callbackKey(), "7CC76A1C37320D08B8390B4BA82745BA");
  app.writeConfig(dict({{"pwdCallbackKey", str("00112233445566778899AABBCCDDEEFF")}}));
  EXPECT_EQ(PasswordDialogImpl::callbackKey(), "00112233445566778899AABBCCDDEEFF");
  // Seven characters fail the length test, so the default returns even though a valid value was
  // configured just before.
  app.writeConfig(dict({{"pwdCallbackKey", str("not hex")}}));
  EXPECT_EQ(PasswordDialogImpl::callbackKey(), "7CC76A1C37320D08B8390B4BA82745BA");
}

}  // namespace
