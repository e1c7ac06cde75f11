/*
 * Checks the size, convert, rotate and compose calls of the picture module against references
 * worked out some other way: direct calls to the core conversions, swscale or libyuv used alone,
 * hand-computed values and PSNR limits. Test pictures come from fixed seeds or formulas, so a
 * failure repeats with the same bytes. Most conversions go through Convert, which sizes the target
 * from DOMU_GetPictureSize and checks the returned byte count. The last tests reach for buffer
 * limits, scaler reuse across threads and reads past a picture's end.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include "coresdk/libmediautil/FFmpegCodecMap.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/testsupport/GuardedBuffer.h"
#include "coresdk/media/PictureUtils.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The same seed gives the same bytes on each run, so two calls that need different pictures must
// pass different seeds.
Bytes Random(size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& v : b) v = static_cast<uint8_t>(rng());
  return b;
}

// A smooth I420 picture (gradients), the kind colour conversions keep well.
Bytes SmoothI420(int w, int h) {
  // The format has to be one that DOMU_GetPictureSize accepts: a negative result would turn into a
  // huge size_t here and the allocation would throw.
  Bytes p(static_cast<size_t>(DOMU_GetPictureSize(100, w, h)));
  // Chroma sides round up, so a 7 x 5 picture has 4 x 3 chroma planes and takes 35 + 2 x 12 = 59
  // bytes.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // For 64 x 48 the luma runs from 40 to 40 + 147 + 19 = 206. That stays inside the 16 to 235
  // video range, so trips through RGB do not clip it.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) p[y * w + x] = static_cast<uint8_t>(40 + (x * 150) / w + (y * 20) / h);
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      // U rises from left to right and V falls from top to bottom, so swapped planes or swapped
      // axes show up as large errors.
      p[w * h + y * cw + x] = static_cast<uint8_t>(100 + (x * 40) / cw);
      p[w * h + cw * ch + y * cw + x] = static_cast<uint8_t>(150 - (y * 40) / ch);
    }
  return p;
}

// A textured I420 picture: crossed waves over a slow slope, in all planes.
Bytes TexturedI420(int w, int h) {
  Bytes p(static_cast<size_t>(DOMU_GetPictureSize(100, w, h)));
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // The waves add up to at most 50 + 30 around 128, so luma stays within 48 to 208 and the cast to
  // a byte cannot wrap. Chroma stays within 88 to 168.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p[y * w + x] = static_cast<uint8_t>(128 + 50 * std::sin(x / 9.0) * std::cos(y / 13.0) + 30 * std::sin((x + y) / 31.0));
  uint8_t* u = p.data() + w * h;
  uint8_t* v = u + cw * ch;
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) {
      u[y * cw + x] = static_cast<uint8_t>(128 + 40 * std::sin(x / 11.0 + y / 17.0));
      v[y * cw + x] = static_cast<uint8_t>(128 + 40 * std::cos(x / 7.0 - y / 19.0));
    }
  return p;
}

// swscale on its own (padded pictures), the reference for the module's paths.
Bytes SwscaleAlone(int sw, int sh, uint32_t sf, const Bytes& src, int dw, int dh, uint32_t df, int flags) {
  const AVPixelFormat from = toAVPixelFormat(sf);
  const AVPixelFormat to = toAVPixelFormat(df);
  uint8_t* in[4] = {};
  int inLines[4] = {};
  uint8_t* out[4] = {};
  int outLines[4] = {};
  uint8_t* tight[4] = {};
  int tightLines[4] = {};
  Bytes dst(static_cast<size_t>(DOMU_GetPictureSize(df, dw, dh)));
  // Rows aligned to 64 bytes leave swscale room for its vector code, so the reference does not
  // depend on how tightly the caller's picture is packed. If memory runs out, the zeroed target is
  // returned with the failure recorded.
  if (av_image_alloc(in, inLines, sw, sh, from, 64) < 0 || av_image_alloc(out, outLines, dw, dh, to, 64) < 0) {
    ADD_FAILURE() << "no memory";
    return dst;
  }
  // Alignment 1 describes the caller's packed picture. This call only sets pointers and row sizes;
  // the copy below moves the pixels into the padded picture.
  av_image_fill_arrays(tight, tightLines, src.data(), from, sw, sh, 1);
  av_image_copy(in, inLines, const_cast<const uint8_t**>(tight), tightLines, from, sw, sh);
  SwsContext* sws = sws_getContext(sw, sh, from, dw, dh, to, flags, nullptr, nullptr, nullptr);
  EXPECT_NE(sws, nullptr);
  // EXPECT_NE does not leave the function, so the null case has to be skipped by hand.
  if (sws) {
    EXPECT_GT(sws_scale(sws, in, inLines, 0, sh, out, outLines), 0);
  }
  sws_freeContext(sws);
  // The same pointer arrays now describe the packed target, and the padded result is copied back
  // without its row padding.
  av_image_fill_arrays(tight, tightLines, dst.data(), to, dw, dh, 1);
  av_image_copy(tight, tightLines, const_cast<const uint8_t**>(out), outLines, to, dw, dh);
  // av_image_alloc puts all planes in one block that starts at element 0, so freeing that pointer
  // releases the whole picture.
  av_freep(&in[0]);
  av_freep(&out[0]);
  return dst;
}

// Peak signal-to-noise ratio in dB, where higher means closer. A limit of 35 allows a mean squared
// error of about 65025 / 3162 = 20.6, a limit of 30 about 65. The loop follows a, so b must be at
// least as long.
double Psnr(const Bytes& a, const Bytes& b) {
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) se += (a[i] - b[i]) * (a[i] - b[i]);
  // Identical pictures would divide by zero below; 99 stands for a perfect match and passes any
  // limit used here.
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (se / a.size()));
}

// Converts into a target of exactly the needed size and returns it. It uses EXPECT because the
// ASSERT macros return without a value and cannot stand in a function that returns one. After a
// failure the caller still gets a buffer of the right length.
Bytes Convert(int sw, int sh, uint32_t sf, const Bytes& src, int dw, int dh, uint32_t df, int32_t* result = nullptr) {
  Bytes dst(static_cast<size_t>(DOMU_GetPictureSize(df, dw, dh)));
  // Goes in as the capacity of the target and comes back as the bytes written, which must be the
  // full picture.
  uint32_t size = static_cast<uint32_t>(dst.size());
  const int32_t r = DOMU_ConvertPicture(sw, sh, sf, src.data(), dw, dh, df, dst.data(), &size);
  if (result) *result = r;
  EXPECT_EQ(r, 1) << sf << " -> " << df;
  EXPECT_EQ(size, dst.size());
  return dst;
}

}  // namespace

TEST(PictureSize, Table) {
  struct Case {
    uint32_t format;
    int w, h, size;
  };
  // 640 x 480 at 12 bits per pixel is 307200 x 3 / 2 = 460800. The 3 x 2 case of format 0 gives
  // 18, so its rows are not padded to four bytes. The 3 x 3 case gives 9 + 2 x 4 = 17 through
  // rounded-up chroma.
  const Case cases[] = {
      {100, 640, 480, 460800}, {102, 640, 480, 460800}, {106, 640, 480, 460800}, {0, 3, 2, 18},
      {1, 4, 2, 32},           {2, 4, 2, 16},           {101, 640, 480, 614400}, {108, 4, 4, 32},
      {104, 4, 4, 32},         {105, 8, 4, 48},         {200, 16, 16, 384},      {100, 3, 3, 17},
  };
  for (const Case& c : cases) EXPECT_EQ(DOMU_GetPictureSize(c.format, c.w, c.h), c.size) << c.format;
  // A format without a fixed picture size, unknown ids, an empty side and an oversized side each
  // give a negative value rather than 0.
  EXPECT_LT(DOMU_GetPictureSize(201, 640, 480), 0);
  EXPECT_LT(DOMU_GetPictureSize(999, 640, 480), 0);
  EXPECT_LT(DOMU_GetPictureSize(static_cast<uint32_t>(-1), 640, 480), 0);
  EXPECT_LT(DOMU_GetPictureSize(100, 0, 480), 0);
  EXPECT_LT(DOMU_GetPictureSize(100, 9000, 480), 0);
}

TEST(ConvertPicture, SemiPlanarAndYV12ToI420AreExact) {
  const int w = 16, h = 8, n = w * h;
  // 128 luma bytes and 64 chroma bytes. Random data is fine here since these conversions only move
  // bytes, so the results can be compared exactly.
  const Bytes src = Random(n * 3 / 2);
  Bytes expect(src.size());
  ASSERT_EQ(NV12ToI420(w, h, src.data(), expect.data()), 1);
  EXPECT_EQ(Convert(w, h, 106, src, w, h, 100), expect);
  ASSERT_EQ(NV21ToI420(w, h, src.data(), expect.data()), 1);
  EXPECT_EQ(Convert(w, h, 107, src, w, h, 100), expect);
  ASSERT_EQ(YV12ToI420(w, h, src.data(), expect.data()), 1);
  EXPECT_EQ(Convert(w, h, 102, src, w, h, 100), expect);
  EXPECT_EQ(Convert(w, h, 100, src, w, h, 100), src);
  // And back from I420 to the semi-planar forms.
  const Bytes i420 = Random(n * 3 / 2, 2);
  // The inner call runs first: I420 to semi-planar, then back. Interleaving chroma loses nothing,
  // so the picture must return unchanged.
  EXPECT_EQ(Convert(w, h, 106, Convert(w, h, 100, i420, w, h, 106), w, h, 100), i420);
  EXPECT_EQ(Convert(w, h, 107, Convert(w, h, 100, i420, w, h, 107), w, h, 100), i420);
}

TEST(ConvertPicture, YV12SwapsChromaOnTheScalingPathToo) {
  const int w = 16, h = 8, n = w * h;
  Bytes yv12(n * 3 / 2, 90);
  std::fill(yv12.begin() + n, yv12.begin() + n + n / 4, 200);  // V first
  std::fill(yv12.begin() + n + n / 4, yv12.end(), 50);         // then U
  // The first size equals the source and the second halves it, so both the plain and the scaling
  // path have to put the chroma planes in the right order.
  for (const auto& [dw, dh] : {std::pair{16, 8}, std::pair{8, 4}}) {
    const Bytes out = Convert(w, h, 102, yv12, dw, dh, 100);
    const int m = dw * dh;
    // In the 8 x 4 result U fills bytes 32 to 39 and V bytes 40 to 47. Flat planes keep their
    // value through scaling, with one level left for rounding.
    for (int i = m; i < m + m / 4; ++i) EXPECT_NEAR(out[i], 50, 1) << "U " << dw;
    for (int i = m + m / 4; i < m * 3 / 2; ++i) EXPECT_NEAR(out[i], 200, 1) << "V " << dw;
  }
  // I420 into YV12 puts V first.
  Bytes i420(n * 3 / 2, 90);
  std::fill(i420.begin() + n, i420.begin() + n + n / 4, 50);
  std::fill(i420.begin() + n + n / 4, i420.end(), 200);
  const Bytes out = Convert(w, h, 100, i420, 8, 4, 102);
  EXPECT_NEAR(out[32], 200, 1);
  EXPECT_NEAR(out[32 + 8], 50, 1);
}

TEST(ConvertPicture, NV16TakesUFromEvenBytesOnBothPaths) {
  const int w = 8, h = 4, n = w * h;
  Bytes nv16(n * 2, 80);
  // NV16 has a chroma row for each luma row, so its chroma takes as many bytes as its luma. n is
  // 32 and even, so an even i is also an even offset into the chroma part.
  for (int i = n; i < 2 * n; i += 2) {
    nv16[i] = 60;       // U
    nv16[i + 1] = 190;  // V
  }
  for (const auto& [dw, dh] : {std::pair{8, 4}, std::pair{4, 2}}) {
    const Bytes out = Convert(w, h, 108, nv16, dw, dh, 100);
    const int m = dw * dh;
    // First U and first V sample of the I420 result: bytes 32 and 40 at 8 x 4, bytes 8 and 10 at 4
    // x 2.
    EXPECT_NEAR(out[m], 60, 1) << dw;
    EXPECT_NEAR(out[m + m / 4], 190, 1) << dw;
  }
}

TEST(ConvertPicture, RgbToI420FollowsBt601) {
  // Flat 2 x 2 blocks of one colour each, so chroma is not mixed.
  const int w = 8, h = 2;
  const uint8_t colours[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {200, 120, 40}};  // R, G, B
  Bytes rgb24(w * h * 3), argb(w * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Columns 0 and 1 take the first colour, 2 and 3 the second, and so on; both rows are alike,
      // so each chroma sample covers a single colour.
      const uint8_t* c = colours[x / 2];
      uint8_t* p = &rgb24[(y * w + x) * 3];
      p[0] = c[2], p[1] = c[1], p[2] = c[0];  // bytes B, G, R
      uint8_t* q = &argb[(y * w + x) * 4];
      q[0] = c[2], q[1] = c[1], q[2] = c[0], q[3] = 255;
    }
  for (const auto& [format, data] : {std::pair<uint32_t, const Bytes*>{0, &rgb24}, {1, &argb}}) {
    const Bytes out = Convert(w, h, format, *data, w, h, 100);
    for (int block = 0; block < 4; ++block) {
      const int r = colours[block][0], g = colours[block][1], b = colours[block][2];
      // Integer BT.601 with limited range. Pure red gives y = (16830 + 128) >> 8 = 66, plus 16 is
      // 82; u = -38 + 128 = 90, since the shift rounds a negative sum down; v = 112 + 128 = 240.
      const int y = ((66 * r + 129 * g + 25 * b + 128) >> 8) + 16;
      const int u = ((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128;
      const int v = ((112 * r - 94 * g - 18 * b + 128) >> 8) + 128;
      EXPECT_NEAR(out[block * 2], y, 2) << format << " block " << block;
      EXPECT_NEAR(out[w * h + block], u, 2) << format << " block " << block;
      EXPECT_NEAR(out[w * h + w * h / 4 + block], v, 2) << format << " block " << block;
    }
  }
}

TEST(ConvertPicture, RoundTripsThroughOtherFormatsKeepThePicture) {
  const int w = 64, h = 48;
  const Bytes src = SmoothI420(w, h);
  // Packed and RGB formats resample chroma and round colours, so the way back is compared by PSNR
  // and not byte by byte.
  for (uint32_t format : {0u, 1u, 2u, 101u, 103u, 104u, 3u}) {
    const Bytes back = Convert(w, h, format, Convert(w, h, 100, src, w, h, format), w, h, 100);
    EXPECT_GE(Psnr(src, back), 35.0) << "format " << format;
  }
}

TEST(ConvertPicture, ScalesToAnotherSize) {
  const int w = 64, h = 48;
  const Bytes src = SmoothI420(w, h);
  // Each small pixel averages about two source columns and rows. The luma slope is some 2.3 levels
  // per column, so the half-pixel shift costs under 2 levels and the tolerance of 4 holds.
  const Bytes small = Convert(w, h, 100, src, 32, 24, 100);
  ASSERT_EQ(small.size(), 32u * 24 * 3 / 2);
  // Pixel (x, y) of the small picture matches (2x, 2y) of the source closely.
  for (int y = 1; y < 23; y += 5)
    for (int x = 1; x < 31; x += 5) EXPECT_NEAR(small[y * 32 + x], src[(2 * y) * w + 2 * x], 4) << x << "," << y;
  // Doubles the size and changes to RGB in one call, then undoes both. Two scalings and two colour
  // conversions justify a lower limit than the plain round trips have.
  const Bytes rgb = Convert(w, h, 100, src, 128, 96, 0);
  EXPECT_EQ(rgb.size(), 128u * 96 * 3);
  const Bytes back = Convert(128, 96, 0, rgb, w, h, 100);
  EXPECT_GE(Psnr(src, back), 30.0);
}

TEST(ConvertPicture, RefusedInputs) {
  const int w = 16, h = 8;
  Bytes src(w * h * 4, 1);
  Bytes dst(w * h * 4 + 16, 0xEE);
  uint32_t size = static_cast<uint32_t>(w * h * 3 / 2 - 1);  // one byte short for I420
  EXPECT_EQ(DOMU_ConvertPicture(w, h, 106, src.data(), w, h, 100, dst.data(), &size), 0);
  // The first byte still holds the fill value, so the size check came before any writing.
  EXPECT_EQ(dst[0], 0xEE);
  // From here on the capacity is ample, so each refusal below comes from the argument under test
  // and not from a short buffer.
  size = static_cast<uint32_t>(dst.size());
  EXPECT_EQ(DOMU_ConvertPicture(w, h, 200, src.data(), w, h, 100, dst.data(), &size), 0);  // MJPG
  EXPECT_EQ(DOMU_ConvertPicture(w, h, 100, src.data(), w, h, 201, dst.data(), &size), 0);  // H.264
  EXPECT_EQ(DOMU_ConvertPicture(w, h, 999, src.data(), w, h, 100, dst.data(), &size), 0);
  EXPECT_EQ(DOMU_ConvertPicture(w, h, 100, src.data(), w, h, 100, dst.data(), nullptr), 0);
  EXPECT_EQ(DOMU_ConvertPicture(0, h, 100, src.data(), w, h, 100, dst.data(), &size), 0);
  EXPECT_EQ(DOMU_ConvertPicture(w, h, 100, src.data(), 20000, h, 100, dst.data(), &size), 0);
  EXPECT_EQ(DOMU_ConvertPicture(w, h, 100, nullptr, w, h, 100, dst.data(), &size), 0);
}

TEST(ConvertPicture, OddSizesStayInsideTheirBuffers) {
  const int w = 7, h = 5;
  const Bytes src = Random(static_cast<size_t>(DOMU_GetPictureSize(100, w, h)));
  // The pictures are not compared, since random chroma does not survive most of these formats; the
  // checks inside Convert on result and size do the work.
  for (uint32_t format : {0u, 1u, 2u, 106u, 107u, 101u}) {
    const Bytes other = Convert(w, h, 100, src, w, h, format);
    Convert(w, h, format, other, w, h, 100);
  }
}

TEST(RotatePicture, MatchesTheCoreTransformForEveryFlagCombination) {
  const int w = 8, h = 4;
  const Bytes src = Random(w * h * 3 / 2, 5);
  // Five flag bits give 31 non-empty combinations, contradictory ones included. The core transform
  // defines what each should give.
  for (uint32_t flags = 1; flags < 32; ++flags) {
    Bytes expect(src.size()), got(src.size());
    ASSERT_EQ(TransformI420(w, h, src.data(), expect.data(), flags), 1);
    ASSERT_EQ(DOMU_RotatePicture(w, h, src.data(), got.data(), flags), 1) << flags;
    EXPECT_EQ(got, expect) << "flags " << flags;
  }
  Bytes out(src.size());
  // No flag at all is refused and not treated as a plain copy.
  EXPECT_EQ(DOMU_RotatePicture(w, h, src.data(), out.data(), 0), 0);
}

TEST(RotatePicture, QuarterTurnsPixelByPixel) {
  const int w = 6, h = 4;
  const Bytes src = Random(w * h * 3 / 2, 6);
  Bytes cw(src.size()), ccw(src.size()), half(src.size());
  ASSERT_EQ(DOMU_RotatePicture(w, h, src.data(), cw.data(), 0x4), 1);
  ASSERT_EQ(DOMU_RotatePicture(w, h, src.data(), half.data(), 0x8), 1);
  ASSERT_EQ(DOMU_RotatePicture(w, h, src.data(), ccw.data(), 0x10), 1);
  // The turned picture is h wide and w high. Clockwise, its top left pixel is the source's bottom
  // left, src[3 * 6 + 0]; counter-clockwise it is the top right, src[5].
  for (int r = 0; r < w; ++r)
    for (int c = 0; c < h; ++c) {
      EXPECT_EQ(cw[r * h + c], src[(h - 1 - c) * w + r]);
      EXPECT_EQ(ccw[r * h + c], src[c * w + (w - 1 - r)]);
    }
  for (int r = 0; r < h; ++r)
    for (int c = 0; c < w; ++c) EXPECT_EQ(half[r * w + c], src[(h - 1 - r) * w + (w - 1 - c)]);
  Bytes both(src.size());
  ASSERT_EQ(DOMU_RotatePicture(w, h, src.data(), both.data(), 0x0C), 1);  // 90 wins over 180
  EXPECT_EQ(both, cw);
  // Odd sides go through libyuv inside the buffers.
  const Bytes odd = Random(static_cast<size_t>(DOMU_GetPictureSize(100, 5, 3)));
  Bytes oddOut(odd.size());
  EXPECT_EQ(DOMU_RotatePicture(5, 3, odd.data(), oddOut.data(), 0x4), 1);
  EXPECT_EQ(DOMU_RotatePicture(5, 3, odd.data(), oddOut.data(), 0x4 | 0x2), 1);
}

TEST(ComposePicture, BorderColourAndPlacement) {
  const int dw = 16, dh = 12;
  Bytes target(dw * dh * 3 / 2, 10);
  const int pw = 8, ph = 6;
  Bytes pic(pw * ph * 3 / 2);
  std::fill(pic.begin(), pic.begin() + pw * ph, 200);
  std::fill(pic.begin() + pw * ph, pic.end(), 100);
  // The requested position (5, 3) is odd on both axes and is moved down to (4, 2), so that luma
  // and the half-size chroma stay lined up.
  ASSERT_EQ(DOMU_ComposePicture(dw, dh, 100, target.data(), pw, ph, 100, pic.data(), 5, 3, pw, ph, 0x808080,
                                DOMU_COMPOSE_BORDER),
            1);
  // Placed at (4, 2): ring of luma 128, inside 200, outside untouched.
  for (int y = 0; y < dh; ++y)
    for (int x = 0; x < dw; ++x) {
      const bool inside = x >= 4 && x < 12 && y >= 2 && y < 8;
      const bool ring = inside && (x == 4 || x == 11 || y == 2 || y == 7);
      EXPECT_EQ(target[y * dw + x], ring ? 128 : inside ? 200 : 10) << x << "," << y;
    }
  // Chroma: (128 + 4 x 100) / 5 = 105 on the ring, 100 inside.
  const int cw = dw / 2;
  const uint8_t* u = target.data() + dw * dh;
  // Chroma (2, 1) covers luma (4, 2), the top left corner of the ring; (5, 3) covers the bottom
  // right corner; (3, 2) lies wholly inside.
  EXPECT_EQ(u[1 * cw + 2], 105);
  EXPECT_EQ(u[2 * cw + 3], 100);
  EXPECT_EQ(u[3 * cw + 5], 105);
  EXPECT_EQ(u[0], 10);

  // Without the border the picture is copied as it is.
  Bytes plain(dw * dh * 3 / 2, 10);
  ASSERT_EQ(DOMU_ComposePicture(dw, dh, 100, plain.data(), pw, ph, 100, pic.data(), 4, 2, pw, ph, 0, 0), 1);
  EXPECT_EQ(plain[2 * dw + 4], 200);
  EXPECT_EQ(plain[dw * dh + 1 * cw + 2], 100);
}

TEST(ComposePicture, ClipsAtTheTargetEdgesAndScales) {
  const int dw = 16, dh = 12;
  const int pw = 8, ph = 6;
  Bytes pic(pw * ph * 3 / 2, 77);
  // The first two positions leave a 4 x 4 corner visible. The last two lie wholly outside, which
  // still counts as success and must leave the target as it was.
  for (const auto& [x, y] : {std::pair{-4, -2}, std::pair{12, 8}, std::pair{100, 100}, std::pair{-100, 4}}) {
    Bytes target(dw * dh * 3 / 2, 10);
    ASSERT_EQ(DOMU_ComposePicture(dw, dh, 100, target.data(), pw, ph, 100, pic.data(), x, y, pw, ph, 0, 0), 1);
    for (int ty = 0; ty < dh; ++ty)
      for (int tx = 0; tx < dw; ++tx) {
        const bool inside = tx >= x && tx < x + pw && ty >= y && ty < y + ph;
        EXPECT_EQ(target[ty * dw + tx], inside ? 77 : 10) << x << "," << y << " at " << tx << "," << ty;
      }
  }
  // A placed size different from the source scales it.
  Bytes target(dw * dh * 3 / 2, 10);
  ASSERT_EQ(DOMU_ComposePicture(dw, dh, 100, target.data(), pw, ph, 100, pic.data(), 0, 0, 16, 12, 0, 0), 1);
  for (int i = 0; i < dw * dh; ++i) EXPECT_NEAR(target[i], 77, 1);
  // A target that is not I420 and a placed width of zero are both refused.
  EXPECT_EQ(DOMU_ComposePicture(dw, dh, 106, target.data(), pw, ph, 100, pic.data(), 0, 0, pw, ph, 0, 0), 0);
  EXPECT_EQ(DOMU_ComposePicture(dw, dh, 100, target.data(), pw, ph, 100, pic.data(), 0, 0, 0, ph, 0, 0), 0);
}

TEST(ConvertPicture, EveryFormatPairStaysInsideExactBuffers) {
  // Buffers of exactly the picture size: the sanitizer build catches any read
  // or write past them, on the libyuv and the swscale paths alike.
  const uint32_t formats[] = {0, 1, 2, 3, 100, 101, 102, 103, 104, 105, 106, 107, 108};
  // One size with odd sides and one with even sides, each converted at its own size and to 5 x 3.
  const std::pair<int, int> sizes[] = {{7, 5}, {8, 6}};
  for (const auto& [w, h] : sizes) {
    for (uint32_t from : formats) {
      const Bytes src = Random(static_cast<size_t>(DOMU_GetPictureSize(from, w, h)), from);
      for (uint32_t to : formats) {
        for (const auto& [dw, dh] : {std::pair{w, h}, std::pair{5, 3}}) {
          // Guard bytes behind the picture catch writes of the outside
          // libraries, which the sanitizer does not instrument.
          const size_t bytes = static_cast<size_t>(DOMU_GetPictureSize(to, dw, dh));
          Bytes dst(bytes + 256, 0xA5);
          // The capacity passed leaves out the 256 guard bytes, so a correct call has no right to
          // touch them.
          uint32_t size = static_cast<uint32_t>(bytes);
          // Some pairs may be refused, so the result is not required here; the guard bytes are
          // checked in either case.
          if (DOMU_ConvertPicture(w, h, from, src.data(), dw, dh, to, dst.data(), &size)) {
            EXPECT_EQ(size, bytes) << from << " -> " << to;
          }
          EXPECT_EQ(std::count(dst.begin() + static_cast<long>(bytes), dst.end(), 0xA5), 256)
              << w << "x" << h << " " << from << " -> " << to << " " << dw << "x" << dh;
        }
      }
    }
  }
}

TEST(ConvertPicture, ScalingIntoI420StaysCloseToSwscaleBilinear) {
  struct Case {
    uint32_t format;
    int sw, sh, dw, dh;
  };
  const Case cases[] = {
      {100, 640, 480, 320, 240}, {100, 1280, 720, 640, 360}, {100, 640, 480, 352, 288}, {100, 176, 144, 640, 480},
      {100, 640, 480, 636, 476}, {106, 640, 480, 320, 240},  {106, 640, 480, 352, 288}, {107, 320, 240, 640, 480},
      {107, 1280, 720, 640, 360},
  };
  for (const Case& c : cases) {
    const Bytes i420 = TexturedI420(c.sw, c.sh);
    // Other formats are made from I420 first, so both scalers start from the very same bytes and
    // only the scaling differs.
    const Bytes src = c.format == 100 ? i420 : Convert(c.sw, c.sh, 100, i420, c.sw, c.sh, c.format);
    const Bytes got = Convert(c.sw, c.sh, c.format, src, c.dw, c.dh, 100);
    const Bytes expect = SwscaleAlone(c.sw, c.sh, c.format, src, c.dw, c.dh, 100, SWS_BILINEAR);
    ASSERT_EQ(got.size(), expect.size());
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      const int d = std::abs(got[i] - expect[i]);
      worst = std::max(worst, d);
      sum += d;
    }
    const std::string name = std::to_string(c.format) + " " + std::to_string(c.sw) + "x" + std::to_string(c.sh) +
                             " -> " + std::to_string(c.dw) + "x" + std::to_string(c.dh);
    // The worst difference finds local damage such as a bad edge column; the mean finds a small
    // shift spread over the whole picture.
    EXPECT_LE(worst, 4) << name;
    EXPECT_LT(sum / static_cast<double>(got.size()), 1.0) << name;
  }
}

TEST(ConvertPicture, ScalingIntoI420GoesThroughLibyuv) {
  // NV21 640 x 480 into I420 320 x 240: the same as libyuv's bilinear scaling
  // of the same-size I420 picture, to the byte (swscale's rounding differs).
  const int sw = 640, sh = 480, dw = 320, dh = 240;
  const Bytes i420 = TexturedI420(sw, sh);
  const Bytes nv21 = Convert(sw, sh, 100, i420, sw, sh, 107);
  Bytes expect(static_cast<size_t>(DOMU_GetPictureSize(100, dw, dh)));
  const Bytes plain = Convert(sw, sh, 107, nv21, sw, sh, 100);
  // Plane sizes in bytes: 307200 and 76800 for the source, 76800 and 19200 for the target.
  const int sl = sw * sh, sc = sl / 4, dl = dw * dh, dc = dl / 4;
  ASSERT_EQ(libyuv::I420Scale(plain.data(), sw, plain.data() + sl, sw / 2, plain.data() + sl + sc, sw / 2, sw, sh,
                              expect.data(), dw, expect.data() + dl, dw / 2, expect.data() + dl + dc, dw / 2, dw, dh,
                              libyuv::kFilterBilinear),
            0);
  EXPECT_EQ(Convert(sw, sh, 107, nv21, dw, dh, 100), expect);
  EXPECT_EQ(Convert(sw, sh, 106, Convert(sw, sh, 100, i420, sw, sh, 106), dw, dh, 100), expect);
  EXPECT_EQ(Convert(sw, sh, 100, i420, dw, dh, 100), expect);
  // Control check: if swscale gave the same bytes, the equalities above could not tell which
  // library did the scaling.
  EXPECT_NE(SwscaleAlone(sw, sh, 107, nv21, dw, dh, 100, SWS_BILINEAR), expect);
}

TEST(ConvertPicture, SwscalePairsGiveSwscaleResultsOnEveryCallAndThread) {
  // More pairs than a thread keeps scalers for, with sizes whose rows fit
  // swscale's vector code and sizes that need the padded copies.
  struct Pair {
    uint32_t from;
    int sw, sh;
    uint32_t to;
    int dw, dh;
  };
  const Pair pairs[] = {
      {100, 640, 480, 101, 320, 240}, {100, 128, 64, 1, 64, 32},  {0, 66, 50, 100, 32, 24},
      {103, 128, 64, 100, 256, 128},  {105, 128, 32, 100, 128, 32}, {106, 130, 62, 107, 64, 30},
      {100, 7, 5, 101, 7, 5},         {1, 128, 64, 2, 64, 32},
  };
  std::vector<Bytes> sources, expected;
  for (const Pair& p : pairs) {
    Bytes src = Random(static_cast<size_t>(DOMU_GetPictureSize(p.from, p.sw, p.sh)), p.from + 3);
    expected.push_back(SwscaleAlone(p.sw, p.sh, p.from, src, p.dw, p.dh, p.to, SWS_BILINEAR));
    sources.push_back(std::move(src));
  }
  // Runs the pairs three times in shuffled order, so scalers are dropped, rebuilt and reused in
  // changing sequences. A scaler picked for the wrong pair, or one with leftover state, shows up
  // as a mismatch with the reference.
  auto run = [&](unsigned seed, int* mismatches) {
    std::mt19937 rng(seed);
    for (int round = 0; round < 3; ++round) {
      std::vector<size_t> order(std::size(pairs));
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng);
      for (size_t i : order) {
        const Pair& p = pairs[i];
        Bytes dst(expected[i].size());
        uint32_t size = static_cast<uint32_t>(dst.size());
        if (DOMU_ConvertPicture(p.sw, p.sh, p.from, sources[i].data(), p.dw, p.dh, p.to, dst.data(), &size) != 1 ||
            dst != expected[i]) {
          ++*mismatches;
        }
      }
    }
  };
  int here = 0;
  run(1, &here);
  EXPECT_EQ(here, 0);
  // Each thread writes its own counter, and the sources and references are only read while they
  // run, so no lock is needed. The counters are read after the joins.
  int counts[4] = {};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back(run, 10 + t, &counts[t]);
  for (auto& t : threads) t.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(counts[t], 0) << "thread " << t;
}

TEST(ConvertPicture, NothingReadOrWrittenPastEitherPicture) {
  // Both pictures end right before an inaccessible page: a read or write
  // past either one faults, also inside libyuv and swscale.
  const uint32_t formats[] = {0, 1, 2, 3, 100, 101, 102, 103, 104, 105, 106, 107, 108};
  struct Sizes {
    int sw, sh, dw, dh;
  };
  // Same size, halved, enlarged four times, then narrow pictures at the same size and reduced.
  const Sizes sizes[] = {{128, 16, 128, 16}, {128, 16, 64, 8}, {64, 8, 256, 32}, {30, 10, 30, 10}, {30, 10, 14, 6}};
  for (const Sizes& z : sizes) {
    for (uint32_t from : formats) {
      const Bytes data = Random(static_cast<size_t>(DOMU_GetPictureSize(from, z.sw, z.sh)), from);
      // The source is shared by all targets of one format, while each target gets a fresh buffer
      // of its exact size.
      GuardedBuffer src(data.size());
      ASSERT_TRUE(src.ok());
      src.fill(data.data());
      for (uint32_t to : formats) {
        GuardedBuffer dst(static_cast<size_t>(DOMU_GetPictureSize(to, z.dw, z.dh)));
        ASSERT_TRUE(dst.ok());
        uint32_t size = static_cast<uint32_t>(dst.size());
        // Nothing writes NV16.
        EXPECT_EQ(DOMU_ConvertPicture(z.sw, z.sh, from, src.data(), z.dw, z.dh, to, dst.data(), &size),
                  to == MEDIA_PIXFMT_NV16 ? 0 : 1)
            << from << " -> " << to << " " << z.sw << "x" << z.sh << " -> " << z.dw << "x" << z.dh;
      }
    }
  }
}
