// Video plug-ins over FFmpeg: the H.264 encoder (libx264), the MJPEG and WMV2
// encoder and the H.264 and MJPEG decoder.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <libyuv.h>

#include "coresdk/libmediautil/CodecPlugins.h"
#include "coresdk/libmediautil/FFmpegCodecMap.h"
#include "coresdk/libmediautil/MediaUtil.h"
#include "coresdk/libmediautil/MediaUtilLog.h"

namespace {

// Planes of a tightly packed I420 picture (odd sides round the chroma up).
struct Planes {
  // The pointers only borrow memory, either the caller's picture or the encoder's convert buffer,
  // and are valid as long as that is.
  const uint8_t* y;
  const uint8_t* u;
  const uint8_t* v;
  // Bytes per row. In a tight picture this equals the plane's width, without padding.
  int strideY;
  int strideUV;
};

// For 5 by 3 the chroma planes are 3 by 2: U starts at byte 15 and V at byte 21, and the picture
// ends at 27.
Planes TightI420(const uint8_t* data, int w, int h) {
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  const size_t luma = static_cast<size_t>(w) * h;
  return Planes{data, data + luma, data + luma + static_cast<size_t>(cw) * ch, w, cw};
}

// Must agree with the offsets in TightI420, as buffers are sized and checked with it. 640 by 480
// gives 307200 + 2 * 76800 = 460800 bytes.
size_t TightI420Size(int w, int h) {
  return static_cast<size_t>(w) * h + 2 * static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
}

// Checked before the sizes are cast to int and multiplied.
bool UsablePicture(uint32_t w, uint32_t h) {
  return w > 0 && h > 0 && w <= MEDIA_MAX_PICTURE_DIMENSION && h <= MEDIA_MAX_PICTURE_DIMENSION;
}

// Sets an option on the codec context or its private options; options the
// encoder does not have are left out.
void SetOption(AVCodecContext* ctx, const char* name, const char* value) {
  av_opt_set(ctx, name, value, AV_OPT_SEARCH_CHILDREN);
}
void SetOption(AVCodecContext* ctx, const char* name, double value) {
  av_opt_set_double(ctx, name, value, AV_OPT_SEARCH_CHILDREN);
}

// ---------------------------------------------------------------------------
// Encoders

struct VideoEncoderState {
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // Time stamp of the next picture, counted in pictures because the time base is one over the
  // frame rate.
  int64_t counter = 1;
  // Taken from the record at open. InputPlanes goes by this copy, which matches inputSize and the
  // convert buffer.
  uint32_t inputFormat = MEDIA_PIXFMT_YUV420;
  uint32_t inputSize = 0;        // bytes of one input picture
  // Stays empty for YUV420 and YV12 input, which is read in place.
  std::vector<uint8_t> convert;  // I420 copy of a picture in another format

  // Also runs when opening fails halfway; the free functions accept pointers that are still null.
  ~VideoEncoderState() {
    avcodec_free_context(&codec);
    av_frame_free(&frame);
    av_packet_free(&packet);
  }
};

// The cast is unchecked, so the record must come from one of the video encoder Open functions.
VideoEncoderState* EncoderState(const DOMU_CODEC_CONTEXT* c) {
  return c ? static_cast<VideoEncoderState*>(c->lpCodecState) : nullptr;
}

// Selects how the encoder is looked up, which settings it gets and whether odd sides are refused.
enum class EncoderFamily { kH264, kFFmpeg };

// Runs between allocating the context and avcodec_open2, because the encoder reads these options
// when it opens. A bitrate of 0 selects constant quality; any other value sets equal minimum,
// maximum and average rates.
void ApplyH264Settings(AVCodecContext* ctx, const DOMU_CODEC_CONTEXT* c) {
  // Turns off lookahead and B-pictures, so a picture's packet is ready right after it is sent.
  // EncodeVideo counts on this, as it reports a call without a packet as failed.
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "preset", h264PresetName(c->dwPreset), 0);
  if (c->dwBitrate == 0) av_opt_set(ctx->priv_data, "crf", h264CrfValue(c->dwQuality), 0);
  // A requested intra picture is an IDR, so a receiver can start there.
  av_opt_set(ctx->priv_data, "forced-idr", "1", 0);
  ctx->bit_rate = c->dwBitrate;
  ctx->bit_rate_tolerance = 0;
  ctx->rc_max_rate = c->dwBitrate;
  ctx->rc_min_rate = c->dwBitrate;
  // The buffer holds one second at the chosen rate, capped because the field is an int.
  ctx->rc_buffer_size = static_cast<int>(std::min<uint32_t>(uint32_t{c->dwBitrate}, INT32_MAX));
}

// The order matters: quality level 6 sets qmin and qmax again after the MJPEG block, so MJPEG at
// that level uses 10 to 41 instead of 2 to 2.
void ApplyFFmpegSettings(AVCodecContext* ctx, const DOMU_CODEC_CONTEXT* c) {
  if (c->dwCodecId == MEDIA_CODEC_MJPEG) {
    ctx->qmin = 2;
    ctx->qmax = 2;
  }
  // A lower value means finer quality. Levels 3 and 5 have no case of their own and get 1180.
  switch (c->dwQuality) {
    case 1: ctx->global_quality = 2950; break;
    case 2: ctx->global_quality = 2360; break;
    case 4: ctx->global_quality = 1770; break;
    case 6:
      ctx->global_quality = 118;
      ctx->qmin = 10;
      ctx->qmax = 41;
      ctx->max_qdiff = 3;
      break;
    default: ctx->global_quality = 1180; break;
  }
  const uint32_t bitrate = c->dwBitrate ? c->dwBitrate : ffmpegVideoDefaultBitrate(c->dwWidth, c->dwHeight);
  // The default bitrate can itself be 0 for very small pictures; rate control then stays at
  // FFmpeg's defaults.
  if (bitrate != 0) {
    ctx->bit_rate = bitrate;
    ctx->bit_rate_tolerance = 0;
    ctx->rc_max_rate = bitrate;
    ctx->rc_min_rate = bitrate;
    ctx->rc_buffer_size = static_cast<int>(std::min<uint32_t>(bitrate, INT32_MAX));
    SetOption(ctx, "rc_buf_aggressivity", 1.0);
    ctx->rc_max_available_vbv_use = 1.0f / 3.0f;
    ctx->rc_min_vbv_overflow_use = 3.0f;
    SetOption(ctx, "qsquish", 1.0);
  }
  if (c->dwFlags & DOMU_CONTEXT_FLAG_FAST) {
    SetOption(ctx, "trellis", "0");
    SetOption(ctx, "motion_est", "epzs");
    ctx->me_subpel_quality = 0;
    // Asks for coding at a fixed quality, which is taken from the global_quality set above.
    ctx->flags |= AV_CODEC_FLAG_QSCALE;
    ctx->profile = 66;
  } else {
    ctx->profile = 77;
  }
  ctx->level = 30;
}

// Shared by the H.264 and the other encoders. Everything is checked and built before the record
// gets its state, so lpCodecState is null after a failure. A record that is still open has to be
// closed first, because its pointer is overwritten here.
int OpenVideoEncoder(DOMU_CODEC_CONTEXT* c, EncoderFamily family) {
  if (!c) return -1;
  c->lpCodecState = nullptr;
  const AVCodecID id = toAVCodecID(c->dwCodecId);
  // The frame rate becomes the denominator of the time base, so it cannot be 0.
  if (id == AV_CODEC_ID_NONE || !UsablePicture(c->dwWidth, c->dwHeight) || c->dwFrameRate == 0 ||
      c->dwFrameRate > 1000) {
    return -1;
  }
  const int32_t inputSize = DOMU_GetPictureSize(c->dwPixelFormat, static_cast<int>(c->dwWidth),
                                                static_cast<int>(c->dwHeight));
  // MJPG and H264 input is already compressed and has no planes to copy into a frame.
  if (inputSize <= 0 || c->dwPixelFormat == MEDIA_PIXFMT_MJPG || c->dwPixelFormat == MEDIA_PIXFMT_H264) return -1;
  // x264 codes 4:2:0 with even sides only, and leaks its settings when it
  // refuses a picture size: odd sides are turned away before it is opened.
  if (family == EncoderFamily::kH264 && ((c->dwWidth | c->dwHeight) & 1) != 0) return -1;
  // libx264 is preferred by name, and any other encoder for the same codec is the fallback.
  const AVCodec* codec = family == EncoderFamily::kH264 ? avcodec_find_encoder_by_name("libx264") : nullptr;
  if (!codec) codec = avcodec_find_encoder(id);
  // The lookup by name does not depend on the record's codec id, so the comparison turns away an
  // H.264 open for a record that names another codec.
  if (!codec || codec->id != id) return -1;

  auto st = std::make_unique<VideoEncoderState>();
  st->inputFormat = c->dwPixelFormat;
  st->inputSize = static_cast<uint32_t>(inputSize);
  st->codec = avcodec_alloc_context3(codec);
  st->frame = av_frame_alloc();
  st->packet = av_packet_alloc();
  if (!st->codec || !st->frame || !st->packet) return -1;
  AVCodecContext* ctx = st->codec;
  ctx->width = static_cast<int>(c->dwWidth);
  ctx->height = static_cast<int>(c->dwHeight);
  ctx->time_base = AVRational{1, static_cast<int>(c->dwFrameRate)};
  ctx->framerate = AVRational{static_cast<int>(c->dwFrameRate), 1};
  ctx->gop_size = static_cast<int>(std::min<uint32_t>(uint32_t{c->dwGop}, INT32_MAX));
  // At least one second lies between the key pictures the encoder places by itself.
  ctx->keyint_min = static_cast<int>(c->dwFrameRate);
  ctx->thread_count = 1;
  if (family == EncoderFamily::kH264) {
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ApplyH264Settings(ctx, c);
  } else {
    // MJPEG is coded as full-range 4:2:0; the samples are carried unchanged.
    ctx->pix_fmt = c->dwCodecId == MEDIA_CODEC_MJPEG ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P;
    ApplyFFmpegSettings(ctx, c);
  }
  if (avcodec_open2(ctx, codec, nullptr) < 0) return -1;

  st->frame->format = ctx->pix_fmt;
  st->frame->width = ctx->width;
  st->frame->height = ctx->height;
  // Format and size must be set before this call. The buffers are then reused for every picture,
  // with rows aligned to 64 bytes.
  if (av_frame_get_buffer(st->frame, 64) < 0) return -1;
  if (st->inputFormat != MEDIA_PIXFMT_YUV420 && st->inputFormat != MEDIA_PIXFMT_YV12) {
    st->convert.resize(TightI420Size(ctx->width, ctx->height));
  }
  c->lpCodecState = st.release();
  return 0;
}

// The input picture as I420 planes (converted when it comes in another format).
bool InputPlanes(VideoEncoderState* st, const DOMU_CODEC_CONTEXT* c, const DOMU_FRAME_RECORD* in, Planes* p) {
  const int w = static_cast<int>(c->dwWidth);
  const int h = static_cast<int>(c->dwHeight);
  switch (st->inputFormat) {
    // No copy is made here; the planes point into the caller's buffer.
    case MEDIA_PIXFMT_YUV420: *p = TightI420(in->lpData, w, h); return true;
    case MEDIA_PIXFMT_YV12:
      // Same layout as I420 with V before U.
      *p = TightI420(in->lpData, w, h);
      std::swap(p->u, p->v);
      return true;
    default: {
      // Passes the convert buffer's capacity to the conversion, which takes the size by pointer.
      uint32_t size = static_cast<uint32_t>(st->convert.size());
      if (DOMU_ConvertPicture(w, h, st->inputFormat, in->lpData, w, h, MEDIA_PIXFMT_YUV420, st->convert.data(),
                              &size) != 1) {
        return false;
      }
      *p = TightI420(st->convert.data(), w, h);
      return true;
    }
  }
}

// Brings the input to I420, copies it into the reusable frame, sends it and collects the packet.
// out->dwSize is the capacity on entry and the packet size on success.
int EncodeVideo(DOMU_CODEC_CONTEXT* c, DOMU_FRAME_RECORD* in, DOMU_FRAME_RECORD* out) {
  VideoEncoderState* st = EncoderState(c);
  if (!st || !st->codec) return -1;
  if (!in || !in->lpData || in->dwSize < st->inputSize || !out || !out->lpData) return -1;
  Planes p;
  if (!InputPlanes(st, c, in, &p)) return -1;
  AVFrame* f = st->frame;
  // The encoder may still refer to the previous picture's buffer; the frame then gets a new one
  // instead of changing that picture.
  if (av_frame_make_writable(f) < 0) return -1;
  // The frame's rows can be longer than the picture is wide, so the planes are copied row by row
  // with both strides.
  if (libyuv::I420Copy(p.y, p.strideY, p.u, p.strideUV, p.v, p.strideUV, f->data[0], f->linesize[0], f->data[1],
                       f->linesize[1], f->data[2], f->linesize[2], f->width, f->height) != 0) {
    return -1;
  }
  // Only encoders that announce flush support can be restarted this way; for others the flag has
  // no effect. The flag is not cleared here, so it acts on each call for as long as it is set.
  if ((c->dwFlags & DOMU_CONTEXT_FLAG_RESTART) && (st->codec->codec->capabilities & AV_CODEC_CAP_ENCODER_FLUSH)) {
    avcodec_flush_buffers(st->codec);
  }
  const bool key = (c->dwFlags & DOMU_CONTEXT_FLAG_KEYFRAME) != 0;
  // Set on every call because the frame is reused: without the reset to NONE, one key request
  // would carry over to all later pictures.
  f->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  f->key_frame = key ? 1 : 0;
  f->pts = st->counter++;
  f->quality = 1;
  if (avcodec_send_frame(st->codec, f) < 0) return -1;
  int result = -1;
  bool first = true;
  // One picture in gives at most one packet out with these settings; should an
  // encoder give more, the first is handed out and the rest are dropped.
  while (avcodec_receive_packet(st->codec, st->packet) == 0) {
    // A first packet that is too large leaves the result at -1. As first is cleared below, no
    // later packet is handed out in its place.
    if (first && static_cast<uint64_t>(st->packet->size) > out->dwSize) {
      mediaUtilLog("Video encoder %u: packet of %d bytes does not fit into %u", c->dwCodecId, st->packet->size,
                   out->dwSize);
    } else if (first) {
      std::memcpy(out->lpData, st->packet->data, static_cast<size_t>(st->packet->size));
      out->dwSize = static_cast<uint32_t>(st->packet->size);
      // Only the key bit is changed; the caller's other flags stay as they were.
      if (st->packet->flags & AV_PKT_FLAG_KEY) out->dwFlags |= DOMU_FRAME_FLAG_KEY;
      else out->dwFlags &= ~DOMU_FRAME_FLAG_KEY;
      result = 0;
    }
    first = false;
    av_packet_unref(st->packet);
  }
  return result;
}

int CloseVideoEncoder(DOMU_CODEC_CONTEXT* c) {
  if (!c) return 0;
  delete EncoderState(c);
  c->lpCodecState = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------
// Decoder

struct VideoDecoderState {
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // Created when a picture arrives in a layout other than 4:2:0 planar.
  SwsContext* sws = nullptr;
  AVFrame* scaled = nullptr;  // padded I420 of the record's size, for swscale

  ~VideoDecoderState() {
    avcodec_free_context(&codec);
    av_frame_free(&frame);
    av_packet_free(&packet);
    sws_freeContext(sws);
    av_frame_free(&scaled);
  }
};

// The cast relies on the record having been opened by FFmpegVideoDecoder_Open.
VideoDecoderState* DecoderState(const DOMU_CODEC_CONTEXT* c) {
  return c ? static_cast<VideoDecoderState*>(c->lpCodecState) : nullptr;
}

// Full-range formats as their plain twins: samples are carried unchanged.
AVPixelFormat PlainFormat(int format) {
  // Without this, swscale would take the YUVJ formats as full range and compress the samples to
  // the limited range. It also lets full-range 4:2:0 pictures take the libyuv path in
  // WritePicture.
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: return AV_PIX_FMT_YUV411P;
    default: return static_cast<AVPixelFormat>(format);
  }
}

// Scales one decoded picture into the output: I420 of the record's size.
bool WritePicture(DOMU_CODEC_CONTEXT* c, VideoDecoderState* st, const AVFrame* f, DOMU_FRAME_RECORD* out,
                  uint32_t capacity) {
  if (f->width <= 0 || f->height <= 0) return false;
  const int tw = static_cast<int>(c->dwWidth);
  const int th = static_cast<int>(c->dwHeight);
  // The target size is read from the record for each picture, so it is checked here as well as at
  // open.
  if (!UsablePicture(c->dwWidth, c->dwHeight)) return false;
  const size_t need = TightI420Size(tw, th);
  if (capacity < need) return false;
  // Updated before scaling, so the record shows the stream's own size even if a later step fails.
  c->dwSizeChanged = 0;
  c->dwDecodedWidth = static_cast<uint32_t>(f->width);
  c->dwDecodedHeight = static_cast<uint32_t>(f->height);

  uint8_t* dy = out->lpData;
  // Same layout as TightI420: at 640 by 480, U starts at byte 307200 and V at byte 384000.
  uint8_t* du = dy + static_cast<size_t>(tw) * th;
  uint8_t* dv = du + static_cast<size_t>((tw + 1) / 2) * ((th + 1) / 2);
  const int dcw = (tw + 1) / 2;
  const AVPixelFormat fmt = PlainFormat(f->format);
  if (fmt == AV_PIX_FMT_YUV420P) {
    if (libyuv::I420Scale(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                          f->width, f->height, dy, tw, du, dcw, dv, dcw, tw, th, libyuv::kFilterBilinear) != 0) {
      return false;
    }
  } else {
    // Other layouts through swscale, into a padded picture of our own.
    st->sws = sws_getCachedContext(st->sws, f->width, f->height, fmt, tw, th, AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR,
                                   nullptr, nullptr, nullptr);
    if (!st->sws) return false;
    // The padded picture is kept between calls and replaced when the target size changes.
    if (!st->scaled || st->scaled->width != tw || st->scaled->height != th) {
      av_frame_free(&st->scaled);
      st->scaled = av_frame_alloc();
      if (!st->scaled) return false;
      st->scaled->format = AV_PIX_FMT_YUV420P;
      st->scaled->width = tw;
      st->scaled->height = th;
      if (av_frame_get_buffer(st->scaled, 64) < 0) {
        // Freed at once, or the next call would find a frame of the right size that has no
        // buffers.
        av_frame_free(&st->scaled);
        return false;
      }
    }
    AVFrame* s = st->scaled;
    // swscale returns the number of rows it wrote, so anything but the full height is a failure.
    if (sws_scale(st->sws, f->data, f->linesize, 0, f->height, s->data, s->linesize) != th) return false;
    // Drops the row padding, since the output is tightly packed.
    if (libyuv::I420Copy(s->data[0], s->linesize[0], s->data[1], s->linesize[1], s->data[2], s->linesize[2], dy, tw,
                         du, dcw, dv, dcw, tw, th) != 0) {
      return false;
    }
  }
  out->dwSize = static_cast<uint32_t>(need);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

const char* h264PresetName(uint32_t presetLevel) {
  // Higher levels trade speed for compression. 0 and anything above 5 give medium.
  switch (presetLevel) {
    case 1: return "ultrafast";
    case 2: return "superfast";
    case 3: return "veryfast";
    case 4: return "faster";
    case 5: return "fast";
    default: return "medium";
  }
}

const char* h264CrfValue(uint32_t qualityLevel) {
  // A lower CRF means better quality and more bits. Level 3 has no case of its own and gets the
  // default of 28, between levels 2 and 4.
  switch (qualityLevel) {
    case 1: return "32";
    case 2: return "30";
    case 4: return "26";
    case 5: return "24";
    case 6: return "22";
    default: return "28";
  }
}

uint32_t ffmpegVideoDefaultBitrate(uint32_t width, uint32_t height) {
  // 352 by 288 is 101376 pixels and gives 150000 bits per second. The division comes before the
  // factor 1000, so results are whole thousands: 640 by 480 gives 454000, and 24 by 24 gives 0.
  // The 64-bit start keeps the product from wrapping.
  return static_cast<uint32_t>(uint64_t{width} * height * 150 / 101376 * 1000);
}

// Reads an option back from an open encoder, looking in the context and in the encoder's private
// options. value may be null to ask only whether the option can be read.
bool ffmpegVideoEncoderOption(const DOMU_CODEC_CONTEXT* context, const char* name, std::string* value) {
  VideoEncoderState* st = EncoderState(context);
  if (!st || !st->codec || !name) return false;
  uint8_t* text = nullptr;
  if (av_opt_get(st->codec, name, AV_OPT_SEARCH_CHILDREN, &text) < 0 || !text) return false;
  if (value) *value = reinterpret_cast<const char*>(text);
  // av_opt_get allocates the text, so it is freed after the copy.
  av_free(text);
  return true;
}

// The H.264 and FFmpeg entry points share the same functions and state type; only the family
// passed at open differs.
int H264Encoder_Open(DOMU_CODEC_CONTEXT* context) { return OpenVideoEncoder(context, EncoderFamily::kH264); }
int H264Encoder_Encode(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output) {
  return EncodeVideo(context, input, output);
}
int H264Encoder_Close(DOMU_CODEC_CONTEXT* context) { return CloseVideoEncoder(context); }

int FFmpegVideoEncoder_Open(DOMU_CODEC_CONTEXT* context) { return OpenVideoEncoder(context, EncoderFamily::kFFmpeg); }
int FFmpegVideoEncoder_Encode(DOMU_CODEC_CONTEXT* context, DOMU_FRAME_RECORD* input, DOMU_FRAME_RECORD* output) {
  return EncodeVideo(context, input, output);
}
int FFmpegVideoEncoder_Close(DOMU_CODEC_CONTEXT* context) { return CloseVideoEncoder(context); }

// The record's width and height are the output size that pictures are scaled to. They are not
// given to the decoder, which takes the stream's size from the data.
int FFmpegVideoDecoder_Open(DOMU_CODEC_CONTEXT* c) {
  if (!c) return -1;
  c->lpCodecState = nullptr;
  if (!UsablePicture(c->dwWidth, c->dwHeight)) return -1;
  const AVCodecID id = toAVCodecID(c->dwCodecId);
  const AVCodec* codec = id == AV_CODEC_ID_NONE ? nullptr : avcodec_find_decoder(id);
  if (!codec) return -1;
  auto st = std::make_unique<VideoDecoderState>();
  st->codec = avcodec_alloc_context3(codec);
  st->frame = av_frame_alloc();
  st->packet = av_packet_alloc();
  if (!st->codec || !st->frame || !st->packet) return -1;
  // One thread: every packet that completes a picture gives it out at once.
  st->codec->thread_count = 1;
  if (avcodec_open2(st->codec, codec, nullptr) < 0) return -1;
  c->lpCodecState = st.release();
  return 0;
}

// out->dwSize is the capacity on entry and the picture's size on success.
int FFmpegVideoDecoder_Decode(DOMU_CODEC_CONTEXT* c, DOMU_FRAME_RECORD* in, DOMU_FRAME_RECORD* out) {
  VideoDecoderState* st = DecoderState(c);
  if (!st || !st->codec) return -1;
  if (!in || !in->lpData || in->dwSize == 0 || in->dwSize > INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE || !out ||
      !out->lpData) {
    return -1;
  }
  // Saved first, because WritePicture overwrites dwSize with the size of the picture it wrote.
  const uint32_t capacity = out->dwSize;
  // Has to come before the packet is sent: it drops old reference pictures and pending output, so
  // decoding starts afresh at the key picture.
  if (in->dwFlags & DOMU_FRAME_FLAG_KEY) avcodec_flush_buffers(st->codec);
  // The decoder reads a little past the end of its input: give it a padded copy.
  if (av_new_packet(st->packet, static_cast<int>(in->dwSize)) < 0) return -1;
  std::memcpy(st->packet->data, in->lpData, in->dwSize);
  const int sent = avcodec_send_packet(st->codec, st->packet);
  av_packet_unref(st->packet);
  if (sent < 0 && sent != AVERROR(EAGAIN)) return -1;
  int pictures = 0;
  bool failed = false;
  // Each picture is written to the same place, so if a packet yields several, the last one
  // remains. The loop runs on after a failure to empty the decoder.
  while (avcodec_receive_frame(st->codec, st->frame) == 0) {
    if (WritePicture(c, st, st->frame, out, capacity)) ++pictures;
    else failed = true;
    av_frame_unref(st->frame);
  }
  // A packet that completes no picture also ends here and returns -1.
  if (failed || pictures == 0) {
    out->dwSize = 0;
    return -1;
  }
  return 0;
}

// Returns 0 for a null or already closed record as well.
int FFmpegVideoDecoder_Close(DOMU_CODEC_CONTEXT* c) {
  if (!c) return 0;
  delete DecoderState(c);
  c->lpCodecState = nullptr;
  return 0;
}
