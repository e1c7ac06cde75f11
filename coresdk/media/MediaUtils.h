// Pixel-format names and sizes, frame-description records, codec masks, audio
// codec checks, bit-rate snapping, 16-bit gain and the limiting mix.
#pragma once

#include <cstddef>
#include <cstdint>

#include "coresdk/media/MediaDefines.h"

// Name of a media pixel format; "unknow format" for any other code.
const char* GetPixelFormatName(uint32_t pixelFormat);

// Bytes of one picture (width x height x bits / 8, computed in 64 bits).
// 0 for MJPEG, H.264, unknown codes and for a side that is not positive or
// above MEDIA_MAX_PICTURE_DIMENSION.
uint32_t GetFrameSize(uint32_t pixelFormat, int width, int height);

// Fills size, width, height, planes, bit count, compression and image size;
// the caller clears the record first. An unusable size leaves image size 0.
void FillBitmapInfoHeader(uint32_t pixelFormat, int width, int height, BITMAPINFOHEADER* header);

// PCM wave format with the record's own size (18) as extra size.
void FillWaveFormatEx(int channels, int sampleRate, int bitsPerSample, WAVEFORMATEX* format);

// Preferred codec id in a video or audio codec mask, 0 when none is present.
uint32_t CodecIdFromMask(uint32_t mask);

// 1 when the codec takes 16-bit PCM of that many channels at that rate.
int CheckAudioCodecFormat(uint32_t codecId, int channels, int sampleRate, int bitsPerSample);

// Codec id chosen for a PCM format, 0 when none fits.
uint32_t ChooseAudioCodec(int channels, int sampleRate, int bitsPerSample);

// Nearest bit rate the codec supports.
uint32_t SnapAudioBitrate(uint32_t codecId, uint32_t bitrate);

// Scales samples in place by (1 + gain / 100), gain clamped to -100..100,
// saturated to 16 bits and truncated towards zero.
void ApplyGain16(int16_t* samples, size_t count, int gain);

// Turns 64-bit mix sums into 16-bit samples with a process-wide gain that
// drops on a clip and recovers by one sixteenth per sample.
void MixLimitInt16(const int64_t* sums, size_t count, int16_t* out);

// The process-wide gain index of the limiting mix (0..15); the setter is for
// callers that must start from a known state.
int GetMixLimitGainIndex();
void SetMixLimitGainIndex(int index);
