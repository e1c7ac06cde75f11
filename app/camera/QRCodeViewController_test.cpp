/*
 * Drives the scanner from the page's bridge address to the script the page gets back. The fixture
 * shows a page in a real main controller, feeds the cameras from drawn pictures and replaces time
 * with a virtual clock, so ticks and queued reports run when a test advances the clock or drains
 * the main loop. Tests reach the open screen through the scanner's weak pointer and read the
 * replies from the web view's journal. The UTF-8 replacement is also tested alone, without the
 * fixture.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/JavaScriptFromOC.h"
#include "app/MainViewController.h"
#include "app/camera/CameraFeatures.h"
#include "app/camera/testsupport/CameraTestSupport.h"
#include "app/testsupport/BridgeTestPage.h"
#include "app/testsupport/TestSupport.h"
#include "platform/media/media_journal.h"
#include "platform/media/testsupport/code_pictures.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

constexpr const char* kStart = "http://127.0.0.1:1/start";

class QRTest : public ::testing::Test {
 protected:
  // The virtual clock is in place before any controller exists, so the scan line's timer is
  // scheduled on it. Pictures and configuration are written before the main controller loads its
  // view.
  void SetUp() override {
    resetMainThread();
    clock = useVirtualClock();
    plat::Device::setScreenBounds({320, 568});
    plat::Device::setSystemVersion("9.0");
    writeCameraPictures(app.root() / "bundle");
    app.writeConfig(dict({{"defaultServerNo", integer(0)}, {"servers", array({server(kStart, integer(9000))})}}));
    plat::MediaFaults::clear();
    vc = std::make_shared<MainViewController>();
    vc->view();
    scanner = std::make_shared<QRScannerImpl>();
    // The test keeps its own pointer to the scanner, since scanner->screen is how it finds the
    // screen that a bridge call opened.
    vc->features.qrScanner = scanner;
    showPage(*vc, recorderPage(allAnswerNames()), kStart);
  }
  // Cameras and injected faults are shared by the whole process, so they are put back for the next
  // test, after the page is closed.
  void TearDown() override {
    closePage(vc.get());
    plat::CameraSystem::shared().reset();
    plat::MediaFaults::clear();
  }
  // The back camera (the default device) shows the picture.
  void backCameraShows(const plat::Picture& p) { camtest::camerasShowing(std::nullopt, p); }
  // Keeps the scripts that begin with one of the two callback names used here: scanQRCodeCallback
  // when the address names none, cb when it ends in "?cb". Other scripts in the journal are left
  // out.
  std::vector<std::string> answers() {
    std::vector<std::string> out;
    for (const auto& j : vc->myWebView->journal())
      if (j.script.rfind("scanQRCodeCallback(", 0) == 0 || j.script.rfind("cb(", 0) == 0) out.push_back(j.script);
    return out;
  }
  TempApp app;
  std::shared_ptr<plat::VirtualClock> clock;
  std::shared_ptr<MainViewController> vc;
  std::shared_ptr<QRScannerImpl> scanner;
};

TEST_F(QRTest, ACodeOutsideTheSquareAnswersThePageOnceAndTheCameraGoesOff) {
  // The square covers x 20-300 of the screen; the code sits in the frame's far corner.
  backCameraShows(*plat::codes::qrFrame("a'b\n\xE8\xAF\xBB", 1280, 720, 1050, 480));
  runBridge(*vc, "objc://scanQRCode");
  auto qr = scanner->screen.lock();
  ASSERT_TRUE(qr);
  ASSERT_TRUE(qr->session);
  EXPECT_EQ(qr->session->sessionPreset(), "high");
  EXPECT_EQ(qr->output->metadataObjectTypes(), (std::vector<std::string>{plat::kMetadataObjectTypeQRCode}));
  EXPECT_EQ(qr->navigationItem.title, "扫一扫二维码");
  EXPECT_EQ(qr->rectImage->frame(), (plat::Rect{20, 80, 280, 280}));
  EXPECT_EQ(qr->preview->frame(), (plat::Rect{0, 64, 320, 504}));
  EXPECT_EQ(qr->view()->subviews().front(), qr->preview);  // below the square and the line
  camtest::saveShot(*qr->view(), "qr-scanner");
  // Several reports are queued before the main loop is drained; the single answer expected below
  // shows that captureOutput lets only the first through.
  qr->session->pumpFrames(2);  // three coded frames before the stop
  auto session = qr->session;
  plat::MainLoop::main().drain();
  // The script carries the quote and the line break escaped. The next check shows that the page's
  // function receives the original characters again.
  EXPECT_EQ(answers(), (std::vector<std::string>{"scanQRCodeCallback('a\\'b\\n\xE8\xAF\xBB')"}));
  EXPECT_EQ(lastReceived(*vc), "scanQRCodeCallback|a'b\n\xE8\xAF\xBB");
  EXPECT_FALSE(session->isRunning());
  EXPECT_FALSE(qr->timer->isValid());
  EXPECT_FALSE(vc->presentedViewController());
  // The test holds the last owner here. The expired pointer proves that the timer, button and
  // delegate callbacks do not keep the screen alive.
  qr.reset();
  EXPECT_TRUE(scanner->screen.expired());
}

TEST_F(QRTest, BarCodesAreNotReportedAndBadUTF8BecomesReplacementCharacters) {
  backCameraShows(*plat::codes::ean13Frame(plat::codes::ean13WithCheck("400638133393"), 1280, 720, 300, 300));
  runBridge(*vc, "objc://scanQRCode?cb");
  auto qr = scanner->screen.lock();
  ASSERT_TRUE(qr);
  qr->session->pumpFrames(3);
  plat::MainLoop::main().drain();
  EXPECT_TRUE(answers().empty());
  // No report reached captureOutput, so nothing stopped the session; the test closes this screen
  // itself before it opens the second.
  EXPECT_TRUE(qr->session->isRunning());
  qr->dismissQRCodeView();
  qr.reset();

  backCameraShows(*plat::codes::qrFrame(std::string("x\xFF\xC3y\xE8\xAF", 6), 1280, 720, 10, 10));
  runBridge(*vc, "objc://scanQRCode?cb");
  plat::MainLoop::main().drain();
  // FF and C3 each become one replacement character, and the cut-off pair E8 AF becomes two, with
  // x and y kept in place.
  EXPECT_EQ(answers(), (std::vector<std::string>{"cb('x\xEF\xBF\xBD\xEF\xBF\xBDy\xEF\xBF\xBD\xEF\xBF\xBD')"}));
}

// The replacement goes by byte and not by sequence: the four bytes F4 90 80 80, beyond the Unicode
// range, give four replacement characters, while valid text passes unchanged.
TEST(QRText, BytesThatAreNotUTF8AreReplacedOneByOne) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\xE8\xAF\xBB", "\xE8\xAF\xBB"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xE8\xAF", "a\xEF\xBF\xBD\xEF\xBF\xBD"},         // cut short
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8WithReplacement(c.in), c.want);
}

// The handler gets no text at all, and the page sees this as the string (null). The second report
// carries a text but comes after reported_ is set, so it adds no answer.
TEST_F(QRTest, AReportWithoutACodeAnswersTheAbsentValue) {
  backCameraShows(*plat::Picture::make(1280, 720, 0xFFFFFFFFu));
  runBridge(*vc, "objc://scanQRCode");
  auto qr = scanner->screen.lock();
  ASSERT_TRUE(qr);
  qr->captureOutput({});
  qr->captureOutput({{plat::kMetadataObjectTypeQRCode, "late"}});  // queued before the stop
  EXPECT_EQ(answers(), (std::vector<std::string>{"scanQRCodeCallback('(null)')"}));
}

TEST_F(QRTest, TheScanLineSweepsDownAndJumpsBack) {
  backCameraShows(*plat::Picture::make(1280, 720, 0xFFFFFFFFu));
  runBridge(*vc, "objc://scanQRCode");
  auto qr = scanner->screen.lock();
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->scanLine->frame(), (plat::Rect{50, 110, 220, 2}));
  std::vector<double> ys;
  // Draining after each 20 ms runs the ticks one at a time, so the position can be read at a
  // chosen step.
  for (int step = 1; step <= 101; ++step) {
    clock->advance(20ms);
    plat::MainLoop::main().drain();
    if (step == 1 || step == 50 || step == 100 || step == 101) ys.push_back(qr->scanLine->frame().y);
  }
  // The line's y is 85 + 2 * step: 87, 185 and 285 for steps 1, 50 and 100. Step 101 is the jump
  // back to 85.
  EXPECT_EQ(ys, (std::vector<double>{87, 185, 285, 85}));
  EXPECT_EQ(qr->scanLine->frame().width, 240);
}

TEST_F(QRTest, CancelClosesWithoutAnswerAndTurnsTheCameraOff) {
  backCameraShows(*plat::Picture::make(1280, 720, 0xFFFFFFFFu));
  runBridge(*vc, "objc://scanQRCode");
  auto qr = scanner->screen.lock();
  ASSERT_TRUE(qr);
  // Held separately so that its state can still be read once the screen is gone.
  auto session = qr->session;
  auto cancel = std::static_pointer_cast<plat::Button>(qr->navigationItem.leftBarButton);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->currentTitle(), "取消");
  // Without the test's reference, the screen may lose its last owner during its own dismissal,
  // which is what the local reference in dismissQRCodeView is for.
  qr.reset();
  cancel->sendTouchUpInside();
  EXPECT_FALSE(vc->presentedViewController());
  EXPECT_TRUE(scanner->screen.expired());
  EXPECT_FALSE(session->isRunning());
  // A second covers 50 timer periods; a tick still scheduled after the close would run here.
  clock->advance(1s);
  plat::MainLoop::main().drain();
  EXPECT_TRUE(answers().empty());
}

TEST_F(QRTest, ARefusedCameraShowsTheAlertAndStopsTheLine) {
  // With the input refused, setupCamera returns before it creates a session, which is why the
  // session is expected to be null.
  plat::MediaFaults::fail("CaptureDeviceInput.create", 1);
  runBridge(*vc, "objc://scanQRCode");
  auto qr = scanner->screen.lock();
  ASSERT_TRUE(qr);
  EXPECT_FALSE(qr->session);
  auto alert = plat::Alerts::top();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), std::optional<std::string>("温馨提示"));
  EXPECT_EQ(alert->message(), std::optional<std::string>("无法访问您摄像头权限，请您前往设置中心开启摄像头权限..."));
  EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"确定"}));
  EXPECT_FALSE(qr->timer->isValid());
  EXPECT_TRUE(answers().empty());
}

}  // namespace
