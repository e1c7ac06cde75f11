// The module's own codec plug-ins. Each family is three functions (open,
// process, close) over the context record; all return 0 for success and -1
// for failure unless said otherwise. Registered by RegisterBuiltinCodecs().
//
// Every decoder treats the output record's size as a capacity: a picture or
// PCM block that does not fit is a failure, nothing is written past it.
#pragma once

#include <cstdint>
#include <string>

#include "coresdk/libmediautil/MediaUtil.h"

// H.264 through FFmpeg's libx264 encoder. A key-frame request (record flag
// 0x2) comes out as an IDR picture.
int H264Encoder_Open(DOMU_CODEC_CONTEXT* context);
int H264Encoder_Encode(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output);
int H264Encoder_Close(DOMU_CODEC_CONTEXT* context);

// FFmpeg's MJPEG and WMV2 encoders (encode and close as the H.264 encoder).
int FFmpegVideoEncoder_Open(DOMU_CODEC_CONTEXT* context);
int FFmpegVideoEncoder_Encode(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output);
int FFmpegVideoEncoder_Close(DOMU_CODEC_CONTEXT* context);

// FFmpeg's H.264 and MJPEG decoders: I420 of the record's size out.
int FFmpegVideoDecoder_Open(DOMU_CODEC_CONTEXT* context);
int FFmpegVideoDecoder_Decode(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output);
int FFmpegVideoDecoder_Close(DOMU_CODEC_CONTEXT* context);

// FFmpeg's MP3 (libmp3lame), AAC, WMA version 2 and PCM A-law encoders.
int FFmpegAudioEncoder_Open(DOMU_CODEC_CONTEXT* context);
int FFmpegAudioEncoder_Encode(DOMU_CODEC_CONTEXT* context, DOMU_PCM_RECORD* input, DOMU_FRAME_RECORD* output);
int FFmpegAudioEncoder_Close(DOMU_CODEC_CONTEXT* context);

// FFmpeg's MP3, AAC and PCM A-law decoders: 16-bit interleaved PCM out.
int FFmpegAudioDecoder_Open(DOMU_CODEC_CONTEXT* context);
int FFmpegAudioDecoder_Decode(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input, DOMU_PCM_RECORD* output);
int FFmpegAudioDecoder_Close(DOMU_CODEC_CONTEXT* context);

// VP8 over libvpx (I420 only). The decoder answers 4 when the picture no
// longer fits the caller's buffer; the caller reopens it with the new size.
int VP8Encoder_Open(DOMU_CODEC_CONTEXT* context);
int VP8Encoder_Encode(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output);
int VP8Encoder_Close(DOMU_CODEC_CONTEXT* context);
int VP8Decoder_Open(DOMU_CODEC_CONTEXT* context);
int VP8Decoder_Decode(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output);
int VP8Decoder_Close(DOMU_CODEC_CONTEXT* context);
constexpr int VP8_DECODE_SIZE_CHANGED = 4;

// The low-delay codec of id 15, served by libopus in its CELT-only
// restricted low-delay mode. Frames are 10 ms at the record's rate (the frame
// size written into the record); 32000 and 44100 Hz are resampled to 48000 Hz
// inside the plug-in. Mono or stereo.
int CeltEncoder_Open(DOMU_CODEC_CONTEXT* context);
int CeltEncoder_Encode(DOMU_CODEC_CONTEXT* context, DOMU_PCM_RECORD* input, DOMU_FRAME_RECORD* output);
int CeltEncoder_Close(DOMU_CODEC_CONTEXT* context);
int CeltDecoder_Open(DOMU_CODEC_CONTEXT* context);
int CeltDecoder_Decode(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input, DOMU_PCM_RECORD* output);
int CeltDecoder_Close(DOMU_CODEC_CONTEXT* context);

// G.729 over bcg729: 8000 Hz mono, 80-sample frames, 10 bytes per frame.
int G729Encoder_Open(DOMU_CODEC_CONTEXT* context);
int G729Encoder_Encode(DOMU_CODEC_CONTEXT* context, DOMU_PCM_RECORD* input, DOMU_FRAME_RECORD* output);
int G729Encoder_Close(DOMU_CODEC_CONTEXT* context);
int G729Decoder_Open(DOMU_CODEC_CONTEXT* context);
int G729Decoder_Decode(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input, DOMU_PCM_RECORD* output);
int G729Decoder_Close(DOMU_CODEC_CONTEXT* context);

// AMR-WB: encoder over vo-amrwbenc (16000 Hz, 16 bits, mono; frames in the
// RFC 3267 storage format with a one-byte header), decoder over opencore-amrwb.
int AMRWBEncoder_Open(DOMU_CODEC_CONTEXT* context);
int AMRWBEncoder_Encode(DOMU_CODEC_CONTEXT* context, DOMU_PCM_RECORD* input, DOMU_FRAME_RECORD* output);
int AMRWBEncoder_Close(DOMU_CODEC_CONTEXT* context);
int AMRWBDecoder_Open(DOMU_CODEC_CONTEXT* context);
int AMRWBDecoder_Decode(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input, DOMU_PCM_RECORD* output);
int AMRWBDecoder_Close(DOMU_CODEC_CONTEXT* context);

// --- settings rules, visible for the tests and the benchmarks

// "preset" of a preset level and "crf" of a quality level of the H.264 encoder.
const char* h264PresetName(uint32_t presetLevel);
const char* h264CrfValue(uint32_t qualityLevel);
// Bit rate the MJPEG and WMV2 encoders use for a record bit rate of 0.
uint32_t ffmpegVideoDefaultBitrate(uint32_t width, uint32_t height);
// VP8 target bit rate in kbit/s.
uint32_t vp8TargetKbps(uint32_t bitrate, uint32_t width, uint32_t height, uint32_t frameRate);
// Most bytes one coded frame of the low-delay codec may take.
uint32_t celtPacketAllowance(uint32_t channels, uint32_t bitrate, uint32_t sampleRate);
// AMR-WB mode (0 to 8) of a bit rate.
int amrwbModeForBitrate(uint32_t bitrate);

// Reads an option of an open FFmpeg-based encoder (the H.264 encoder and the
// FFmpeg video encoder): its private options ("preset", "crf", ...) and the
// codec context's ("b", "g", "global_quality", ...). False when the record
// has no such encoder or option.
bool ffmpegVideoEncoderOption(const DOMU_CODEC_CONTEXT* context, const char* name, std::string* value);
