// Encoding through the media util module's codec plug-ins, each beside its
// codec library driven alone with the plug-in's settings: H.264 (FFmpeg's
// libx264 encoder) and VP8 (libvpx) at 640 x 480 on moving textured pictures,
// and the audio codecs on one second of PCM per iteration.
//
// Only frames that produced a packet count: the counters give the time per
// packet of the module and of the library, their ratio, and how many frames
// each side coded or dropped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <bcg729/encoder.h>
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <vo-amrwbenc/enc_if.h>
}
#include <libyuv.h>
#include <opus/opus.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include "coresdk/libmediautil/CodecPlugins.h"
#include "coresdk/libmediautil/MediaUtil.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Both sides of a video comparison are opened with these values; a difference between them would
// make the ratio meaningless.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr uint32_t kFrameRate = 15;
// Bits per second: at 15 pictures a second this leaves about 4170 bytes for a picture on average.
constexpr uint32_t kVideoBitrate = 500000;
// Pictures between key frames: 30 at 15 a second is two seconds.
constexpr uint32_t kGop = 30;

// --- moving textured pictures

uint32_t Hash(uint32_t x, uint32_t y) {
  // Multiplication binds before ^, so the two products are mixed. Unsigned arithmetic wraps by
  // definition, and the same coordinates give the same value, so the input is identical from run
  // to run.
  uint32_t h = x * 0x9E3779B1u ^ y * 0x85EBCA77u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// A scene twice the picture's size: waves of several lengths with grain on
// top, in luma and chroma. Pictures are windows of it that pan across, with a
// checkered block moving the other way.
class Scene {
 public:
  // w_ and h_ are declared first and so are initialised before the planes sized from them: 1280 x
  // 960 = 1228800 luma bytes and a quarter of that, 307200, for each chroma plane.
  Scene() : w_(2 * kWidth), h_(2 * kHeight), luma_(static_cast<size_t>(w_) * h_), u_(luma_.size() / 4), v_(u_.size()) {
    for (int y = 0; y < h_; ++y) {
      for (int x = 0; x < w_; ++x) {
        const double wave = 40 * std::sin(x / 17.0) * std::cos(y / 23.0) + 25 * std::sin((x + 2 * y) / 7.0) +
                            15 * std::cos((3 * x - y) / 4.0);
        // % 25 gives 0 to 24, so the grain is -12 to 12. The waves add at most 40 + 25 + 15 = 80,
        // which keeps luma within 36 to 220, where Clamp cuts nothing.
        const int grain = static_cast<int>(Hash(static_cast<uint32_t>(x), static_cast<uint32_t>(y)) % 25) - 12;
        luma_[static_cast<size_t>(y) * w_ + x] = Clamp(128 + wave + grain);
      }
    }
    for (int y = 0; y < h_ / 2; ++y) {
      for (int x = 0; x < w_ / 2; ++x) {
        // The shift by 7 keeps the chroma grain from repeating the luma grain. It is added to U
        // and subtracted from V.
        const int grain = static_cast<int>(Hash(static_cast<uint32_t>(x) + 7, static_cast<uint32_t>(y)) % 9) - 4;
        u_[static_cast<size_t>(y) * (w_ / 2) + x] = Clamp(128 + 35 * std::sin(x / 13.0 + y / 29.0) + grain);
        v_[static_cast<size_t>(y) * (w_ / 2) + x] = Clamp(128 + 35 * std::cos(x / 19.0 - y / 11.0) - grain);
      }
    }
  }

  // Picture t (I420, kWidth x kHeight).
  void Picture(int t, Bytes& out) const {
    // 640 * 480 * 3 / 2 = 460800 bytes. The caller passes the same buffer each time, so only the
    // first call has to allocate.
    out.resize(static_cast<size_t>(kWidth) * kHeight * 3 / 2);
    // The window pans 5 pixels right and 3 down a frame, bouncing at the edges.
    const int ox = Bounce(5 * t, w_ - kWidth) & ~1;
    // Clearing the lowest bit makes the offsets even, because one chroma sample covers two luma
    // columns and rows; an odd offset would shift colour against brightness. At t = 3 the row 9
    // becomes 8, and the chroma row is 4.
    const int oy = Bounce(3 * t, h_ - kHeight) & ~1;
    uint8_t* y = out.data();
    // The three planes lie one after another without padding: U starts at byte 307200 and V at
    // 384000. The encoder wrappers below rely on the same layout.
    uint8_t* u = y + kWidth * kHeight;
    uint8_t* v = u + kWidth * kHeight / 4;
    // The source strides are the scene's widths and the target strides the picture's, which is how
    // the window is cut out.
    libyuv::I420Copy(&luma_[static_cast<size_t>(oy) * w_ + ox], w_, &u_[static_cast<size_t>(oy / 2) * (w_ / 2) + ox / 2],
                     w_ / 2, &v_[static_cast<size_t>(oy / 2) * (w_ / 2) + ox / 2], w_ / 2, y, kWidth, u, kWidth / 2, v,
                     kWidth / 2, kWidth, kHeight);
    // A 96 x 96 checkered block crossing the other way.
    const int bx = kWidth - 96 - Bounce(7 * t, kWidth - 96);
    // The top edge stays within 0 to 384 and the left edge within 0 to 544, so the 96 rows and
    // columns written below never leave the luma plane.
    const int by = Bounce(4 * t, kHeight - 96);
    for (int r = 0; r < 96; ++r) {
      for (int c = 0; c < 96; ++c) {
        // Cells of 12 pixels, eight each way. Only luma is overwritten; the block keeps the colour
        // of the scene behind it.
        const bool dark = ((r / 12) + (c / 12)) % 2 == 0;
        y[static_cast<size_t>(by + r) * kWidth + bx + c] = dark ? 30 : 220;
      }
    }
  }

 private:
  static uint8_t Clamp(double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); }
  // A triangle wave: runs up to range and back. With range 640, at = 700 lies 60 past the turn and
  // gives 1280 - 700 = 580. range must be above zero, or the remainder would divide by zero, and
  // at must not be negative.
  static int Bounce(int at, int range) {
    const int period = 2 * range;
    const int p = at % period;
    return p <= range ? p : period - p;
  }

  int w_;
  int h_;
  Bytes luma_;
  Bytes u_;
  Bytes v_;
};

// Built on first use. That happens while Compare prepares its input, outside the spans it measures
// for the two sides.
const Scene& TheScene() {
  static const Scene scene;
  return scene;
}

// --- the two sides

// What one call of a side gave.
struct Coded {
  // Zero stands for a call that gave no packet, whether the frame was dropped or the call failed.
  int packets = 0;
  size_t bytes = 0;
};

// Running totals of one side. spent includes calls without a packet, so the cost of dropped frames
// is carried by the packets that did come out.
struct Side {
  Clock::duration spent{};
  int64_t calls = 0;
  int64_t packets = 0;
  int64_t bytes = 0;
};

// One call of each side per iteration on the same input, the order
// alternating. A video call takes one picture, so a call without a packet is
// a dropped frame.
template <class Module, class Library, class Input>
void Compare(benchmark::State& state, bool video, Input&& input, Module&& module, Library&& library) {
  Side m;
  Side l;
  int64_t t = 0;
  auto run = [](Side& side, auto& code) {
    // Just the call itself lies between the two clock readings; making the input and adding up the
    // totals stay outside.
    const auto t0 = Clock::now();
    const Coded coded = code();
    side.spent += Clock::now() - t0;
    side.packets += coded.packets;
    side.bytes += static_cast<int64_t>(coded.bytes);
    ++side.calls;
  };
  for (auto _ : state) {
    input(t++);
    // t has already been raised, so the first iteration uses picture 0 with t = 1 and runs the
    // module first. Swapping the order evens out what the second side gains from input that is
    // already in the processor's caches.
    if (t % 2) {
      run(m, module);
      run(l, library);
    } else {
      run(l, library);
      run(m, module);
    }
  }
  // The figures below divide by the packet counts.
  if (m.packets == 0 || l.packets == 0) {
    state.SkipWithError("no packets came out");
    return;
  }
  auto perPacket = [](const Side& s) {
    return std::chrono::duration<double, std::micro>(s.spent).count() / static_cast<double>(s.packets);
  };
  // The benchmark's own clock covers both sides and the making of the input, so the item rate
  // derived from it is not the module's speed. The counters below carry the comparison.
  state.SetItemsProcessed(m.packets);
  state.counters["module_us_per_packet"] = perPacket(m);
  state.counters["library_us_per_packet"] = perPacket(l);
  // Above 1 the module takes longer per packet: 1.05 is five percent more time than the library
  // alone.
  state.counters["ratio"] = perPacket(m) / perPacket(l);
  state.counters["module_packets"] = static_cast<double>(m.packets);
  state.counters["library_packets"] = static_cast<double>(l.packets);
  state.counters["bytes_per_packet"] = static_cast<double>(m.bytes) / static_cast<double>(m.packets);
  // With one picture per call, 100 calls and 97 packets mean 3 dropped. An audio call can give
  // many packets, so the difference would say nothing there.
  if (video) {
    state.counters["module_dropped"] = static_cast<double>(m.calls - m.packets);
    state.counters["library_dropped"] = static_cast<double>(l.calls - l.packets);
  }
}

// The module's video encoder on one picture.
Coded ModuleVideo(int32_t enc, Bytes& picture, Bytes& out) {
  DOMU_FRAME_RECORD in{picture.data(), static_cast<uint32_t>(picture.size()), 0};
  // dwSize goes in as the room in out and is read back as the packet's size. The record is built
  // anew for each picture, so the full room is offered each time.
  DOMU_FRAME_RECORD packet{out.data(), static_cast<uint32_t>(out.size()), 0};
  if (DOMU_VideoEncode(enc, &in, &packet, 0) != 1 || packet.dwSize == 0) return {};
  return {1, packet.dwSize};
}

// --- H.264: FFmpeg's libx264 encoder with the plug-in's settings

class X264Alone {
 public:
  // Every early return leaves ok_ false, and the destructor releases whatever had been made by
  // then.
  explicit X264Alone(uint32_t preset) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) return;
    ctx_->width = kWidth;
    ctx_->height = kHeight;
    // One tick is one picture, which is why Encode can raise pts by 1.
    ctx_->time_base = AVRational{1, static_cast<int>(kFrameRate)};
    ctx_->framerate = AVRational{static_cast<int>(kFrameRate), 1};
    ctx_->gop_size = kGop;
    // Together with gop_size this asks for key frames between 15 and 30 pictures apart, one to two
    // seconds.
    ctx_->keyint_min = kFrameRate;
    ctx_->thread_count = 1;
    ctx_->pix_fmt = AV_PIX_FMT_YUV420P;
    // zerolatency switches off lookahead and B-frames, so a picture's packet comes out of the call
    // that took the picture. Counting dropped frames depends on that. Options on priv_data have to
    // be set before avcodec_open2.
    av_opt_set(ctx_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx_->priv_data, "preset", h264PresetName(preset), 0);
    av_opt_set(ctx_->priv_data, "forced-idr", "1", 0);
    ctx_->bit_rate = kVideoBitrate;
    ctx_->bit_rate_tolerance = 0;
    // Equal upper and lower limits ask for a constant rate, and the buffer holds one second of it.
    ctx_->rc_max_rate = kVideoBitrate;
    ctx_->rc_min_rate = kVideoBitrate;
    ctx_->rc_buffer_size = kVideoBitrate;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return;
    frame_->format = ctx_->pix_fmt;
    frame_->width = kWidth;
    frame_->height = kHeight;
    // The frame's format and size have to be known before its buffers are allocated. This is the
    // last step that can fail, so it decides ok_.
    ok_ = av_frame_get_buffer(frame_, 64) >= 0;
  }
  ~X264Alone() {
    // These calls accept pointers that are still null, so an object whose setup stopped halfway is
    // released the same way.
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }
  bool ok() const { return ok_; }

  Coded Encode(const Bytes& picture, Bytes& out) {
    // The encoder may still hold a reference to the previous picture's buffers. This gives the
    // frame buffers of its own before they are overwritten.
    if (av_frame_make_writable(frame_) < 0) return {};
    const uint8_t* y = picture.data();
    const uint8_t* u = y + kWidth * kHeight;
    const uint8_t* v = u + kWidth * kHeight / 4;
    // Copied row by row, because the alignment of the frame's buffers can make linesize larger
    // than the width.
    libyuv::I420Copy(y, kWidth, u, kWidth / 2, v, kWidth / 2, frame_->data[0], frame_->linesize[0], frame_->data[1],
                     frame_->linesize[1], frame_->data[2], frame_->linesize[2], kWidth, kHeight);
    frame_->pts = ++pts_;
    if (avcodec_send_frame(ctx_, frame_) < 0) return {};
    Coded got;
    // Drains the encoder until it wants more input. The first packet that fits into out is copied
    // and counted; further ones are just released, so one picture never counts as more than one
    // packet.
    while (avcodec_receive_packet(ctx_, packet_) == 0) {
      if (!got.packets && static_cast<size_t>(packet_->size) <= out.size()) {
        std::memcpy(out.data(), packet_->data, static_cast<size_t>(packet_->size));
        got = {1, static_cast<size_t>(packet_->size)};
      }
      av_packet_unref(packet_);
    }
    return got;
  }

 private:
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t pts_ = 0;
  bool ok_ = false;
};

// --- VP8: libvpx with the plug-in's configuration

class VpxAlone {
 public:
  VpxAlone() {
    vpx_codec_enc_cfg_t cfg;
    // Starts from the library's defaults, so fields not named below keep them. A return before the
    // end of setup leaves ok_ false and the destructor then destroys nothing.
    if (vpx_codec_enc_config_default(vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return;
    cfg.g_profile = 1;
    cfg.g_w = kWidth;
    cfg.g_h = kHeight;
    cfg.g_timebase.num = 1;
    cfg.g_timebase.den = static_cast<int>(kFrameRate);
    cfg.g_error_resilient = 0;
    cfg.g_pass = VPX_RC_ONE_PASS;
    // No lag: the encoder does not hold pictures back, so a call without output means that the
    // picture was dropped.
    cfg.g_lag_in_frames = 0;
    // Lets the rate control skip pictures once its buffer falls below 30 percent of the target
    // level; the dropped counters come from this.
    cfg.rc_dropframe_thresh = 30;
    cfg.rc_resize_allowed = 0;
    cfg.rc_end_usage = VPX_CBR;
    // libvpx counts in kilobits per second: 500000 / 1000 = 500.
    cfg.rc_target_bitrate = kVideoBitrate / 1000;
    cfg.rc_min_quantizer = 2;
    cfg.rc_max_quantizer = 56;
    cfg.rc_undershoot_pct = 100;
    cfg.rc_overshoot_pct = 15;
    // Buffer levels are in milliseconds at the target rate: room for one second, starting half
    // full and aiming at 600.
    cfg.rc_buf_sz = 1000;
    cfg.rc_buf_initial_sz = 500;
    cfg.rc_buf_optimal_sz = 600;
    cfg.kf_mode = VPX_KF_AUTO;
    // Key frames are placed by the encoder, but at most 30 pictures apart.
    cfg.kf_max_dist = kGop;
    if (vpx_codec_enc_init(&codec_, vpx_codec_vp8_cx(), &cfg, 0) != VPX_CODEC_OK) return;
    ok_ = true;
    // Controls act on an initialised codec, so they come after vpx_codec_enc_init.
    vpx_codec_control(&codec_, VP8E_SET_STATIC_THRESHOLD, 800u);
    vpx_codec_control(&codec_, VP8E_SET_CPUUSED, 3);
  }
  ~VpxAlone() {
    if (ok_) vpx_codec_destroy(&codec_);
  }
  bool ok() const { return ok_; }

  Coded Encode(Bytes& picture, Bytes& out) {
    vpx_image_t img;
    // Wraps the caller's pixels without copying them, so picture must stay alive and unchanged
    // through the encode call. Alignment 1 matches planes whose rows have no padding.
    if (!vpx_img_wrap(&img, VPX_IMG_FMT_I420, kWidth, kHeight, 1, picture.data())) return {};
    if (vpx_codec_encode(&codec_, &img, ++pts_, 1, 0, VPX_DL_REALTIME) != VPX_CODEC_OK) return {};
    size_t total = 0;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec_, &iter)) {
      // Other kinds of packet and pieces that no longer fit are passed over. total never exceeds
      // out.size(), so the subtraction cannot wrap around.
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT || pkt->data.frame.sz > out.size() - total) continue;
      std::memcpy(out.data() + total, pkt->data.frame.buf, pkt->data.frame.sz);
      total += pkt->data.frame.sz;
    }
    // The encoder reports success for a dropped picture as well; the missing bytes are the sign.
    // Several pieces of one picture still count as a single packet.
    if (total == 0) return {};
    return {1, total};
  }

 private:
  vpx_codec_ctx_t codec_{};
  int64_t pts_ = 0;
  bool ok_ = false;
};

// Opens the module's encoder beside a library encoder the caller has already built, and compares
// them picture by picture. codec and preset reach only the module, so the caller must have given
// the library matching ones.
template <class Library>
void VideoEncode(benchmark::State& state, uint32_t codec, uint32_t preset, Library& library) {
  av_log_set_level(AV_LOG_ERROR);
  DOMU_Init(0);
  const int32_t enc = DOMU_VideoEncoderOpen(codec, kFrameRate, kWidth, kHeight, MEDIA_PIXFMT_YUV420, kVideoBitrate, 3,
                                            preset, kGop);
  if (enc < 0 || !library.ok()) {
    // Does not return here, so that the closing calls below run on this path too and DOMU_Init is
    // paired with DOMU_Release.
    state.SkipWithError("encoder did not open");
  } else {
    Bytes picture;
    // 1 MiB is more than twice a raw picture of 460800 bytes, which leaves ample room for a coded
    // one.
    Bytes moduleOut(1 << 20);
    Bytes libraryOut(1 << 20);
    Compare(
        state, true, [&](int64_t t) { TheScene().Picture(static_cast<int>(t), picture); },
        [&] { return ModuleVideo(enc, picture, moduleOut); }, [&] { return library.Encode(picture, libraryOut); });
  }
  DOMU_VideoEncoderClose(enc);
  DOMU_Release();
}

// The preset number appears twice, once for each side, and the two must agree. The same holds for
// the next benchmark.
void BM_H264Ultrafast(benchmark::State& s) {
  X264Alone library(1);
  VideoEncode(s, MEDIA_CODEC_H264, 1, library);
}
void BM_H264Veryfast(benchmark::State& s) {
  X264Alone library(3);
  VideoEncode(s, MEDIA_CODEC_H264, 3, library);
}
// The preset 0 goes to the module alone; VpxAlone has its speed setting built in.
void BM_VP8(benchmark::State& s) {
  VpxAlone library;
  VideoEncode(s, MEDIA_CODEC_VP8, 0, library);
}

// --- audio

// One second of a gliding tone with a second voice and low noise.
std::vector<int16_t> AudioSecond(uint32_t channels, uint32_t rate) {
  // Interleaved samples, one per channel in turn: 44100 Hz stereo gives 88200 values.
  std::vector<int16_t> pcm(static_cast<size_t>(rate) * channels);
  double phase = 0;
  for (size_t i = 0; i < rate; ++i) {
    const double t = static_cast<double>(i) / rate;
    // Adds up the momentary frequency, which glides from 300 to 1200 Hz. Taking sin(2 * pi * f *
    // t) with the changing f instead would overshoot to 2100 Hz at the end.
    phase += 2 * M_PI * (300 + 900 * t) / rate;
    const double noise = static_cast<double>(Hash(static_cast<uint32_t>(i), 3) % 2001) - 1000;
    for (uint32_t c = 0; c < channels; ++c) {
      // The peak is at most 7000 + 2500 + 1000 = 10500, well inside 16 bits, so the cast below
      // cannot overflow. Adding c shifts the second channel by one radian, so stereo input is not
      // two equal channels.
      const double v = 7000 * std::sin(phase + c) + 2500 * std::sin(2 * M_PI * 1700 * t) + noise;
      pcm[i * channels + c] = static_cast<int16_t>(v);
    }
  }
  return pcm;
}

// The module's audio encoder fed in 20 ms chunks: packets out.
Coded ModuleAudio(int32_t enc, const std::vector<int16_t>& pcm, uint32_t channels, uint32_t rate,
                  std::vector<Bytes>& buffers) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
  // Bytes in 20 ms of 16-bit samples: 48000 / 50 * 2 channels * 2 = 3840.
  const size_t chunk = size_t{rate} / 50 * channels * 2;
  Coded coded;
  // A rest shorter than a chunk would be left out. The rates used here divide by 50, so a second
  // is exactly 50 chunks.
  for (size_t at = 0; at + chunk <= pcm.size() * 2; at += chunk) {
    DOMU_PCM_RECORD in{const_cast<uint8_t*>(bytes + at), static_cast<uint32_t>(chunk)};
    DOMU_FRAME_RECORD outs[8];
    // The records are filled in again for each chunk, because the call leaves packet sizes where
    // the room was given. Eight buffers of 4096 bytes are what AudioEncode allocates.
    for (size_t k = 0; k < 8; ++k) outs[k] = DOMU_FRAME_RECORD{buffers[k].data(), 4096, 0};
    // Goes in as the number of records offered and comes back as the number filled.
    uint32_t count = 8;
    if (DOMU_AudioEncode(enc, &in, outs, &count) != 1) continue;
    coded.packets += static_cast<int>(count);
    for (uint32_t k = 0; k < count; ++k) coded.bytes += outs[k].dwSize;
  }
  return coded;
}

// FFmpeg's AAC encoder with the plug-in's settings (16-bit PCM converted to
// its planar float).
class AacAlone {
 public:
  AacAlone(uint32_t channels, uint32_t rate, uint32_t bitrate) : channels_(channels) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    ctx_ = codec ? avcodec_alloc_context3(codec) : nullptr;
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!ctx_ || !frame_ || !packet_) return;
    ctx_->bit_rate = bitrate;
    ctx_->sample_rate = static_cast<int>(rate);
    ctx_->time_base = AVRational{1, ctx_->sample_rate};
    av_channel_layout_default(&ctx_->ch_layout, static_cast<int>(channels));
    // Takes the first sample format the encoder lists, with planar float as the fallback.
    ctx_->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLTP;
    // Puts the stream's configuration into the context instead of into the packets.
    ctx_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    ctx_->profile = FF_PROFILE_AAC_LOW;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return;
    // frame_size is set by avcodec_open2, so the frame can only be laid out after it.
    frame_->nb_samples = ctx_->frame_size;
    frame_->format = ctx_->sample_fmt;
    frame_->sample_rate = ctx_->sample_rate;
    if (av_channel_layout_copy(&frame_->ch_layout, &ctx_->ch_layout) < 0 || av_frame_get_buffer(frame_, 0) < 0) {
      return;
    }
    // Rate and channels are the same on both sides, so just the sample format changes and n
    // samples in give n out. Encode checks for exactly that.
    ok_ = swr_alloc_set_opts2(&swr_, &ctx_->ch_layout, ctx_->sample_fmt, ctx_->sample_rate, &ctx_->ch_layout,
                              AV_SAMPLE_FMT_S16, ctx_->sample_rate, 0, nullptr) >= 0 &&
          swr_init(swr_) >= 0;
  }
  ~AacAlone() {
    avcodec_free_context(&ctx_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    swr_free(&swr_);
  }
  bool ok() const { return ok_; }

  Coded Encode(const std::vector<int16_t>& pcm) {
    const int n = ctx_->frame_size;
    Coded coded;
    // Takes whole frames only. At 1024 samples a frame, 44100 samples give 43 frames, and the last
    // 68 samples are skipped in every iteration.
    for (size_t at = 0; at + size_t(n) * channels_ <= pcm.size(); at += size_t(n) * channels_) {
      if (av_frame_make_writable(frame_) < 0) return coded;
      const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(pcm.data() + at)};
      if (swr_convert(swr_, frame_->data, n, in, n) != n) return coded;
      // Counted in samples, to match the time base of 1 / sample_rate, and carried on across calls
      // so that time does not jump back when the same second is fed again.
      frame_->pts = pts_;
      pts_ += n;
      if (avcodec_send_frame(ctx_, frame_) < 0) return coded;
      // A frame need not give its packet at once, so whatever is ready is taken; the encoder's
      // delay carries over into the next call.
      while (avcodec_receive_packet(ctx_, packet_) == 0) {
        ++coded.packets;
        coded.bytes += static_cast<size_t>(packet_->size);
        av_packet_unref(packet_);
      }
    }
    return coded;
  }

 private:
  uint32_t channels_;
  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  SwrContext* swr_ = nullptr;
  int64_t pts_ = 0;
  bool ok_ = false;
};

// libopus in its restricted low-delay mode, 10 ms frames, at 48 kHz (44.1 kHz
// resampled first), as the plug-in runs it.
class OpusAlone {
 public:
  OpusAlone(uint32_t channels, uint32_t rate, uint32_t bitrate) : channels_(channels) {
    int err = OPUS_OK;
    encoder_ = opus_encoder_create(48000, static_cast<int>(channels), OPUS_APPLICATION_RESTRICTED_LOWDELAY, &err);
    if (!encoder_ || err != OPUS_OK) return;
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate)));
    // The size limit handed to opus_encode, worked out with the source's rate rather than 48000.
    // It must not exceed the 1024 bytes of Encode's packet buffer.
    allowance_ = static_cast<opus_int32>(celtPacketAllowance(channels, bitrate, rate));
    // For 48 kHz input swr_ stays null, which Encode takes as the sign to use the samples as they
    // are.
    if (rate != 48000) {
      AVChannelLayout layout;
      av_channel_layout_default(&layout, static_cast<int>(channels));
      const int ret = swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_S16, 48000, &layout, AV_SAMPLE_FMT_S16,
                                          static_cast<int>(rate), 0, nullptr);
      av_channel_layout_uninit(&layout);
      if (ret < 0 || swr_init(swr_) < 0) return;
    }
    ok_ = true;
  }
  ~OpusAlone() {
    if (encoder_) opus_encoder_destroy(encoder_);
    swr_free(&swr_);
  }
  bool ok() const { return ok_; }

  Coded Encode(const std::vector<int16_t>& pcm) {
    const int16_t* samples = pcm.data();
    size_t count = pcm.size() / channels_;
    if (swr_) {
      const int in = static_cast<int>(count);
      // An upper bound on what can come out, including samples the resampler still holds from the
      // last call. The real count is got, so the end of the buffer may hold nothing valid.
      resampled_.resize(size_t(swr_get_out_samples(swr_, in)) * channels_);
      uint8_t* out[1] = {reinterpret_cast<uint8_t*>(resampled_.data())};
      const uint8_t* from[1] = {reinterpret_cast<const uint8_t*>(pcm.data())};
      const int got = swr_convert(swr_, out, static_cast<int>(resampled_.size() / channels_), from, in);
      if (got < 0) return {};
      samples = resampled_.data();
      count = static_cast<size_t>(got);
    }
    Coded coded;
    uint8_t packet[1024];
    // at counts samples per channel: 480 at 48 kHz are 10 ms, so a full second gives 100 packets.
    // A shorter rest is skipped.
    for (size_t at = 0; at + 480 <= count; at += 480) {
      const opus_int32 bytes = opus_encode(encoder_, samples + at * channels_, 480, packet, allowance_);
      if (bytes <= 0) continue;
      ++coded.packets;
      coded.bytes += static_cast<size_t>(bytes);
    }
    return coded;
  }

 private:
  uint32_t channels_;
  OpusEncoder* encoder_ = nullptr;
  SwrContext* swr_ = nullptr;
  opus_int32 allowance_ = 0;
  std::vector<int16_t> resampled_;
  bool ok_ = false;
};

// vo-amrwbenc at its top mode, 320-sample frames.
class AmrWbAlone {
 public:
  AmrWbAlone() : encoder_(E_IF_init()) {}
  ~AmrWbAlone() {
    if (encoder_) E_IF_exit(encoder_);
  }
  bool ok() const { return encoder_ != nullptr; }
  Coded Encode(const std::vector<int16_t>& pcm) {
    Coded coded;
    uint8_t frame[64];
    // 320 samples at 16 kHz are 20 ms, so a second gives 50 frames.
    for (size_t at = 0; at + 320 <= pcm.size(); at += 320) {
      int16_t samples[320];
      std::memcpy(samples, pcm.data() + at, sizeof samples);
      // Mode 8 is 23850 bits per second, or 477 bits a frame; with its header byte that fits into
      // the 64 bytes. The last argument leaves discontinuous transmission off.
      const int bytes = E_IF_encode(encoder_, 8, samples, frame, 0);
      if (bytes <= 0) continue;
      ++coded.packets;
      coded.bytes += static_cast<size_t>(bytes);
    }
    return coded;
  }

 private:
  void* encoder_;
};

// bcg729, 80-sample frames.
class G729Alone {
 public:
  // The 0 turns voice activity detection off, so silence is coded like any other frame.
  G729Alone() : channel_(initBcg729EncoderChannel(0)) {}
  ~G729Alone() {
    if (channel_) closeBcg729EncoderChannel(channel_);
  }
  bool ok() const { return channel_ != nullptr; }
  Coded Encode(const std::vector<int16_t>& pcm) {
    Coded coded;
    for (size_t at = 0; at + 80 <= pcm.size(); at += 80) {
      // 80 samples at 8 kHz are 10 ms; at 8000 bits per second that makes 80 bits, the 10 bytes
      // given here.
      uint8_t bits[10];
      uint8_t length = 0;
      bcg729Encoder(channel_, pcm.data() + at, bits, &length);
      if (length == 0) continue;
      ++coded.packets;
      coded.bytes += length;
    }
    return coded;
  }

 private:
  bcg729EncoderChannelContextStruct* channel_;
};

// The audio counterpart of VideoEncode: the library encoder comes ready made, and its channels,
// rate and bit rate must equal those passed here.
template <class Library>
void AudioEncode(benchmark::State& state, uint32_t codec, uint32_t channels, uint32_t rate, uint32_t bitrate,
                 Library& library) {
  av_log_set_level(AV_LOG_ERROR);
  DOMU_Init(0);
  const int32_t enc = DOMU_AudioEncoderOpen(codec, channels, rate, 16, bitrate);
  if (enc < 0 || !library.ok()) {
    state.SkipWithError("encoder did not open");
  } else {
    // Made once, outside the measured spans. Both sides get this same second in every iteration,
    // while their encoders keep their state from one to the next.
    const std::vector<int16_t> pcm = AudioSecond(channels, rate);
    // Count and size must match the 8 records and 4096 bytes that ModuleAudio offers to the
    // encoder.
    std::vector<Bytes> buffers(8, Bytes(4096));
    Compare(
        state, false, [](int64_t) {}, [&] { return ModuleAudio(enc, pcm, channels, rate, buffers); },
        [&] { return library.Encode(pcm); });
  }
  DOMU_AudioEncoderClose(enc);
  DOMU_Release();
}

void BM_AacStereo(benchmark::State& s) {
  // The three numbers are repeated in the next line for the module; changing one place alone would
  // compare different work.
  AacAlone library(2, 44100, 64000);
  AudioEncode(s, MEDIA_CODEC_AAC, 2, 44100, 64000, library);
}
void BM_LowDelay48kStereo(benchmark::State& s) {
  OpusAlone library(2, 48000, 64000);
  AudioEncode(s, MEDIA_CODEC_CELT, 2, 48000, 64000, library);
}
void BM_LowDelay44kResampled(benchmark::State& s) {
  // The only case in which OpusAlone resamples, so its time includes the conversion from 44.1 to
  // 48 kHz.
  OpusAlone library(1, 44100, 48000);
  AudioEncode(s, MEDIA_CODEC_CELT, 1, 44100, 48000, library);
}
void BM_AmrWb(benchmark::State& s) {
  AmrWbAlone library;
  // 23850 bits per second is the rate of the mode fixed in AmrWbAlone.
  AudioEncode(s, MEDIA_CODEC_AMRWB, 1, 16000, 23850, library);
}
void BM_G729(benchmark::State& s) {
  G729Alone library;
  AudioEncode(s, MEDIA_CODEC_G729, 1, 8000, 8000, library);
}

}  // namespace

// The time column counts an iteration as a whole, with both sides and, for video, the making of
// the picture; the per-packet counters are in microseconds.
BENCHMARK(BM_H264Ultrafast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_H264Veryfast)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VP8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AacStereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowDelay48kStereo)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LowDelay44kResampled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AmrWb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_G729)->Unit(benchmark::kMillisecond);
