/*
 * Describes media formats from lookup tables, matches audio codecs to PCM layouts and processes
 * 16-bit samples. Frame sizes and bitmap headers both start from the pixel format table but use
 * different bit columns of it. Most functions depend on their arguments alone; the limiting mix
 * also carries a gain index from one call to the next in a process-wide atomic.
 */
#include "coresdk/media/MediaUtils.h"

#include <algorithm>
#include <atomic>

namespace {

// bitsPerPixel drives GetFrameSize, while bitCount goes into the bitmap header and its image size.
// The two differ for some formats: NV12 has 12 and 24.
struct PixelFormatInfo {
  uint32_t code;
  const char* name;
  uint32_t bitsPerPixel;  // 0: compressed, no frame size
  uint16_t planes;
  uint16_t bitCount;
  uint32_t compression;
};

constexpr PixelFormatInfo kPixelFormats[] = {
    {MEDIA_PIXFMT_RGB24, "RGB24", 24, 1, 24, 0},
    {MEDIA_PIXFMT_RGB32, "RGB32", 32, 1, 32, 0},
    {MEDIA_PIXFMT_RGB565, "RGB565", 16, 1, 16, 3},
    {MEDIA_PIXFMT_RGB555, "RGB555", 16, 1, 16, 0},
    {MEDIA_PIXFMT_YUV420, "YUV420", 12, 3, 12, MediaFourCC('I', '4', '2', '0')},
    {MEDIA_PIXFMT_YUY2, "YUY2", 16, 3, 16, MediaFourCC('Y', 'U', 'Y', '2')},
    {MEDIA_PIXFMT_YV12, "YV12", 12, 1, 24, 0},
    {MEDIA_PIXFMT_UYVY, "UYVY", 16, 1, 24, 0},
    {MEDIA_PIXFMT_YUYV422P, "YUYV422P", 16, 1, 24, 0},
    {MEDIA_PIXFMT_YUV411, "YUV411", 12, 1, 24, 0},
    {MEDIA_PIXFMT_NV12, "NV12", 12, 1, 24, 0},
    {MEDIA_PIXFMT_NV21, "NV21", 12, 1, 24, 0},
    {MEDIA_PIXFMT_NV16, "NV16", 16, 1, 24, 0},
    {MEDIA_PIXFMT_MJPG, "MJPG", 0, 1, 24, 0},
    {MEDIA_PIXFMT_H264, "H264", 0, 1, 16, MediaFourCC('H', '2', '6', '4')},
};

const PixelFormatInfo* FindPixelFormat(uint32_t code) {
  for (const auto& info : kPixelFormats) {
    if (info.code == code) return &info;
  }
  return nullptr;
}

bool UsableSide(int side) { return side > 0 && static_cast<uint32_t>(side) <= MEDIA_MAX_PICTURE_DIMENSION; }

struct MaskPreference {
  uint32_t bit;
  uint32_t id;
};

// Order is priority, not bit order: the first entry whose bit is set wins, so mask 0x3 gives id 1
// and mask 0x11 gives id 5. Video entries come before audio ones.
constexpr MaskPreference kMaskPreference[] = {
    {0x10, 5},         {0x1, 1},          {0x20, 6},         {0x4, 3},        {0x8, 4},         {0x2, 2},
    {0x20000, 11},     {0x1000000, 18},   {0x10000, 10},     {0x200000, 15},  {0x8000000, 21},  {0x400000, 16},
    {0x80000, 13},     {0x800000, 17},    {0x100000, 14},    {0x40000, 12},   {0x4000000, 20},  {0x2000000, 19},
};

constexpr int kGainSteps = 16;
// Index 15 means gain 16/16, so mixing starts at unity.
std::atomic<int> g_mixGainIndex{kGainSteps - 1};

// v x gain[n] = v x (n + 1) / 16, truncated towards zero (exact in integers).
int64_t ScaleByGain(int64_t v, int n) { return v * (n + 1) / kGainSteps; }

bool FitsInt16(int64_t v) { return v >= -32768 && v <= 32767; }

}  // namespace

const char* GetPixelFormatName(uint32_t pixelFormat) {
  const PixelFormatInfo* info = FindPixelFormat(pixelFormat);
  return info ? info->name : "unknow format";
}

uint32_t GetFrameSize(uint32_t pixelFormat, int width, int height) {
  const PixelFormatInfo* info = FindPixelFormat(pixelFormat);
  if (!info || info->bitsPerPixel == 0 || !UsableSide(width) || !UsableSide(height)) return 0;
  // Multiplying before dividing keeps 12-bit formats right: 2 x 2 x 12 / 8 is 6 bytes.
  const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * info->bitsPerPixel / 8;
  return bytes > UINT32_MAX ? 0 : static_cast<uint32_t>(bytes);
}

void FillBitmapInfoHeader(uint32_t pixelFormat, int width, int height, BITMAPINFOHEADER* header) {
  if (!header) return;
  header->biSize = sizeof(BITMAPINFOHEADER);
  header->biWidth = width;
  header->biHeight = height;
  const PixelFormatInfo* info = FindPixelFormat(pixelFormat);
  // An unknown code leaves planes, bit count, compression and image size as the caller set them.
  if (!info) return;
  header->biPlanes = info->planes;
  header->biBitCount = info->bitCount;
  header->biCompression = info->compression;
  if (!UsableSide(width) || !UsableSide(height)) {
    header->biSizeImage = 0;
    return;
  }
  // Rows are padded to a multiple of 4 bytes: width 5 at 24 bits is 120 bits, which rounds up to 4
  // words or 16 bytes.
  const uint64_t rowBytes = (static_cast<uint64_t>(width) * info->bitCount + 31) / 32 * 4;
  const uint64_t image = rowBytes * static_cast<uint64_t>(height);
  header->biSizeImage = image > UINT32_MAX ? 0 : static_cast<uint32_t>(image);
}

void FillWaveFormatEx(int channels, int sampleRate, int bitsPerSample, WAVEFORMATEX* format) {
  if (!format) return;
  format->wFormatTag = 1;
  format->nChannels = static_cast<uint16_t>(channels);
  format->nSamplesPerSec = static_cast<uint32_t>(sampleRate);
  format->wBitsPerSample = static_cast<uint16_t>(bitsPerSample);
  format->nBlockAlign = static_cast<uint16_t>(channels * (bitsPerSample / 8));
  // Uses the block align set just above: 16-bit stereo at 44100 Hz gives 4 x 44100 = 176400.
  format->nAvgBytesPerSec = static_cast<uint32_t>(format->nBlockAlign) * static_cast<uint32_t>(sampleRate);
  format->cbSize = sizeof(WAVEFORMATEX);
}

uint32_t CodecIdFromMask(uint32_t mask) {
  for (const auto& pref : kMaskPreference) {
    if (mask & pref.bit) return pref.id;
  }
  return 0;
}

int CheckAudioCodecFormat(uint32_t codecId, int channels, int sampleRate, int bitsPerSample) {
  if (bitsPerSample != 16) return 0;
  switch (codecId) {
    case 10:
      return channels == 1 && sampleRate == 8000;
    case 11:
      return channels == 1 && sampleRate == 16000;
    case 13:
    case 15:
      return (channels == 1 || channels == 2) && sampleRate > 8000;
    case 16:
    case 18:
      return channels == 1 && (sampleRate == 8000 || sampleRate == 16000);
    default:
      return 0;
  }
}

uint32_t ChooseAudioCodec(int channels, int sampleRate, int bitsPerSample) {
  if (bitsPerSample != 16) return 0;
  if (channels == 1 && sampleRate == 8000) return 16;
  // Must come before the wider test below, which also accepts 16000 Hz mono. Stereo at 8000 Hz
  // matches no branch and gives 0.
  if (channels == 1 && sampleRate == 16000) return 11;
  if ((channels == 1 || channels == 2) && sampleRate > 8000) return 15;
  return 0;
}

uint32_t SnapAudioBitrate(uint32_t codecId, uint32_t bitrate) {
  if (codecId == MEDIA_CODEC_AMRWB) {
    static constexpr uint32_t kModes[] = {6600, 8850, 12650, 14250, 15850, 18250, 19850, 23050};
    for (uint32_t mode : kModes) {
      // Rounds up to the next mode, so 13000 becomes 14250; anything above 23050 ends at 23850.
      if (bitrate <= mode) return mode;
    }
    return 23850;
  }
  if (codecId == MEDIA_CODEC_AAC || codecId == MEDIA_CODEC_CELT) {
    return std::clamp<uint32_t>(bitrate, 24000, 96000);
  }
  return bitrate;
}

void ApplyGain16(int16_t* samples, size_t count, int gain) {
  gain = std::clamp(gain, -100, 100);
  if (gain == 0 || !samples) return;
  for (size_t i = 0; i < count; ++i) {
    // The product is taken in 64 bits and clamped afterwards: 20000 at gain 100 gives 40000,
    // stored as 32767.
    const int64_t v = static_cast<int64_t>(samples[i]) * (100 + gain) / 100;
    samples[i] = static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
  }
}

void MixLimitInt16(const int64_t* sums, size_t count, int16_t* out) {
  if (!sums || !out) return;
  // Sums far outside 16 bits clip the same way; bounding them keeps the
  // products below from overflowing.
  constexpr int64_t kSumBound = int64_t{1} << 40;
  // The loop works on a local copy and stores it once at the end, so the next call continues with
  // the gain reached here.
  int index = g_mixGainIndex.load(std::memory_order_relaxed);
  for (size_t k = 0; k < count; ++k) {
    const int64_t s = std::clamp(sums[k], -kSumBound, kSumBound);
    const int64_t v = ScaleByGain(s, index);
    if (FitsInt16(v)) {
      out[k] = static_cast<int16_t>(v);
      // Each sample that fits raises the gain by one step for the next sample, up to unity.
      if (index < kGainSteps - 1) ++index;
      continue;
    }
    int next = 0;
    // Looks for the largest gain that brings the already scaled v into range. From index 15, a sum
    // of 40000 gives 37500, 35000 and 33750, then fits as 32500 at index 12. If none fits, index 0
    // remains.
    for (int n = kGainSteps - 2; n >= 1; --n) {
      if (FitsInt16(ScaleByGain(v, n))) {
        next = n;
        break;
      }
    }
    index = next;
    // The clipping sample itself goes out at full scale; the lowered gain applies from the next
    // one.
    out[k] = s > 0 ? 32767 : -32768;
  }
  g_mixGainIndex.store(index, std::memory_order_relaxed);
}

int GetMixLimitGainIndex() { return g_mixGainIndex.load(std::memory_order_relaxed); }

void SetMixLimitGainIndex(int index) {
  // The clamp keeps the gain between 1/16 and 1.
  g_mixGainIndex.store(std::clamp(index, 0, kGainSteps - 1), std::memory_order_relaxed);
}
