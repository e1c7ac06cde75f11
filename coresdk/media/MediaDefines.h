// Media pixel formats, media codec ids and the two packed frame-description
// records handed to the application, the recorder and the callback delivery.
#pragma once

#include <cstddef>
#include <cstdint>

// Media pixel formats (u32 codes shared by every media component).
constexpr uint32_t MEDIA_PIXFMT_RGB24 = 0;
constexpr uint32_t MEDIA_PIXFMT_RGB32 = 1;
constexpr uint32_t MEDIA_PIXFMT_RGB565 = 2;
constexpr uint32_t MEDIA_PIXFMT_RGB555 = 3;
constexpr uint32_t MEDIA_PIXFMT_YUV420 = 100;  // planar I420: Y, then U, then V
constexpr uint32_t MEDIA_PIXFMT_YUY2 = 101;
constexpr uint32_t MEDIA_PIXFMT_YV12 = 102;
constexpr uint32_t MEDIA_PIXFMT_UYVY = 103;
constexpr uint32_t MEDIA_PIXFMT_YUYV422P = 104;
constexpr uint32_t MEDIA_PIXFMT_YUV411 = 105;
constexpr uint32_t MEDIA_PIXFMT_NV12 = 106;
constexpr uint32_t MEDIA_PIXFMT_NV21 = 107;
constexpr uint32_t MEDIA_PIXFMT_NV16 = 108;
constexpr uint32_t MEDIA_PIXFMT_MJPG = 200;
constexpr uint32_t MEDIA_PIXFMT_H264 = 201;

// Media codec ids. A video id v (1..6) is bit v-1 of a video codec mask; an
// audio id a (10..21) is bit a+6 of an audio codec mask.
constexpr uint32_t MEDIA_CODEC_H264 = 1;
constexpr uint32_t MEDIA_CODEC_MJPEG = 2;
constexpr uint32_t MEDIA_CODEC_VP8 = 3;
constexpr uint32_t MEDIA_CODEC_WMV2 = 4;
constexpr uint32_t MEDIA_CODEC_VP9 = 6;
constexpr uint32_t MEDIA_CODEC_AMRNB = 10;
constexpr uint32_t MEDIA_CODEC_AMRWB = 11;
constexpr uint32_t MEDIA_CODEC_MP3 = 12;
constexpr uint32_t MEDIA_CODEC_AAC = 13;
constexpr uint32_t MEDIA_CODEC_MP2 = 14;
constexpr uint32_t MEDIA_CODEC_CELT = 15;
constexpr uint32_t MEDIA_CODEC_WMAV2 = 17;
constexpr uint32_t MEDIA_CODEC_G729 = 18;
constexpr uint32_t MEDIA_CODEC_G711A = 20;
constexpr uint32_t MEDIA_CODEC_OPUS = 21;

// Largest picture side any media component accepts. Sizes come from remote
// stream formats, so everything above this is refused.
constexpr uint32_t MEDIA_MAX_PICTURE_DIMENSION = 8192;

#pragma pack(push, 1)

// The published Windows bitmap information header, little-endian.
struct BITMAPINFOHEADER {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};

// The published Windows wave format record, little-endian.
struct WAVEFORMATEX {
  uint16_t wFormatTag;
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};

#pragma pack(pop)

static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biPlanes) == 12);
static_assert(offsetof(BITMAPINFOHEADER, biCompression) == 16);
static_assert(offsetof(BITMAPINFOHEADER, biSizeImage) == 20);
static_assert(offsetof(BITMAPINFOHEADER, biClrImportant) == 36);
static_assert(sizeof(WAVEFORMATEX) == 18);
static_assert(offsetof(WAVEFORMATEX, nSamplesPerSec) == 4);
static_assert(offsetof(WAVEFORMATEX, nBlockAlign) == 12);
static_assert(offsetof(WAVEFORMATEX, cbSize) == 16);

// Four ASCII characters as a little-endian u32 ("I420", "YUY2", "H264").
constexpr uint32_t MediaFourCC(char a, char b, char c, char d) {
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) | (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}
