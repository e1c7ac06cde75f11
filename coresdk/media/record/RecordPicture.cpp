/*
 * Resizes I420 pictures for recording. The two fitting functions refuse any size for which
 * I420PictureSize gives 0, then choose a route by clip mode: crop and scale, place centred, scale
 * and centre, or plain scale. The caller's scratch vector holds the picture between two steps, so
 * it must not be the storage behind src or dst.
 */
#include "coresdk/media/record/RecordPicture.h"

#include <algorithm>
#include <cstring>

#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/media/PictureUtils.h"

void FillBlackI420(uint8_t* picture, int width, int height) {
  const size_t luma = static_cast<size_t>(width) * height;
  std::memset(picture, 0, luma);
  // The two chroma planes together take half the luma size: 640x480 has 307200 luma bytes and
  // 153600 chroma bytes.
  std::memset(picture + luma, 128, luma / 2);
}

bool ScaleI420(const uint8_t* src, int srcWidth, int srcHeight, uint8_t* dst, int dstWidth, int dstHeight) {
  const size_t need = I420PictureSize(dstWidth, dstHeight);
  if (need == 0 || I420PictureSize(srcWidth, srcHeight) == 0) return false;
  if (srcWidth == dstWidth && srcHeight == dstHeight) {
    // memmove lets src and dst overlap or be the same buffer.
    std::memmove(dst, src, need);
    return true;
  }
  uint32_t size = static_cast<uint32_t>(need);
  return DOMU_ConvertPicture(srcWidth, srcHeight, MEDIA_PIXFMT_YUV420, src, dstWidth, dstHeight, MEDIA_PIXFMT_YUV420,
                             dst, &size) == 1;
}

namespace {

bool CropAndScale(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh, std::vector<uint8_t>& scratch) {
  scratch.resize(I420PictureSize(sw, sh));
  int cw = 0, ch = 0;
  if (CropI420Centred(sw, sh, src, &cw, &ch, scratch.data()) != 1 || cw == 0 || ch == 0) {
    // A refused or empty crop falls back to scaling the whole picture, so the frame is not lost.
    return ScaleI420(src, sw, sh, dst, dw, dh);
  }
  return ScaleI420(scratch.data(), cw, ch, dst, dw, dh);
}

bool ScaleAndCentre(const uint8_t* src, int sw, int sh, int fw, int fh, uint8_t* dst, int dw, int dh,
                    std::vector<uint8_t>& scratch) {
  // Even sides suit the half-size chroma planes, and the clamp keeps the picture inside the
  // target.
  fw = std::clamp(fw & ~1, 2, dw);
  fh = std::clamp(fh & ~1, 2, dh);
  scratch.resize(I420PictureSize(fw, fh));
  if (scratch.empty() || !ScaleI420(src, sw, sh, scratch.data(), fw, fh)) return false;
  return PlaceI420Centred(scratch.data(), fw, fh, dst, dw, dh, 1) == 1;
}

}  // namespace

bool FitPictureByClipMode(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh, uint32_t clipMode,
                          std::vector<uint8_t>& scratch) {
  if (I420PictureSize(sw, sh) == 0 || I420PictureSize(dw, dh) == 0) return false;
  if (sw == dw && sh == dh) {
    std::memmove(dst, src, I420PictureSize(dw, dh));
    return true;
  }
  switch (clipMode) {
    case 0:
      return CropAndScale(src, sw, sh, dst, dw, dh, scratch);
    case 1:
      return PlaceI420Centred(src, sw, sh, dst, dw, dh, 1) == 1;
    case 2: {
      int fw = dw;
      // For 640x480 into 1280x720 this gives 960, which is too high, so fh becomes 720 and fw 960.
      // The 64-bit product cannot overflow.
      int fh = static_cast<int>(static_cast<int64_t>(dw) * sh / sw);
      if (fh > dh) {
        fh = dh;
        fw = static_cast<int>(static_cast<int64_t>(dh) * sw / sh);
      }
      fw = (fw + 2) & ~3;
      fh = (fh + 2) & ~3;
      // Rounding can lift a side to the target or past it; with both there, no border is left to
      // paint.
      if (fw >= dw && fh >= dh) return ScaleI420(src, sw, sh, dst, dw, dh);
      return ScaleAndCentre(src, sw, sh, fw, fh, dst, dw, dh, scratch);
    }
    default:
      return ScaleI420(src, sw, sh, dst, dw, dh);
  }
}

bool FitTurnedPicture(const uint8_t* src, int sw, int sh, uint8_t* dst, int dw, int dh, uint32_t clipMode,
                      std::vector<uint8_t>& scratch) {
  if (I420PictureSize(sw, sh) == 0 || I420PictureSize(dw, dh) == 0) return false;
  switch (clipMode) {
    case 3:
      return ScaleI420(src, sw, sh, dst, dw, dh);
    case 2:
      // A 720x1280 picture for a 1280x720 target gets width 405, which ScaleAndCentre makes 404.
      return ScaleAndCentre(src, sw, sh, static_cast<int>(static_cast<int64_t>(dh) * sw / sh), dh, dst, dw, dh,
                            scratch);
    case 1:
      return PlaceI420Centred(src, sw, sh, dst, dw, dh, 1) == 1;
    default:
      return CropAndScale(src, sw, sh, dst, dw, dh, scratch);
  }
}
