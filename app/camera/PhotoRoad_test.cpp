/*
 * Drives a photo or a reading video from a page's command to the page's answer: picker, crop
 * screen or confirming alert, scaling or conversion, upload, and the script call that reports
 * back. Commands enter through runBridge, a local receiver keeps the raw requests, and the page
 * records the calls made to it for lastReceived to read. Uploads and conversions finish later, so
 * the tests run the main loop until the expected call shows up. Device settings and the camera
 * system are global, so the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "app/JavaScriptFromOC.h"
#include "app/MainViewController.h"
#include "app/bizlog/LogUtil.h"
#include "app/camera/CameraFeatures.h"
#include "app/camera/testsupport/CameraTestSupport.h"
#include "app/testsupport/BridgeTestPage.h"
#include "app/testsupport/TestSupport.h"
#include "app/upload/UploadHelper.h"
#include "platform/ui/alert_view.h"
#include "platform/ui/image_named.h"
#include "tools/broker_site/upload_receiver.h"

using namespace std::chrono_literals;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

constexpr const char* kStart = "http://127.0.0.1:1/start";

// The limits leave room for the colour shifts of JPEG compression, as some pixels are read from a
// decoded upload.
bool isRed(std::uint32_t argb) {
  const int r = (argb >> 16) & 0xFF, g = (argb >> 8) & 0xFF, b = argb & 0xFF;
  return r > 200 && g < 60 && b < 60;
}

TEST(PhotoRoadSizes, ScalingIsExactAndRoundedToWholePixels) {
  struct Case {
    float w, h, sw, sh;
    int pw, ph;
  } cases[] = {{3264, 2448, 500, 375, 500, 375}, {2448, 3264, 375, 500, 375, 500},
               {400, 600, 333.333f, 500, 333, 500},  {500, 500, 500, 500, 500, 500},
               {501, 300, 500, 299.4012f, 500, 299}};
  // The longer side becomes 500 and the other follows the ratio: 501 x 300 gives 300 * 500 / 501 =
  // 299.40, which the scaled picture rounds to 299 pixels.
  for (const auto& c : cases) {
    const plat::Size s = PhotoCaptureImpl::uploadSize(c.w, c.h);
    EXPECT_NEAR(s.width, c.sw, 0.001) << c.w << "x" << c.h;
    EXPECT_NEAR(s.height, c.sh, 0.001) << c.w << "x" << c.h;
    auto p = plat::Picture::make(static_cast<int>(c.w), static_cast<int>(c.h));
    auto scaled = PhotoCaptureImpl::imageWithImageSimple(*p, s);
    ASSERT_TRUE(scaled);
    EXPECT_EQ(scaled->width(), c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(scaled->height(), c.ph) << c.w << "x" << c.h;
  }
}

TEST(PhotoRoadSizes, OverlayFrameFollowsScreenVersionAndKind) {
  struct Case {
    double Sh, v;
    const char* kind;
    double y, c;
  } cases[] = {
      {568, 9, "front", 69, 142}, {568, 9, "video", 40, 142}, {667, 9, "video", 44, 142}, {667, 8, "face", 69, 142},
      {480, 9, "front", 40, 113}, {480, 7.1, "video", 40, 113}, {480, 6.1, "back", 0, 96}, {568, 6.1, "front", 0, 96},
      {568, 5.1, "video", 0, 50}, {667, 7.0, "front", 69, 142}, {480, 5.1, "face", 0, 50},
  };
  // The height is the screen's less c: 568 points on version 9 leave 568 - 142 = 426. In these
  // rows the kind matters only from version 7 on and on the taller screens, where video sits
  // higher than the others.
  for (const auto& c : cases) {
    const plat::Rect r = PhotoCaptureImpl::overlayFrame(320, c.Sh, c.v, c.kind);
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, c.y) << c.Sh << " " << c.v << " " << c.kind;
    EXPECT_EQ(r.width, 320);
    EXPECT_EQ(r.height, c.Sh - c.c) << c.Sh << " " << c.v << " " << c.kind;
  }
  // The pre-cut rectangle, before it is clipped to the grid.
  const plat::Rect cut = PhotoCaptureImpl::preCutRect(1000, 950);
  // The rectangle is wider than the 1000-pixel grid: it runs from -25 to 1025, 25 pixels over on
  // each side. Its top is 950 / 6 - 50 = 108.33.
  EXPECT_EQ(cut.x, -25);
  EXPECT_NEAR(cut.y, 950.0 / 6 - 50, 1e-9);
  EXPECT_EQ(cut.width, 1050);
}

// Holds a main controller whose photo part, web page and upload address are replaced by ones the
// test can watch.
class PhotoRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetMainThread();
    clock = useVirtualClock();
    plat::Device::reset();
    plat::Device::setScreenBounds({320, 568});
    plat::Device::setSystemVersion("9.0");
    plat::Device::setHasCamera(true);
    writeCameraPictures(app.root() / "bundle");
    app.writeConfig(dict({{"defaultServerNo", integer(0)}, {"servers", array({server(kStart, integer(9000))})}}));
    camtest::camerasShowing(std::nullopt);
    ASSERT_TRUE(rx.start());
    vc = std::make_shared<MainViewController>();
    vc->view();
    photos = std::make_shared<PhotoCaptureImpl>();
    vc->features.photos = photos;
    vc->myWebView = std::make_shared<plat::WebView>();
    vc->myWebView->setDelegate(vc.get());
    // The page is given as text with the start address as its base, and it offers the three
    // functions through which the app reports back.
    vc->myWebView->loadHTMLString(recorderPage({"parsePicUrl", "showDialog", "finishIOSSVideo"}), kStart);
    plat::MainLoop::main().drain();
    vc->videoAndAblum = "0";
    // Above 1, so that the overlay is shown; the tests for small memory set 1.
    vc->memorySize = 2;
    vc->uploadPicUrl = rx.url();
    vc->cookieDomain = "127.0.0.1";
    vc->cookiePath = "/";
    // Keeps the picture as it is handed to the upload, before JPEG encoding, so a test can encode
    // it again and compare bytes.
    photos->onUploadPicture = [this](const plat::Picture& p) { sent = p; };
  }
  void TearDown() override {
    JavaScriptFromOC::resetForTesting();
    // The web view was given a bare pointer to the controller; it is taken back before the
    // controller is destroyed.
    if (vc && vc->myWebView) vc->myWebView->setDelegate(nullptr);
    plat::CameraSystem::shared().reset();
    plat::Device::reset();
    rx.stop();
  }
  // The single file part's bytes of a received body.
  static std::string filePart(const std::string& body) {
    const size_t at = body.find("filename=\"temp.jpg\"");
    if (at == std::string::npos) return {};
    // The file's bytes lie between the part's blank line and the next boundary; the 4 skips the
    // two line ends. A missing file part or closing boundary gives an empty string.
    const size_t start = body.find("\r\n\r\n", at) + 4;
    const size_t end = body.find(std::string("\r\n--") + UploadHelper::kBoundary, start);
    return end == std::string::npos ? std::string() : body.substr(start, end - start);
  }
  void confirmCrop() {
    auto crop = photos->cropScreen.lock();
    ASSERT_TRUE(crop);
    // The crop pointer is released before the tap, leaving the screen to be kept alive by its
    // presentation and by itself during the call.
    auto ok = crop->okButton;
    crop.reset();
    ok->sendTouchUpInside();
  }
  // Members are destroyed in reverse order: the controller and the photo part go before the
  // receiver and the temporary app folder.
  TempApp app;
  std::shared_ptr<plat::VirtualClock> clock;
  broker::UploadReceiver rx{std::chrono::seconds(5)};
  std::shared_ptr<MainViewController> vc;
  std::shared_ptr<PhotoCaptureImpl> photos;
  std::optional<plat::Picture> sent;
};

TEST_F(PhotoRoadTest, ACardPhotoGoesFromTheShutterStraightToCropUploadAndAnswer) {
  rx.setAnswer(broker::ScriptedAnswer::json("it's\nthe card"));
  // The fields after the command are split at question marks: the kind, the cookies, then the text
  // sent as bizStr. The cookies keep their space and semicolon.
  runBridge(*vc, "objc://takePictures?front?a=1; b=2?biz");
  EXPECT_EQ(photos->cookieStr(), "a=1; b=2");
  EXPECT_EQ(photos->picType(), "front");
  auto picker = photos->imagePickerCamera;
  ASSERT_TRUE(picker);
  EXPECT_EQ(vc->presentedViewController(), picker);
  EXPECT_EQ(picker->sourceType, plat::ImagePickerController::SourceType::Camera);
  ASSERT_TRUE(photos->cameraOverlayView);
  EXPECT_EQ(picker->cameraOverlayView, photos->cameraOverlayView);
  EXPECT_EQ(photos->cameraOverlayView->picType, "front");
  camtest::saveShot(*vc->view(), "picker-front");

  picker->shutter();
  // The replaced shutter skips the picker's review step, so the crop screen is already up over the
  // picker.
  EXPECT_FALSE(picker->reviewing());
  EXPECT_FALSE(photos->cameraOverlayView);
  auto crop = photos->cropScreen.lock();
  ASSERT_TRUE(crop);
  EXPECT_EQ(picker->presentedViewController(), crop);
  EXPECT_EQ(crop->picType, "front");
  crop.reset();
  confirmCrop();
  EXPECT_FALSE(vc->presentedViewController());
  ASSERT_TRUE(sent);
  ASSERT_TRUE(rx.waitForRequests(1, 10s));
  // rfind with position 0 is a test for the prefix. Waiting must run the main loop, as the answer
  // is passed on to the page there.
  ASSERT_TRUE(plat::MainLoop::main().runUntil([&] { return lastReceived(*vc).rfind("parsePicUrl", 0) == 0; }, 10s));
  EXPECT_EQ(lastReceived(*vc), "parsePicUrl|it's\nthe card");

  // Encoding the kept picture again at the same quality gives the same bytes, so the whole request
  // body can be compared and not just its parts.
  const plat::Picture::Bytes jpeg = sent->JPEGRepresentation(0.9);
  auto expected = UploadHelper::multipartBody({{"picType", "front"}, {"bizStr", "biz"}},
                                              UploadHelper::FilePart{"temp.jpg", UploadHelper::kImageContentType, jpeg});
  ASSERT_TRUE(expected);
  const broker::RawRequest r = rx.requests()[0];
  EXPECT_TRUE(r.body == *expected);
  auto decoded = plat::Picture::fromData(plat::Picture::Bytes(jpeg.begin(), jpeg.end()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width(), 375);
  EXPECT_EQ(decoded->height(), 500);
  // The still's grid top left is shown at the top right once turned upright.
  EXPECT_TRUE(isRed(decoded->pixel(370, 5)));
  EXPECT_FALSE(isRed(decoded->pixel(5, 5)));
  EXPECT_FALSE(isRed(decoded->pixel(370, 495)));
}

TEST_F(PhotoRoadTest, WithThePreCutTheCardRectangleIsWhatGetsScaled) {
  vc->rifImg = true;
  runBridge(*vc, "objc://takePictures?back?c?biz");
  auto picker = photos->imagePickerCamera;
  ASSERT_TRUE(picker);
  // A still whose grid carries a red block at the pre-cut rectangle's top left and a
  // green one at the grid's own top left.
  const plat::Rect cut = PhotoCaptureImpl::preCutRect(2448, 3264);
  // The rectangle comes from the upright size, yet the blocks are painted at its numbers in the
  // 3264 x 2448 grid: the cut works on stored pixels, not on the picture as displayed. It is
  // captured by value because the source runs later, at the shutter.
  picker->stillSource = [cut] {
    auto p = plat::Picture::make(3264, 2448, 0xFF808080u);
    for (int y = 0; y < 100; ++y)
      for (int x = 0; x < 100; ++x) {
        p->setPixel(x, y, 0xFF00FF00u);
        p->setPixel(static_cast<int>(cut.x) + x, static_cast<int>(cut.y) + y, 0xFFFF0000u);
      }
    return p->withScaleAndOrientation(1, 3);
  };
  picker->shutter();
  confirmCrop();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->width(), 500);
  // The width is the longer side of the cut, so it becomes 500 and the height keeps the ratio.
  EXPECT_EQ(sent->height(), static_cast<int>(std::lround(cut.height * 500 / cut.width)));
  // The red block shrinks by 500 / cut.width with the rest: it covers (3, 3) and ends before (30,
  // 30), which tells the rectangle's corner from a picture that is red all over.
  EXPECT_TRUE(isRed(sent->pixel(3, 3)));
  EXPECT_FALSE(isRed(sent->pixel(30, 30)));
  ASSERT_TRUE(rx.waitForRequests(1, 10s));
}

TEST_F(PhotoRoadTest, ARefusedUploadShowsTheDialogAndWritesOneLogLine) {
  // No server is expected on port 1, so the connection is refused and the running receiver gets
  // nothing.
  vc->uploadPicUrl = "http://127.0.0.1:1/up";
  const auto logFile = LogUtil::getDocumentDirectory() / LogUtil::kLogFileName;
  auto lines = [&] {
    std::ifstream in(logFile);
    int n = 0;
    // Adds 1 for each line holding the message. A log that does not exist yet cannot be opened,
    // yields no line and counts as 0.
    for (std::string line; std::getline(in, line);) n += line.find(UploadHelper::kFailMessage) != std::string::npos;
    return n;
  };
  // The log may already hold such lines, so only the difference counts.
  const int before = lines();
  runBridge(*vc, "objc://takePictures?front?c");
  ASSERT_TRUE(photos->imagePickerCamera);
  photos->imagePickerCamera->shutter();
  confirmCrop();
  ASSERT_TRUE(plat::MainLoop::main().runUntil([&] { return lastReceived(*vc).rfind("showDialog", 0) == 0; }, 10s));
  EXPECT_EQ(lastReceived(*vc).substr(0, 11), "showDialog|");
  EXPECT_EQ(lines(), before + 1);
  EXPECT_EQ(rx.requests().size(), 0u);
}

TEST_F(PhotoRoadTest, TheMenuRoadTakesAPictureFromTheLibrary) {
  rx.setAnswer(broker::ScriptedAnswer::json("ok"));
  // Cleared so that the upload address can come only from the command's last field.
  vc->uploadPicUrl.reset();
  runBridge(*vc, std::string("objc://takePictures4sdk$?back$?c=1$?127.0.0.1$?/$?") + rx.url());
  ASSERT_TRUE(vc->myActionSheet);
  vc->clickedButtonAtIndex(*vc->myActionSheet, 1);
  auto picker = photos->imagePickerCamera;
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->sourceType, plat::ImagePickerController::SourceType::PhotoLibrary);
  EXPECT_FALSE(photos->cameraOverlayView);
  picker->pick(*plat::Picture::make(600, 400, 0xFF2040A0u));
  confirmCrop();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->width(), 500);
  EXPECT_EQ(sent->height(), 333);
  ASSERT_TRUE(rx.waitForRequests(1, 10s));
  EXPECT_NE(rx.requests()[0].body.find("name=\"picType\"\r\n\r\nback\r\n"), std::string::npos);
  EXPECT_FALSE(filePart(rx.requests()[0].body).empty());
  ASSERT_TRUE(plat::MainLoop::main().runUntil([&] { return lastReceived(*vc).rfind("parsePicUrl", 0) == 0; }, 10s));
}

TEST_F(PhotoRoadTest, CancelAndThePickersOwnReviewStep) {
  runBridge(*vc, "objc://takePictures?front?c");
  ASSERT_TRUE(photos->imagePickerCamera);
  photos->imagePickerCamera->cancel();
  EXPECT_FALSE(vc->presentedViewController());
  EXPECT_TRUE(rx.requests().empty());

  // Where the bar is not found the picker keeps its own shutter and review step.
  plat::Device::setSystemVersion("11.0");
  vc->memorySize = 1;
  runBridge(*vc, "objc://takePictures?face?c");
  auto picker = photos->imagePickerCamera;
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->cameraDevice, plat::ImagePickerController::CameraDevice::Front);
  EXPECT_FALSE(picker->cameraOverlayView);
  vc->dismissViewController(false);
  picker = std::make_shared<plat::ImagePickerController>();
  photos->imagePickerCamera = picker;
  picker->sourceType = plat::ImagePickerController::SourceType::Camera;
  // Gives the picker a view tree whose classes are not recognised. It is set before presenting, as
  // the restyling looks at the shown tree.
  picker->treeVersion = -1;
  picker->delegate = photos;
  vc->presentViewController(picker, false);
  // The first press takes the picture and stops at the review; the second accepts it, and only
  // then does the crop screen open.
  picker->shutter();
  EXPECT_TRUE(picker->reviewing());
  EXPECT_FALSE(photos->cropScreen.lock() && picker->presentedViewController());
  picker->shutter();  // "使用照片"
  EXPECT_TRUE(picker->presentedViewController());
}

// The restyled buttons per private tree: whether the shutter now takes the picture at
// once and what the cancel button shows.
TEST_F(PhotoRoadTest, RestylingFindsTheBarOfEachSystemsTree) {
  struct Case {
    const char* version;
    PickerSource source;
    bool shutterReplaced;
    enum { None, Background, Image } cancelLook;
  } cases[] = {
      {"6.1", PickerSource::Camera, true, Case::Background}, {"7.1", PickerSource::Camera, true, Case::Image},
      {"8.4", PickerSource::Camera, true, Case::Image},      {"9.3", PickerSource::Camera, true, Case::Image},
      {"10.3", PickerSource::Camera, true, Case::Image},     {"10.3", PickerSource::PhotoLibrary, false, Case::None},
  };
  // The rounds share one controller and photo part, so each dismisses its picker at the end; a
  // picker still up would stand in the way of the next presentation.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + (c.source == PickerSource::Camera ? " camera" : " library"));
    plat::Device::setSystemVersion(c.version);
    vc->mPicType = "front";
    photos->startCamera(*vc, c.source);
    auto picker = photos->imagePickerCamera;
    ASSERT_TRUE(picker);
    ASSERT_EQ(vc->presentedViewController(), picker);
    auto S = picker->shutterButton();
    if (c.source == PickerSource::Camera) {
      ASSERT_TRUE(S);
      auto targets = S->targets(plat::ControlEvent::TouchUpInside);
      // Exactly one target shows that the picker's own action was removed: with both left, one tap
      // would run both.
      ASSERT_EQ(targets.size(), 1u);
      EXPECT_EQ(targets[0].second, c.shutterReplaced ? "captureButtonAction:" : "shutterButtonClicked");
      EXPECT_EQ(S->imageForState(plat::ControlState::Normal).has_value(), c.shutterReplaced);
      EXPECT_TRUE(S->subviews().empty());
      auto cancel = picker->cancelButton();
      EXPECT_EQ(cancel->titleForState(plat::ControlState::Normal), std::optional<std::string>(""));
      EXPECT_EQ(cancel->backgroundImage(plat::ControlState::Normal).has_value(), c.cancelLook == Case::Background);
      EXPECT_EQ(cancel->imageForState(plat::ControlState::Normal).has_value(), c.cancelLook == Case::Image);
      ASSERT_TRUE(photos->cameraOverlayView);
      if (std::string(c.version) == "8.4") {
        EXPECT_EQ(photos->cameraOverlayView->frame().y, 40);
      }
      picker->shutter();
      EXPECT_FALSE(picker->reviewing());
      EXPECT_TRUE(photos->cropScreen.lock());
      if (std::string(c.version) == "10.3") {
        EXPECT_EQ(picker->cameraViewTransform.ty, 20);
        EXPECT_EQ(picker->view()->frame().y, 44);
      }
      if (std::string(c.version) == "9.3") {
        EXPECT_EQ(picker->cameraViewTransform.ty, 44);
      }
      // From version 9 on the overlay leaves the picker before the picture is taken.
      EXPECT_EQ(static_cast<bool>(picker->cameraOverlayView), std::stod(c.version) < 9);
    } else {
      EXPECT_FALSE(S);
      EXPECT_FALSE(photos->cameraOverlayView);
    }
    vc->dismissViewController(false);
  }

  // A tree of other classes, or a bar whose items are not where they are expected: the
  // picker's own controls stay.
  plat::Device::setSystemVersion("8.4");
  auto picker = std::make_shared<plat::ImagePickerController>();
  picker->sourceType = plat::ImagePickerController::SourceType::Camera;
  picker->treeVersion = -1;
  photos->imagePickerCamera = picker;
  picker->delegate = photos;
  vc->presentViewController(picker, false);
  EXPECT_EQ(picker->shutterButton()->targets(plat::ControlEvent::TouchUpInside)[0].second, "shutterButtonClicked");
  EXPECT_EQ(picker->cancelButton()->titleForState(plat::ControlState::Normal), std::optional<std::string>("取消"));
  vc->dismissViewController(false);

  struct Odd {
    int items;
    bool shutterIsButton;
  } odds[] = {{2, true}, {10, false}};
  // One bar is too short to have an item at index 8; the other is long enough but holds a plain
  // view there instead of a button. In both, the first item must keep its own action and get no
  // picture.
  for (const auto& o : odds) {
    plat::ViewController shown;
    auto bar = std::make_shared<plat::NamedView>("CAMBottomBar");
    std::shared_ptr<plat::Button> button;
    for (int i = 0; i < o.items; ++i) {
      if (o.shutterIsButton || i != 8) {
        auto b = std::make_shared<plat::Button>();
        b->addTarget(nullptr, "own", plat::ControlEvent::TouchUpInside, [](plat::Button&) {});
        if (i == 0) button = b;
        bar->addSubview(b);
      } else {
        bar->addSubview(std::make_shared<plat::View>());
      }
    }
    shown.view()->addSubview(bar);
    // Called directly on an ordinary controller, since a real picker builds its own bar.
    photos->skipPreviewInImagePickerCamera(shown);
    EXPECT_EQ(button->targets(plat::ControlEvent::TouchUpInside)[0].second, "own");
    EXPECT_FALSE(button->imageForState(plat::ControlState::Normal));
  }
}

TEST_F(PhotoRoadTest, NoCameraTabletAndSmallMemory) {
  plat::Device::setHasCamera(false);
  runBridge(*vc, "objc://takePictures?front?c");
  EXPECT_FALSE(vc->presentedViewController());
  auto alert = plat::Alerts::top();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), std::optional<std::string>("抱歉您设备无摄像头无法进行拍照"));
  // The face road without picture type 1 and the reading video check as well.
  vc->videoAndAblum = "1";
  // Cleared first, so that a null pointer afterwards means neither command made a picker.
  photos->imagePickerCamera.reset();
  runBridge(*vc, "objc://takePictures?face?c");
  EXPECT_FALSE(photos->imagePickerCamera);
  runBridge(*vc, "objc://startSVideo?u?n?127.0.0.1?c=1?http://127.0.0.1:1/v?x");
  EXPECT_FALSE(photos->imagePickerCamera);
  vc->videoAndAblum = "0";
  plat::Device::setHasCamera(true);

  struct Case {
    plat::UserInterfaceIdiom idiom;
    int memory;
  } cases[] = {{plat::UserInterfaceIdiom::Pad, 2}, {plat::UserInterfaceIdiom::Phone, 1}};
  // A tablet with enough memory and a phone with little: either condition alone is enough to leave
  // out the overlay and the cancel button's new look.
  for (const auto& c : cases) {
    plat::Device::setUserInterfaceIdiom(c.idiom);
    vc->memorySize = c.memory;
    runBridge(*vc, "objc://takePictures?front?c");
    auto picker = photos->imagePickerCamera;
    ASSERT_TRUE(picker);
    EXPECT_FALSE(picker->cameraOverlayView);
    EXPECT_FALSE(photos->cameraOverlayView);
    // The shutter is still replaced; the cancel button keeps its look.
    EXPECT_EQ(picker->shutterButton()->targets(plat::ControlEvent::TouchUpInside)[0].second, "captureButtonAction:");
    EXPECT_EQ(picker->cancelButton()->titleForState(plat::ControlState::Normal), std::optional<std::string>("取消"));
    picker->shutter();
    EXPECT_TRUE(photos->cropScreen.lock());
    vc->dismissViewController(false);
  }
}

TEST_F(PhotoRoadTest, TheReadingVideoIsRecordedConfirmedConvertedAndUploaded) {
  rx.setAnswer(broker::ScriptedAnswer::json("it's\nstored"));
  const auto folder = app.root() / "movies";
  std::vector<std::uint8_t> uploaded;
  photos->onUploadMovie = [&](const std::vector<std::uint8_t>& bytes) { uploaded = bytes; };
  // The last field is percent-encoded UTF-8; it reaches the overlay decoded, as the single text
  // "读".
  runBridge(*vc, "objc://startSVideo?u?n?127.0.0.1?c=1?" + rx.url() + "?%E8%AF%BB");
  auto picker = photos->imagePickerCamera;
  ASSERT_TRUE(picker);
  picker->movieFolder = folder;
  EXPECT_EQ(picker->mediaTypes, std::vector<std::string>{plat::kMediaTypeMovie});
  EXPECT_EQ(picker->videoMaximumDuration, 10);
  EXPECT_EQ(picker->cameraDevice, plat::ImagePickerController::CameraDevice::Front);
  auto overlay = photos->cameraOverlayView;
  ASSERT_TRUE(overlay);
  EXPECT_EQ(overlay->msg, std::vector<std::string>{"读"});
  EXPECT_EQ(overlay->page, 0u);
  picker->shutter();
  EXPECT_TRUE(picker->capturingVideo());
  EXPECT_EQ(overlay->page, 1u);
  camtest::saveShot(*vc->view(), "reading-video-page1");
  // Two seconds pass on the virtual clock, below the 10-second limit, so it is the second press
  // that ends the recording.
  clock->advance(2s);
  picker->shutter();
  EXPECT_EQ(overlay->page, 2u);
  // The finished recording is delivered through the main loop, after which the picker is closed
  // and the confirming alert is up.
  plat::MainLoop::main().drain();
  EXPECT_FALSE(photos->cameraOverlayView);
  EXPECT_FALSE(vc->presentedViewController());
  ASSERT_TRUE(vc->videoURL);
  const fs::path recorded = *vc->videoURL;
  EXPECT_EQ(recorded.extension(), ".MOV");
  EXPECT_TRUE(fs::exists(recorded));
  auto alert = plat::Alerts::top();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->title(), std::optional<std::string>("温馨提示"));
  EXPECT_EQ(alert->message(), std::optional<std::string>("确认是否上传,上传后将无法返回"));
  EXPECT_EQ(alert->buttonTitles(), (std::vector<std::string>{"返回", "上传"}));
  alert->tap(1);
  ASSERT_TRUE(plat::MainLoop::main().runUntil([&] { return lastReceived(*vc).rfind("finishIOSSVideo", 0) == 0; }, 60s));
  EXPECT_EQ(lastReceived(*vc), "finishIOSSVideo|it's\nstored");
  ASSERT_EQ(rx.requests().size(), 1u);
  const std::string body = rx.requests()[0].body;
  const size_t at = body.find("filename=\"s.mp4\"");
  ASSERT_NE(at, std::string::npos);
  const std::string head = std::string("\r\n") + UploadHelper::kVideoContentType;
  // The content type text reaches to where the file's bytes start, so they run from start +
  // head.size() to the next boundary.
  const size_t start = body.find(head, at);
  ASSERT_NE(start, std::string::npos);
  const size_t end = body.find(std::string("\r\n--") + UploadHelper::kBoundary, start + head.size());
  ASSERT_NE(end, std::string::npos);
  ASSERT_FALSE(uploaded.empty());
  EXPECT_TRUE(body.compare(start + head.size(), end - start - head.size(),
                           std::string(uploaded.begin(), uploaded.end())) == 0);
  // The first box of an MP4 file has its size in bytes 0-3 and its type, ftyp, in bytes 4-7.
  EXPECT_EQ(std::string(uploaded.begin() + 4, uploaded.begin() + 8), "ftyp");
  fs::path mp4 = recorded;
  mp4.replace_extension(".mp4");
  // After the upload both the recording and the converted file next to it are gone.
  EXPECT_FALSE(fs::exists(recorded));
  EXPECT_FALSE(fs::exists(mp4));

  // "返回": nothing is sent or answered, and the recording is gone.
  runBridge(*vc, "objc://startSVideo?u?n?127.0.0.1?c=1?" + rx.url() + "?x");
  picker = photos->imagePickerCamera;
  ASSERT_TRUE(picker);
  picker->movieFolder = folder;
  picker->shutter();
  clock->advance(1s);
  picker->shutter();
  plat::MainLoop::main().drain();
  ASSERT_TRUE(vc->videoURL);
  const fs::path second = *vc->videoURL;
  EXPECT_NE(second, recorded);
  alert = plat::Alerts::top();
  ASSERT_TRUE(alert);
  // The page still holds the answer to the first upload, so silence is shown by the last call
  // staying the same.
  const std::string before = lastReceived(*vc);
  alert->tap(0);
  plat::MainLoop::main().drain();
  EXPECT_EQ(rx.requests().size(), 1u);
  EXPECT_EQ(lastReceived(*vc), before);
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(PhotoRoadTest, AFailedConversionUploadsNothing) {
  // A picture handed over for the reading video, then a movie that is no movie.
  runBridge(*vc, "objc://startSVideo?u?n?127.0.0.1?c=1?" + rx.url() + "?x");
  auto picker = photos->imagePickerCamera;
  ASSERT_TRUE(picker);
  const fs::path bad = app.root() / "bad.MOV";
  // The unnamed stream closes at the end of the statement, so the text is on disk before the file
  // is read.
  std::ofstream(bad) << "no movie";
  photos->imagePickerControllerDidFinishPickingMediaWithInfo(*picker, {plat::kMediaTypeMovie, std::nullopt, bad.string()});
  auto alert = plat::Alerts::top();
  ASSERT_TRUE(alert);
  alert->tap(1);
  // The bad file comes to light only after the upload was confirmed: the conversion fails, the
  // page gets a dialog and the file is removed.
  ASSERT_TRUE(plat::MainLoop::main().runUntil([&] { return lastReceived(*vc).rfind("showDialog", 0) == 0; }, 60s));
  EXPECT_TRUE(rx.requests().empty());
  EXPECT_FALSE(fs::exists(bad));
}

}  // namespace
