/*
 * Follows a photo from the page's bridge command through the face and crop screens to the upload
 * and the answer back on the page. The fixture supplies cameras that show a fixed frame, a
 * marker-based face detector, a virtual clock and a local upload receiver, so no real device or
 * server is needed. Tests move time and the main loop on by hand, then look at the presented
 * screen, the request received and the last message the page got. Other tests cover the size
 * limit, the roads that bypass the face screen and a refused upload.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "app/JavaScriptFromOC.h"
#include "app/MainViewController.h"
#include "app/camera/CameraFeatures.h"
#include "app/upload/UploadHelper.h"
#include "app/camera/testsupport/CameraTestSupport.h"
#include "app/testsupport/BridgeTestPage.h"
#include "app/testsupport/TestSupport.h"
#include "platform/graphics/face_detector.h"
#include "tools/broker_site/upload_receiver.h"

using namespace std::chrono_literals;
using namespace testsupport;

namespace {

constexpr const char* kStart = "http://127.0.0.1:1/start";

TEST(FaceRoadSizes, ConfirmedPicturesAreSentAtMostFiveHundredASide) {
  struct Case {
    float w, h, sw, sh;
  } cases[] = {{3264, 2448, 500, 375}, {400, 600, 333.333f, 500}, {500, 500, 500, 500}, {600, 600, 500, 500},
               {360, 480, 360, 480}};
  for (const auto& c : cases) {
    plat::Size s = PhotoCaptureImpl::uploadSize(c.w, c.h);
    EXPECT_NEAR(s.width, c.sw, 0.01) << c.w << "x" << c.h;
    EXPECT_NEAR(s.height, c.sh, 0.01) << c.w << "x" << c.h;
  }
  auto p = plat::Picture::make(4, 3)->withScaleAndOrientation(1, 3);
  auto scaled = PhotoCaptureImpl::imageWithImageSimple(*p, {30, 40});
  ASSERT_TRUE(scaled);
  EXPECT_EQ(scaled->width(), 30);  // drawn upright
  EXPECT_EQ(scaled->height(), 40);
  EXPECT_EQ(scaled->scale(), 1);
}

class FaceRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetMainThread();
    clock = useVirtualClock();
    plat::Device::setScreenBounds({320, 568});
    plat::Device::setSystemVersion("9.0");
    // The camera screens load their pictures by name, so the files must be in the bundle before a
    // screen is opened.
    writeCameraPictures(app.root() / "bundle");
    app.writeConfig(dict({{"defaultServerNo", integer(0)}, {"servers", array({server(kStart, integer(9000))})}}));
    plat::FaceDetector::useMarkerDetector(true);
    auto frame = plat::Picture::make(480, 360, 0xFF506070u);
    // A 50 by 50 square, x from 40 to 89 and y from 150 to 199, in a colour found nowhere else in
    // the frame, gives the marker detector something to find.
    for (int y = 150; y < 200; ++y)
      for (int x = 40; x < 90; ++x) frame->setPixel(x, y, 0xFFFF00FFu);
    camtest::camerasShowing(*frame);
    // The receiver must be running before its address is handed to the controller below.
    ASSERT_TRUE(rx.start());
    vc = std::make_shared<MainViewController>();
    vc->view();
    photos = std::make_shared<PhotoCaptureImpl>();
    vc->features.photos = photos;
    showPage(*vc, recorderPage({"parsePicUrl", "showDialog"}), kStart);
    vc->videoAndAblum = "1";
    vc->uploadPicUrl = rx.url();
    vc->cookieDomain = "127.0.0.1";
    vc->cookiePath = "/";
  }
  void TearDown() override {
    // The detector switch and the camera system are shared by the whole process, so they are put
    // back for later tests.
    closePage(vc.get());
    plat::FaceDetector::useMarkerDetector(false);
    plat::CameraSystem::shared().reset();
    rx.stop();
  }
  TempApp app;
  std::shared_ptr<plat::VirtualClock> clock;
  broker::UploadReceiver rx{std::chrono::seconds(5)};
  std::shared_ptr<MainViewController> vc;
  std::shared_ptr<PhotoCaptureImpl> photos;
};

TEST_F(FaceRoadTest, AFacePhotoIsCroppedUploadedAndAnsweredToThePage) {
  // The apostrophe checks that the answer reaches the page's script unchanged, without ending a
  // quoted string early.
  rx.setAnswer(broker::ScriptedAnswer::json("{\"url\":\"it's/face.jpg\"}"));
  // The parts after the command are the picture kind, the cookie string, the business string and
  // the picture type; the last one, 1, leads to the face screen.
  runBridge(*vc, "objc://takePictures?face?c=1?biz?1");
  EXPECT_EQ(vc->mPicType, std::optional<std::string>("face"));
  EXPECT_EQ(vc->mCookieStr, std::optional<std::string>("c=1"));
  auto face = photos->faceScreen.lock();
  ASSERT_TRUE(face);
  EXPECT_EQ(vc->presentedViewController(), face);
  // Time moves first and the main loop is drained so that due work runs; only then is a single
  // frame delivered, and the second drain handles what it set off.
  clock->advance(2s);
  plat::MainLoop::main().drain();
  face->avCaptureSession->pumpFrames(1);
  plat::MainLoop::main().drain();
  // The test's own reference must go first, or the check below would find the screen alive
  // whatever the feature did.
  face.reset();
  EXPECT_TRUE(photos->faceScreen.expired());
  auto crop = photos->cropScreen.lock();
  ASSERT_TRUE(crop);
  EXPECT_EQ(vc->presentedViewController(), crop);
  EXPECT_EQ(crop->picType, "face");
  EXPECT_FALSE(crop->hintBand);
  camtest::saveShot(*vc->view(), "crop-face");
  // Keeps the button alone, so the tap runs without the test holding the crop screen.
  auto ok = crop->okButton;
  crop.reset();
  ok->sendTouchUpInside();
  EXPECT_FALSE(vc->presentedViewController());
  ASSERT_TRUE(rx.waitForRequests(1, 10s));
  // The receiver sees the request before the page gets its answer, so the test waits for each in
  // turn.
  ASSERT_TRUE(plat::MainLoop::main().runUntil([&] { return lastReceived(*vc).rfind("parsePicUrl", 0) == 0; }, 10s));
  EXPECT_EQ(lastReceived(*vc), "parsePicUrl|{\"url\":\"it's/face.jpg\"}");

  broker::RawRequest r = rx.requests()[0];
  EXPECT_NE(r.body.find("name=\"picType\"\r\n\r\nface\r\n"), std::string::npos);
  EXPECT_NE(r.body.find("name=\"bizStr\"\r\n\r\nbiz\r\n"), std::string::npos);
  const std::string fileMark = "filename=\"temp.jpg\"";
  const size_t at = r.body.find(fileMark);
  ASSERT_NE(at, std::string::npos);
  // The picture's bytes start after the blank line that ends the part's headers, four characters
  // long, and stop before the line break and dashes of the next boundary.
  const size_t start = r.body.find("\r\n\r\n", at) + 4;
  const size_t end = r.body.find(std::string("\r\n--") + UploadHelper::kBoundary, start);
  ASSERT_NE(end, std::string::npos);
  auto jpeg = plat::Picture::fromData(plat::Picture::Bytes(r.body.begin() + start, r.body.begin() + end));
  ASSERT_TRUE(jpeg);
  EXPECT_LE(jpeg->width(), 500);
  EXPECT_LE(jpeg->height(), 500);
  // The 480 by 360 camera frame stands upright as 360 by 480, and being under 500 a side it is not
  // scaled.
  EXPECT_EQ(jpeg->width(), 360);  // sent upright
  EXPECT_EQ(jpeg->height(), 480);
}

TEST_F(FaceRoadTest, TheOtherRoadsOfThePhotoCommand) {
  // Not the face screen: a card kind with the album offered opens the menu; a face
  // without picture type 1 goes to the image picker with the front camera.
  runBridge(*vc, "objc://takePictures?face?c?biz");
  EXPECT_TRUE(photos->faceScreen.expired());
  ASSERT_TRUE(photos->imagePickerCamera);
  EXPECT_EQ(vc->presentedViewController(), photos->imagePickerCamera);
  EXPECT_EQ(photos->imagePickerCamera->cameraDevice, plat::ImagePickerController::CameraDevice::Front);
  vc->dismissViewController(false);
  vc->videoAndAblum = "0";
  plat::Device::setHasCamera(false);
  runBridge(*vc, "objc://takePictures?front?c");
  auto alert = plat::Alerts::top();
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->message(), std::optional<std::string>("抱歉您设备无摄像头无法进行拍照"));
}

TEST_F(FaceRoadTest, AFailedUploadShowsTheDialogOnThePage) {
  rx.setAnswer(broker::ScriptedAnswer::serverError("no"));
  vc->takePicTureType = "1";
  photos->takePictures(*vc, "face", "c");  // makes the controller known to the feature
  auto face = photos->faceScreen.lock();
  ASSERT_TRUE(face);
  vc->dismissViewController(false);
  face.reset();
  // Hands a picture to the feature directly, so the crop screen opens without the camera or the
  // detector.
  photos->saveImage(*plat::Picture::make(48, 36));
  auto crop = photos->cropScreen.lock();
  ASSERT_TRUE(crop);
  crop->ok();
  ASSERT_TRUE(plat::MainLoop::main().runUntil([&] { return lastReceived(*vc).rfind("showDialog", 0) == 0; }, 10s));
  EXPECT_EQ(lastReceived(*vc).substr(0, 11), "showDialog|");
}

}  // namespace
