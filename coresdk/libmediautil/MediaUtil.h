// The media util module's flat interface: start, release, callbacks, control,
// codec contexts, picture conversion and audio resampling, and the records and
// function types shared with codec plug-ins and outside codec libraries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coresdk/media/MediaDefines.h"

// ---------------------------------------------------------------------------
// Codec kinds (one bit per registry entry) and capability bits of video codecs.
constexpr uint32_t DOMU_CODEC_AUDIO_ENCODER = 0x1;
constexpr uint32_t DOMU_CODEC_AUDIO_DECODER = 0x2;
constexpr uint32_t DOMU_CODEC_VIDEO_ENCODER = 0x4;
constexpr uint32_t DOMU_CODEC_VIDEO_DECODER = 0x8;
constexpr uint32_t DOMU_CODEC_KIND_MASK = 0xF;

constexpr uint32_t DOMU_CODEC_CAP_NV21_INPUT = 0x100;  // video encoder fed NV21 instead of I420
constexpr uint32_t DOMU_CODEC_CAP_DECODER_A = 0x200;   // video decoder capability, queried by code 4
constexpr uint32_t DOMU_CODEC_CAP_DECODER_B = 0x400;   // video decoder capability, queried by code 5
constexpr uint32_t DOMU_CODEC_CAP_HARDWARE = 0x800;    // hardware video codec
constexpr uint32_t DOMU_CODEC_CAP_ENCODER_MASK = 0x900;
constexpr uint32_t DOMU_CODEC_CAP_DECODER_MASK = 0xE00;

// Codes of DOMU_MediaUtilControl.
constexpr uint32_t DOMU_CONTROL_LOAD_CODEC_LIBRARY = 1;  // buffer: absolute path text
constexpr uint32_t DOMU_CONTROL_LIST_CODECS = 2;
constexpr uint32_t DOMU_CONTROL_ENCODER_NV21_INPUT = 3;  // buffer: u32 flag, length: codec id
constexpr uint32_t DOMU_CONTROL_DECODER_CAP_A = 4;
constexpr uint32_t DOMU_CONTROL_DECODER_CAP_B = 5;
constexpr uint32_t DOMU_CONTROL_HARDWARE_ENCODER = 6;  // buffer: out u32 codec id
constexpr uint32_t DOMU_CONTROL_FFMPEG_LOG = 7;        // buffer: u32 on/off
constexpr uint32_t DOMU_CONTROL_GET_DECODED_WIDTH = 8;  // buffer: u32, length: context handle
constexpr uint32_t DOMU_CONTROL_GET_DECODED_HEIGHT = 9;
constexpr uint32_t DOMU_CONTROL_GET_WIDTH = 10;
constexpr uint32_t DOMU_CONTROL_GET_HEIGHT = 11;
constexpr uint32_t DOMU_CONTROL_SET_WIDTH = 12;
constexpr uint32_t DOMU_CONTROL_SET_HEIGHT = 13;

// Result codes of the module entries.
constexpr int32_t DOMU_OK = 0;
constexpr int32_t DOMU_ERR_NOT_INITIALISED = 2;
constexpr int32_t DOMU_ERR_NOT_SUPPORTED = 20;
constexpr int32_t DOMU_ERR_BAD_ARGUMENT = 21;

// Flags of DOMU_CODEC_CONTEXT::dwFlags.
constexpr uint32_t DOMU_CONTEXT_FLAG_RESTART = 0x1;    // restart the encoder's buffers before this frame
constexpr uint32_t DOMU_CONTEXT_FLAG_KEYFRAME = 0x2;   // this frame must be a key frame
constexpr uint32_t DOMU_CONTEXT_FLAG_FAST = 0x100;     // fast encoder profile

// Bit 0 of a frame record's flags: key frame.
constexpr uint32_t DOMU_FRAME_FLAG_KEY = 0x1;

// Init flags of DOMU_Init.
constexpr uint32_t DOMU_INIT_FFMPEG_LOG = 0x1;
constexpr uint32_t DOMU_INIT_FAST_ENCODER = 0x2;

#pragma pack(push, 1)

// Parameters of one open codec, handed to every plug-in call. 214 bytes,
// little-endian; also the record outside codec libraries receive.
struct DOMU_CODEC_CONTEXT {
  uint32_t dwSize;            // 214
  uint32_t dwCodecId;
  uint32_t dwFlags;           // DOMU_CONTEXT_FLAG_*
  uint8_t reserved1[50];
  void* lpCodecState;         // the plug-in's own state, set at open, cleared at close
  uint32_t dwChannels;
  uint32_t dwSampleRate;
  uint32_t dwBitsPerSample;
  uint32_t dwFrameSize;       // samples per channel, set by an audio plug-in at open
  uint32_t dwWidth;
  uint32_t dwHeight;
  uint32_t dwFrameRate;
  uint32_t dwGop;
  uint32_t dwPixelFormat;     // media pixel format of the pictures given to an encoder
  uint32_t dwBitrate;         // bit/s, 0: the plug-in chooses
  uint32_t dwQuality;
  uint32_t dwPreset;
  uint8_t reserved2[16];
  uint32_t dwDecodedWidth;    // of the last decoded picture
  uint32_t dwDecodedHeight;
  uint32_t dwSizeChanged;     // set when the caller changes width or height
  uint8_t reserved3[68];
};

#pragma pack(pop)

static_assert(sizeof(void*) == 8, "the codec context record carries an 8-byte state pointer");
static_assert(sizeof(DOMU_CODEC_CONTEXT) == 214);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwSize) == 0);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwCodecId) == 4);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwFlags) == 8);
static_assert(offsetof(DOMU_CODEC_CONTEXT, reserved1) == 12);
static_assert(offsetof(DOMU_CODEC_CONTEXT, lpCodecState) == 62);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwChannels) == 70);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwSampleRate) == 74);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwBitsPerSample) == 78);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwFrameSize) == 82);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwWidth) == 86);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwHeight) == 90);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwFrameRate) == 94);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwGop) == 98);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwPixelFormat) == 102);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwBitrate) == 106);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwQuality) == 110);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwPreset) == 114);
static_assert(offsetof(DOMU_CODEC_CONTEXT, reserved2) == 118);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwDecodedWidth) == 134);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwDecodedHeight) == 138);
static_assert(offsetof(DOMU_CODEC_CONTEXT, dwSizeChanged) == 142);
static_assert(offsetof(DOMU_CODEC_CONTEXT, reserved3) == 146);

// Picture or packet. For an output record dwSize is the buffer's capacity on
// entry and the bytes written on return.
struct DOMU_FRAME_RECORD {
  uint8_t* lpData;
  uint32_t dwSize;
  uint32_t dwFlags;  // DOMU_FRAME_FLAG_KEY
};

// 16-bit PCM. For an output record dwLength is the capacity on entry and the
// bytes written on return.
struct DOMU_PCM_RECORD {
  uint8_t* lpData;
  uint32_t dwLength;
};

// ---------------------------------------------------------------------------
// Plug-in functions (also the exports of outside codec libraries). All return
// 0 for success.
extern "C" {
typedef int (*DOMU_CodecOpenFunc)(DOMU_CODEC_CONTEXT* context);
typedef int (*DOMU_CodecCloseFunc)(DOMU_CODEC_CONTEXT* context);
typedef int (*DOMU_AudioEncodeFunc)(DOMU_CODEC_CONTEXT* context, DOMU_PCM_RECORD* input, DOMU_FRAME_RECORD* output);
typedef int (*DOMU_AudioDecodeFunc)(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input, DOMU_PCM_RECORD* output);
typedef int (*DOMU_VideoEncodeFunc)(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input,
                                    DOMU_FRAME_RECORD* output);
typedef int (*DOMU_VideoDecodeFunc)(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input,
                                    DOMU_FRAME_RECORD* output);

// Exports of an outside codec library, looked up by these names:
//   int  MediaCodec_GetLibraryInfo(uint32_t* kinds, uint32_t* major, uint32_t* minor, char* build, int size);
//   int  MediaCodec_GetCodecInfo(uint32_t kind, uint32_t* codecId, char* name, int size);
//   void MediaCodec_Release(void);
//   MediaCodec_AudioCodec_InitEncoder / _Encode / _CloseEncoder   (open, DOMU_AudioEncodeFunc, close)
//   MediaCodec_AudioCodec_InitDecoder / _Decode / _CloseDecoder   (open, DOMU_AudioDecodeFunc, close)
//   MediaCodec_VideoCodec_InitEncoder / _Encode / _CloseEncoder   (open, DOMU_VideoEncodeFunc, close)
//   MediaCodec_VideoCodec_InitDecoder / _Decode / _CloseDecoder   (open, DOMU_VideoDecodeFunc, close)
typedef int (*MediaCodec_GetLibraryInfoFunc)(uint32_t* kinds, uint32_t* major, uint32_t* minor, char* build,
                                              int size);
typedef int (*MediaCodec_GetCodecInfoFunc)(uint32_t kind, uint32_t* codecId, char* name, int size);
typedef void (*MediaCodec_ReleaseFunc)(void);

// Module callbacks: (type, wparam, lparam, buffer, user data). The log
// callback gets type 1, wparam 0, lparam 0 and the text; the text is valid
// only during the call.
typedef void (*DOMU_NotifyCallback)(uint32_t type, uint32_t wParam, uintptr_t lParam, const void* buffer,
                                    void* userData);
}

// ---------------------------------------------------------------------------
// Module start, release, callbacks and control.
int32_t DOMU_GetLibraryInfo(uint32_t* major, uint32_t* minor, char* buildText, uint32_t size);
int32_t DOMU_Init(uint32_t flags);
int32_t DOMU_Release();
int32_t DOMU_SetCallback(DOMU_NotifyCallback callback, void* userData);
int32_t DOMU_SetLogCallback(DOMU_NotifyCallback callback, void* userData);
int32_t DOMU_MediaUtilControl(uint32_t code, void* buffer, int32_t length);

// ---------------------------------------------------------------------------
// Codec contexts. Open entries return a handle (from 1, never reused) or -1;
// process entries return 1 done, 0 not; close entries return 1.
int32_t DOMU_VideoEncoderOpen(uint32_t codecId, uint32_t frameRate, uint32_t width, uint32_t height,
                              uint32_t pixelFormat, uint32_t bitrate, uint32_t quality, uint32_t preset,
                              uint32_t gop);
int32_t DOMU_VideoEncode(int32_t handle, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output, uint32_t frameFlags);
int32_t DOMU_VideoEncoderClose(int32_t handle);
// The output size and pixel format are accepted for the callers' sake and not
// read: a decoder puts out I420 of the context's size (see control codes 12, 13).
int32_t DOMU_VideoDecoderOpen(uint32_t codecId, uint32_t width, uint32_t height, uint32_t outWidth = 0,
                              uint32_t outHeight = 0, uint32_t outPixelFormat = MEDIA_PIXFMT_YUV420);
int32_t DOMU_VideoDecode(int32_t handle, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output, uint32_t* count);
int32_t DOMU_VideoDecoderClose(int32_t handle);
int32_t DOMU_AudioEncoderOpen(uint32_t codecId, uint32_t channels, uint32_t sampleRate, uint32_t bitsPerSample,
                              uint32_t bitrate);
// outputs: an array of *count records; *count returns how many were filled.
int32_t DOMU_AudioEncode(int32_t handle, DOMU_PCM_RECORD* input, DOMU_FRAME_RECORD* outputs, uint32_t* count);
int32_t DOMU_AudioEncoderClose(int32_t handle);
int32_t DOMU_AudioDecoderOpen(uint32_t codecId, uint32_t channels, uint32_t sampleRate, uint32_t bitsPerSample);
int32_t DOMU_AudioDecode(int32_t handle, DOMU_FRAME_RECORD* input, DOMU_PCM_RECORD* output, uint32_t* count);
int32_t DOMU_AudioDecoderClose(int32_t handle);

// ---------------------------------------------------------------------------
// Pictures. Width and height are positive and at most MEDIA_MAX_PICTURE_DIMENSION.
// Pictures are laid out as FFmpeg does with alignment 1 (odd sides round the
// chroma planes up); DOMU_GetPictureSize gives the bytes.

// *size: capacity of target on entry (at least DOMU_GetPictureSize of the
// target), the bytes written on return. MJPG and H.264 are refused.
int32_t DOMU_ConvertPicture(int srcWidth, int srcHeight, uint32_t srcFormat, const uint8_t* src, int dstWidth,
                            int dstHeight, uint32_t dstFormat, uint8_t* dst, uint32_t* size);
// I420 turn and mirror; flags 0x4 90, 0x8 180, 0x10 270 degrees (first set
// wins), 0x2 left-right mirror, 0x1 alone upside-down flip. target holds an
// I420 picture of the same size.
int32_t DOMU_RotatePicture(int width, int height, const uint8_t* src, uint8_t* dst, uint32_t flags);
// Bytes of a picture; negative for a format without a mapping or an unusable size.
int32_t DOMU_GetPictureSize(uint32_t format, int width, int height);
// Places src (scaled to placedWidth x placedHeight) into dst with its
// top-left corner at (x, y) rounded down to even; what falls outside dst is
// clipped. Both I420. flags 0x10 draws a one-pixel border in colour
// (red bits 0-7, green 8-15, blue 16-23).
int32_t DOMU_ComposePicture(int dstWidth, int dstHeight, uint32_t dstFormat, uint8_t* dst, int srcWidth,
                            int srcHeight, uint32_t srcFormat, const uint8_t* src, int32_t x, int32_t y,
                            uint32_t placedWidth, uint32_t placedHeight, uint32_t colour, uint32_t flags);
constexpr uint32_t DOMU_COMPOSE_BORDER = 0x10;

// ---------------------------------------------------------------------------
// Audio resampling (interleaved PCM of 8, 16 or 32 bits; 32 bits is float).
int32_t DOMU_CreateAudioResample(int outChannels, int inChannels, int outRate, int inRate, int outBits, int inBits);
// Returns the bytes written to output (never more than outputCapacity); input
// that does not make a whole 20 ms chunk, or does not fit into the output,
// stays buffered for the next call. 0 for an unknown id.
int32_t DOMU_AudioResample(int32_t id, uint8_t* output, uint32_t outputCapacity, const uint8_t* input,
                           uint32_t inputLength);
void DOMU_DestroyAudioResample(int32_t id);
