// VP8 encoder and decoder over libvpx; pictures are tightly packed I420.
#include <cmath>
#include <cstring>
#include <memory>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "coresdk/libmediautil/CodecPlugins.h"
#include "coresdk/libmediautil/MediaUtilLog.h"

namespace {

// Widened to size_t before multiplying so that large sides do not overflow 32 bits. A 5x3 picture
// takes 15 bytes of luma and two 3x2 chroma planes, 27 bytes in all.
size_t I420Size(uint32_t w, uint32_t h) {
  return size_t{w} * h + 2 * size_t{(w + 1) / 2} * ((h + 1) / 2);
}

bool UsablePicture(uint32_t w, uint32_t h) {
  return w > 0 && h > 0 && w <= MEDIA_MAX_PICTURE_DIMENSION && h <= MEDIA_MAX_PICTURE_DIMENSION;
}

// vpx_codec_destroy may run only on a context that was set up, hence the flag, which open sets
// after a successful init.
struct VP8EncoderState {
  vpx_codec_ctx_t codec{};
  bool initialised = false;
  // Timestamp of the last frame submitted, in units of one frame.
  int64_t counter = 0;
  ~VP8EncoderState() {
    if (initialised) vpx_codec_destroy(&codec);
  }
};

struct VP8DecoderState {
  vpx_codec_ctx_t codec{};
  bool initialised = false;
  ~VP8DecoderState() {
    if (initialised) vpx_codec_destroy(&codec);
  }
};

}  // namespace

// Returns kbit/s. A given bitrate is cut to whole thousands; 0 asks for an estimate of 0.14 bits
// per pixel. For 320x240 at 15 frames that is 161280 bits, divided by 1024 and rounded down to
// 157. The product is formed in double because it can exceed 32 bits.
uint32_t vp8TargetKbps(uint32_t bitrate, uint32_t width, uint32_t height, uint32_t frameRate) {
  if (bitrate != 0) return bitrate / 1000;
  const double bits = std::floor(static_cast<double>(width) * height * frameRate * 2 * 0.07);
  return static_cast<uint32_t>(std::floor(bits / 1024));
}

int VP8Encoder_Open(DOMU_CODEC_CONTEXT* c) {
  if (!c) return -1;
  c->lpCodecState = nullptr;
  // The frame rate becomes the denominator of the time base, so 0 cannot be accepted.
  if (!UsablePicture(c->dwWidth, c->dwHeight) || c->dwFrameRate == 0 || c->dwFrameRate > 1000) return -1;
  vpx_codec_enc_cfg_t cfg;
  const vpx_codec_err_t err = vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0);
  if (err != VPX_CODEC_OK) {
    mediaUtilLog("Failed to get config: %s\n", vpx_codec_err_to_string(err));
    return -1;
  }
  cfg.g_profile = 1;
  cfg.g_w = c->dwWidth;
  cfg.g_h = c->dwHeight;
  // One tick is one frame, which is why encode passes a duration of 1 and raises the timestamp by
  // 1.
  cfg.g_timebase.num = 1;
  cfg.g_timebase.den = static_cast<int>(c->dwFrameRate);
  cfg.g_error_resilient = 0;
  cfg.g_pass = VPX_RC_ONE_PASS;
  // Without lookahead the encoder does not hold frames back, so a picture's packet can be
  // collected in the same encode call.
  cfg.g_lag_in_frames = 0;
  // Lets the rate control skip frames when its buffer runs low; encode reports such a frame as -1.
  cfg.rc_dropframe_thresh = 30;
  cfg.rc_resize_allowed = 0;
  cfg.rc_end_usage = VPX_CBR;
  cfg.rc_target_bitrate = vp8TargetKbps(c->dwBitrate, c->dwWidth, c->dwHeight, c->dwFrameRate);
  cfg.rc_min_quantizer = 2;
  cfg.rc_max_quantizer = 56;
  cfg.rc_undershoot_pct = 100;
  cfg.rc_overshoot_pct = 15;
  // The three buffer sizes are in milliseconds of stream at the target bitrate.
  cfg.rc_buf_sz = 1000;
  cfg.rc_buf_initial_sz = 500;
  cfg.rc_buf_optimal_sz = 600;
  cfg.kf_mode = VPX_KF_AUTO;
  // A dwGop of 0 keeps the library's default key frame distance.
  if (c->dwGop != 0) cfg.kf_max_dist = c->dwGop;

  auto st = std::make_unique<VP8EncoderState>();
  if (vpx_codec_enc_init(&st->codec, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) {
    mediaUtilLog("Failed to initialize encoder");
    return -1;
  }
  st->initialised = true;
  vpx_codec_control(&st->codec, VP8E_SET_STATIC_THRESHOLD, 800u);
  vpx_codec_control(&st->codec, VP8E_SET_CPUUSED, 3);
  c->lpCodecState = st.release();
  return 0;
}

int VP8Encoder_Encode(DOMU_CODEC_CONTEXT* c, DOMU_FRAME_RECORD* in, DOMU_FRAME_RECORD* out) {
  auto* st = c ? static_cast<VP8EncoderState*>(c->lpCodecState) : nullptr;
  if (!st || !in || !in->lpData || !out || !out->lpData) return -1;
  const uint32_t w = c->dwWidth;
  const uint32_t h = c->dwHeight;
  if (in->dwSize < I420Size(w, h)) return -1;
  vpx_image_t img;
  if (!vpx_img_wrap(&img, VPX_IMG_FMT_I420, w, h, 1, in->lpData)) return -1;
  // The planes as this module lays them out (odd sides round the chroma up).
  const uint32_t cw = (w + 1) / 2;
  img.planes[VPX_PLANE_Y] = in->lpData;
  // For a 5x3 picture U starts at byte 15 and V at byte 21, matching I420Size.
  img.planes[VPX_PLANE_U] = in->lpData + size_t{w} * h;
  img.planes[VPX_PLANE_V] = img.planes[VPX_PLANE_U] + size_t{cw} * ((h + 1) / 2);
  img.stride[VPX_PLANE_Y] = static_cast<int>(w);
  img.stride[VPX_PLANE_U] = static_cast<int>(cw);
  img.stride[VPX_PLANE_V] = static_cast<int>(cw);

  // A key frame is asked for by the input's key flag or by the context.
  vpx_enc_frame_flags_t flags = 0;
  if ((in->dwFlags & DOMU_FRAME_FLAG_KEY) || (c->dwFlags & DOMU_CONTEXT_FLAG_KEYFRAME)) flags |= VPX_EFLAG_FORCE_KF;
  // libvpx needs strictly increasing timestamps, so the counter moves on even if the encode call
  // then fails.
  const vpx_codec_pts_t pts = ++st->counter;
  if (vpx_codec_encode(&st->codec, &img, pts, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK) return -1;

  const uint32_t capacity = out->dwSize;
  uint32_t total = 0;
  bool key = false;
  bool any = false;
  bool overflow = false;
  vpx_codec_iter_t iter = nullptr;
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&st->codec, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    any = true;
    const size_t size = pkt->data.frame.sz;
    // After the first packet that does not fit, the loop only drains the rest. Nothing more is
    // copied, since a stream with a gap would be useless.
    if (overflow || size > capacity - total) {
      overflow = true;
      continue;
    }
    std::memcpy(out->lpData + total, pkt->data.frame.buf, size);
    total += static_cast<uint32_t>(size);
    if (pkt->data.frame.flags & VPX_FRAME_IS_KEY) key = true;
  }
  if (overflow) {
    mediaUtilLog("VP8 packet does not fit into %u bytes", capacity);
    out->dwSize = 0;
    return -1;
  }
  // This leaves dwSize at the capacity, and the return value is the same as for an error.
  if (!any) return -1;  // the rate control dropped the frame
  out->dwSize = total;
  // Only the key bit is changed; other flags the caller left in the record survive.
  if (key) out->dwFlags |= DOMU_FRAME_FLAG_KEY;
  else out->dwFlags &= ~DOMU_FRAME_FLAG_KEY;
  return 0;
}

int VP8Encoder_Close(DOMU_CODEC_CONTEXT* c) {
  if (!c) return 0;
  delete static_cast<VP8EncoderState*>(c->lpCodecState);
  c->lpCodecState = nullptr;
  return 0;
}

int VP8Decoder_Open(DOMU_CODEC_CONTEXT* c) {
  if (!c) return -1;
  c->lpCodecState = nullptr;
  vpx_codec_iface_t* iface = vpx_codec_vp8_dx();
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = 1;
  cfg.w = c->dwWidth;
  cfg.h = c->dwHeight;
  vpx_codec_flags_t flags = 0;
  // Asked for only when the library was built with it, because init refuses a flag the decoder
  // lacks.
  if (vpx_codec_get_caps(iface) & VPX_CODEC_CAP_ERROR_CONCEALMENT) flags |= VPX_CODEC_USE_ERROR_CONCEALMENT;
  auto st = std::make_unique<VP8DecoderState>();
  if (vpx_codec_dec_init(&st->codec, iface, &cfg, flags) != VPX_CODEC_OK) return -1;
  st->initialised = true;
  c->lpCodecState = st.release();
  return 0;
}

int VP8Decoder_Decode(DOMU_CODEC_CONTEXT* c, DOMU_FRAME_RECORD* in, DOMU_FRAME_RECORD* out) {
  auto* st = c ? static_cast<VP8DecoderState*>(c->lpCodecState) : nullptr;
  if (!st || !in || !in->lpData || in->dwSize == 0 || !out || !out->lpData) return -1;
  if (vpx_codec_decode(&st->codec, in->lpData, in->dwSize, nullptr, 0) != VPX_CODEC_OK) {
    mediaUtilLog("Failed to decode frame: %s", vpx_codec_error(&st->codec));
    if (const char* detail = vpx_codec_error_detail(&st->codec)) mediaUtilLog("  Additional information: %s", detail);
    return -1;
  }
  // Saved because dwSize is overwritten with the picture's size below.
  const uint32_t capacity = out->dwSize;
  int images = 0;
  vpx_codec_iter_t iter = nullptr;
  while (vpx_image_t* img = vpx_codec_get_frame(&st->codec, &iter)) {
    if (img->fmt != VPX_IMG_FMT_I420) {
      mediaUtilLog("Unsupported output colorspace (%d)", static_cast<int>(img->fmt));
      return -1;
    }
    const uint32_t w = img->d_w;
    const uint32_t h = img->d_h;
    if (!UsablePicture(w, h)) return -1;
    // Only a picture too large for the buffer ends here, with the decoded size fields still at
    // their old values. A smaller one is delivered, and its size is reported through those fields.
    if (capacity < I420Size(w, h)) {
      mediaUtilLog("dimension change! %dx%d -> %dx%d", static_cast<int>(c->dwWidth), static_cast<int>(c->dwHeight),
                   static_cast<int>(w), static_cast<int>(h));
      return VP8_DECODE_SIZE_CHANGED;
    }
    c->dwDecodedWidth = w;
    c->dwDecodedHeight = h;
    // Each picture starts at the beginning of the buffer, so if a packet yields several, the last
    // one remains.
    uint8_t* dst = out->lpData;
    for (int plane = 0; plane < 3; ++plane) {
      const uint32_t pw = plane == 0 ? w : (w + 1) / 2;
      const uint32_t ph = plane == 0 ? h : (h + 1) / 2;
      const uint8_t* src = img->planes[plane];
      for (uint32_t row = 0; row < ph; ++row) {
        std::memcpy(dst, src, pw);
        // The target advances by the visible width and the source by its stride, which drops the
        // decoder's row padding.
        dst += pw;
        src += img->stride[plane];
      }
    }
    out->dwSize = static_cast<uint32_t>(dst - out->lpData);
    ++images;
  }
  // A packet that decodes without showing a picture also returns -1.
  return images > 0 ? 0 : -1;
}

int VP8Decoder_Close(DOMU_CODEC_CONTEXT* c) {
  if (!c) return 0;
  delete static_cast<VP8DecoderState*>(c->lpCodecState);
  c->lpCodecState = nullptr;
  return 0;
}
