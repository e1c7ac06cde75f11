/*
 * Checks the crop screen's fitting, turning and closing, partly on a presented screen and partly
 * on one whose view methods are called by hand. The fixture presents it from a bare host
 * controller on a 320 x 568 device, and a recording delegate counts the outcomes. Pictures of six
 * numbered pixels make each turn readable as a small table of numbers.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/camera/ImageCropViewController.h"
#include "app/camera/testsupport/CameraTestSupport.h"
#include "app/testsupport/TestSupport.h"

namespace {

struct Recorder : ImageCropViewControllerDelegate {
  int finished = 0, cancelled = 0;
  std::optional<plat::Picture> got;
  // Starts as true, so the check for false also fails if the delegate was not called at all.
  bool presentedWhenCalled = true;
  plat::ViewController* host = nullptr;
  void didFinishViewController(ImageCropViewController&, const plat::Picture& p) override {
    ++finished;
    got = p;
    presentedWhenCalled = host && host->presentedViewController() != nullptr;
  }
  void didCancelViewController(ImageCropViewController&) override { ++cancelled; }
};

// 3 x 2 pixels numbered 1-6 in the blue byte.
plat::Picture numbered() {
  auto p = plat::Picture::make(3, 2);
  // For i = 4 the pixel lands at x 1, y 1 with the value 5, so the rows read 1 2 3 and 4 5 6.
  for (int i = 0; i < 6; ++i) p->setPixel(i % 3, i / 3, 0xFF000000u | static_cast<std::uint32_t>(i + 1));
  return *p;
}

std::vector<std::vector<int>> grid(const plat::Picture& p) {
  std::vector<std::vector<int>> rows(p.height());
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width(); ++x) rows[y].push_back(static_cast<int>(p.pixel(x, y) & 0xFF));
  return rows;
}

class CropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::resetMainThread();
    testsupport::useVirtualClock();
    plat::Device::setScreenBounds({320, 568});
    plat::Device::setSystemVersion("9.0");
    host = std::make_shared<plat::ViewController>();
    host->view();
    recorder = std::make_shared<Recorder>();
    recorder->host = host.get();
  }
  std::shared_ptr<ImageCropViewController> present(const plat::Picture& p, const std::string& kind = "front") {
    auto crop = std::make_shared<ImageCropViewController>();
    crop->picType = kind;
    crop->show(host.get(), p, recorder);
    host->presentViewController(crop, false);
    return crop;
  }
  std::shared_ptr<plat::ViewController> host;
  std::shared_ptr<Recorder> recorder;
};

// The rows reach each branch of the fitting: own size, bound by width, bound by height and equal
// ratios. 2448 x 3264 is flatter than the area (1.33 against 1.49), so the width becomes 320 and
// the height 320 * 3264 / 2448 = 426.67.
TEST(CropFit, PicturesKeepTheirSizeWhenSmallerElseFitTheFrame) {
  struct Case {
    float iw, ih, aw, a, w, h;
  } cases[] = {
      {200, 150, 320, 390, 200, 150},
      {2448, 3264, 320, 478, 320, 426.6667f},
      {3264, 2448, 320, 478, 320, 240},
      {300, 500, 320, 478, 286.8f, 478},
      {320, 478, 320, 478, 320, 478},  // equal ratios
  };
  for (const auto& c : cases) {
    plat::Size s = ImageCropViewController::fitSize(c.iw, c.ih, c.aw, c.a);
    EXPECT_NEAR(s.width, c.w, 0.01) << c.iw << "x" << c.ih;
    EXPECT_NEAR(s.height, c.h, 0.01) << c.iw << "x" << c.ih;
  }
}

TEST_F(CropTest, ASmallPictureIsCentredAtItsOwnSizeWithTheHintForCards) {
  plat::Device::setScreenBounds({320, 480});
  auto crop = present(*plat::Picture::make(200, 150, 0xFF336699u));
  ASSERT_TRUE(crop->imageView);
  // 480 - 20 - 70 leaves 390 points above the bar: x is (320 - 200) / 2 = 60 and y is (390 - 150)
  // / 2 + 20 = 140.
  EXPECT_EQ(crop->imageView->frame(), (plat::Rect{60, 140, 200, 150}));
  EXPECT_EQ(crop->imageView->autoresizingMask(), 18u);
  EXPECT_EQ(crop->toolbar->frame(), (plat::Rect{0, 460 - 70 + 20, 320, 70}));
  ASSERT_TRUE(crop->hintBand);
  EXPECT_EQ(crop->hintBand->frame(), (plat::Rect{0, 44, 320, 44}));
  EXPECT_TRUE(crop->okButton->clipsToBounds());
  EXPECT_EQ(crop->okButton->cornerRadius(), 30);
  EXPECT_EQ(crop->okButton->borderWidth(), 2);
  camtest::saveShot(*host->view(), "crop-card");
  auto face = std::make_shared<ImageCropViewController>();
  face->picType = "face";
  face->show(nullptr, *plat::Picture::make(10, 10), recorder);
  face->view();
  face->viewWillAppear(false);
  EXPECT_FALSE(face->hintBand);
}

TEST_F(CropTest, EveryOrientationCodeTurnsTheStoredGridAndOthersAreRefused) {
  struct Case {
    int code;
    std::vector<std::vector<int>> want;
  } cases[] = {
      {0, {{1, 2, 3}, {4, 5, 6}}}, {1, {{6, 5, 4}, {3, 2, 1}}}, {2, {{3, 6}, {2, 5}, {1, 4}}},
      {3, {{4, 1}, {5, 2}, {6, 3}}}, {4, {{3, 2, 1}, {6, 5, 4}}}, {5, {{4, 5, 6}, {1, 2, 3}}},
      {6, {{1, 4}, {2, 5}, {3, 6}}}, {7, {{6, 3}, {5, 2}, {4, 1}}},
  };
  for (const auto& c : cases) {
    auto crop = std::make_shared<ImageCropViewController>();
    crop->show(nullptr, numbered().withScaleAndOrientation(1, 2).value(), recorder);  // the flag is ignored
    crop->view();
    crop->viewWillAppear(false);
    crop->rotateImage(c.code);
    EXPECT_EQ(grid(*crop->image), c.want) << c.code;
    EXPECT_EQ(grid(*crop->imageView->image()), c.want) << c.code;
  }
  auto crop = std::make_shared<ImageCropViewController>();
  crop->show(nullptr, numbered(), recorder);
  try {
    // The first code past the valid range. The view was not loaded here, and the refusal comes
    // before anything is laid out.
    crop->rotateImage(8);
    ADD_FAILURE() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "Invalid image orientation");
  }
}

TEST_F(CropTest, AnUprightCameraPictureLooksUnchangedAfterTheFirstTurn) {
  // A camera grid 4 x 3 shown a quarter turn right: 3 x 4 points.
  auto shot = plat::Picture::make(4, 3, 0xFF000000u)->withScaleAndOrientation(1, 3).value();
  auto crop = present(shot);
  EXPECT_EQ(crop->imageView->frame().width / crop->imageView->frame().height, 0.75);
  // The grid goes from 4 x 3 to 3 x 4 and the flag no longer counts, so the shape stays 3:4 and
  // the first tap seems to do nothing.
  crop->right();
  EXPECT_EQ(crop->image->width(), 3);
  EXPECT_EQ(crop->image->height(), 4);
  EXPECT_EQ(crop->imageView->frame().width / crop->imageView->frame().height, 0.75);
}

TEST_F(CropTest, ConfirmingTwiceHandsOverTheTurnedPictureOnce) {
  auto crop = present(numbered(), "face");
  std::weak_ptr<ImageCropViewController> weak = crop;
  crop->rotateButton->sendTouchUpInside();
  crop.reset();  // only the presentation holds the screen now
  auto live = weak.lock();
  ASSERT_TRUE(live);
  // The button is kept on its own so that it can be tapped again after the screen has gone; a
  // strong pointer to the screen would make the expiry check at the end fail.
  auto ok = live->okButton;
  live.reset();
  ok->sendTouchUpInside();
  ok->sendTouchUpInside();
  EXPECT_EQ(recorder->finished, 1);
  EXPECT_EQ(recorder->cancelled, 0);
  ASSERT_TRUE(recorder->got);
  EXPECT_EQ(grid(*recorder->got), (std::vector<std::vector<int>>{{4, 1}, {5, 2}, {6, 3}}));
  EXPECT_FALSE(recorder->presentedWhenCalled);  // the dismissal began first
  EXPECT_FALSE(host->presentedViewController());
  EXPECT_TRUE(weak.expired());
}

TEST_F(CropTest, CancelActsOnceAndAPictureWithoutPixelsCancels) {
  auto crop = present(numbered());
  crop->cancelButton->sendTouchUpInside();
  // The local pointer still holds the screen, so it is closed_ that stops this call and the ok()
  // below.
  crop->cancel();
  EXPECT_EQ(recorder->cancelled, 1);
  EXPECT_EQ(recorder->finished, 0);
  crop->ok();
  EXPECT_EQ(recorder->finished, 0);

  auto empty = present(plat::Picture());
  EXPECT_FALSE(empty->imageView);
  // The screen only posts its cancel while appearing; running the main loop delivers it, and the
  // count goes from 1 to 2.
  plat::MainLoop::main().drain();
  EXPECT_EQ(recorder->cancelled, 2);
  EXPECT_FALSE(host->presentedViewController());
}

}  // namespace
