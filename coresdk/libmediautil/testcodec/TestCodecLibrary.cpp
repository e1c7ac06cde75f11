// A small outside codec library for the loader's tests: one codec of each
// kind. Variants: a declared kind without its process function, a failing
// codec info for the audio decoder, a failing library info.
#include <cstdio>
#include <cstring>

#include "coresdk/libmediautil/MediaUtil.h"

// C linkage keeps the names unmangled so that they can be looked up by name, and default
// visibility exports them even in a build that hides symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// Both counters belong to the caller and must outlive the library's use of them; while they are
// null, nothing is counted.
int* g_releaseCounter = nullptr;
int* g_closeCounter = nullptr;
// Only its address matters: it serves all contexts as a non-null mark for "open" and is never
// freed.
int g_state = 0;
}  // namespace

EXPORT void TestCodec_SetCounters(int* releases, int* closes) {
  g_releaseCounter = releases;
  g_closeCounter = closes;
}

EXPORT int MediaCodec_GetLibraryInfo(uint32_t* kinds, uint32_t* major, uint32_t* minor, char* build, int size) {
#ifdef TESTCODEC_FAIL_INFO
  (void)kinds, (void)major, (void)minor, (void)build, (void)size;
  // Any non-zero value is a failure here, and the output arguments stay unwritten.
  return 3;
#else
  *kinds = DOMU_CODEC_AUDIO_ENCODER | DOMU_CODEC_AUDIO_DECODER | DOMU_CODEC_VIDEO_ENCODER | DOMU_CODEC_VIDEO_DECODER |
           DOMU_CODEC_CAP_NV21_INPUT | DOMU_CODEC_CAP_HARDWARE | DOMU_CODEC_CAP_DECODER_A;
  *major = 2;
  *minor = 7;
  // snprintf cuts the text to size and terminates it, so a short buffer is not overrun.
  std::snprintf(build, static_cast<size_t>(size), "test build");
  return 0;
#endif
}

EXPORT int MediaCodec_GetCodecInfo(uint32_t kind, uint32_t* codecId, char* name, int size) {
  const size_t n = static_cast<size_t>(size);
  switch (kind) {
    case DOMU_CODEC_AUDIO_ENCODER:
      *codecId = 19;
      std::snprintf(name, n, "Test Audio Encoder");
      return 0;
    case DOMU_CODEC_AUDIO_DECODER:
#ifdef TESTCODEC_FAIL_KIND
      // The library info still announces this kind, so one codec fails while the other three can
      // be described.
      return -1;
#else
      *codecId = 19;
      std::snprintf(name, n, "Test Audio Decoder");
      return 0;
#endif
    case DOMU_CODEC_VIDEO_ENCODER:
      *codecId = 5;
      std::snprintf(name, n, "Test Video Encoder");
      return 0;
    case DOMU_CODEC_VIDEO_DECODER:
      *codecId = 5;
      std::snprintf(name, n, "Test Video Decoder");
      return 0;
    // Reached by capability bits and by several kinds combined, since each case matches a single
    // kind.
    default:
      return -1;
  }
}

EXPORT void MediaCodec_Release(void) {
  if (g_releaseCounter) ++*g_releaseCounter;
}

EXPORT int MediaCodec_AudioCodec_InitEncoder(DOMU_CODEC_CONTEXT* ctx) {
  ctx->dwFrameSize = 160;
  ctx->lpCodecState = &g_state;
  return 0;
}

// Codes one frame as its first byte repeated four times.
EXPORT int MediaCodec_AudioCodec_Encode(DOMU_CODEC_CONTEXT* ctx, DOMU_PCM_RECORD* in, DOMU_FRAME_RECORD* out) {
  // out->dwSize is the room on entry and the length on return; the dwLength test protects the read
  // of the first byte.
  if (!ctx->lpCodecState || out->dwSize < 4 || in->dwLength == 0) return -1;
  std::memset(out->lpData, in->lpData[0], 4);
  out->dwSize = 4;
  return 0;
}

EXPORT int MediaCodec_AudioCodec_CloseEncoder(DOMU_CODEC_CONTEXT* ctx) {
  // Counts only a context that is still open; clearing the pointer afterwards keeps a second close
  // from counting again.
  if (ctx->lpCodecState && g_closeCounter) ++*g_closeCounter;
  ctx->lpCodecState = nullptr;
  return 0;
}

EXPORT int MediaCodec_AudioCodec_InitDecoder(DOMU_CODEC_CONTEXT* ctx) {
  ctx->dwFrameSize = 160;
  ctx->lpCodecState = &g_state;
  return 0;
}

EXPORT int MediaCodec_AudioCodec_Decode(DOMU_CODEC_CONTEXT* ctx, DOMU_FRAME_RECORD* in, DOMU_PCM_RECORD* out) {
  // Two bytes per sample: 160 frames in stereo need 160 x 2 x 2 = 640 bytes.
  const uint32_t bytes = ctx->dwFrameSize * ctx->dwChannels * 2;
  if (in->dwSize == 0 || out->dwLength < bytes) return -1;
  // Fills bytes, not samples, so a packet byte of 1 decodes to samples of 257 (0x0101).
  std::memset(out->lpData, in->lpData[0], bytes);
  out->dwLength = bytes;
  return 0;
}

EXPORT int MediaCodec_AudioCodec_CloseDecoder(DOMU_CODEC_CONTEXT* ctx) {
  if (ctx->lpCodecState && g_closeCounter) ++*g_closeCounter;
  ctx->lpCodecState = nullptr;
  return 0;
}

EXPORT int MediaCodec_VideoCodec_InitEncoder(DOMU_CODEC_CONTEXT* ctx) {
  ctx->lpCodecState = &g_state;
  return 0;
}

EXPORT int MediaCodec_VideoCodec_Encode(DOMU_CODEC_CONTEXT*, DOMU_FRAME_RECORD*, DOMU_FRAME_RECORD* out) {
  if (out->dwSize < 1) return -1;
  // The picture is ignored; a fixed byte lets a test recognise this encoder's output.
  out->lpData[0] = 0x42;
  out->dwSize = 1;
  return 0;
}

EXPORT int MediaCodec_VideoCodec_CloseEncoder(DOMU_CODEC_CONTEXT* ctx) {
  if (ctx->lpCodecState && g_closeCounter) ++*g_closeCounter;
  ctx->lpCodecState = nullptr;
  return 0;
}

EXPORT int MediaCodec_VideoCodec_InitDecoder(DOMU_CODEC_CONTEXT* ctx) {
  ctx->lpCodecState = &g_state;
  return 0;
}

#ifndef TESTCODEC_MISSING_EXPORT
// Gives a grey I420 picture of the context's size.
EXPORT int MediaCodec_VideoCodec_Decode(DOMU_CODEC_CONTEXT* ctx, DOMU_FRAME_RECORD*, DOMU_FRAME_RECORD* out) {
  const uint32_t bytes = ctx->dwWidth * ctx->dwHeight * 3 / 2;
  if (out->dwSize < bytes) return -1;
  // 128 in all three planes is mid-grey, because 128 is neutral for chroma.
  std::memset(out->lpData, 128, bytes);
  out->dwSize = bytes;
  ctx->dwDecodedWidth = ctx->dwWidth;
  ctx->dwDecodedHeight = ctx->dwHeight;
  return 0;
}
#endif

EXPORT int MediaCodec_VideoCodec_CloseDecoder(DOMU_CODEC_CONTEXT* ctx) {
  // All four close functions share one counter, so it shows the total and not which codec was
  // closed.
  if (ctx->lpCodecState && g_closeCounter) ++*g_closeCounter;
  ctx->lpCodecState = nullptr;
  return 0;
}
