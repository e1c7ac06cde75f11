/*
 * Checks the remaps, point mapping, sizes, scaling, crops and BGRA copying of Picture on grids
 * small enough to work out by hand. Most pixel checks build a numbered 3 x 2 grid, transform it
 * and read the numbers back as rows, so a misplaced pixel shows up as a wrong number. Refused
 * input is checked beside the accepted cases.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/graphics/picture.h"

using plat::Picture;

namespace {

// A 3 x 2 grid whose pixels carry their numbers 1-6 (row by row) in the blue byte.
Picture numbered() {
  auto p = Picture::make(3, 2);
  // i = 5 goes to column 2, row 1 and carries the number 6.
  for (int i = 0; i < 6; ++i) p->setPixel(i % 3, i / 3, 0xFF000000u | static_cast<std::uint32_t>(i + 1));
  return *p;
}

// Reads only the blue byte, and indexes the result by row first, then column.
std::vector<std::vector<int>> grid(const Picture& p) {
  std::vector<std::vector<int>> rows(p.height());
  for (int y = 0; y < p.height(); ++y)
    for (int x = 0; x < p.width(); ++x) rows[y].push_back(static_cast<int>(p.pixel(x, y) & 0xFF));
  return rows;
}

// The sides differ and no number repeats, so the eight codes give eight different grids and none
// can pass for another.
TEST(PictureRemap, EveryOrientationCodeGivesItsHandWrittenGrid) {
  struct Case {
    int code;
    std::vector<std::vector<int>> want;
  } cases[] = {
      {0, {{1, 2, 3}, {4, 5, 6}}},
      {1, {{6, 5, 4}, {3, 2, 1}}},
      {2, {{3, 6}, {2, 5}, {1, 4}}},  // a quarter turn anticlockwise
      {3, {{4, 1}, {5, 2}, {6, 3}}},  // a quarter turn clockwise
      {4, {{3, 2, 1}, {6, 5, 4}}},
      {5, {{4, 5, 6}, {1, 2, 3}}},
      {6, {{1, 4}, {2, 5}, {3, 6}}},
      {7, {{6, 3}, {5, 2}, {4, 1}}},
  };
  const Picture in = numbered();
  for (const auto& c : cases) {
    auto out = in.remapped(c.code);
    ASSERT_TRUE(out) << c.code;
    EXPECT_EQ(grid(*out), c.want) << "code " << c.code;
    // shownToGrid names, for every pixel shown, the stored pixel it came from.
    for (int y = 0; y < out->height(); ++y)
      for (int x = 0; x < out->width(); ++x) {
        double gx = 0, gy = 0;
        // Half a pixel is added to aim at pixel centres. A corner would fall on a boundary: with
        // code 1, a shown x of 0 maps to 3, one column past the grid.
        Picture::shownToGrid(c.code, 3, 2, x + 0.5, y + 0.5, &gx, &gy);
        // Turns the stored position back into its number: code 3 at shown (0, 0) lands in column
        // 0, row 1, giving 1 * 3 + 0 + 1 = 4.
        EXPECT_EQ(c.want[y][x], static_cast<int>(gy) * 3 + static_cast<int>(gx) + 1) << c.code;
      }
  }
  EXPECT_FALSE(in.remapped(8));
  EXPECT_FALSE(in.remapped(-1));
  EXPECT_FALSE(Picture().remapped(0));
}

TEST(PictureRemap, FourQuarterTurnsGiveTheGridBack) {
  Picture p = numbered();
  // The sides swap between 3 x 2 and 2 x 3 on each turn, so this also covers grids that are higher
  // than wide.
  for (int i = 0; i < 4; ++i) p = *p.remapped(3);
  EXPECT_EQ(grid(p), grid(numbered()));
}

TEST(PictureGeometry, ScaleAndOrientationSetTheSizeInPoints) {
  auto p = Picture::make(200, 100);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scale(), 1);
  EXPECT_EQ(p->imageOrientation(), 0);
  auto turned = p->withScaleAndOrientation(2, 3);
  ASSERT_TRUE(turned);
  EXPECT_EQ(turned->pointWidth(), 50);
  EXPECT_EQ(turned->pointHeight(), 100);
  // Comparing surface pointers proves that the pixels are shared, not merely equal.
  EXPECT_EQ(turned->surface(), p->surface());  // the same pixels
  EXPECT_FALSE(p->withScaleAndOrientation(0, 0));
  EXPECT_FALSE(p->withScaleAndOrientation(1, 8));
  // Remaps and crops make upright pictures at scale 1.
  EXPECT_EQ(turned->remapped(1)->scale(), 1);
  EXPECT_EQ(turned->remapped(1)->imageOrientation(), 0);
}

TEST(PictureGeometry, ExactSizeScalingAndCropsClippedToTheGrid) {
  auto p = Picture::make(40, 20, 0xFF102030u);
  ASSERT_TRUE(p);
  // Shrinks one side and stretches the other; a picture of one colour must keep that colour
  // exactly.
  auto s = p->scaledToSize(7, 333);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width(), 7);
  EXPECT_EQ(s->height(), 333);
  EXPECT_EQ(s->pixel(3, 300), 0xFF102030u);
  EXPECT_FALSE(p->scaledToSize(0, 10));
  EXPECT_FALSE(p->scaledToSize(Picture::kMaxDimension + 1, 1));

  Picture n = numbered();
  struct Case {
    double x, y, w, h;
    std::vector<std::vector<int>> want;
  } cases[] = {
      {1, 0, 2, 2, {{2, 3}, {5, 6}}},
      {-5, -5, 6, 6, {{1}}},              // clipped at the top left
      {2, 1, 100, 100, {{6}}},            // clipped at the bottom right
      {-50, -50, 1000, 1000, {{1, 2, 3}, {4, 5, 6}}},
  };
  for (const auto& c : cases) {
    auto out = n.cropped(c.x, c.y, c.w, c.h);
    ASSERT_TRUE(out);
    EXPECT_EQ(grid(*out), c.want);
  }
  // Column 3 is the first one past the right edge.
  EXPECT_FALSE(n.cropped(3, 0, 5, 5));  // nothing left
  EXPECT_FALSE(n.cropped(0, 0, 0, 2));
  // An infinite width is refused, not clipped like the large finite ones above.
  EXPECT_FALSE(n.cropped(0, 0, 1.0 / 0.0, 2));
}

TEST(PictureGeometry, ABGRACopyHonoursTheStrideAndOwnsItsPixels) {
  // 3 x 2 pixels in rows of 16 bytes (4 bytes of padding each).
  std::vector<std::uint8_t> buf(32, 0xEE);
  // A copy that ignored the stride would start its second row at byte 12, inside the 0xEE padding,
  // instead of at byte 16.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      std::uint8_t* px = &buf[y * 16 + x * 4];
      px[0] = static_cast<std::uint8_t>(10 * (y * 3 + x));  // B
      px[1] = 1, px[2] = 2, px[3] = 255;
    }
  auto p = Picture::fromBGRA(buf.data(), 3, 2, 16);
  ASSERT_TRUE(p);
  std::fill(buf.begin(), buf.end(), 0);  // the camera reuses its buffer
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(p->pixel(i % 3, i / 3), 0xFF020100u | static_cast<std::uint32_t>(10 * i));
  // Three pixels need 12 bytes, so a stride of 11 is one too few.
  EXPECT_FALSE(Picture::fromBGRA(buf.data(), 3, 2, 11));
}

}  // namespace
