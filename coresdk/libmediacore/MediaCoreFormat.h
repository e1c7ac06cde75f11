// Records exchanged with the media core: packed, little-endian, each beginning with
// its own size.
#pragma once

#include <cstdint>

#pragma pack(push, 1)

// Event 1, audio capture opened: the format the device really delivers.
struct DOMC_AUDIO_FORMAT {
  uint32_t cbSize;        // 32
  int32_t iDeviceState;   // 0 opened, -1 not opened
  uint32_t dwChannels;
  uint32_t dwSampleRate;
  uint32_t dwBitsPerSample;
  uint32_t dwCaptureSlot;  // always 0
  uint32_t dwReserved[2];
};

// Event 2, playback opened.
struct DOMC_PLAYBACK_FORMAT {
  uint32_t cbSize;  // 32
  uint32_t dwDeviceIndex;
  uint32_t dwChannels;
  uint32_t dwSampleRate;
  uint32_t dwBitsPerSample;
  uint32_t dwReserved[3];
};

// Event 3, camera opened.
struct DOMC_VIDEO_FORMAT {
  uint32_t cbSize;  // 36
  int32_t iDeviceId;
  uint32_t dwWidth;
  uint32_t dwHeight;
  uint32_t dwFps;
  int32_t iPixelFormat;  // 100, 106, 1, 103 or -1
  uint32_t dwFrameBytes;  // 0 here
  uint32_t dwSlot;        // 0..8
  uint32_t dwReserved;
};

// Option 20: where the local preview goes. Only the view handle is used here.
struct DOMC_VIDEO_VIEW {
  uint32_t cbSize;  // at least 32
  uint64_t hView;
  int32_t iLeft;
  int32_t iTop;
  int32_t iRight;
  int32_t iBottom;
  uint32_t dwReserved;
};

// DOMC_OpenDevice.
struct DOMC_DEVICE_PARAM {
  uint32_t cbSize;
  int32_t iDeviceIndex;  // -1: pick a free camera
  uint32_t dwWidthOrChannels;
  uint32_t dwHeightOrSampleRate;
  uint32_t dwFpsOrBits;
  uint32_t dwPixelFormat;  // video; 0 for audio
  uint32_t dwAudioFlags;   // playback flags
  uint32_t dwSlotOrFrameSamples;
  uint32_t dwVideoFlags;
};

#pragma pack(pop)

static_assert(sizeof(DOMC_AUDIO_FORMAT) == 32);
static_assert(sizeof(DOMC_PLAYBACK_FORMAT) == 32);
static_assert(sizeof(DOMC_VIDEO_FORMAT) == 36);
static_assert(sizeof(DOMC_VIDEO_VIEW) == 32);
static_assert(sizeof(DOMC_DEVICE_PARAM) == 36);
