/*
 * Tests the I420 picture operations, plane conversions, glyph drawing and composite cells.
 * Transforms are compared with Reference, a slow per-pixel model that works out each output
 * pixel's source position, so the block-wise code is checked against separate arithmetic.
 * Synthetic and Noise supply repeatable input pictures, and Planes computes the plane layout
 * independently of the tested code. The remaining tests use small hand-worked results, with
 * buffers or outputs preset to marker values so that missing or unwanted writes show up.
 */
#include "coresdk/media/PictureUtils.h"

#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

namespace {

using Picture = std::vector<uint8_t>;

// A picture whose every byte tells plane, row and column apart.
Picture Synthetic(int w, int h) {
  Picture p(static_cast<size_t>(w) * h * 3 / 2);
  // Since 7 is odd, 256 consecutive bytes all differ (3, 10, 17 and so on); after that the pattern
  // repeats.
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

Picture Noise(int w, int h) {
  // Seeded from the size, so a failing picture comes out the same on every run, and without the
  // 256-byte period of Synthetic.
  std::mt19937 rng(static_cast<unsigned>(w * 31 + h));
  Picture p(static_cast<size_t>(w) * h * 3 / 2);
  for (auto& v : p) v = static_cast<uint8_t>(rng());
  return p;
}

struct PlaneView {
  int w, h;
  size_t offset;
};

std::vector<PlaneView> Planes(int w, int h) {
  const size_t luma = static_cast<size_t>(w) * h;
  return {{w, h, 0}, {w / 2, h / 2, luma}, {w / 2, h / 2, luma + luma / 4}};
}

// Naive reference: per pixel, one turn then the mirror or else the flip.
Picture Reference(const Picture& src, int w, int h, uint32_t flags, int* outW, int* outH) {
  int turn = 0;
  // Same priority as the tested function: the lowest turn flag wins, and the mirror hides the
  // flip.
  if (flags & 0x4) turn = 90;
  else if (flags & 0x8) turn = 180;
  else if (flags & 0x10) turn = 270;
  const bool mirror = flags & 0x2;
  const bool flip = !mirror && (flags & 0x1);
  const bool quarter = turn == 90 || turn == 270;
  *outW = quarter ? h : w;
  *outH = quarter ? w : h;
  Picture dst(src.size());
  const auto sp = Planes(w, h);
  const auto dp = Planes(*outW, *outH);
  for (int i = 0; i < 3; ++i) {
    const int ow = dp[i].w, oh = dp[i].h, iw = sp[i].w, ih = sp[i].h;
    for (int r = 0; r < oh; ++r) {
      for (int c = 0; c < ow; ++c) {
        // Undo the post step, then the turn.
        int tr = flip ? oh - 1 - r : r;
        // The flip and mirror act on the turned picture, so they are undone in output coordinates
        // before the turn is.
        int tc = mirror ? ow - 1 - c : c;
        int sr = tr, sc = tc;
        // For a clockwise turn, the output row is the source column, and output columns count
        // source rows from the bottom.
        if (turn == 90) { sr = ih - 1 - tc; sc = tr; }
        if (turn == 180) { sr = ih - 1 - tr; sc = iw - 1 - tc; }
        if (turn == 270) { sr = tc; sc = iw - 1 - tr; }
        // Each side uses its own row length, as ow and iw differ after a quarter turn.
        dst[dp[i].offset + static_cast<size_t>(r) * ow + c] = src[sp[i].offset + static_cast<size_t>(sr) * iw + sc];
      }
    }
  }
  return dst;
}

}  // namespace

// Runs all 32 flag values, including conflicting turns and mirror with flip. At 8 x 4 no plane has
// eight rows, so quarter turns use only the pixel-by-pixel path; the next test reaches the blocks.
TEST(TransformI420, EveryFlagCombinationMatchesReference) {
  const int w = 8, h = 4;
  const Picture src = Synthetic(w, h);
  for (uint32_t flags = 0; flags < 32; ++flags) {
    // A byte the transform fails to write keeps this filler and is likely to break the comparison.
    Picture dst(src.size(), 0xEE);
    const int done = TransformI420(w, h, src.data(), dst.data(), flags);
    if (flags == 0) {
      EXPECT_EQ(done, 0);
      continue;
    }
    ASSERT_EQ(done, 1) << flags;
    int rw = 0, rh = 0;
    EXPECT_EQ(dst, Reference(src, w, h, flags, &rw, &rh)) << "flags " << flags;
  }
}

TEST(TransformI420, TurnsOfLargerPicturesMatchReference) {
  // Sides that are and are not multiples of the 8 x 8 blocks and the tiles,
  // in the luma and the chroma planes.
  const std::pair<int, int> sizes[] = {{16, 16}, {64, 48}, {150, 86}, {136, 72}, {640, 480}, {18, 200}, {2, 130}};
  for (const auto& [w, h] : sizes) {
    const Picture src = Noise(w, h);
    // Both quarter turns, alone and with a second step that goes through the scratch picture, plus
    // the half turn.
    for (uint32_t flags : {0x4u, 0x10u, 0x4u | 0x2u, 0x10u | 0x1u, 0x8u}) {
      Picture dst(src.size(), 0xEE);
      ASSERT_EQ(TransformI420(w, h, src.data(), dst.data(), flags), 1);
      int rw = 0, rh = 0;
      EXPECT_EQ(dst, Reference(src, w, h, flags, &rw, &rh)) << w << "x" << h << " flags " << flags;
    }
  }
}

TEST(TransformI420, InPlaceAndRefusedSizes) {
  const int w = 6, h = 4;
  Picture pic = Synthetic(w, h);
  int rw, rh;
  // Worked out before the call, because the transform overwrites its own input.
  const Picture expectMirror = Reference(pic, w, h, 0x2, &rw, &rh);
  ASSERT_EQ(TransformI420(w, h, pic.data(), pic.data(), 0x2), 1);
  EXPECT_EQ(pic, expectMirror);
  Picture turned = Synthetic(w, h);
  const Picture expectTurn = Reference(turned, w, h, 0x4, &rw, &rh);
  ASSERT_EQ(TransformI420(w, h, turned.data(), turned.data(), 0x4), 1);
  EXPECT_EQ(turned, expectTurn);

  // Width 5 is odd, width 0 is empty and the last call has no source; each must be refused.
  Picture odd(5 * 4 * 3 / 2);
  EXPECT_EQ(TransformI420(5, 4, odd.data(), odd.data(), 0x4), 0);
  EXPECT_EQ(TransformI420(0, 4, odd.data(), odd.data(), 0x4), 0);
  EXPECT_EQ(TransformI420(4, 4, nullptr, odd.data(), 0x4), 0);
}

TEST(TransformI420, FlagsFromFrameAndLocalOrientation) {
  struct Case {
    uint32_t frame, local, flags;
  };
  const Case cases[] = {
      {0, 0, 0},
      {0x2000, 0, 0x4},
      {0x4000, 0, 0x8},
      {0x8000, 0, 0x10},
      {0x2000, 0x8000, 0},           // 90 + 270 = 360
      {0x8000, 0x4000, 0x4},         // 450 mod 360
      {0x6000, 0, 0x4},              // 0x2000 wins
      {0x1000, 0, 0x2},
      {0x1000, 0x1000, 0},
      {0x3000, 0x2000, 0x8 | 0x2},
  };
  // Angles add up and mirrors cancel: 0x3000 with 0x2000 is 90 + 90 = 180 with a single mirror
  // left.
  for (const Case& c : cases) EXPECT_EQ(GetTransformFlags(c.frame, c.local), c.flags) << c.frame << " " << c.local;
}

TEST(CropI420Centred, SizesAndWindow) {
  struct Case {
    int w, h, ow, oh;
  };
  const Case cases[] = {
      {640, 480, 360, 480}, {480, 640, 480, 360}, {6, 6, 6, 6},  // square: raised to 8, kept inside
      {100, 20, 4, 20},     {22, 20, 20, 20},     {8, 2, 0, 0},  // 4 / 8 = 0: nothing
  };
  for (const Case& c : cases) {
    const Picture src = Synthetic(c.w, c.h);
    Picture dst(src.size());
    // Preset to -1, so the zeros expected for 8 x 2 prove that the function wrote them.
    int ow = -1, oh = -1;
    EXPECT_EQ(CropI420Centred(c.w, c.h, src.data(), &ow, &oh, dst.data()), c.ow ? 1 : 0);
    EXPECT_EQ(ow, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(oh, c.oh) << c.w << "x" << c.h;
  }
  // 640 x 480 keeps columns 140..499 (offset (640 - 360) / 2 = 140).
  const Picture src = Synthetic(640, 480);
  Picture dst(src.size());
  int ow, oh;
  ASSERT_EQ(CropI420Centred(640, 480, src.data(), &ow, &oh, dst.data()), 1);
  EXPECT_EQ(dst[0], src[140]);
  // The last pixel of the 360 x 480 window, column 359, comes from source column 140 + 359 = 499.
  EXPECT_EQ(dst[359 + 479 * 360], src[499 + 479 * 640]);
  const size_t su = 640 * 480, du = 360 * 480;
  // Chroma uses half of each number: the window starts at column 70, and its last column is 70 +
  // 179 = 249 in row 239.
  EXPECT_EQ(dst[du], src[su + 70]);
  EXPECT_EQ(dst[du + du / 4 + 179 + 239 * 180], src[su + su / 4 + 249 + 239 * 320]);
}

TEST(PlaceI420Centred, SmallIntoLargeAndLargeIntoSmall) {
  // Has 8 luma bytes, then 2 of U and 2 of V, so index 8 is the first U and index 10 the first V.
  const Picture small = Synthetic(4, 2);
  Picture big(8 * 6 * 3 / 2, 0x55);
  ASSERT_EQ(PlaceI420Centred(small.data(), 4, 2, big.data(), 8, 6, 1), 1);
  for (int r = 0; r < 6; ++r) {
    for (int c = 0; c < 8; ++c) {
      // Centring puts the picture at (8 - 4) / 2 = 2 and (6 - 2) / 2 = 2; everything around it
      // must be black.
      const bool inside = r >= 2 && r < 4 && c >= 2 && c < 6;
      EXPECT_EQ(big[r * 8 + c], inside ? small[(r - 2) * 4 + (c - 2)] : 0) << r << "," << c;
    }
  }
  EXPECT_EQ(big[48 + 0], 128);              // U border
  EXPECT_EQ(big[48 + 1 * 4 + 1], small[8]);  // U at (1,1) is source U (0,0)
  // The large V plane starts at 48 + 12. Its row 1, column 2 takes the second V byte of the
  // source.
  EXPECT_EQ(big[48 + 12 + 1 * 4 + 2], small[8 + 2 + 1]);

  // Without the fill flag the border is left alone.
  Picture keep(8 * 6 * 3 / 2, 0x55);
  ASSERT_EQ(PlaceI420Centred(small.data(), 4, 2, keep.data(), 8, 6, 0), 1);
  EXPECT_EQ(keep[0], 0x55);

  const Picture large = Synthetic(8, 6);
  Picture cut(4 * 2 * 3 / 2);
  ASSERT_EQ(PlaceI420Centred(large.data(), 8, 6, cut.data(), 4, 2, 1), 1);
  // Now the source is the larger one, so the cut starts at its row 2, column 2 and fills the
  // destination completely.
  EXPECT_EQ(cut[0], large[2 * 8 + 2]);
  EXPECT_EQ(cut[7], large[3 * 8 + 5]);
  EXPECT_EQ(PlaceI420Centred(large.data(), 7, 6, cut.data(), 4, 2, 1), 0);
}

TEST(PlaneConversions, ExactResults) {
  const int w = 4, h = 2;  // 8 luma, 2 U, 2 V
  // The two chroma planes get distinct tens, so a swapped pair is visible at once.
  const Picture nv12 = {1, 2, 3, 4, 5, 6, 7, 8, 10, 20, 11, 21};
  Picture out(12);
  ASSERT_EQ(NV12ToI420(w, h, nv12.data(), out.data()), 1);
  EXPECT_EQ(out, (Picture{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 20, 21}));
  ASSERT_EQ(NV21ToI420(w, h, nv12.data(), out.data()), 1);
  EXPECT_EQ(out, (Picture{1, 2, 3, 4, 5, 6, 7, 8, 20, 21, 10, 11}));
  const Picture yv12 = {1, 2, 3, 4, 5, 6, 7, 8, 30, 31, 40, 41};
  ASSERT_EQ(YV12ToI420(w, h, yv12.data(), out.data()), 1);
  EXPECT_EQ(out, (Picture{1, 2, 3, 4, 5, 6, 7, 8, 40, 41, 30, 31}));
  Picture swap = yv12;
  ASSERT_EQ(SwapUVPlanes(w, h, swap.data()), 1);
  // out still holds the YV12 conversion, and exchanging the planes in place must give the same
  // bytes.
  EXPECT_EQ(swap, out);
  EXPECT_EQ(NV12ToI420(3, 2, nv12.data(), out.data()), 0);
}

TEST(Glyphs, DrawAndClipAtEdges) {
  ASSERT_NE(GetOverlayGlyph('0'), nullptr);
  ASSERT_NE(GetOverlayGlyph(':'), nullptr);
  ASSERT_NE(GetOverlayGlyph('-'), nullptr);
  EXPECT_EQ(GetOverlayGlyph('.'), nullptr);
  EXPECT_EQ(GetOverlayGlyph(' '), nullptr);
  EXPECT_EQ(GetOverlayGlyph('/'), nullptr);
  for (char c : std::string("0123456789:-")) {
    const uint8_t* g = GetOverlayGlyph(c);
    // Blank rows shared by every glyph keep the characters on a common height.
    for (int r : {0, 1, 2, 14, 15}) EXPECT_EQ(g[r], 0) << c << " row " << r;
  }
  EXPECT_EQ(GetOverlayGlyph('-')[8], 0x7e);

  // The dash row 8 has columns 1..6 set.
  const int w = 20, h = 20;
  std::vector<uint8_t> luma(w * h, 200);
  // Glyph row 8 drawn from y = 2 lands on picture row 10, and its columns 1..6 from x = 3 on
  // columns 4..9.
  DrawGlyph(luma.data(), w, h, 3, 2, 8, 16, GetOverlayGlyph('-'));
  for (int c = 0; c < w; ++c) {
    const bool set = c >= 4 && c <= 9;
    EXPECT_EQ(luma[10 * w + c], set ? static_cast<uint8_t>(300 - 256) : 200) << c;
  }

  // Near the right and bottom edges drawing stops one pixel short.
  std::vector<uint8_t> edge(10 * 12, 0);
  const uint8_t full[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  DrawGlyph(edge.data(), 10, 12, 5, 6, 8, 16, full);
  int touched = 0;
  for (int r = 0; r < 12; ++r) {
    for (int c = 0; c < 10; ++c) {
      if (edge[r * 10 + c]) {
        ++touched;
        EXPECT_GE(c, 5);
        EXPECT_LT(c, 9);
        EXPECT_GE(r, 6);
        EXPECT_LT(r, 10);
      }
    }
  }
  // Columns 5..8 and rows 6..9 remain of the solid 8 x 16 glyph.
  EXPECT_EQ(touched, 4 * 4);
  std::vector<uint8_t> none(10 * 12, 0);
  // Nothing may be drawn when the start is on the last row, when all 16 rows end above the picture
  // (-20 + 15 = -5), or with no rows.
  DrawGlyph(none.data(), 10, 12, 0, 11, 8, 16, full);
  DrawGlyph(none.data(), 10, 12, -4, -20, 8, 16, full);
  DrawGlyph(none.data(), 10, 12, 0, 0, 8, 0, full);
  EXPECT_EQ(none, std::vector<uint8_t>(10 * 12, 0));
}

TEST(Composite, CellTable) {
  struct Case {
    int layout, cell, x, y, w, h;
  };
  // A 1200 x 600 total makes one twelfth 100 wide and 50 high. Unassigned entries, such as layout
  // 2, succeed with an empty rectangle.
  const Case cases[] = {
      {0, 0, 0, 0, 1200, 600},     {0, 1, 0, 0, 0, 0},          {1, 0, 600, 0, 600, 600},
      {1, 1, 0, 0, 600, 600},      {3, 3, 600, 300, 600, 300},  {7, 0, 0, 0, 900, 450},
      {7, 4, 900, 450, 300, 150},  {7, 5, 300, 450, 300, 150},  {7, 7, 0, 450, 300, 150},
      {8, 4, 400, 200, 400, 200},  {8, 8, 800, 400, 400, 200},  {15, 15, 900, 450, 300, 150},
      {2, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int x = -1, y = -1, w = -1, h = -1;
    ASSERT_EQ(GetCompositeCell(1200, 600, c.layout, c.cell, &x, &y, &w, &h), 0);
    EXPECT_EQ(x, c.x) << c.layout << "/" << c.cell;
    EXPECT_EQ(y, c.y) << c.layout << "/" << c.cell;
    EXPECT_EQ(w, c.w) << c.layout << "/" << c.cell;
    EXPECT_EQ(h, c.h) << c.layout << "/" << c.cell;
  }
  // One variable stands in for all four outputs, so any write on a refused call would change the
  // 7.
  int x = 7;
  EXPECT_EQ(GetCompositeCell(1200, 600, 16, 0, &x, &x, &x, &x), -1);
  EXPECT_EQ(GetCompositeCell(1200, 600, 3, 16, &x, &x, &x, &x), -1);
  EXPECT_EQ(x, 7);
  int a, b, cw, ch;
  // 100 x 4 / 12 is cut down to 33 for both position and size.
  ASSERT_EQ(GetCompositeCell(100, 100, 8, 1, &a, &b, &cw, &ch), 0);
  EXPECT_EQ(a, 33);
  EXPECT_EQ(cw, 33);
}
