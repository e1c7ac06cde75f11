/*
 * Runs both detectors through features() under several EXIF orientations: the cascade on image
 * files, the marker detector on a picture painted pixel by pixel. The expected bounds are in the
 * stored grid throughout.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/graphics/face_detector.h"

using plat::Picture;
using plat::Rect;

namespace {

std::string fixture(const char* name) { return std::string(KUVO_GRAPHICS_TESTDATA) + "/" + name; }

TEST(FaceDetector, TheCascadeFindsTheDrawnFaceOnlyWhenTheFrameIsShownUpright) {
  ASSERT_TRUE(plat::FaceDetector::cascadeAvailable());
  plat::CascadeFaceDetector detector;
  ASSERT_TRUE(detector.loaded());
  auto frame = Picture::imageWithContentsOfFile(fixture("face_frame.png"));
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->width(), 480);
  ASSERT_EQ(frame->height(), 360);
  // The generator drew the face's top at grid x 90 (upright y 200 - 0.65 x 170).
  auto faces = detector.features(*frame, 6);
  // Must stop the test on failure, because the next lines index faces[0].
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_NEAR(faces[0].x, 90, 6);
  EXPECT_GT(faces[0].width, 150);
  // As stored the face lies on its side: not a front face.
  EXPECT_TRUE(detector.features(*frame, 1).empty());
  auto noFace = Picture::imageWithContentsOfFile(fixture("no_face.png"));
  ASSERT_TRUE(noFace);
  for (int exif : {1, 6}) EXPECT_TRUE(detector.features(*noFace, exif).empty()) << exif;
  EXPECT_TRUE(detector.features(Picture(), 6).empty());
  EXPECT_TRUE(detector.features(*frame, 9).empty());
}

TEST(FaceDetector, MarkerBlocksAreFacesWithBoundsInTheStoredGrid) {
  plat::MarkerFaceDetector detector;
  auto p = Picture::make(48, 36, 0xFF808080u);
  ASSERT_TRUE(p);
  // Columns 20 to 25 and rows 5 to 14, hence 6 x 10 at (20, 5).
  for (int y = 5; y < 15; ++y)
    for (int x = 20; x < 26; ++x) p->setPixel(x, y, 0xFFFF00FFu);
  p->setPixel(40, 30, 0xFFFF00FFu);  // a second, one-pixel block
  // Both quarter turns, the half turn and a mirrored form must map back to the same two
  // rectangles. The scan order changes with the orientation, so the order of the results is not
  // checked.
  for (int exif : {1, 6, 8, 3, 5}) {
    auto faces = detector.features(*p, exif);
    ASSERT_EQ(faces.size(), 2u) << exif;
    bool big = false, small = false;
    for (const Rect& r : faces) {
      big |= r == Rect{20, 5, 6, 10};
      small |= r == Rect{40, 30, 1, 1};
    }
    EXPECT_TRUE(big && small) << exif;
  }
  EXPECT_EQ(plat::orientationForExif(6), 3);
  EXPECT_EQ(plat::orientationForExif(0), -1);
}

}  // namespace
