/*
 * Translates the module's numeric codec ids and pixel formats into FFmpeg's enums through two
 * stateless switches. Unlisted values, such as codec id 5, come back as the NONE constants, which
 * callers have to check for.
 */
#include "coresdk/libmediautil/FFmpegCodecMap.h"

#include "coresdk/media/MediaDefines.h"

AVCodecID toAVCodecID(uint32_t codecId) {
  switch (codecId) {
    case 1: return AV_CODEC_ID_H264;
    case 2: return AV_CODEC_ID_MJPEG;
    case 3: return AV_CODEC_ID_VP8;
    case 4: return AV_CODEC_ID_WMV2;
    case 6: return AV_CODEC_ID_VP9;
    case 10: return AV_CODEC_ID_AMR_NB;
    case 11: return AV_CODEC_ID_AMR_WB;
    case 12: return AV_CODEC_ID_MP3;
    case 13: return AV_CODEC_ID_AAC;
    case 14: return AV_CODEC_ID_MP2;
    case 15: return AV_CODEC_ID_FLAC;
    case 16: return AV_CODEC_ID_SPEEX;
    case 17: return AV_CODEC_ID_WMAV2;
    case 20: return AV_CODEC_ID_PCM_ALAW;
    case 21: return AV_CODEC_ID_OPUS;
    default: return AV_CODEC_ID_NONE;
  }
}

AVPixelFormat toAVPixelFormat(uint32_t pixelFormat) {
  switch (pixelFormat) {
    // FFmpeg names formats by byte order in memory, so the RGB formats here are stored blue first.
    case MEDIA_PIXFMT_RGB24: return AV_PIX_FMT_BGR24;
    case MEDIA_PIXFMT_RGB32: return AV_PIX_FMT_BGRA;
    case MEDIA_PIXFMT_RGB565: return AV_PIX_FMT_RGB565LE;
    case MEDIA_PIXFMT_RGB555: return AV_PIX_FMT_RGB555LE;
    case MEDIA_PIXFMT_YUV420: return AV_PIX_FMT_YUV420P;
    case MEDIA_PIXFMT_YUY2: return AV_PIX_FMT_YUYV422;
    // Same result as YUV420, although YV12 stores V before U: code that sets plane pointers must
    // swap the two chroma planes itself.
    case MEDIA_PIXFMT_YV12: return AV_PIX_FMT_YUV420P;
    case MEDIA_PIXFMT_UYVY: return AV_PIX_FMT_UYVY422;
    case MEDIA_PIXFMT_YUYV422P: return AV_PIX_FMT_YUV422P;
    case MEDIA_PIXFMT_YUV411: return AV_PIX_FMT_YUV411P;
    case MEDIA_PIXFMT_NV12: return AV_PIX_FMT_NV12;
    case MEDIA_PIXFMT_NV21: return AV_PIX_FMT_NV21;
    case MEDIA_PIXFMT_NV16: return AV_PIX_FMT_NV16;
    // The J variant is 4:2:0 with full-range values, as JPEG uses.
    case MEDIA_PIXFMT_MJPG: return AV_PIX_FMT_YUVJ420P;
    default: return AV_PIX_FMT_NONE;
  }
}
