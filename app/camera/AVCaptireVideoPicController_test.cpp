/*
 * Drives the face capture screen without a real camera or real waiting. The fixture puts a virtual
 * clock under the timers, swaps in a detector that looks for a marker, and counts what block hands
 * back in handBacks and got. A test presents the screen from host, calls armed to pass the two
 * seconds, pushes frames into the session and drains the main loop, because the hand-back is
 * posted there. The last test turns the marker detector off and uses picture files instead.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "app/camera/AVCaptireVideoPicController.h"
#include "app/camera/testsupport/CameraTestSupport.h"
#include "app/testsupport/TestSupport.h"
#include "platform/graphics/face_detector.h"
#include "platform/media/media_journal.h"

using namespace std::chrono_literals;

namespace {

// Painted as the face by frameWithFaceAt and looked up again in the pixel checks, so a test can
// tell which frame came back.
constexpr std::uint32_t kMarker = 0xFFFF00FFu;

// A 480 x 360 camera frame with a marker "face" whose box starts at grid x.
std::shared_ptr<plat::PixelBuffer> frameWithFaceAt(int x) {
  // The face is a block of 40 by 40 pixels in rows 100 to 139. The largest x used, 300, ends at
  // column 339, well inside the frame.
  auto p = plat::Picture::make(480, 360, 0xFF406080u);
  for (int y = 100; y < 140; ++y)
    for (int dx = 0; dx < 40; ++dx) p->setPixel(x + dx, y, kMarker);
  return plat::bgraBufferFromPicture(*p, 8);
}

class FaceCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::resetMainThread();
    // The clock has to be in place before a screen is presented, since viewDidLoad schedules both
    // timers.
    clock = testsupport::useVirtualClock();
    writeCameraPictures(app.root() / "bundle");
    plat::Device::setScreenBounds({320, 568});
    plat::FaceDetector::useMarkerDetector(true);
    camtest::camerasShowing(std::nullopt);
    plat::MediaFaults::clear();
    host = std::make_shared<plat::ViewController>();
    host->view();
  }
  void TearDown() override {
    // The detector switch, the camera list and the faults are shared by the whole process, so they
    // are put back for the next test.
    plat::FaceDetector::useMarkerDetector(false);
    plat::CameraSystem::shared().reset();
    plat::MediaFaults::clear();
  }
  std::shared_ptr<AVCaptireVideoPicController> present() {
    auto screen = std::make_shared<AVCaptireVideoPicController>();
    screen->block = [this](const plat::Picture& p) {
      ++handBacks;
      got = p;
    };
    host->presentViewController(screen, true);
    return screen;
  }
  void armed() {
    // Two seconds is exactly the delay of the screen's one-shot start timer. Frames pushed before
    // this call are ignored.
    clock->advance(2s);
    plat::MainLoop::main().drain();
  }
  testsupport::TempApp app;
  std::shared_ptr<plat::VirtualClock> clock;
  std::shared_ptr<plat::ViewController> host;
  int handBacks = 0;
  std::optional<plat::Picture> got;
};

TEST_F(FaceCaptureTest, OnlyAFaceLeftOfX190AfterTwoSecondsEndsTheCapture) {
  struct Case {
    int x;
    // 189 and 190 sit on either side of the limit, which is a strict "less than": 189 hands back,
    // 190 does not.
    bool handsBack;
  } cases[] = {{0, true}, {189, true}, {190, false}, {300, false}};
  for (const auto& c : cases) {
    // The fixture lives through all the cases, so the count starts again for each one.
    handBacks = 0;
    auto screen = present();
    ASSERT_TRUE(screen->avCaptureSession && screen->avCaptureSession->isRunning());
    EXPECT_EQ(screen->avCaptureSession->sessionPreset(), "medium");
    EXPECT_EQ(screen->output->pixelFormat(), plat::kPixelFormatBGRA);
    EXPECT_EQ(screen->cameraQueue->label(), "cameraQueue");
    EXPECT_EQ(screen->avCaptureDevice->position(), plat::CameraPosition::Front);
    // This face is far enough left to qualify, so only the missing start keeps it back. It must
    // not use up the single hand-back either, or the cases at 0 and 189 would fail later.
    screen->avCaptureSession->pushFrame(frameWithFaceAt(0));  // too early
    plat::MainLoop::main().drain();
    EXPECT_EQ(handBacks, 0);
    armed();
    screen->avCaptureSession->pushFrame(frameWithFaceAt(c.x));
    plat::MainLoop::main().drain();
    EXPECT_EQ(handBacks, c.handsBack ? 1 : 0) << c.x;
    EXPECT_EQ(host->presentedViewController() == nullptr, c.handsBack) << c.x;
    EXPECT_EQ(screen->avCaptureSession->isRunning(), !c.handsBack) << c.x;
    // Without a hand-back the screen stays up, and it has to go before the next case presents its
    // own.
    if (!c.handsBack) host->dismissViewController(false);
  }
}

TEST_F(FaceCaptureTest, FiveQualifyingFramesBeforeTheMainLoopRunsHandBackOneWholeFrame) {
  auto screen = present();
  armed();
  // The faces start at 10, 11, 12, 13 and 14, so all five qualify while the main loop is still
  // waiting. Column 10 carries the marker only in the first frame, which is how the pixel check
  // below proves that the first one won.
  for (int i = 0; i < 5; ++i) screen->avCaptureSession->pushFrame(frameWithFaceAt(10 + i));
  plat::MainLoop::main().drain();
  EXPECT_EQ(handBacks, 1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->width(), 480);  // the whole frame, not the face
  EXPECT_EQ(got->height(), 360);
  EXPECT_EQ(got->imageOrientation(), 3);  // right: shown upright
  // The orientation swaps the sides: 480 by 360 stored pixels are shown 360 wide.
  EXPECT_EQ(got->pointWidth(), 360);
  EXPECT_EQ(got->pixel(10, 100), kMarker);
  EXPECT_FALSE(screen->avCaptureSession->isRunning());
  // The scan line stopped with the screen.
  const double y = screen->line->frame().y;
  // A scan timer still running at 10 ms would come due about a hundred times in this second.
  clock->advance(1s);
  plat::MainLoop::main().drain();
  EXPECT_EQ(screen->line->frame().y, y);
}

TEST_F(FaceCaptureTest, TheFrameIsCopiedBeforeTheCameraReusesItsBuffer) {
  auto screen = present();
  armed();
  // 3 x 2 BGRA pixels in rows of 16 bytes; pixel (0, 0) is the marker.
  std::vector<plat::PixelBuffer::Plane> planes(1);
  planes[0].width = 3;
  planes[0].height = 2;
  planes[0].bytesPerRow = 16;
  // Each row has 12 bytes of pixels and 4 of filler. The filler is not zero, so a copy that
  // ignored the row length would show it as a wrong pixel.
  planes[0].bytes.assign(32, 0xAB);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // Each other pixel carries its own index, y * 3 + x, in the low byte. Pixel (1, 1) holds 4
      // and is read back below as i = 4 through i % 3 and i / 3.
      std::uint32_t v = (y == 0 && x == 0) ? kMarker : 0xFF000000u | static_cast<std::uint32_t>(y * 3 + x);
      std::memcpy(&planes[0].bytes[y * 16 + x * 4], &v, 4);
    }
  auto buffer = std::make_shared<plat::PixelBuffer>(plat::kPixelFormatBGRA, 3, 2, std::move(planes));
  screen->avCaptureSession->pushFrame(buffer);
  // The camera writes its next frame into the same memory.
  std::memset(const_cast<std::uint8_t*>(buffer->baseAddress()), 0, 32);
  plat::MainLoop::main().drain();
  ASSERT_EQ(handBacks, 1);
  ASSERT_EQ(got->width(), 3);
  EXPECT_EQ(got->pixel(0, 0), kMarker);
  for (int i = 1; i < 6; ++i) EXPECT_EQ(got->pixel(i % 3, i / 3), 0xFF000000u | static_cast<std::uint32_t>(i));
}

TEST_F(FaceCaptureTest, WithoutAUsableFrontCameraNothingIsHandedBackAndCancelCloses) {
  // The first round has only a back camera, so beginSession is not reached. In the second a front
  // camera exists but its input cannot be made.
  for (int variant = 0; variant < 2; ++variant) {
    handBacks = 0;
    if (variant == 0) {
      plat::CameraSpec back;
      back.position = plat::CameraPosition::Back;
      plat::CameraSystem::shared().setDevices({back});
    } else {
      camtest::camerasShowing(std::nullopt);
      plat::MediaFaults::fail("CaptureDeviceInput.create", 1);  // access refused
    }
    auto screen = present();
    EXPECT_FALSE(screen->previewLayer);
    EXPECT_FALSE(screen->output);
    armed();
    for (auto& s : plat::CameraSystem::shared().runningSessions()) s->pumpFrames(3);
    plat::MainLoop::main().drain();
    EXPECT_EQ(handBacks, 0);
    ASSERT_TRUE(screen->cancelButton);
    std::weak_ptr<AVCaptireVideoPicController> weak = screen;
    screen.reset();
    // The test has given up its own pointer, so the locked one only lasts for this statement.
    // After it the screen must be gone, which shows that neither the button's handler nor a timer
    // keeps it alive.
    weak.lock()->cancelButton->sendTouchUpInside();
    EXPECT_FALSE(host->presentedViewController());
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(handBacks, 0);
  }
}

TEST_F(FaceCaptureTest, AScreenThatGoesStopsItsCameraFirst) {
  // Held outside the block so that the session outlives the screen and can still be asked whether
  // it runs.
  std::shared_ptr<plat::CaptureSession> session;
  {
    auto screen = present();
    session = screen->avCaptureSession;
    armed();
    host->dismissViewController(false);
  }
  EXPECT_FALSE(session->isRunning());
  session->pushFrame(frameWithFaceAt(0));  // nothing left to deliver to
  plat::MainLoop::main().drain();
  EXPECT_EQ(handBacks, 0);
}

TEST_F(FaceCaptureTest, TheCascadeFindsTheDrawnFaceInTheCamerasFrames) {
  plat::FaceDetector::useMarkerDetector(false);
  auto face = plat::Picture::imageWithContentsOfFile(std::string(KUVO_GRAPHICS_TESTDATA) + "/face_frame.png");
  auto noFace = plat::Picture::imageWithContentsOfFile(std::string(KUVO_GRAPHICS_TESTDATA) + "/no_face.png");
  ASSERT_TRUE(face && noFace);
  // The picture without a face goes first: a detector that answered yes to everything would fail
  // here.
  camtest::camerasShowing(*noFace);
  auto screen = present();
  armed();
  screen->avCaptureSession->pumpFrames(1);
  plat::MainLoop::main().drain();
  EXPECT_EQ(handBacks, 0);
  host->dismissViewController(false);
  screen.reset();

  camtest::camerasShowing(*face);
  screen = present();
  camtest::saveShot(*host->view(), "face-capture");
  armed();
  screen->avCaptureSession->pumpFrames(1);
  plat::MainLoop::main().drain();
  ASSERT_EQ(handBacks, 1);
  EXPECT_EQ(got->width(), 480);
  EXPECT_EQ(got->imageOrientation(), 3);
}

}  // namespace
