// Picture conversion, rotation and composition over libyuv and swscale.
#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/macros.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include "coresdk/libmediautil/FFmpegCodecMap.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/media/PictureUtils.h"

namespace {

// Converts, scales, rotates and overlays pictures that lie tightly packed in the caller's memory.
// I420 is the hub: same-size conversions go through libyuv, directly or by way of an I420 picture,
// and what libyuv has no route for goes to swscale. The swscale path takes a scaler from a small
// per-thread cache and copies through padded pictures when the caller's rows do not suit vector
// code. The convert, rotate and compose entries check pointers and sizes first and return 1 or 0,
// while the size query returns bytes or a negative error.
bool UsableSide(int side) { return side > 0 && static_cast<uint32_t>(side) <= MEDIA_MAX_PICTURE_DIMENSION; }
bool UsableSize(int w, int h) { return UsableSide(w) && UsableSide(h); }

// Planes of an I420 picture laid out with alignment 1.
struct I420 {
  uint8_t* y;
  uint8_t* u;
  uint8_t* v;
  int strideY;
  int strideUV;
  int chromaHeight;
};

// Chroma sides round up, so odd sizes keep their last column and row. For 5 x 3 the luma takes 15
// bytes and each chroma plane 3 x 2 = 6, which puts u at 15, v at 21 and the end at 27. The const
// is cast away so that one layout serves sources and targets; planes made from a source must only
// be read.
I420 I420Layout(const uint8_t* data, int w, int h) {
  auto* base = const_cast<uint8_t*>(data);
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  const size_t luma = static_cast<size_t>(w) * h;
  const size_t chroma = static_cast<size_t>(cw) * ch;
  return I420{base, base + luma, base + luma + chroma, w, cw, ch};
}

// Same-size conversion into I420 through libyuv; false when libyuv has no
// route for the source or reports a failure.
bool LibyuvToI420(int w, int h, uint32_t srcFormat, const uint8_t* src, uint8_t* dst) {
  const I420 d = I420Layout(dst, w, h);
  const int cw = d.strideUV;
  switch (srcFormat) {
    case MEDIA_PIXFMT_YUV420: {
      const I420 s = I420Layout(src, w, h);
      return libyuv::I420Copy(s.y, s.strideY, s.u, s.strideUV, s.v, s.strideUV, d.y, d.strideY, d.u, cw, d.v, cw, w,
                              h) == 0;
    }
    case MEDIA_PIXFMT_RGB24:
      return libyuv::RGB24ToI420(src, w * 3, d.y, d.strideY, d.u, cw, d.v, cw, w, h) == 0;
    case MEDIA_PIXFMT_RGB32:
      // libyuv names formats by the order within a little-endian word, so its ARGB lies in memory
      // as B, G, R, A.
      return libyuv::ARGBToI420(src, w * 4, d.y, d.strideY, d.u, cw, d.v, cw, w, h) == 0;
    case MEDIA_PIXFMT_RGB565:
      return libyuv::RGB565ToI420(src, w * 2, d.y, d.strideY, d.u, cw, d.v, cw, w, h) == 0;
    case MEDIA_PIXFMT_YUY2:
      // Two pixels share four bytes, and an odd width still stores a whole pair: width 5 gives cw
      // 3 and rows of 12 bytes.
      return libyuv::YUY2ToI420(src, cw * 4, d.y, d.strideY, d.u, cw, d.v, cw, w, h) == 0;
    case MEDIA_PIXFMT_UYVY:
      return libyuv::UYVYToI420(src, cw * 4, d.y, d.strideY, d.u, cw, d.v, cw, w, h) == 0;
    case MEDIA_PIXFMT_YV12: {
      // YV12 carries V before U.
      const I420 s = I420Layout(src, w, h);
      return libyuv::I420Copy(s.y, s.strideY, s.v, s.strideUV, s.u, s.strideUV, d.y, d.strideY, d.u, cw, d.v, cw, w,
                              h) == 0;
    }
    // Three separate planes, with chroma halved across but not down. For 4 x 2 the u plane starts
    // at 8 and v at 12.
    case MEDIA_PIXFMT_YUYV422P: {
      const size_t luma = static_cast<size_t>(w) * h;
      const uint8_t* u = src + luma;
      const uint8_t* v = u + static_cast<size_t>(cw) * h;
      return libyuv::I422ToI420(src, w, u, cw, v, cw, d.y, d.strideY, d.u, cw, d.v, cw, w, h) == 0;
    }
    case MEDIA_PIXFMT_NV12:
      // An interleaved chroma row holds cw pairs, so its stride is cw * 2 and not w: for width 5
      // it is 6.
      return libyuv::NV12ToI420(src, w, src + static_cast<size_t>(w) * h, cw * 2, d.y, d.strideY, d.u, cw, d.v, cw, w,
                                h) == 0;
    case MEDIA_PIXFMT_NV21:
      // NV21 stores V first in each pair. Exchanging the two chroma targets lets the NV12 routine
      // read it.
      return libyuv::NV12ToI420(src, w, src + static_cast<size_t>(w) * h, cw * 2, d.y, d.strideY, d.v, cw, d.u, cw, w,
                                h) == 0;
    case MEDIA_PIXFMT_NV16: {
      // U in the even bytes of each pair, as FFmpeg reads NV16.
      std::unique_ptr<uint8_t[]> planes(new (std::nothrow) uint8_t[static_cast<size_t>(cw) * h * 2]);
      if (!planes) return false;
      uint8_t* u = planes.get();
      uint8_t* v = u + static_cast<size_t>(cw) * h;
      libyuv::SplitUVPlane(src + static_cast<size_t>(w) * h, cw * 2, u, cw, v, cw, cw, h);
      return libyuv::I422ToI420(src, w, u, cw, v, cw, d.y, d.strideY, d.u, cw, d.v, cw, w, h) == 0;
    }
    default:
      return false;
  }
}

// Counterpart of LibyuvToI420 with fewer formats. False for the others is no final failure:
// DOMU_ConvertPicture then tries swscale.
bool LibyuvFromI420(int w, int h, const uint8_t* src, uint32_t dstFormat, uint8_t* dst) {
  const I420 s = I420Layout(src, w, h);
  const int cw = s.strideUV;
  switch (dstFormat) {
    case MEDIA_PIXFMT_RGB24:
      return libyuv::I420ToRGB24(s.y, s.strideY, s.u, cw, s.v, cw, dst, w * 3, w, h) == 0;
    case MEDIA_PIXFMT_RGB32:
      return libyuv::I420ToARGB(s.y, s.strideY, s.u, cw, s.v, cw, dst, w * 4, w, h) == 0;
    case MEDIA_PIXFMT_RGB565:
      return libyuv::I420ToRGB565(s.y, s.strideY, s.u, cw, s.v, cw, dst, w * 2, w, h) == 0;
    case MEDIA_PIXFMT_NV12:
      return libyuv::I420ToNV12(s.y, s.strideY, s.u, cw, s.v, cw, dst, w, dst + static_cast<size_t>(w) * h, cw * 2, w,
                                h) == 0;
    case MEDIA_PIXFMT_NV21:
      return libyuv::I420ToNV21(s.y, s.strideY, s.u, cw, s.v, cw, dst, w, dst + static_cast<size_t>(w) * h, cw * 2, w,
                                h) == 0;
    case MEDIA_PIXFMT_YV12: {
      const I420 d = I420Layout(dst, w, h);
      // The layout names its second plane u, but YV12 keeps V there, so U is written to d.v and V
      // to d.u.
      return libyuv::I420Copy(s.y, s.strideY, s.u, cw, s.v, cw, d.y, d.strideY, d.v, cw, d.u, cw, w, h) == 0;
    }
    default:
      return false;
  }
}

// Same-size conversion between two formats that are neither I420, through an
// I420 picture with libyuv's row functions (swscale's unscaled semi-planar
// converters also fault on rows that are not 32-byte aligned).
bool LibyuvThroughI420(int w, int h, uint32_t srcFormat, const uint8_t* src, uint32_t dstFormat, uint8_t* dst) {
  // Has to list the same targets as the switch in LibyuvFromI420. A format missing here skips this
  // route, while one listed here without a case there costs a wasted first conversion. The test
  // comes before the allocation for that reason.
  static constexpr uint32_t kFromI420[] = {MEDIA_PIXFMT_RGB24, MEDIA_PIXFMT_RGB32, MEDIA_PIXFMT_RGB565,
                                           MEDIA_PIXFMT_NV12,  MEDIA_PIXFMT_NV21,  MEDIA_PIXFMT_YV12};
  if (std::find(std::begin(kFromI420), std::end(kFromI420), dstFormat) == std::end(kFromI420)) return false;
  // Relies on the caller having checked the size: a negative error from DOMU_GetPictureSize would
  // turn into a huge count in the cast.
  std::vector<uint8_t> i420(static_cast<size_t>(DOMU_GetPictureSize(MEDIA_PIXFMT_YUV420, w, h)));
  return LibyuvToI420(w, h, srcFormat, src, i420.data()) && LibyuvFromI420(w, h, i420.data(), dstFormat, dst);
}

// Own routines when libyuv fails on a same-size conversion into I420.
bool FallbackToI420(int w, int h, uint32_t srcFormat, const uint8_t* src, uint8_t* dst) {
  switch (srcFormat) {
    case MEDIA_PIXFMT_NV12: return NV12ToI420(w, h, src, dst) == 1;
    case MEDIA_PIXFMT_NV21: return NV21ToI420(w, h, src, dst) == 1;
    case MEDIA_PIXFMT_YV12: return YV12ToI420(w, h, src, dst) == 1;
    default: return false;
  }
}

// A picture with 64-byte aligned rows and slack behind every plane, for
// swscale's vector code, which reads and writes past the last pixel of a row
// and of a picture when a row is not a whole number of vector widths.
class PaddedPicture {
 public:
  PaddedPicture() = default;
  PaddedPicture(const PaddedPicture&) = delete;
  PaddedPicture& operator=(const PaddedPicture&) = delete;
  ~PaddedPicture() { av_free(buffer_); }

  // An existing buffer is accepted without comparing format or size. That holds because
  // ScalerCache::Get calls Release on both pictures before it gives an entry a new key.
  bool Allocate(AVPixelFormat format, int w, int h) {
    if (buffer_) return true;
    int lines[4] = {};
    if (av_image_fill_linesizes(lines, format, w) < 0) return false;
    ptrdiff_t strides[4] = {};
    for (int i = 0; i < 4; ++i) {
      // Rounds each row up to a multiple of 64 bytes: 100 pixels of four bytes make 400, stored as
      // 448.
      lines[i] = FFALIGN(lines[i], 64);
      strides[i] = lines[i];
    }
    size_t sizes[4] = {};
    if (av_image_fill_plane_sizes(sizes, format, h, strides) < 0) return false;
    constexpr size_t kSlack = 256;
    size_t total = 0;
    // Unused planes have size 0 and get no slack. Row sizes and the slack are multiples of 64, so
    // each later plane keeps the alignment of the buffer's start.
    for (size_t size : sizes) total += size ? size + kSlack : 0;
    // Zeroed, so that vector code reading into the padding finds defined bytes.
    buffer_ = static_cast<uint8_t*>(av_mallocz(total + kSlack));
    if (!buffer_) return false;
    uint8_t* p = buffer_;
    for (int i = 0; i < 4; ++i) {
      data[i] = sizes[i] ? p : nullptr;
      linesize[i] = sizes[i] ? lines[i] : 0;
      if (sizes[i]) p += sizes[i] + kSlack;
    }
    return true;
  }
  void Release() {
    av_free(buffer_);
    buffer_ = nullptr;
    for (int i = 0; i < 4; ++i) {
      data[i] = nullptr;
      linesize[i] = 0;
    }
  }

  uint8_t* data[4] = {};
  int linesize[4] = {};

 private:
  uint8_t* buffer_ = nullptr;
};

// Planes of a caller's picture laid out with alignment 1; YV12 is FFmpeg's
// YUV420P with the chroma planes exchanged.
bool TightPlanes(uint32_t format, AVPixelFormat av, const uint8_t* data, int w, int h, uint8_t* planes[4],
                 int lines[4]) {
  // Only computes pointers and strides; no pixel is copied, and the planes stay valid as long as
  // the caller's data.
  if (av_image_fill_arrays(planes, lines, data, av, w, h, 1) < 0) return false;
  // The two chroma strides are equal, so exchanging the pointers is enough. For 4 x 2 this gives U
  // at 10 and V at 8.
  if (format == MEDIA_PIXFMT_YV12) std::swap(planes[1], planes[2]);
  return true;
}

// Whether swscale can work on a caller's tightly packed picture in place:
// every row a whole number of 64 bytes (so no vector loop runs past a row or
// past the picture) and every plane 16-byte aligned. Its readers of 24-bit
// pixels load four bytes a pixel and so read past the last one: such a
// source is always copied.
bool FitsSwscale(AVPixelFormat format, bool source, uint8_t* const planes[4], const int lines[4]) {
  if (source && (format == AV_PIX_FMT_BGR24 || format == AV_PIX_FMT_RGB24)) return false;
  for (int i = 0; i < 4; ++i) {
    if (!planes[i]) continue;
    // An I420 picture 1280 wide has rows of 1280 and 640 bytes and passes this test if its planes
    // are aligned. At width 720 the luma row leaves a remainder of 16, so the picture is copied.
    if (lines[i] % 64 != 0 || reinterpret_cast<uintptr_t>(planes[i]) % 16 != 0) return false;
  }
  return true;
}

// Scalers of one thread, kept for the next call with the same sizes, formats
// and flags, each with the padded pictures its copies need. Freed when the
// thread ends.
class ScalerCache {
 public:
  struct Key {
    int sw, sh, dw, dh;
    AVPixelFormat sf, df;
    int flags;
    // Compares the flags along with sizes and formats, so the same conversion with another filter
    // gets a scaler of its own.
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key{};
    SwsContext* sws = nullptr;
    PaddedPicture in;
    PaddedPicture out;
    // Value of clock_ at the last use; the smallest one marks the entry to replace.
    uint64_t used = 0;
  };

  ScalerCache() = default;
  ScalerCache(const ScalerCache&) = delete;
  ScalerCache& operator=(const ScalerCache&) = delete;
  ~ScalerCache() {
    for (Entry& e : entries_) sws_freeContext(e.sws);
  }

  // The scaler for key, made when missing (replacing the one used longest
  // ago); nullptr when swscale cannot make it.
  Entry* Get(const Key& key) {
    // An empty slot is preferred: once victim has no scaler, a filled entry can no longer displace
    // it. With four filled entries used at 7, 3, 9 and 5, the second is chosen.
    Entry* victim = &entries_[0];
    for (Entry& e : entries_) {
      if (e.sws && e.key == key) {
        e.used = ++clock_;
        return &e;
      }
      if (!e.sws || (victim->sws && e.used < victim->used)) victim = &e;
    }
    sws_freeContext(victim->sws);
    // The padded pictures were sized for the old key and must go with it, since Allocate would
    // otherwise keep them for the new sizes.
    victim->in.Release();
    victim->out.Release();
    // On failure the slot stays without a scaler and counts as empty. Its old key does no harm,
    // because the lookup tests sws before comparing keys.
    victim->sws = sws_getContext(key.sw, key.sh, key.sf, key.dw, key.dh, key.df, key.flags, nullptr, nullptr, nullptr);
    if (!victim->sws) return nullptr;
    victim->key = key;
    victim->used = ++clock_;
    // The entry still belongs to the cache: a later Get on this thread may free its scaler and
    // reuse the slot, so the pointer should not be kept beyond the current conversion.
    return victim;
  }

 private:
  static constexpr size_t kEntries = 4;
  std::array<Entry, kEntries> entries_{};
  uint64_t clock_ = 0;
};

// One cache per thread, because a scaler keeps working state during a call and so cannot serve two
// threads at once. No lock is needed, at the price of up to four scalers and their pictures in
// each thread that converts.
thread_local ScalerCache t_scalers;

// Scales and converts through swscale, copying a picture through a padded
// one only when its rows do not fit swscale's vector code.
bool convertPictureSws(int sw, int sh, uint32_t srcFormat, const uint8_t* src, int dw, int dh, uint32_t dstFormat,
                       uint8_t* dst, int flags) {
  const AVPixelFormat sf = toAVPixelFormat(srcFormat);
  const AVPixelFormat df = toAVPixelFormat(dstFormat);
  if (sf == AV_PIX_FMT_NONE || df == AV_PIX_FMT_NONE) return false;
  uint8_t* sp[4] = {};
  int sl[4] = {};
  uint8_t* dp[4] = {};
  int dl[4] = {};
  if (!TightPlanes(srcFormat, sf, src, sw, sh, sp, sl) || !TightPlanes(dstFormat, df, dst, dw, dh, dp, dl)) {
    return false;
  }
  ScalerCache::Entry* scaler = t_scalers.Get(ScalerCache::Key{sw, sh, dw, dh, sf, df, flags});
  if (!scaler) return false;

  // These point at the caller's planes or at the padded copy, so the scaling call below is the
  // same for both.
  const uint8_t* const* in = sp;
  const int* inLines = sl;
  if (!FitsSwscale(sf, true, sp, sl)) {
    if (!scaler->in.Allocate(sf, sw, sh)) return false;
    av_image_copy(scaler->in.data, scaler->in.linesize, const_cast<const uint8_t**>(sp), sl, sf, sw, sh);
    in = scaler->in.data;
    inLines = scaler->in.linesize;
  }
  // Source and target are judged separately, so a picture may be padded on one side only.
  const bool direct = FitsSwscale(df, false, dp, dl);
  if (!direct && !scaler->out.Allocate(df, dw, dh)) return false;
  uint8_t* const* out = direct ? dp : scaler->out.data;
  const int* outLines = direct ? dl : scaler->out.linesize;
  // The whole source goes in as one slice starting at row 0. The result is the number of rows
  // written, so 0 counts as failure too.
  if (sws_scale(scaler->sws, in, inLines, 0, sh, out, outLines) <= 0) return false;
  // Copies only the pixel bytes of each row back, which drops the padding and restores the tight
  // layout.
  if (!direct) av_image_copy(dp, dl, const_cast<const uint8_t**>(scaler->out.data), scaler->out.linesize, df, dw, dh);
  return true;
}

// Scratch plane of one thread for libyuv's semi-planar scaling.
uint8_t* ThreadScratch(size_t bytes) {
  thread_local std::unique_ptr<uint8_t[]> buffer;
  thread_local size_t capacity = 0;
  // The buffer only grows, and its contents are not carried over. A pointer from an earlier call
  // is dead once a larger size is asked for. If the allocation fails, capacity falls to 0, so the
  // next call tries again.
  if (capacity < bytes) {
    buffer.reset(new (std::nothrow) uint8_t[bytes]);
    capacity = buffer ? bytes : 0;
  }
  return buffer.get();
}

// Bilinear scaling into I420 of another size through libyuv, for I420, NV12
// and NV21 sources; false for other sources or when libyuv refuses.
bool LibyuvScaleToI420(int sw, int sh, uint32_t srcFormat, const uint8_t* src, int dw, int dh, uint8_t* dst) {
  const I420 d = I420Layout(dst, dw, dh);
  switch (srcFormat) {
    case MEDIA_PIXFMT_YUV420: {
      const I420 s = I420Layout(src, sw, sh);
      return libyuv::I420Scale(s.y, s.strideY, s.u, s.strideUV, s.v, s.strideUV, sw, sh, d.y, d.strideY, d.u,
                               d.strideUV, d.v, d.strideUV, dw, dh, libyuv::kFilterBilinear) == 0;
    }
    case MEDIA_PIXFMT_NV12:
    case MEDIA_PIXFMT_NV21: {
      // libyuv scales semi-planar pictures into semi-planar ones: the chroma
      // pairs land in a scratch plane of the target's size and are split
      // from there.
      const int pairStride = d.strideUV * 2;
      // For a 5 x 3 target strideUV is 3 and chromaHeight 2, so the pairs need 6 * 2 = 12 bytes.
      uint8_t* uv = ThreadScratch(static_cast<size_t>(pairStride) * d.chromaHeight);
      if (!uv) return false;
      const uint8_t* srcUV = src + static_cast<size_t>(sw) * sh;
      if (libyuv::NV12Scale(src, sw, srcUV, (sw + 1) / 2 * 2, sw, sh, d.y, d.strideY, uv, pairStride, dw, dh,
                            libyuv::kFilterBilinear) != 0) {
        return false;
      }
      // The split writes the first byte of each pair to the first target, so NV21 swaps the planes
      // here and the scaling call needs no case of its own.
      uint8_t* first = srcFormat == MEDIA_PIXFMT_NV12 ? d.u : d.v;
      uint8_t* second = srcFormat == MEDIA_PIXFMT_NV12 ? d.v : d.u;
      libyuv::SplitUVPlane(uv, pairStride, first, d.strideUV, second, d.strideUV, d.strideUV, d.chromaHeight);
      return true;
    }
    default:
      return false;
  }
}

// Scaling into I420: libyuv where it has a route, else swscale.
bool ScaleToI420(int sw, int sh, uint32_t srcFormat, const uint8_t* src, int dw, int dh, uint8_t* dst,
                 int swsFlags) {
  // swsFlags matter only on the second route; libyuv's scaling is fixed to bilinear.
  return LibyuvScaleToI420(sw, sh, srcFormat, src, dw, dh, dst) ||
         convertPictureSws(sw, sh, srcFormat, src, dw, dh, MEDIA_PIXFMT_YUV420, dst, swsFlags);
}

// Compressed data has no fixed planes, so the size and layout arithmetic here cannot describe it.
bool Compressed(uint32_t format) { return format == MEDIA_PIXFMT_MJPG || format == MEDIA_PIXFMT_H264; }

}  // namespace

// Uses alignment 1, the same layout as I420Layout: 5 x 3 in I420 gives 27. Unknown formats and
// unusable sizes give a negative error, so callers test the result before casting it to unsigned.
int32_t DOMU_GetPictureSize(uint32_t format, int width, int height) {
  const AVPixelFormat f = toAVPixelFormat(format);
  if (f == AV_PIX_FMT_NONE || !UsableSize(width, height)) return AVERROR(EINVAL);
  return av_image_get_buffer_size(f, width, height, 1);
}

// On entry *size is the capacity of dst, on success it becomes the number of bytes used, and on
// failure it keeps its value. dst may already be partly written when 0 is returned, since a route
// can fail after it has started.
int32_t DOMU_ConvertPicture(int srcWidth, int srcHeight, uint32_t srcFormat, const uint8_t* src, int dstWidth,
                            int dstHeight, uint32_t dstFormat, uint8_t* dst, uint32_t* size) {
  if (!src || !dst || !size || !UsableSize(srcWidth, srcHeight) || !UsableSize(dstWidth, dstHeight)) return 0;
  if (Compressed(srcFormat) || Compressed(dstFormat)) return 0;
  const int32_t need = DOMU_GetPictureSize(dstFormat, dstWidth, dstHeight);
  if (need <= 0 || DOMU_GetPictureSize(srcFormat, srcWidth, srcHeight) <= 0 || *size < static_cast<uint32_t>(need)) {
    return 0;
  }

  // With I420 on one side a single libyuv call is enough. When neither that nor the fallback
  // works, control drops to the swscale section below instead of returning.
  if (srcWidth == dstWidth && srcHeight == dstHeight &&
      (srcFormat == MEDIA_PIXFMT_YUV420 || dstFormat == MEDIA_PIXFMT_YUV420)) {
    bool done = false;
    if (dstFormat == MEDIA_PIXFMT_YUV420) {
      done = LibyuvToI420(srcWidth, srcHeight, srcFormat, src, dst) ||
             FallbackToI420(srcWidth, srcHeight, srcFormat, src, dst);
    } else {
      done = LibyuvFromI420(srcWidth, srcHeight, src, dstFormat, dst);
    }
    if (done) {
      *size = static_cast<uint32_t>(need);
      return 1;
    }
  } else if (srcWidth == dstWidth && srcHeight == dstHeight &&
             LibyuvThroughI420(srcWidth, srcHeight, srcFormat, src, dstFormat, dst)) {
    *size = static_cast<uint32_t>(need);
    return 1;
  }
  // Reached when the sizes differ or when no same-size route succeeded.
  bool done = false;
  if (!sws_isSupportedInput(toAVPixelFormat(srcFormat))) {
    // Formats swscale cannot read (NV16) go through a same-size I420 picture.
    std::vector<uint8_t> i420;
    i420.resize(static_cast<size_t>(DOMU_GetPictureSize(MEDIA_PIXFMT_YUV420, srcWidth, srcHeight)));
    // Converts at the source size first and scales second. An I420 target can then still use
    // libyuv's scaler, while other targets need swscale for the last step.
    done = LibyuvToI420(srcWidth, srcHeight, srcFormat, src, i420.data()) &&
           (dstFormat == MEDIA_PIXFMT_YUV420
                ? ScaleToI420(srcWidth, srcHeight, MEDIA_PIXFMT_YUV420, i420.data(), dstWidth, dstHeight, dst,
                              SWS_BILINEAR)
                : convertPictureSws(srcWidth, srcHeight, MEDIA_PIXFMT_YUV420, i420.data(), dstWidth, dstHeight,
                                    dstFormat, dst, SWS_BILINEAR));
  } else if (dstFormat == MEDIA_PIXFMT_YUV420) {
    done = ScaleToI420(srcWidth, srcHeight, srcFormat, src, dstWidth, dstHeight, dst, SWS_BILINEAR);
  } else {
    done = convertPictureSws(srcWidth, srcHeight, srcFormat, src, dstWidth, dstHeight, dstFormat, dst, SWS_BILINEAR);
  }
  if (!done) return 0;
  *size = static_cast<uint32_t>(need);
  return 1;
}

// There is no capacity argument: dst has to hold as many bytes as the I420 source, which also
// suffices after a quarter turn.
int32_t DOMU_RotatePicture(int width, int height, const uint8_t* src, uint8_t* dst, uint32_t flags) {
  if (!src || !dst || !UsableSize(width, height)) return 0;
  libyuv::RotationMode mode = libyuv::kRotate0;
  // One rotation is applied, and with several bits set the lowest wins: 0x4 | 0x10 turns by 90
  // degrees.
  if (flags & 0x4) mode = libyuv::kRotate90;
  else if (flags & 0x8) mode = libyuv::kRotate180;
  else if (flags & 0x10) mode = libyuv::kRotate270;
  const bool mirror = flags & 0x2;
  // Mirroring outranks flipping, so 0x3 only mirrors.
  const bool flip = !mirror && (flags & 0x1);
  const bool rotate = mode != libyuv::kRotate0;
  if (!rotate && !mirror && !flip) return TransformI420(width, height, src, dst, flags);

  const bool quarter = mode == libyuv::kRotate90 || mode == libyuv::kRotate270;
  // A quarter turn exchanges the sides: 640 x 480 becomes 480 x 640, and the target layout has to
  // follow.
  const int rw = quarter ? height : width;
  const int rh = quarter ? width : height;
  const I420 s = I420Layout(src, width, height);
  const I420 d = I420Layout(dst, rw, rh);

  // Writes from into d, either mirrored left to right or flipped. w and h are the sides of from,
  // thus the rotated ones when a rotation came first.
  auto mirrorInto = [&](const I420& from, int w, int h) {
    if (mirror) {
      return libyuv::I420Mirror(from.y, from.strideY, from.u, from.strideUV, from.v, from.strideUV, d.y, d.strideY, d.u,
                                d.strideUV, d.v, d.strideUV, w, h) == 0;
    }
    // libyuv takes a negative height as a request to read the source from its last row upwards,
    // which turns the plain copy into a vertical flip.
    return libyuv::I420Copy(from.y, from.strideY, from.u, from.strideUV, from.v, from.strideUV, d.y, d.strideY, d.u,
                            d.strideUV, d.v, d.strideUV, w, -h) == 0;
  };

  bool ok = false;
  if (rotate && !mirror && !flip) {
    ok = libyuv::I420Rotate(s.y, s.strideY, s.u, s.strideUV, s.v, s.strideUV, d.y, d.strideY, d.u, d.strideUV, d.v,
                            d.strideUV, width, height, mode) == 0;
  } else if (!rotate) {
    ok = mirrorInto(s, width, height);
  } else {
    // Rotation comes first and the mirror or flip works on its result; the other order would give
    // a different picture for quarter turns. The byte count of the unrotated sides fits the
    // rotated layout as well: 5 x 3 and 3 x 5 both take 27.
    const int32_t bytes = DOMU_GetPictureSize(MEDIA_PIXFMT_YUV420, width, height);
    std::unique_ptr<uint8_t[]> tmp(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
    if (!tmp) return 0;
    const I420 t = I420Layout(tmp.get(), rw, rh);
    if (libyuv::I420Rotate(s.y, s.strideY, s.u, s.strideUV, s.v, s.strideUV, t.y, t.strideY, t.u, t.strideUV, t.v,
                           t.strideUV, width, height, mode) != 0) {
      return 0;
    }
    ok = mirrorInto(t, rw, rh);
  }
  // If the last libyuv step fails, TransformI420 starts again from the untouched source with the
  // same flags.
  if (!ok) return TransformI420(width, height, src, dst, flags);
  return 1;
}

int32_t DOMU_ComposePicture(int dstWidth, int dstHeight, uint32_t dstFormat, uint8_t* dst, int srcWidth,
                            int srcHeight, uint32_t srcFormat, const uint8_t* src, int32_t x, int32_t y,
                            uint32_t placedWidth, uint32_t placedHeight, uint32_t colour, uint32_t flags) {
  if (dstFormat != MEDIA_PIXFMT_YUV420 || srcFormat != MEDIA_PIXFMT_YUV420 || !dst || !src) return 0;
  if (!UsableSize(dstWidth, dstHeight) || !UsableSize(srcWidth, srcHeight) || placedWidth == 0 ||
      placedHeight == 0 || placedWidth > MEDIA_MAX_PICTURE_DIMENSION || placedHeight > MEDIA_MAX_PICTURE_DIMENSION) {
    return 0;
  }
  // The casts rely on the range check above, which bounds both values by
  // MEDIA_MAX_PICTURE_DIMENSION.
  const int pw = static_cast<int>(placedWidth);
  const int ph = static_cast<int>(placedHeight);

  // Declared outside the block because picture may point into it until the last loop ends.
  std::vector<uint8_t> scaled;
  const uint8_t* picture = src;
  if (pw != srcWidth || ph != srcHeight) {
    scaled.resize(static_cast<size_t>(DOMU_GetPictureSize(MEDIA_PIXFMT_YUV420, pw, ph)));
    // The fast bilinear flag takes effect only if libyuv refuses and swscale does the scaling.
    if (!ScaleToI420(srcWidth, srcHeight, MEDIA_PIXFMT_YUV420, src, pw, ph, scaled.data(), SWS_FAST_BILINEAR)) {
      return 0;
    }
    picture = scaled.data();
  }

  // Top-left corner rounded down to even, so that chroma lines up.
  const int64_t x0 = static_cast<int64_t>(x) & ~int64_t{1};
  // Clearing the lowest bit rounds towards minus infinity, so 5 becomes 4 and -3 becomes -4.
  const int64_t y0 = static_cast<int64_t>(y) & ~int64_t{1};
  const bool border = flags & DOMU_COMPOSE_BORDER;
  // The colour carries red in its lowest byte, then green, then blue.
  const int r = static_cast<int>(colour & 0xFF);
  const int g = static_cast<int>((colour >> 8) & 0xFF);
  const int b = static_cast<int>((colour >> 16) & 0xFF);
  // The weights add up to 1024, so white gives (1024 * 255 + 512) >> 10 = 255 and black gives 0.
  const uint8_t borderY = static_cast<uint8_t>(((306 * r + 601 * g + 117 * b + 512) >> 10) & 0xFF);
  // The weights cancel for greys, which leaves 128. Rounding with 511 keeps the top value in
  // range: pure blue gives (130560 + 511) >> 10 = 127 and so 255, where 512 would give 256, which
  // the mask turns into 0.
  const int cb = (((512 * b - 339 * g - 173 * r + 511) >> 10) + 128) & 0xFF;
  const int cr = (((512 * r - 429 * g - 83 * b + 511) >> 10) + 128) & 0xFF;

  const I420 p = I420Layout(picture, pw, ph);
  const I420 d = I420Layout(dst, dstWidth, dstHeight);

  // Luma, clipped to the target.
  const int rowFrom = static_cast<int>(std::max<int64_t>(0, -y0));
  const int rowTo = static_cast<int>(std::min<int64_t>(ph, dstHeight - y0));
  const int colFrom = static_cast<int>(std::max<int64_t>(0, -x0));
  const int colTo = static_cast<int>(std::min<int64_t>(pw, dstWidth - x0));
  for (int row = rowFrom; row < rowTo; ++row) {
    uint8_t* out = d.y + static_cast<size_t>(y0 + row) * d.strideY;
    const uint8_t* in = p.y + static_cast<size_t>(row) * p.strideY;
    for (int col = colFrom; col < colTo; ++col) {
      // The border is tested against the placed picture, not the clipped part, so a side that lies
      // outside the target is not redrawn at the target's edge.
      const bool edge = border && (row == 0 || row == ph - 1 || col == 0 || col == pw - 1);
      out[static_cast<size_t>(x0 + col)] = edge ? borderY : in[col];
    }
  }

  // Chroma at half resolution; a sample whose 2 x 2 block touches the border
  // ring mixes one part border colour with four parts picture.
  const int pcw = p.strideUV;
  const int pch = p.chromaHeight;
  // x0 and y0 are even, so the halves are exact for negative values too: -4 gives -2. An odd
  // corner such as -3 would be cut towards zero and shift the chroma against the luma.
  const int64_t cx0 = x0 / 2;
  const int64_t cy0 = y0 / 2;
  const int crFrom = static_cast<int>(std::max<int64_t>(0, -cy0));
  // Clips against the chroma planes' own sides, which are rounded up for odd targets.
  const int crTo = static_cast<int>(std::min<int64_t>(pch, d.chromaHeight - cy0));
  const int ccFrom = static_cast<int>(std::max<int64_t>(0, -cx0));
  const int ccTo = static_cast<int>(std::min<int64_t>(pcw, d.strideUV - cx0));
  for (int row = crFrom; row < crTo; ++row) {
    const size_t outRow = static_cast<size_t>(cy0 + row) * d.strideUV;
    const size_t inRow = static_cast<size_t>(row) * p.strideUV;
    for (int col = ccFrom; col < ccTo; ++col) {
      const size_t o = outRow + static_cast<size_t>(cx0 + col);
      const size_t i = inRow + static_cast<size_t>(col);
      // Chroma row n covers luma rows 2n and 2n + 1. For ph = 6 the last border row is 5, reached
      // by chroma row 2; for ph = 5 it is row 4, again reached by chroma row 2, while row 1 stays
      // plain.
      const bool edge = border && (row == 0 || 2 * row + 1 >= ph - 1 || col == 0 || 2 * col + 1 >= pw - 1);
      if (edge) {
        // A weighted mean cannot leave the byte range, so no clamping is needed: cb 255 over a
        // sample of 128 gives (255 + 512) / 5 = 153.
        d.u[o] = static_cast<uint8_t>((cb + 4 * p.u[i]) / 5);
        d.v[o] = static_cast<uint8_t>((cr + 4 * p.v[i]) / 5);
      } else {
        d.u[o] = p.u[i];
        d.v[o] = p.v[i];
      }
    }
  }
  return 1;
}
