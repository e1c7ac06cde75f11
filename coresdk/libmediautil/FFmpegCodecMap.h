// Media codec ids and pixel formats to their FFmpeg counterparts.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/pixfmt.h>
}

// AV_CODEC_ID_NONE for ids without an FFmpeg codec.
AVCodecID toAVCodecID(uint32_t codecId);

// AV_PIX_FMT_NONE (-1) for formats without a mapping.
AVPixelFormat toAVPixelFormat(uint32_t pixelFormat);
